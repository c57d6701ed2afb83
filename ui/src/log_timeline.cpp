/*
 * Turns the agent's two log replies into one time-ordered timeline and derives the text forms the
 * Logs page shows, searches, copies and keys its rows by. fetch_logs reads each route in turn.
 * DecodeZplLog and DecodeAgentLog parse each body with JsonReply, whose field checks ZplField and
 * AgentField decide which repeated keys are faults, and then read the records field by field.
 * merge_log_entries joins the two results, or their failure texts, into FetchedLogs. ZPL times
 * come from RFC 3339 text and agent times from a local-time head, so reading and formatting both
 * depend on the process time zone through mktime and localtime_r.
 */
#include "ui/src/log_timeline.h"

#include <fmt/format.h>
#include <glib.h>

#include <algorithm>
#include <ctime>
#include <unordered_set>

#include "internal/common/strings.h"
#include "ui/src/http_get.h"
#include "ui/src/json_reply.h"

namespace orvn::ui {
namespace {

using Fault = std::optional<std::string>;

// Reads one history element. The first fault ends the read, and fields read before it stay stored
// in `out`. Keys not listed here are ignored, and an absent optional field keeps its default
// (empty text, 0 bytes, not truncated).
Fault ReadZplEntry(const JsonValue& v, ZplLogEntry& out) {
  if (!v.is_object()) {
    return fmt::format("invalid type: {}, expected struct ZplLogEntry", DescribeJsonValue(v));
  }
  struct Text {
    const char* key;
    std::string* slot;
    bool required;
  };
  // The order is fixed: with `ts` and `src` present but `uid` absent the fault is "missing field
  // `uid`", and a wrong type in an earlier field is reported before a later missing one.
  for (const Text& t : {Text{"ts", &out.ts, true}, Text{"src", &out.src, true},
                        Text{"uid", &out.uid, true}, Text{"origin", &out.origin, false},
                        Text{"zpl", &out.zpl, false}, Text{"error", &out.error, false}}) {
    auto it = v.find(t.key);
    if (it == v.end()) {
      if (t.required) return fmt::format("missing field `{}`", t.key);
      continue;
    }
    if (auto fault = ReadJsonString(*it, *t.slot)) return fault;
  }
  if (auto it = v.find("bytes"); it != v.end()) {
    if (auto fault = ReadJsonInt64(*it, out.bytes)) return fault;
  }
  if (auto it = v.find("truncated"); it != v.end()) {
    if (auto fault = ReadJsonBool(*it, out.truncated)) return fault;
  }
  return std::nullopt;
}

// The shared root-shape fault; a top-level array gives "invalid type: sequence, expected struct
// ZplLogResponse".
Fault NotAnObject(const JsonValue& v, std::string_view record) {
  if (v.is_object()) return std::nullopt;
  return fmt::format("invalid type: {}, expected struct {}", DescribeJsonValue(v), record);
}

Fault NotASequence(const JsonValue& v) {
  if (v.is_array()) return std::nullopt;
  return fmt::format("invalid type: {}, expected a sequence", DescribeJsonValue(v));
}

// The duplicate-key rule for the history reply: at the root only `entries` and `error`, and inside
// an element of `entries` (path {"entries", "[]"}) the eight entry fields. A repeated key anywhere
// else, such as inside an unknown nested object, is not a fault.
bool ZplField(const JsonPath& path, std::string_view key) {
  if (path.empty()) return key == "entries" || key == "error";
  if (path.size() == 2 && path[0] == "entries") {
    for (const char* f : {"ts", "src", "uid", "origin", "zpl", "error", "bytes", "truncated"}) {
      if (key == f) return true;
    }
  }
  return false;
}

// Only the three root keys of the log reply count; its `entries` are plain strings, so nothing
// deeper is a field.
bool AgentField(const JsonPath& path, std::string_view key) {
  return path.empty() && (key == "entries" || key == "note" || key == "error");
}

// Returns the value of the `n` decimal digits starting at `at`, or -1 if any byte is not a digit.
// The caller keeps the range inside `s`. Callers here read at most six digits, so the result fits
// in int.
int Digits(std::string_view s, size_t at, size_t n) {
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// The one instant that a local civil time names; none in a gap or in a
// repeated hour of a daylight-saving change.
std::optional<int64_t> LocalToUnix(const std::tm& civil) {
  std::optional<int64_t> found;
  // Each daylight-saving guess is tried. mktime normalizes the fields, so a guess counts only when
  // converting back reproduces the civil fields exactly. In Berlin, 30 March 2025 02:30 fails both
  // ways, and 30 February comes back as a March date.
  for (int dst : {0, 1}) {
    std::tm t = civil;
    t.tm_isdst = dst;
    time_t secs = mktime(&t);
    // -1 is also a real instant (one second before the epoch), so only -1 together with EOVERFLOW
    // is taken as a failed conversion.
    if (secs == time_t(-1) && errno == EOVERFLOW) continue;
    std::tm back{};
    if (localtime_r(&secs, &back) == nullptr) continue;
    if (back.tm_year != civil.tm_year || back.tm_mon != civil.tm_mon ||
        back.tm_mday != civil.tm_mday || back.tm_hour != civil.tm_hour ||
        back.tm_min != civil.tm_min || back.tm_sec != civil.tm_sec) {
      continue;
    }
    // Two guesses that round-trip to different instants mean a repeated hour, e.g. Berlin 26
    // October 2025 02:30, so the time is refused.
    if (found && *found != secs) return std::nullopt;  // two instants
    found = secs;
  }
  return found;
}

// "YYYY/MM/DD HH:MM:SS.f…" filling exactly the 26 bytes of `head`.
std::optional<Timestamp> ParseLocalHead(std::string_view head) {
  // Separators sit at fixed offsets 4, 7, 10, 13, 16 and 19, and the six digits after the point
  // are microseconds, as in "2025/03/14 09:26:53.589793". Each field's range is checked here, and
  // a second of 60 is refused. Whether the day exists in that month is left to LocalToUnix.
  if (head.size() != 26 || head[4] != '/' || head[7] != '/' || head[10] != ' ' ||
      head[13] != ':' || head[16] != ':' || head[19] != '.') {
    return std::nullopt;
  }
  int year = Digits(head, 0, 4), month = Digits(head, 5, 2), day = Digits(head, 8, 2);
  int hour = Digits(head, 11, 2), minute = Digits(head, 14, 2), second = Digits(head, 17, 2);
  int micros = Digits(head, 20, 6);
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > 59 || micros < 0) {
    return std::nullopt;
  }
  std::tm civil{};
  civil.tm_year = year - 1900;
  civil.tm_mon = month - 1;
  civil.tm_mday = day;
  civil.tm_hour = hour;
  civil.tm_min = minute;
  civil.tm_sec = second;
  auto secs = LocalToUnix(civil);  // also refuses 31 February and the like
  if (!secs) return std::nullopt;
  Timestamp t;
  t.seconds = *secs;
  // 589793 microseconds become 589793000 nanoseconds.
  t.nanos = micros * 1000;
  return t;
}

std::string Lower(std::string_view s) {
  // GLib's UTF-8 case mapping also lowers non-ASCII letters ("ÄPFEL" becomes "äpfel"). A null
  // result gives empty text.
  char* low = g_utf8_strdown(s.data(), static_cast<gssize>(s.size()));
  std::string out = low != nullptr ? low : "";
  g_free(low);
  return out;
}

std::tm LocalCivil(const Timestamp& t) {
  time_t secs = static_cast<time_t>(t.seconds);
  std::tm civil{};
  // If localtime_r fails, the fields stay zero.
  localtime_r(&secs, &civil);
  return civil;
}

}  // namespace

Expected<ZplLogResponse, std::string> DecodeZplLog(std::string_view body) {
  // Parse faults already carry the parser's place and are returned as they are. Shape faults go
  // through Fault, which adds the end of the reply. An absent `entries` gives no entries and an
  // absent `error` gives none. Other root keys are ignored, and one bad element fails the whole
  // reply.
  auto reply = JsonReply::Parse(body, ZplField);
  if (!reply) return reply.error();
  const JsonValue& root = reply->root();
  ZplLogResponse out;
  if (auto fault = NotAnObject(root, "ZplLogResponse")) return reply->Fault(*fault);
  if (auto it = root.find("entries"); it != root.end()) {
    if (auto fault = NotASequence(*it)) return reply->Fault(*fault);
    for (const JsonValue& item : *it) {
      ZplLogEntry entry;
      if (auto fault = ReadZplEntry(item, entry)) return reply->Fault(*fault);
      out.entries.push_back(std::move(entry));
    }
  }
  if (auto it = root.find("error"); it != root.end()) {
    if (auto fault = ReadJsonOptString(*it, out.error)) return reply->Fault(*fault);
  }
  return out;
}

Expected<AgentLogResponse, std::string> DecodeAgentLog(std::string_view body) {
  // These are the same steps as for the history reply, except that each element of `entries` must
  // be a string. `note` and `error` may be null or absent.
  auto reply = JsonReply::Parse(body, AgentField);
  if (!reply) return reply.error();
  const JsonValue& root = reply->root();
  AgentLogResponse out;
  if (auto fault = NotAnObject(root, "AgentLogResponse")) return reply->Fault(*fault);
  if (auto it = root.find("entries"); it != root.end()) {
    if (auto fault = NotASequence(*it)) return reply->Fault(*fault);
    for (const JsonValue& item : *it) {
      std::string line;
      if (auto fault = ReadJsonString(item, line)) return reply->Fault(*fault);
      out.entries.push_back(std::move(line));
    }
  }
  if (auto it = root.find("note"); it != root.end()) {
    if (auto fault = ReadJsonOptString(*it, out.note)) return reply->Fault(*fault);
  }
  if (auto it = root.find("error"); it != root.end()) {
    if (auto fault = ReadJsonOptString(*it, out.error)) return reply->Fault(*fault);
  }
  return out;
}

LogEntry parse_agent_log_line(std::string_view line, const Timestamp& now) {
  LogEntry out;
  out.kind = LogEntry::Kind::kAgent;
  out.time = now;
  if (line.size() > 26) {
    if (auto t = ParseLocalHead(line.substr(0, 26))) out.time = *t;
  }
  // Byte 26 is skipped whatever it holds, so a line of another layout that is longer than 27 bytes
  // still loses its first 27 bytes. A line of exactly 26 bytes never has its head read.
  out.message = std::string(line.size() >= 28 ? line.substr(27) : line);
  return out;
}

FetchedLogs merge_log_entries(const Expected<ZplLogResponse, std::string>& zpl,
                              const Expected<AgentLogResponse, std::string>& agent,
                              const Timestamp& now) {
  FetchedLogs out;
  if (!zpl) {
    out.error = zpl.error();
  } else if (zpl->error) {
    out.error = zpl->error;
  } else {
    for (const ZplLogEntry& e : zpl->entries) {
      auto ts = ParseRFC3339(e.ts);
      // Entries whose `ts` is not RFC 3339 are dropped without a fault.
      if (!ts) continue;
      LogEntry entry;
      entry.kind = LogEntry::Kind::kZpl;
      entry.entry = e;
      entry.time = Timestamp{ts->seconds, ts->nanos, 0, true};
      out.entries.push_back(std::move(entry));
    }
  }
  if (!agent) {
    if (!out.error) out.error = agent.error();
  } else {
    // The note is taken from any agent reply that was read, even one that carries an error.
    out.note = agent->note;
    if (agent->error) {
      if (!out.error) out.error = agent->error;
    } else {
      for (const std::string& line : agent->entries) {
        out.entries.push_back(parse_agent_log_line(line, now));
      }
    }
  }
  // ZPL entries are appended first, so the stable sort puts a job before an agent line at the same
  // instant and keeps each source's own order among equal times.
  std::stable_sort(out.entries.begin(), out.entries.end(),
                   [](const LogEntry& a, const LogEntry& b) { return a.time.Before(b.time); });
  return out;
}

FetchedLogs fetch_logs(std::string_view base) {
  std::string zpl_url = fmt::format("{}/__logs/zpl?limit={}", base, 500);
  std::string agent_url = fmt::format("{}/__logs/agent?limit={}", base, 1000);
  // The lambda's return type is the decoder's Expected. An HTTP failure becomes its top message,
  // and a decode fault gets the "Failed to read JSON: " prefix.
  auto read = [](const std::string& url, auto decode) -> decltype(decode(std::string_view())) {
    auto body = HttpGet(url);
    if (!body) return body.error().top();
    auto record = decode(*body);
    if (!record) return fmt::format("Failed to read JSON: {}", record.error());
    return record;
  };
  auto zpl = read(zpl_url, DecodeZplLog);
  auto agent = read(agent_url, DecodeAgentLog);
  // The current time is taken only after both reads finish, and it becomes the time of agent lines
  // without a readable head.
  return merge_log_entries(zpl, agent, NowUTC());
}

std::string NormalizeLogFilter(std::string_view typed) { return Lower(TrimSpace(typed)); }

std::string log_search_text(const LogEntry& entry) {
  // Agent entries are searched in their message only, not in the stripped time stamp.
  if (entry.kind == LogEntry::Kind::kAgent) return Lower(entry.message);
  const ZplLogEntry& e = entry.entry;
  // Jobs are searched in uid, src, origin, ZPL and error joined by spaces. `bytes`, `ts` and the
  // labels of the text form are left out, so "42" or "zpl" finds nothing.
  return Lower(fmt::format("{} {} {} {} {}", e.uid, e.src, e.origin, e.zpl, e.error));
}

bool MatchesLogFilter(const LogEntry& entry, std::string_view filter) {
  // The filter must already be normalized: the search text is lower-cased and find is
  // case-sensitive.
  return filter.empty() || log_search_text(entry).find(filter) != std::string::npos;
}

std::string ZplExcerpt(std::string_view zpl) {
  size_t start = 0;
  // The loop also runs when `start` equals the size, so a last line without a line feed is still
  // seen; text that ends in a line feed ends on the empty remainder.
  while (start <= zpl.size()) {
    size_t end = zpl.find('\n', start);
    bool last = end == std::string_view::npos;
    std::string_view line = zpl.substr(start, last ? std::string_view::npos : end - start);
    // A carriage return is removed only before a line feed, so a last line "^XA\r" keeps it. A
    // line of spaces is not empty and is returned.
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) {
      // The first 120 characters (UTF-8 sequences kept whole).
      size_t chars = 0, i = 0;
      // Counts one character per lead byte and skips the continuation bytes (10xxxxxx) after it.
      // "ÄÖÜ" followed by 130 letters yields the three umlauts and 117 letters.
      while (i < line.size() && chars < 120) {
        ++i;
        while (i < line.size() && (static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) ++i;
        ++chars;
      }
      return std::string(line.substr(0, i));
    }
    if (last) break;
    start = end + 1;
  }
  return "";
}

std::string format_log_time(const Timestamp& time) {
  std::tm c = LocalCivil(time);
  return fmt::format("{:02}:{:02}:{:02}", c.tm_hour, c.tm_min, c.tm_sec);
}

std::string format_log_line(const LogEntry& entry) {
  std::tm c = LocalCivil(entry.time);
  // Milliseconds are the nanoseconds truncated, so 589793000 gives 589.
  std::string when =
      fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", c.tm_year + 1900, c.tm_mon + 1,
                  c.tm_mday, c.tm_hour, c.tm_min, c.tm_sec, entry.time.nanos / 1000000);
  if (entry.kind == LogEntry::Kind::kAgent) return fmt::format("{} [AGENT] {}", when, entry.message);
  const ZplLogEntry& e = entry.entry;
  std::string zpl = e.zpl;
  // Only line feeds become spaces; carriage returns stay in the second line.
  std::replace(zpl.begin(), zpl.end(), '\n', ' ');
  // Origin, the truncation mark and the error appear only when set, and the ZPL goes on a second
  // line indented four spaces.
  return fmt::format("{} [ZPL  ] uid={} src={} bytes={}{}{}{}\n    {}", when, e.uid, e.src, e.bytes,
                     e.origin.empty() ? "" : " origin=" + e.origin,
                     e.truncated ? " (truncated to 16KB)" : "",
                     e.error.empty() ? "" : " ERROR=" + e.error, zpl);
}

