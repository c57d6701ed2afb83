// A table of mutexes by key text, for the per-printer locks: a key's mutex
// is made on first use (two threads racing on a new key get the same one)
// and kept as long as the table, so the table grows by one mutex per key.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace orvn {

class KeyedMutex {
 public:
  // Locks the mutex of `key`; it is released when the returned lock goes.
  std::unique_lock<std::mutex> Lock(const std::string& key) {
    std::mutex* m;
    {
      std::lock_guard<std::mutex> guard(mu_);
      std::unique_ptr<std::mutex>& slot = locks_[key];
      if (!slot) slot = std::make_unique<std::mutex>();
      m = slot.get();
    }
    return std::unique_lock<std::mutex>(*m);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<std::mutex>> locks_;
};

}  // namespace orvn
