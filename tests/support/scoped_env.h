// Environment variables changed for one test: set or unset while a ScopedEnv
// lives, and put back as they were when it goes.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvn::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  // Sets `name` to `value`, or unsets it for nullopt.
  ScopedEnv(const std::string& name, std::optional<std::string> value) {
    Set(name, std::move(value));
  }
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Sets `name` to `value`, or unsets it for nullopt; the value it had first
  // comes back at the end.
  void Set(const std::string& name, std::optional<std::string> value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The time zone (TZ) of the process for one test, in force at once (tzset).
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const std::string& tz);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<ScopedEnv> env_;
};

}  // namespace orvn::testing
