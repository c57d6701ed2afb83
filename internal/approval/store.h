// The origin allowlist: the web origins the user approved for printing, in
// memory behind one lock and in allowed_origins.json. Origins from
// TOVK_ALLOWED_ORIGINS are approved for the life of the process (source
// "env") and never written. A watcher re-reads the file when another process
// changed it.
#pragma once

#include <time.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/common/error.h"
#include "internal/common/timefmt.h"

namespace orvn::approval {

using Source = std::string;   // "env", "prompt", "manual", "cli"

struct Entry {
  std::string Origin;
  Timestamp ApprovedAt;
  Source Src;
};

// "scheme://host[:port]" in lower case, or "" when the origin is not valid.
std::string normalise(std::string_view origin);
// Normalised, invalid and repeated origins dropped, first order kept.
std::vector<std::string> dedupe(const std::vector<std::string>& origins);

class Store {
  struct Token {
    explicit Token() = default;
  };

 public:
  // Opens the store: reads the file (a missing one is empty) and adds the
  // environment origins. Error: "load allowlist: %w".
  static Expected<std::unique_ptr<Store>> New(const std::string& path,
                                               const std::vector<std::string>& env_origins);
  // Only New makes stores: the token type is private.
  Store(Token, std::string path) : path_(std::move(path)) {}
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  bool IsApproved(std::string_view origin) const;
  Err Approve(std::string_view origin, const Source& source);
  Err Revoke(std::string_view origin);
  // Every entry, newest approval first.
  std::vector<Entry> List() const;
  // Starts the watcher thread; it re-reads a changed file every `interval`
  // (0 or less: 2 s) until StopWatching or the store's end.
  void WatchForChanges(std::chrono::milliseconds interval);
  void StopWatching();

  // One pass of the watcher: when the file's modification time moved
  // forward, the file's entries replace every entry but the environment ones.
  void reloadIfChanged();

 private:
  Err loadLocked();
  Err persistLocked();
  void watch(std::stop_token stop, std::chrono::milliseconds interval);

  mutable std::mutex mu_;
  std::string path_;
  std::map<std::string, Entry> entries_;
  std::vector<std::string> env_seeds_;
  std::optional<timespec> mtime_;
  std::jthread watcher_;
};

}  // namespace orvn::approval
