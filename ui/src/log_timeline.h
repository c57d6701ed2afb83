// The Logs page's timeline: the agent's ZPL history (one entry per print
// job) and the agent's text log, read from the agent's HTTP routes and
// merged into one list ordered by time; and the text forms the page shows,
// searches, copies and saves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/error.h"
#include "internal/common/timefmt.h"

namespace orvn::ui {

// One job of the ZPL history.
struct ZplLogEntry {
  std::string ts;
  std::string src;
  std::string uid;
  std::string origin;
  std::string zpl;
  std::string error;
  int64_t bytes = 0;
  bool truncated = false;
};

struct ZplLogResponse {
  std::vector<ZplLogEntry> entries;
  std::optional<std::string> error;
};

struct AgentLogResponse {
  std::vector<std::string> entries;
  std::optional<std::string> note;
  std::optional<std::string> error;
};

// One entry of the timeline; `time` is an instant in UTC.
struct LogEntry {
  enum class Kind { kAgent, kZpl };
  Kind kind = Kind::kAgent;
  std::string message;  // Agent: the line without its time stamp
  ZplLogEntry entry;    // Zpl: the job
  Timestamp time;
};

// The result of one fetch: entries oldest first, the agent's note, and the
// first failure.
struct FetchedLogs {
  std::vector<LogEntry> entries;
  std::optional<std::string> note;
  std::optional<std::string> error;
};

// The reply readers; an error is the reader's description of the fault.
Expected<ZplLogResponse, std::string> DecodeZplLog(std::string_view body);
Expected<AgentLogResponse, std::string> DecodeAgentLog(std::string_view body);

// Reads one agent log line: its time from the first 26 bytes when the line
// is longer and they name exactly one local instant
// ("YYYY/MM/DD HH:MM:SS.ffffff"), else `now`; its message from byte 27 on
// when the line has at least 28 bytes, else the whole line.
LogEntry parse_agent_log_line(std::string_view line, const Timestamp& now);

// Merges the two reads (each a record or the failure's text): ZPL entries
// whose `ts` reads as RFC 3339, then the agent's lines, stably sorted by
// time. The first failure wins: ZPL read, ZPL reply's error, agent read,
// agent reply's error.
FetchedLogs merge_log_entries(const Expected<ZplLogResponse, std::string>& zpl,
                              const Expected<AgentLogResponse, std::string>& agent,
                              const Timestamp& now);

// Reads both routes at `base` (500 history entries, 1000 log lines), one
// after the other, each bounded by 5 s, and merges them. Blocks; never fails.
FetchedLogs fetch_logs(std::string_view base);

// The search field's text as the filter: trimmed, lower-cased.
std::string NormalizeLogFilter(std::string_view typed);
// The lower-cased text the filter is sought in.
std::string log_search_text(const LogEntry& entry);
bool MatchesLogFilter(const LogEntry& entry, std::string_view filter);

// The first non-empty line of a job's ZPL, cut to 120 characters.
std::string ZplExcerpt(std::string_view zpl);

// Local "HH:MM:SS" of an instant.
std::string format_log_time(const Timestamp& time);
// The entry's text for Copy and Save (one line for an agent entry, two for
// a job).
std::string format_log_line(const LogEntry& entry);
// The given entries' text forms joined by line feeds (none at the end).
std::string JoinLogLines(const std::vector<const LogEntry*>& entries);

// What tells one entry's row from another's across fetches: its kind, its
// instant and its text form. Equal entries get the same key; the page
// numbers repeats.
std::string LogEntryKey(const LogEntry& entry);

// How a list whose rows carry `old_keys` becomes one with `new_keys` (both
// in list order, each key once) without touching the rows that stay: the
// old positions to remove (ascending), then the new positions to fill with
// new rows (ascending, inserted in that order). None when rows that stay
// would change their order; the list is then built afresh.
struct RowPlan {
  std::vector<size_t> removed;
  std::vector<size_t> inserted;
};
std::optional<RowPlan> PlanRows(const std::vector<std::string>& old_keys,
                                const std::vector<std::string>& new_keys);

// The count line above the list.
std::string LogCountLine(size_t all, size_t matching, bool filtered,
                         const std::optional<std::string>& note,
                         const std::optional<std::string>& error);

}  // namespace orvn::ui