std::string JoinLogLines(const std::vector<const LogEntry*>& entries) {
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += '\n';
    out += format_log_line(*entries[i]);
  }
  return out;
}

std::string LogEntryKey(const LogEntry& entry) {
  // The key looks like "A:1700000000.000000000:" followed by the text form. Padding nanos to nine
  // digits gives nanos 1 and 100000000 different keys.
  return fmt::format("{}:{}.{:09}:{}", entry.kind == LogEntry::Kind::kAgent ? 'A' : 'Z',
                     entry.time.seconds, entry.time.nanos, format_log_line(entry));
}

std::optional<RowPlan> PlanRows(const std::vector<std::string>& old_keys,
                                const std::vector<std::string>& new_keys) {
  // The sets hold views of the arguments' strings and live only for this call.
  std::unordered_set<std::string_view> in_new(new_keys.begin(), new_keys.end());
  std::unordered_set<std::string_view> in_old(old_keys.begin(), old_keys.end());
  RowPlan plan;
  std::vector<std::string_view> kept;
  // First pass: old keys absent from the new list are removed, and the rest are kept in old order.
  for (size_t i = 0; i < old_keys.size(); ++i) {
    if (in_new.count(old_keys[i]) != 0) {
      kept.push_back(old_keys[i]);
    } else {
      plan.removed.push_back(i);
    }
  }
  size_t next_kept = 0;
  // Second pass: a new key absent from the old list is inserted, and any other key must be the
  // next kept one. Otherwise the kept rows changed order. Old {c,b,a} and new {d,c,b} give removed
  // {2} and inserted {0}; old {b,a} and new {a,b} give none.
  for (size_t i = 0; i < new_keys.size(); ++i) {
    if (in_old.count(new_keys[i]) == 0) {
      plan.inserted.push_back(i);
    } else if (next_kept < kept.size() && kept[next_kept] == new_keys[i]) {
      ++next_kept;
    } else {
      return std::nullopt;
    }
  }
  return plan;
}

std::string LogCountLine(size_t all, size_t matching, bool filtered,
                         const std::optional<std::string>& note,
                         const std::optional<std::string>& error) {
  // Checked in order: an error replaces everything, then an empty timeline gives the hint even
  // when filtered, then the filtered count. The note appears only in the unfiltered form.
  if (error) return fmt::format("Couldn't load logs: {}", *error);
  if (all == 0) return "No log entries yet — try the Test Prints tab or restart the agent.";
  if (filtered) return fmt::format("Showing {} of {} entries", matching, all);
  return fmt::format("Showing {} entries{}", all, note ? " · " + *note : "");
}

}  // namespace orvn::ui
