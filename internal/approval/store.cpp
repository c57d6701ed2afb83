#include "internal/approval/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>

#include "internal/common/fileutil.h"
#include "internal/common/json_reader.h"
#include "internal/common/json_writer.h"

namespace orvn::approval {

namespace {

const Source kEnv = "env";
constexpr std::string_view kTimeLayout = "2006-01-02T15:04:05Z07:00";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int DaysIn(int month, int year) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Quotes a text inside a time error: control and non-ASCII bytes as \xHH,
// quotes and backslashes escaped.
std::string TimeQuote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x80) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Says why `value`, which is not an RFC 3339 time, failed: the element of
// "2006-01-02T15:04:05Z07:00" where reading stopped, a field out of range,
// or text after the time.
std::string TimeParseError(std::string_view value) {
  const std::string head = "parsing time " + TimeQuote(value);
  std::string_view v = value;
  auto cannot = [&](std::string_view rest, std::string_view element) {
    return head + " as " + TimeQuote(kTimeLayout) + ": cannot parse " + TimeQuote(rest) +
           " as " + TimeQuote(element);
  };
  auto out_of_range = [&](std::string_view what) {
    return head + ": " + std::string(what) + " out of range";
  };
  auto literal = [&](char c) {
    if (v.empty() || v[0] != c) return false;
    v.remove_prefix(1);
    return true;
  };
  // One or two digits; `fixed` demands two.
  auto number = [](std::string_view& s, bool fixed, int& out) {
    if (s.empty() || !IsDigit(s[0])) return false;
    if (s.size() < 2 || !IsDigit(s[1])) {
      if (fixed) return false;
      out = s[0] - '0';
      s.remove_prefix(1);
      return true;
    }
    out = (s[0] - '0') * 10 + (s[1] - '0');
    s.remove_prefix(2);
    return true;
  };

  if (v.size() < 4 || !std::all_of(v.begin(), v.begin() + 4, IsDigit)) return cannot(v, "2006");
  int year = 0;
  for (char c : v.substr(0, 4)) year = year * 10 + (c - '0');
  v.remove_prefix(4);
  if (!literal('-')) return cannot(v, "-");
  std::string_view hold = v;
  int month = 0;
  if (!number(v, true, month)) return cannot(hold, "01");
  if (month < 1 || month > 12) return out_of_range("month");
  if (!literal('-')) return cannot(v, "-");
  hold = v;
  int day = 0;
  if (!number(v, true, day)) return cannot(hold, "02");
  if (!literal('T')) return cannot(v, "T");
  hold = v;
  int hour = 0;
  if (!number(v, false, hour)) return cannot(hold, "15");
  if (hour >= 24) return out_of_range("hour");
  if (!literal(':')) return cannot(v, ":");
  hold = v;
  int minute = 0;
  if (!number(v, true, minute)) return cannot(hold, "04");
  if (minute >= 60) return out_of_range("minute");
  if (!literal(':')) return cannot(v, ":");
  hold = v;
  int second = 0;
  if (!number(v, true, second)) return cannot(hold, "05");
  if (second >= 60) return out_of_range("second");
  if (v.size() >= 2 && (v[0] == '.' || v[0] == ',') && IsDigit(v[1])) {
    size_t n = 2;
    while (n < v.size() && IsDigit(v[n])) ++n;
    v.remove_prefix(n);
  }
  hold = v;
  if (!literal('Z')) {
    if (v.size() < 6 || v[3] != ':') return cannot(hold, "Z07:00");
    char sign = v[0];
    std::string_view hh = v.substr(1, 2), mm = v.substr(4, 2);
    v.remove_prefix(6);
    int oh = 0, om = 0;
    bool ok = number(hh, true, oh) && number(mm, true, om);
    if (oh > 24) return out_of_range("time zone offset hour");
    if (om > 60) return out_of_range("time zone offset minute");
    if (!ok || (sign != '+' && sign != '-')) return cannot(hold, "Z07:00");
  }
  if (!v.empty()) return head + ": extra text: " + TimeQuote(v);
  if (day < 1 || day > DaysIn(month, year)) return head + ": day out of range";
  // Forms that the loose reading above lets through but RFC 3339 does not
  // (a one-digit hour, a zone offset of 24 hours or 60 minutes).
  return head + ": not an RFC 3339 time";
}

Error KindMismatch(const Json& value, std::string_view field, std::string_view type) {
  std::string kind = JsonKindName(value);
  if (value.is_number()) {
    kind += ' ';
    kind += value.dump();
  }
  return Error("json: cannot unmarshal " + kind + " into Go struct field " + std::string(field) +
               " of type " + std::string(type));
}

// Reads the file's entries as written (origins not yet normalised). A value
// of the wrong kind fails the file after the rest has been read; a time that
// cannot be read fails it at once.
Expected<std::vector<Entry>> DecodeFile(std::string_view content) {
  auto parsed = ParseJson(content);
  if (!parsed) return parsed.error();
  const Json& root = *parsed;
  std::vector<Entry> entries;
  if (root.is_null()) return entries;
  if (!root.is_object()) return JsonValueTypeError(root, "approval.fileFormat");

  Err mismatch;
  auto note = [&mismatch](Err err) {
    if (err && !mismatch) mismatch = std::move(err);
  };
  int64_t version = 0;
  note(ReadIntMember(root, "version", "fileFormat", version));
  const Json* origins = FindMember(root, "origins");
  if (origins != nullptr && !origins->is_null() && !origins->is_array()) {
    note(KindMismatch(*origins, "fileFormat.origins", "[]approval.Entry"));
  } else if (origins != nullptr && origins->is_array()) {
    for (const Json& item : *origins) {
      if (item.is_null()) continue;
      if (!item.is_object()) {
        note(KindMismatch(item, "fileFormat.origins", "approval.Entry"));
        continue;
      }
      Entry e;
      note(ReadStringMember(item, "origin", "Entry.origins", e.Origin));
      if (const Json* at = FindMember(item, "approved_at"); at != nullptr && !at->is_null()) {
        if (!at->is_string()) return Error("Time.UnmarshalJSON: input is not a JSON string");
        const auto& text = at->get_ref<const std::string&>();
        auto t = ParseRFC3339(text);
        if (!t) return Error(TimeParseError(text));
        e.ApprovedAt = *t;
      }
      if (const Json* src = FindMember(item, "source"); src != nullptr && !src->is_null()) {
        if (src->is_string()) {
          e.Src = src->get<std::string>();
        } else {
          note(KindMismatch(*src, "Entry.origins.source", "approval.Source"));
        }
      }
      entries.push_back(std::move(e));
    }
  }
  if (mismatch) return *mismatch;
  return entries;
}

// The file's text: version 1 and every entry not from the environment
// (null when there is none), two-space indentation, no final newline.
std::string EncodeFile(const std::map<std::string, Entry>& entries) {
  JsonWriter w(JsonOptions{.indent = true});
  w.BeginObject().Field("version", 1).Key("origins");
  bool any = false;
  for (const auto& [origin, e] : entries) {
    if (e.Src == kEnv) continue;
    if (!any) w.BeginArray();
    any = true;
    w.BeginObject()
        .Field("origin", e.Origin)
        .Field("approved_at", FormatRFC3339(e.ApprovedAt))
        .Field("source", e.Src)
        .EndObject();
  }
  if (any) {
    w.EndArray();
  } else {
    w.Null();
  }
  w.EndObject();
  return w.Take();
}

std::optional<timespec> FileMtime(const std::string& path) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mtim;
}

