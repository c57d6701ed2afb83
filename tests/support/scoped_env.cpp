/*
 * Records each variable's prior value before changing it and restores the values newest first, so
 * a name set twice ends with its original value.
 */
#include "tests/support/scoped_env.h"

#include <time.h>

#include <cstdlib>

namespace orvn::testing {

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      unsetenv(it->first.c_str());
    }
  }
}

void ScopedEnv::Set(const std::string& name, std::optional<std::string> value) {
  const char* old = std::getenv(name.c_str());
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
}

ScopedTimeZone::ScopedTimeZone(const std::string& tz) {
  env_.emplace("TZ", tz);
  // tzset makes the C time functions take up the new TZ right away.
  tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  env_.reset();  // TZ comes back first, then the zone is read again
  tzset();
}

}  // namespace orvn::testing
