/*
 * Loads, holds and saves per-printer details keyed by UID in an indented JSON file. New reads the
 * file once, and DecodeFile decodes each entry with range-checked unsigned reads and RFC 3339
 * times, filling an empty uid from the entry's key. Each of the three setters updates or creates
 * an entry under mu_ and then calls save, which encodes the whole map with EncodeFile and writes
 * it. The file therefore follows every change, and a failed write still leaves the change in
 * memory.
 */
#include "internal/printerinfo/store.h"

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "internal/common/fileutil.h"
#include "internal/common/json_reader.h"
#include "internal/common/json_writer.h"
#include "internal/common/quote.h"
#include "internal/common/strings.h"

namespace orvn::printerinfo {

namespace {

constexpr std::string_view kRecord = "Info";
constexpr std::string_view kTimeLayout = "2006-01-02T15:04:05Z07:00";

// Why `text` is not an RFC 3339 time, worded as the layout parser of the
// time library words it: the first element that cannot be read, a field
// out of range, or extra text at the end.
Error TimeParseError(std::string_view text) {
  const std::string head = "parsing time " + Quote(text);
  auto cannot = [&](std::string_view rest, std::string_view elem) {
    return Error(head + " as " + Quote(kTimeLayout) + ": cannot parse " + Quote(rest) + " as " +
                 Quote(elem));
  };
  auto out_of_range = [&](std::string_view what) {
    return Error(head + ": " + std::string(what) + " out of range");
  };

  // Walks the text through the layout in order. Each lambda consumes input only on success, so a
  // failure reports the unread rest: for "2024-05-06 17:40:33Z", parsing stops at the blank and
  // yields cannot parse " 17:40:33Z" as "T".
  std::string_view rest = text;
  auto literal = [&](char c) {
    if (rest.empty() || rest[0] != c) return false;
    rest.remove_prefix(1);
    return true;
  };
  // Takes exactly `width` ASCII digits with no sign, so the year is always four digits.
  auto number = [&](size_t width, int& out) {
    if (rest.size() < width) return false;
    int v = 0;
    for (size_t i = 0; i < width; ++i) {
      if (rest[i] < '0' || rest[i] > '9') return false;
      v = v * 10 + (rest[i] - '0');
    }
    rest.remove_prefix(width);
    out = v;
    return true;
  };

  int year, month, day, hour, minute, second;
  if (!number(4, year)) return cannot(rest, "2006");
  if (!literal('-')) return cannot(rest, "-");
  if (!number(2, month)) return cannot(rest, "01");
  if (month < 1 || month > 12) return out_of_range("month");
  if (!literal('-')) return cannot(rest, "-");
  if (!number(2, day)) return cannot(rest, "02");
  if (!literal('T')) return cannot(rest, "T");
  if (!number(2, hour)) return cannot(rest, "15");
  if (hour > 23) return out_of_range("hour");
  if (!literal(':')) return cannot(rest, ":");
  if (!number(2, minute)) return cannot(rest, "04");
  if (minute > 59) return out_of_range("minute");
  if (!literal(':')) return cannot(rest, ":");
  if (!number(2, second)) return cannot(rest, "05");
  if (second > 59) return out_of_range("second");
  // A fraction is a '.' or ',' followed by at least one digit, and all of its digits are skipped
  // without further checks.
  if (rest.size() >= 2 && (rest[0] == '.' || rest[0] == ',') && rest[1] >= '0' &&
      rest[1] <= '9') {
    size_t n = 2;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    rest.remove_prefix(n);
  }
  // Without Z, the zone must be a sign, two digits, ':' and two digits. Its shape is checked
  // before anything is consumed, so a short zone is reported whole: an empty rest gives cannot
  // parse "" as "Z07:00".
  if (!literal('Z')) {
    std::string_view zone = rest;
    int zh, zm;
    if (rest.size() < 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':') {
      return cannot(zone, "Z07:00");
    }
    rest.remove_prefix(1);
    if (!number(2, zh) || !literal(':') || !number(2, zm)) return cannot(zone, "Z07:00");
    if (zh > 23) return out_of_range("time zone offset hour");
    if (zm > 59) return out_of_range("time zone offset minute");
  }
  if (!rest.empty()) return Error(head + ": extra text: " + Quote(rest));
  // The day is checked last, after the extra-text check, because it needs both year and month.
  // 2023 is not a leap year, so 2023-02-29 gives day out of range.
  static const int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int month_days = month == 2 && leap ? 29 : kMonthDays[month - 1];
  if (day < 1 || day > month_days) return out_of_range("day");
  // Reached only when none of the checks above rejects the text; the whole text is then reported
  // against the whole layout.
  return cannot(text, kTimeLayout);
}

// Reads a whole number that must fit the unsigned type T; `go_type` names
// that type in errors ("uint16").
template <class T>
Err ReadUnsignedMember(const Json& obj, std::string_view key, std::string_view go_type, T& out) {
  // The value is read as int64 first and then checked against T, so 70000 for uint16 (max 65535)
  // or -1 is rejected with the number in the message instead of wrapping.
  int64_t v = 0;
  if (Err err = ReadIntMember(obj, key, kRecord, v, go_type)) return err;
  if (v < 0 || static_cast<uint64_t>(v) > std::numeric_limits<T>::max()) {
    return Error(fmt::format("json: cannot unmarshal number {} into Go struct field {}.{} of type {}",
                             v, kRecord, key, go_type));
  }
  out = static_cast<T>(v);
  return std::nullopt;
}

// A missing or null member leaves the time unset.
Err ReadTimeMember(const Json& obj, std::string_view key, Timestamp& out) {
  const Json* v = FindMember(obj, key);
  // Null counts as absent, which leaves the zero Timestamp that means never set.
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) return Error("Time.UnmarshalJSON: input is not a JSON string");
  const auto& text = v->get_ref<const std::string&>();
  std::optional<Timestamp> t = ParseRFC3339(text);
  // ParseRFC3339 gives no reason when it fails, so the text is walked again only to word the
  // error.
  if (!t) return TimeParseError(text);
  out = *t;
  return std::nullopt;
}

Expected<Info> DecodeInfo(const Json& value) {
  Info info;
  if (value.is_null()) return info;
  if (!value.is_object()) return JsonValueTypeError(value, "printerinfo.Info");
  if (Err err = ReadStringMember(value, "uid", kRecord, info.UID)) return *err;
  if (Err err = ReadUnsignedMember(value, "dpi", "uint16", info.DPI)) return *err;
  if (Err err = ReadUnsignedMember(value, "head_width_dots", "uint32", info.HeadWidthDots)) {
    return *err;
  }
  if (Err err = ReadUnsignedMember(value, "label_length_dots", "uint32", info.LabelLengthDots)) {
    return *err;
  }
  if (Err err = ReadUnsignedMember(value, "speed", "uint8", info.Speed)) return *err;
  if (Err err = ReadUnsignedMember(value, "darkness", "uint8", info.Darkness)) return *err;
  if (Err err = ReadTimeMember(value, "last_calibrated_at", info.LastCalibratedAt)) return *err;
  if (Err err = ReadTimeMember(value, "last_quality_set_at", info.LastQualitySetAt)) return *err;
  if (Err err = ReadTimeMember(value, "last_dims_probed_at", info.LastDimsProbedAt)) return *err;
  return info;
}

Expected<std::map<std::string, Info>> DecodeFile(std::string_view content) {
  auto root = ParseJson(content);
  if (!root) return root.error();
  if (!root->is_object()) return JsonValueTypeError(*root, "map[string]printerinfo.Info");
  std::map<std::string, Info> byUID;
  for (const auto& [name, value] : root->items()) {
    auto info = DecodeInfo(value);
    if (!info) return info.error();
    // Only an empty uid is filled from the key, and the map key is always the name, so an entry
    // "other" with uid "renamed" is still found under "other".
    if (info->UID.empty()) info->UID = name;
    byUID[name] = std::move(*info);
  }
  return byUID;
}

void WriteTime(JsonWriter& w, std::string_view key, Timestamp t) {
  // Zero times are left out, so stamps that were never set do not appear in the file.
  if (t.IsZero()) return;
  // With utc set and a zero offset, the stamp is written in its Z form; the tests show a +02:00
  // time written back as its UTC equivalent.
  t.utc = true;
  t.offset = 0;
  w.Key(key).String(FormatRFC3339(t));
}

// Members in byte order of the UIDs (the map's order), two-space indent,
// no final newline.
std::string EncodeFile(const std::map<std::string, Info>& byUID) {
  JsonWriter w(JsonOptions{.indent = true});
  w.BeginObject();
  for (const auto& [name, info] : byUID) {
    w.Key(name).BeginObject();
    // uid is always written, but numbers are left out when zero, so a quality set to 0,0 shows
    // only through last_quality_set_at.
    w.Field("uid", info.UID);
    if (info.DPI != 0) w.Key("dpi").Uint(info.DPI);
    if (info.HeadWidthDots != 0) w.Key("head_width_dots").Uint(info.HeadWidthDots);
    if (info.LabelLengthDots != 0) w.Key("label_length_dots").Uint(info.LabelLengthDots);
    if (info.Speed != 0) w.Key("speed").Uint(info.Speed);
    if (info.Darkness != 0) w.Key("darkness").Uint(info.Darkness);
    WriteTime(w, "last_calibrated_at", info.LastCalibratedAt);
    WriteTime(w, "last_quality_set_at", info.LastQualitySetAt);
    WriteTime(w, "last_dims_probed_at", info.LastDimsProbedAt);
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

}  // namespace

Expected<std::unique_ptr<Store>> Store::New(const std::string& path) {
  auto store = std::make_unique<Store>(path);
  auto content = ReadStoreFile(path);
  if (!content) return content.error();
  std::string_view trimmed = TrimSpace(*content);
  // Blank or null content gives an empty store. Other content goes to DecodeFile untrimmed, and
  // its errors get the "parse PATH" prefix.
  if (trimmed.empty() || trimmed == "null") return store;
  auto byUID = DecodeFile(*content);
  if (!byUID) return byUID.error().Wrap("parse " + path);
  store->byUID_ = std::move(*byUID);
  return store;
}

std::pair<Info, bool> Store::Get(const std::string& uid) const {
  // Returns a copy taken under the lock, so a caller never sees a half-applied change.
  std::lock_guard<std::mutex> lock(mu_);
  auto it = byUID_.find(uid);
  if (it == byUID_.end()) return {Info{}, false};
  return {it->second, true};
}

Err Store::SetDims(const std::string& uid, uint16_t dpi, uint32_t head_width,
                   uint32_t label_length) {
  std::lock_guard<std::mutex> lock(mu_);
  // operator[] creates a default entry for an unknown UID, so each setter also adds the printer.
  Info& info = byUID_[uid];
  info.UID = uid;
  // A probe that read only some values leaves the others as they were.
  if (dpi != 0) info.DPI = dpi;
  if (head_width != 0) info.HeadWidthDots = head_width;
  if (label_length != 0) info.LabelLengthDots = label_length;
  // The probe time is stamped even when all three values are zero.
  info.LastDimsProbedAt = NowUTC();
  // save runs while the lock is held, so concurrent setters write the file one at a time and the
  // last write matches memory.
  return save();
}

Err Store::SetQuality(const std::string& uid, uint8_t speed, uint8_t darkness) {
  std::lock_guard<std::mutex> lock(mu_);
  Info& info = byUID_[uid];
  info.UID = uid;
  info.Speed = speed;
  info.Darkness = darkness;
  info.LastQualitySetAt = NowUTC();
  return save();
}

Err Store::MarkCalibrated(const std::string& uid) {
  std::lock_guard<std::mutex> lock(mu_);
  Info& info = byUID_[uid];
  info.UID = uid;
  info.LastCalibratedAt = NowUTC();
  return save();
}

// Called with mu_ held. The map keeps its change whatever happens here.
Err Store::save() { return SaveStoreFile(path_, EncodeFile(byUID_)); }

}  // namespace orvn::printerinfo