bool Later(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

}  // namespace

Expected<std::unique_ptr<Store>> Store::New(const std::string& path,
                                            const std::vector<std::string>& env_origins) {
  auto store = std::make_unique<Store>(Token{}, path);
  store->env_seeds_ = dedupe(env_origins);
  {
    std::lock_guard<std::mutex> lock(store->mu_);
    Err err = store->loadLocked();
    if (err && err->sys_errno() != ENOENT) return err->Wrap("load allowlist");
    for (const auto& origin : store->env_seeds_) {
      if (store->entries_.count(origin) == 0) {
        store->entries_[origin] = Entry{origin, NowUTC(), kEnv};
      }
    }
  }
  return store;
}

Store::~Store() { StopWatching(); }

bool Store::IsApproved(std::string_view origin) const {
  std::string o = normalise(origin);
  if (o.empty()) return false;
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.count(o) != 0;
}

Err Store::Approve(std::string_view origin, const Source& source) {
  std::string o = normalise(origin);
  if (o.empty()) return Error("invalid origin");
  std::lock_guard<std::mutex> lock(mu_);
  entries_[o] = Entry{o, NowUTC(), source};
  return persistLocked();
}

Err Store::Revoke(std::string_view origin) {
  std::string o = normalise(origin);
  if (o.empty()) return Error("invalid origin");
  std::lock_guard<std::mutex> lock(mu_);
  entries_.erase(o);
  return persistLocked();
}

