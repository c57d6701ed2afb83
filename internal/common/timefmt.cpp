/*
 * Converts between instants and civil date and time text. Civil dates come from day counts by
 * closed-form arithmetic over 400-year eras, with no library time zone lookup; a Timestamp carries
 * its own offset, and ToCivil adds that offset before splitting into days and seconds. Formatting
 * and parsing handle RFC 3339 with up to nine fractional digits, and ParseRFC3339 subtracts the
 * parsed offset to get seconds since the epoch.
 */
#include "internal/common/timefmt.h"

#include <fmt/format.h>
#include <time.h>

namespace orvn {

namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Counts years from March so the leap day falls last. 1970-01-01 gives y 1969, era 4, yoe 369,
  // doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  // Shifts day 0 to 0000-03-01, the start of an era.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the next calendar year in the March-based count.
  y += m <= 2;
}

// Rounds toward negative infinity: FloorDiv(-1, 86400) is -1, so one second before the epoch is
// 1969-12-31 23:59:59.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  // Fails without touching `out` when the digits run past the end or a byte is not a digit.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int64_t y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // `m` must be 1 to 12; ParseRFC3339 checks the month before calling.
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

Timestamp FromTimespec(const timespec& ts) {
  Timestamp t;
  t.seconds = ts.tv_sec;
  t.nanos = static_cast<int32_t>(ts.tv_nsec);
  return t;
}

}  // namespace

Timestamp NowUTC() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromTimespec(ts);
}

Timestamp NowLocal() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  Timestamp t = FromTimespec(ts);
  struct tm local{};
  time_t secs = ts.tv_sec;
  localtime_r(&secs, &local);
  // tm_gmtoff is seconds east of UTC, the same sign as Timestamp::offset.
  t.offset = static_cast<int32_t>(local.tm_gmtoff);
  // A zone that is UTC by name prints as "Z", as Go does for time.UTC.
  t.utc = local.tm_gmtoff == 0 && local.tm_zone != nullptr &&
          (std::string_view(local.tm_zone) == "UTC" || std::string_view(local.tm_zone) == "GMT");
  return t;
}

CivilTime ToCivil(const Timestamp& t) {
  // A UTC timestamp ignores its offset.
  int64_t local = t.seconds + (t.utc ? 0 : t.offset);
  int64_t days = FloorDiv(local, 86400);
  // FloorDiv keeps the remainder in 0 to 86399 for times before the epoch.
  int64_t rem = local - days * 86400;
  CivilTime c{};
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem % 3600 / 60);
  c.second = static_cast<int>(rem % 60);
  return c;
}

std::string FormatRFC3339(const Timestamp& t) {
  CivilTime c = ToCivil(t);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month,
                                c.day, c.hour, c.minute, c.second);
  if (t.nanos != 0) {
    // Padding to nine digits and dropping zeros turns 120000000 into "12".
    std::string frac = fmt::format("{:09d}", t.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (t.utc || t.offset == 0) {  // a zero offset is always written "Z"
    out += 'Z';
  } else {
    int off = t.offset;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // Any seconds part of the offset is not written.
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, off % 3600 / 60);
  }
  return out;
}

std::optional<Timestamp> ParseRFC3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The first Digits call succeeds only when the text has at least four bytes, and the size check
  // makes every index up to 18 valid.
  if (!Digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, month) ||
      s[7] != '-' || !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) ||
      s[13] != ':' || !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are consumed but add nothing once scale reaches 0.
      if (scale > 0) nanos += static_cast<int32_t>((s[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    // A separator with no digits after it, as in "07.Z", is refused.
    if (pos == start) return std::nullopt;
  }
  Timestamp t;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
    t.utc = true;
    t.offset = 0;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // Only "±hh:mm" is accepted; "+0200" fails at the colon position.
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    int off = oh * 3600 + om * 60;
    t.offset = s[pos] == '-' ? -off : off;
    t.utc = false;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // The wall-clock fields minus the offset give UTC seconds: 10:00:00+02:00 yields the same
  // seconds as 08:00:00Z.
  t.seconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second -
              t.offset;
  t.nanos = nanos;
  return t;
}

std::string ZoneAbbrev(const Timestamp& t) {
  if (t.utc) return "UTC";
  int off = t.offset;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  // "+hhmm" without a colon, e.g. "+0200" for two hours east.
  return fmt::format("{}{:02d}{:02d}", sign, off / 3600, off % 3600 / 60);
}

}  // namespace orvn
