// Points in time and their text forms: RFC 3339 with up to nine fractional
// digits (trailing zeros removed), as stored files and history lines write
// them, and the local "2006/01/02 15:04:05.000000" head of log lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvn {

// A point in time together with the zone offset it is held in. The default
// value is the zero time, 0001-01-01T00:00:00Z.
struct Timestamp {
  int64_t seconds = kZeroSeconds;   // seconds since 1970-01-01T00:00:00Z
  int32_t nanos = 0;                // 0 to 999,999,999
  int32_t offset = 0;               // zone offset east of UTC, in seconds
  bool utc = true;                  // held in UTC ("Z") rather than a numeric zone

  static constexpr int64_t kZeroSeconds = -62135596800;  // 0001-01-01T00:00:00Z

  bool IsZero() const { return seconds == kZeroSeconds && nanos == 0; }
  // Orders by the instant, whatever the zone.
  bool Before(const Timestamp& other) const {
    return seconds != other.seconds ? seconds < other.seconds : nanos < other.nanos;
  }
};

// The current time in UTC.
Timestamp NowUTC();
// The current time in the local zone (utc set when the local zone is UTC).
Timestamp NowLocal();

// RFC 3339 with up to nine fractional digits, trailing zeros (and a zero
// fraction) left out, "Z" for UTC (or any zero offset) and "+hh:mm" otherwise.
std::string FormatRFC3339(const Timestamp& t);

// Parses RFC 3339 ("2006-01-02T15:04:05[.fraction](Z|±hh:mm)").
std::optional<Timestamp> ParseRFC3339(std::string_view text);

// Broken-down civil fields of a timestamp in its own zone.
struct CivilTime {
  int64_t year;
  int month, day, hour, minute, second;
};
CivilTime ToCivil(const Timestamp& t);

// The zone name for messages: "UTC" for UTC, otherwise "+hhmm".
std::string ZoneAbbrev(const Timestamp& t);

}  // namespace orvn