std::vector<Entry> Store::List() const {
  std::vector<Entry> out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    out.reserve(entries_.size());
    for (const auto& [origin, e] : entries_) out.push_back(e);
  }
  std::sort(out.begin(), out.end(),
            [](const Entry& a, const Entry& b) { return b.ApprovedAt.Before(a.ApprovedAt); });
  return out;
}

void Store::WatchForChanges(std::chrono::milliseconds interval) {
  if (interval <= std::chrono::milliseconds::zero()) interval = std::chrono::seconds(2);
  watcher_ = std::jthread([this, interval](std::stop_token stop) { watch(stop, interval); });
}

void Store::StopWatching() {
  if (!watcher_.joinable()) return;
  watcher_.request_stop();
  watcher_.join();
}

void Store::watch(std::stop_token stop, std::chrono::milliseconds interval) {
  std::mutex m;
  std::condition_variable_any wake;
  auto next = std::chrono::steady_clock::now() + interval;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(m);
      // Nothing notifies but the stop request, so this waits out the interval.
      wake.wait_until(lock, stop, next, [] { return false; });
    }
    if (stop.stop_requested()) return;
    reloadIfChanged();
    auto now = std::chrono::steady_clock::now();
    next += interval;
    if (next <= now) next = now + interval;   // ticks missed by a slow pass are dropped
  }
}

void Store::reloadIfChanged() {
  std::optional<timespec> current = FileMtime(path_);
  if (!current) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (mtime_ && !Later(*current, *mtime_)) return;
  std::erase_if(entries_, [](const auto& item) { return item.second.Src != kEnv; });
  // A file that cannot be read or parsed leaves the environment entries only.
  loadLocked();
}

Err Store::loadLocked() {
  // The time is taken before reading, so a change made while reading shows
  // as a later time on the next pass.
  std::optional<timespec> seen = FileMtime(path_);
  auto content = ReadFile(path_);
  if (!content) return content.error();
  if (seen) mtime_ = seen;
  auto decoded = DecodeFile(*content);
  if (!decoded) return decoded.error().Wrap("parse " + path_);
  for (Entry& e : *decoded) {
    std::string o = normalise(e.Origin);
    if (o.empty()) continue;
    e.Origin = o;
    entries_[o] = std::move(e);
  }
  return std::nullopt;
}

Err Store::persistLocked() {
  if (Err err = MakeDirs(DirName(path_), 0700)) return err;
  std::string content = EncodeFile(entries_);
  // Other stores on this file, in this process or another, write in turn.
  StoreLock file_lock(path_);
  if (Err err = ReplaceFile(path_, content, 0600)) return err;
  // The store's own write is already in memory: the watcher need not read it.
  if (auto written = FileMtime(path_)) mtime_ = written;
  return std::nullopt;
}

}  // namespace orvn::approval
