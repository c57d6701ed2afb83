/*
 * Checks the timeline code under fixed time zones set by ScopedTimeZone, since agent heads are
 * read and text forms written in local time. The cases cover reading agent lines (including an
 * impossible date and both daylight-saving changes), decoding both replies and their fault texts,
 * merge order and which failure wins, the filter and text forms, the ZPL excerpt and count line,
 * and the row plan with its keys. Expectations are tables checked in loops under SCOPED_TRACE, so
 * a failure names its case.
 */
#include "ui/src/log_timeline.h"

#include <gtest/gtest.h>

#include "tests/support/scoped_env.h"

namespace orvn::ui {
namespace {

// Builds a timestamp the way merge_log_entries builds a job's time.
Timestamp At(int64_t seconds, int32_t nanos = 0) { return Timestamp{seconds, nanos, 0, true}; }

// The fetch time used for lines without a readable head. It lies after every dated instant here,
// so such lines sort last.
const Timestamp kNow = At(1900000000, 123000000);

TEST(AgentLogLineTest, TimeAndMessage) {
  orvn::testing::ScopedTimeZone tz("Europe/Berlin");
  struct Case {
    std::string line;
    std::optional<Timestamp> time;  // none: the fetch's time
    std::string message;
  };
  // 2025-03-14 09:26:53.589793 in Berlin (CET, +01:00) is 08:26:53.589793Z.
  const Timestamp march = At(1741940813, 589793000);
  // Messages start at byte 27 whenever the line has at least 28 bytes, whether or not the head
  // read. 03:30 on 26 October comes after the repeated hour, in CET (+01:00), so it is 02:30Z,
  // 1761445800.
  const Case cases[] = {
      {"2025/03/14 09:26:53.589793 tray: exit", march, "tray: exit"},
      // 26 bytes: the current time, the whole line.
      {"2025/03/14 09:26:53.589793", std::nullopt, "2025/03/14 09:26:53.589793"},
      // 27 bytes with a valid head: its time, and still the whole line.
      {"2025/03/14 09:26:53.589793 ", march, "2025/03/14 09:26:53.589793 "},
      {"2025/03/14 09:26:53.589793 x", march, "x"},
      // Another format longer than 27 bytes: the current time, cut anyway.
      {R"({"time":"2025-03-14T09:26:53Z","msg":"x"})", std::nullopt, R"(3Z","msg":"x"})"},
      {"    continued message line of the last entry", std::nullopt, "of the last entry"},
      {"short", std::nullopt, "short"},
      {"", std::nullopt, ""},
      // Not a date that exists, and a head with a separator out of place.
      {"2025/02/30 09:26:53.589793 x", std::nullopt, "x"},
      {"2025-03-14 09:26:53.589793 x", std::nullopt, "x"},
      {"2025/03/14 09:26:53,589793 x", std::nullopt, "x"},
      // Skipped hour (30 March 2025, 02:00 to 03:00) and repeated hour
      // (26 October 2025, 02:00 to 03:00 twice): the current time.
      {"2025/03/30 02:30:00.000000 gap", std::nullopt, "gap"},
      {"2025/10/26 02:30:00.000000 twice", std::nullopt, "twice"},
      {"2025/10/26 03:30:00.000000 after", At(1761445800), "after"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    LogEntry e = parse_agent_log_line(c.line, kNow);
    EXPECT_EQ(e.kind, LogEntry::Kind::kAgent);
    // A case without a time expects kNow down to its nanoseconds, which shows the head was not
    // used.
    Timestamp want = c.time.value_or(kNow);
    EXPECT_EQ(e.time.seconds, want.seconds);
    EXPECT_EQ(e.time.nanos, want.nanos);
    EXPECT_EQ(e.message, c.message);
  }
}

TEST(LogRepliesTest, Decoding) {
  // Unknown keys (`path`, `count`, `offset_x`, a nested `extra`) are ignored and `ts` is not
  // checked while decoding. The second element's "t" is dropped only later, in the merge.
  auto zpl = DecodeZplLog(
      R"({"path":"/x","count":2,"entries":[)"
      R"({"ts":"2025-03-14T09:26:53.589793238Z","src":"http","uid":"net:1.2.3.4:9100",)"
      R"("origin":"https://shop.example","bytes":12,"offset_x":3,"zpl":"^XA^XZ"},)"
      R"({"ts":"t","src":"dbus","uid":"u","truncated":true,"error":"boom","extra":{"a":[1]}}]})");
  ASSERT_TRUE(zpl) << zpl.error();
  ASSERT_EQ(zpl->entries.size(), 2u);
  EXPECT_EQ(zpl->entries[0].origin, "https://shop.example");
  EXPECT_EQ(zpl->entries[0].bytes, 12);
  EXPECT_EQ(zpl->entries[1].error, "boom");
  EXPECT_TRUE(zpl->entries[1].truncated);
  EXPECT_FALSE(zpl->error);

  auto agent = DecodeAgentLog(
      R"({"path":"","count":0,"entries":[],"note":"Agent runtime log not captured"})");
  ASSERT_TRUE(agent) << agent.error();
  EXPECT_EQ(agent->note, "Agent runtime log not captured");
  // A null `error` reads as none, and the decode still succeeds.
  EXPECT_TRUE(DecodeAgentLog(R"({"error":null})"));

  struct Bad {
    std::string body;
    std::string fault;
  };
  const Bad bad[] = {
      {R"({"entries":[{"ts":"2025-01-01T00:00:00Z","src":"http"}]})", "missing field `uid`"},
      {R"({"entries":[{"ts":"x","src":"http","uid":"u","bytes":"12"}]})",
       "invalid type: string \"12\", expected i64"},
      {R"({"entries":{}})", "invalid type: map, expected a sequence"},
      {R"([])", "invalid type: sequence, expected struct ZplLogResponse"},
      {R"({"entries":[]} x)", "trailing characters at line 1 column 16"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\n\"entries\": [1,]}", "at line 2 column 15"},
  };
  for (const Bad& b : bad) {
    auto r = DecodeZplLog(b.body);
    ASSERT_FALSE(r) << b.body;
    EXPECT_NE(r.error().find(b.fault), std::string::npos) << r.error();
    EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
  }
}

// A job with only the three required fields set.
ZplLogEntry Job(std::string ts, std::string uid) {
  ZplLogEntry e;
  e.ts = std::move(ts);
  e.src = "http";
  e.uid = std::move(uid);
  return e;
}

// Labels each entry by kind and by uid or message, so the merged order compares as text.
std::vector<std::string> Order(const FetchedLogs& f) {
  std::vector<std::string> out;
  for (const LogEntry& e : f.entries) {
    out.push_back(e.kind == LogEntry::Kind::kZpl ? "zpl:" + e.entry.uid : "agent:" + e.message);
  }
  return out;
}

TEST(MergeLogsTest, Timeline) {
  // In UTC, the agent head "09:26:53.589793" is exactly job b's instant.
  orvn::testing::ScopedTimeZone tz("UTC");
  ZplLogResponse zpl;
  // `a` at +02:00 is older than b although listed after it, `c` is later than b only by 238
  // nanoseconds, and "not a time" is dropped.
  zpl.entries = {Job("2025-03-14T09:26:53.589793Z", "b"), Job("not a time", "dropped"),
                 Job("2025-03-14T10:26:53.589793+02:00", "a"),  // 08:26:53Z
                 Job("2025-03-14T09:26:53.589793238Z", "c")};
  AgentLogResponse agent;
  // The undated line gets kNow and, being longer than 27 bytes, keeps only "t all".
  agent.entries = {"2025/03/14 09:26:53.589793 same instant as b",
                   "2025/03/14 08:00:00.000000 oldest", "no time stamp on this one at all"};
  FetchedLogs f = merge_log_entries(zpl, agent, kNow);
  EXPECT_FALSE(f.error);
  // At one instant the job comes before the agent line; a line without a
  // time stamp gets the fetch's time and sorts last.
  EXPECT_EQ(Order(f), (std::vector<std::string>{"agent:oldest", "zpl:a", "zpl:b",
                                                "agent:same instant as b", "zpl:c",
                                                "agent:t all"}));
  // Index 4 is job c: RFC 3339 nanoseconds are kept in full, not cut to microseconds.
  EXPECT_EQ(f.entries[4].time.nanos, 589793238);

  struct Case {
    const char* name;
    Expected<ZplLogResponse, std::string> zpl;
    Expected<AgentLogResponse, std::string> agent;
    std::optional<std::string> error;
    std::vector<std::string> order;
    std::optional<std::string> note;
  };
  // A reply error arrives with entries that must not appear.
  ZplLogResponse zpl_error;
  zpl_error.error = "read history: boom";
  zpl_error.entries = {Job("2025-03-14T09:00:00Z", "discarded")};
  AgentLogResponse agent_error;
  agent_error.error = "read log: bang";
  agent_error.entries = {"2025/03/14 09:00:00.000000 discarded"};
  AgentLogResponse stderr_only;
  stderr_only.note = "Agent runtime log not captured to a file on this platform (stderr only).";
  ZplLogResponse one;
  one.entries = {Job("2025-03-14T09:00:00Z", "j")};
  AgentLogResponse line;
  line.entries = {"2025/03/14 09:30:00.000000 up"};
  // An HTTP failure reaches the merge as its text.
  const std::string status = "http://127.0.0.1:9100/__logs/zpl?limit=500: status code 500";
  // Each row gives the name, both reads, the expected error, order and note. The ZPL side's
  // failure wins over the agent's, and a failed side adds no entries.
  Case cases[] = {
      {"zpl read fails, agent lines still shown", status, line, status, {"agent:up"}, {}},
      {"both reads fail: the first wins", status, std::string("refused"), status, {}, {}},
      {"agent read fails, jobs kept", one, std::string("refused"), "refused", {"zpl:j"}, {}},
      {"zpl reply error discards its entries", zpl_error, line, "read history: boom",
       {"agent:up"}, {}},
      {"agent reply error after a zpl error", zpl_error, agent_error, "read history: boom", {}, {}},
      {"agent reply error alone", one, agent_error, "read log: bang", {"zpl:j"}, {}},
      {"stderr only: note, history alone", one, stderr_only, std::nullopt, {"zpl:j"},
       stderr_only.note},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FetchedLogs got = merge_log_entries(c.zpl, c.agent, kNow);
    EXPECT_EQ(got.error, c.error);
    EXPECT_EQ(Order(got), c.order);
    EXPECT_EQ(got.note, c.note);
  }
}

TEST(LogTextTest, FilterAndTextForms) {
  orvn::testing::ScopedTimeZone tz("Europe/Berlin");
  LogEntry job;
  job.kind = LogEntry::Kind::kZpl;
  job.time = At(1741940813, 589793000);  // 09:26:53.589 in Berlin
  job.entry = Job("", "usb-ZT411-SERIAL");
  job.entry.src = "dbus";
  job.entry.origin = "https://Shop.Example";
  job.entry.bytes = 42;
  // Blank lines, carriage returns and a non-ASCII letter exercise the search text, the line form
  // and case mapping.
  job.entry.zpl = "\r\n\n^XA^FDÄpfel\r\n^XZ";
  job.entry.truncated = true;
  job.entry.error = "Permission Denied";
  LogEntry line = parse_agent_log_line("2025/03/14 09:26:53.589793 Printed on ZT411", kNow);

  // The no-break space is trimmed along with the spaces, and non-ASCII letters are lower-cased
  // too.
  EXPECT_EQ(NormalizeLogFilter("  ZT411\u00a0 "), "zt411");
  EXPECT_EQ(NormalizeLogFilter(" ÄPFEL "), "äpfel");
  struct Case {
    std::string filter;
    bool job, line;
  };
  // "42" and "zpl" occur only in the job's text form, not in its search text. "printed" occurs
  // only in the agent message.
  for (const Case& c : {Case{"", true, true}, Case{"zt411", true, true},
                        Case{"shop.example", true, false}, Case{"äpfel", true, false},
                        Case{"permission denied", true, false}, Case{"dbus", true, false},
                        Case{"printed", false, true}, Case{"42", false, false},
                        Case{"zpl", false, false}}) {
    SCOPED_TRACE(c.filter);
    EXPECT_EQ(MatchesLogFilter(job, c.filter), c.job);
    EXPECT_EQ(MatchesLogFilter(line, c.filter), c.line);
  }
  // The search text keeps the ZPL's line breaks and lower-cases the origin and error.
  EXPECT_EQ(log_search_text(job),
            "usb-zt411-serial dbus https://shop.example \r\n\n^xa^fdäpfel\r\n^xz permission denied");

  EXPECT_EQ(format_log_time(job.time), "09:26:53");
  EXPECT_EQ(format_log_line(line), "2025-03-14 09:26:53.589 [AGENT] Printed on ZT411");
  // The text form keeps the original case, and of "\r\n\n" only the line feeds become spaces.
  EXPECT_EQ(format_log_line(job),
            "2025-03-14 09:26:53.589 [ZPL  ] uid=usb-ZT411-SERIAL src=dbus bytes=42 "
            "origin=https://Shop.Example (truncated to 16KB) ERROR=Permission Denied\n"
            "    \r  ^XA^FDÄpfel\r ^XZ");
  // Clearing origin, truncation and error drops their parts from the first line.
  LogEntry plain = job;
  plain.entry.origin.clear();
  plain.entry.truncated = false;
  plain.entry.error.clear();
  plain.entry.zpl = "^XA\n^XZ";
  EXPECT_EQ(format_log_line(plain),
            "2025-03-14 09:26:53.589 [ZPL  ] uid=usb-ZT411-SERIAL src=dbus bytes=42\n    ^XA ^XZ");
  EXPECT_EQ(JoinLogLines({&plain, &line}), format_log_line(plain) + "\n" + format_log_line(line));
  EXPECT_EQ(JoinLogLines({}), "");
}

TEST(LogTextTest, ExcerptAndCountLine) {
  struct Case {
    std::string zpl, excerpt;
  };
  const std::string long_line(130, 'x');
  const std::string umlauts(130, 'a');
  // In "\r\n  \n^XZ" the first line is empty once its carriage return goes, so the two-space line
  // is returned. A last line "^XA\r" keeps its carriage return, and the two-byte umlauts count as
  // one character each.
  for (const Case& c : {Case{"\n\n^XA^FO50,50", "^XA^FO50,50"}, Case{"\r\n  \n^XZ", "  "},
                        Case{"", ""}, Case{"\n\r\n", ""}, Case{"^XA\r", "^XA\r"},
                        Case{long_line + "\n", long_line.substr(0, 120)},
                        Case{"ÄÖÜ" + umlauts, "ÄÖÜ" + umlauts.substr(0, 117)}}) {
    EXPECT_EQ(ZplExcerpt(c.zpl), c.excerpt) << c.zpl;
  }

  // The note shows only in the unfiltered line, and an error overrides the counts.
  const std::optional<std::string> none;
  const std::optional<std::string> note = "Agent runtime log not captured";
  EXPECT_EQ(LogCountLine(3, 3, false, note, none),
            "Showing 3 entries · Agent runtime log not captured");
  EXPECT_EQ(LogCountLine(3, 3, false, none, none), "Showing 3 entries");
  EXPECT_EQ(LogCountLine(0, 0, false, note, none),
            "No log entries yet — try the Test Prints tab or restart the agent.");
  EXPECT_EQ(LogCountLine(40, 0, true, note, none), "Showing 0 of 40 entries");
  EXPECT_EQ(LogCountLine(40, 40, false, note, std::string("refused")),
            "Couldn't load logs: refused");
}

// A refresh changes only the rows that changed: new entries go in at the
// top, entries that left the agent's window go, and rows that stay are
// never rebuilt; kept rows that would have to move mean a fresh list.
TEST(LogRowsTest, PlanKeepsTheRowsThatStay) {
  using Keys = std::vector<std::string>;
  struct Case {
    Keys old_keys, new_keys;
    std::vector<size_t> removed, inserted;
  };
  for (const Case& c : {
           Case{{"c", "b", "a"}, {"c", "b", "a"}, {}, {}},                 // nothing new
           Case{{"c", "b", "a"}, {"e", "d", "c", "b", "a"}, {}, {0, 1}},   // newer at the top
           Case{{"c", "b", "a"}, {"d", "c", "b"}, {2}, {0}},               // the oldest left
           Case{{}, {"b", "a"}, {}, {0, 1}},                               // first fetch
           Case{{"b", "a"}, {}, {0, 1}, {}},                               // all gone
           Case{{"c", "b", "a"}, {"c", "a"}, {1}, {}},                     // filtered out
           Case{{"c", "a"}, {"c", "b", "a"}, {}, {1}},                     // filter widened
       }) {
    auto plan = PlanRows(c.old_keys, c.new_keys);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->removed, c.removed);
    EXPECT_EQ(plan->inserted, c.inserted);
  }
  // The two kept rows swap places, so no plan exists.
  EXPECT_FALSE(PlanRows({"b", "a"}, {"a", "b"}).has_value());

  // Equal entries share a key, while a change of nanoseconds or of kind alone gives a new one.
  LogEntry line;
  line.message = "listening";
  line.time.seconds = 1700000000;
  LogEntry same = line;
  EXPECT_EQ(LogEntryKey(line), LogEntryKey(same));
  // One nanosecond changes the padded nanos in the key, though the millisecond text form stays the
  // same.
  same.time.nanos = 1;
  EXPECT_NE(LogEntryKey(line), LogEntryKey(same));
  LogEntry job = line;
  job.kind = LogEntry::Kind::kZpl;
  // Only the kind differs, which changes both the leading letter and the text form's label.
  EXPECT_NE(LogEntryKey(line), LogEntryKey(job));
}

}  // namespace
}  // namespace orvn::ui
