/*
 * Tests for the log routes and their helpers: how `limit` is parsed, how the ZPL history is
 * decoded and written out again, how the agent log's last lines are read (long lines included),
 * how errors are reported, and how downloads, the method check and the filename clean-up behave.
 * Serve runs a handler on a bare request and returns the response. HistoryLine and History write
 * encoded entries whose uid carries a job number, so ParseZplReply can show which entries came
 * back and in what order. The fixture's handlers hold only paths and open the files on each
 * request, so files written after setup are still seen.
 */
#include "internal/server/log_routes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/common/json_reader.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unprivileged.h"

namespace orvn::server {
namespace {

using testing::TempDir;
using Lines = std::vector<std::string>;

// Equal to the reader's line limit, so a kept line has at most kMiB - 1 bytes of content and the
// reader allows one more byte for the line feed.
constexpr size_t kMiB = 1048576;

// Only method and raw query are set; with no query, parseLimit falls back to the route's default.
Response Serve(const Handler& h, const std::string& method, const std::string& query = "") {
  Request r;
  r.method = method;
  r.raw_query = query;
  Response w;
  h(r, w);
  return w;
}

// One history line for job number `n`, as the history writer puts it.
std::string HistoryLine(int n) {
  // Every field except UID is fixed, so entries differ only in their uid. EncodeEntry gives no
  // line end, so one is appended here.
  zpllog::Entry e;
  e.Timestamp = "2026-03-01T09:15:02Z";
  e.Src = "http";
  e.UID = "usb:" + std::to_string(n);
  e.Bytes = 7;
  e.ZPL = "^XA^XZ";
  return zpllog::EncodeEntry(e) + "\n";
}

// Both ends are inclusive: History(1, 300) has 300 lines, and from > to gives empty text.
std::string History(int from, int to) {
  std::string text;
  for (int n = from; n <= to; ++n) text += HistoryLine(n);
  return text;
}

// The uids of a /__logs/zpl reply, in order, and its count.
struct ZplReply {
  // Starts at -1 so a reply that fails to parse does not pass a check that expects zero entries.
  int64_t count = -1;
  Lines uids;
};

// A body that does not parse fails the test but still returns the default, so later checks report
// the mismatch instead of crashing.
ZplReply ParseZplReply(const Response& w) {
  ZplReply out;
  auto j = ParseJson(w.body);
  EXPECT_TRUE(j.ok()) << w.body;
  if (!j.ok()) return out;
  out.count = (*j)["count"].get<int64_t>();
  for (const auto& e : (*j)["entries"]) out.uids.push_back(e["uid"].get<std::string>());
  return out;
}

// The fallback is 200 in every case. Leading zeros are accepted, a space before the digits is not,
// a value too big for int64 falls back instead of being capped, and when `limit` is repeated the
// first value wins.
TEST(ParseLimitTest, DefaultsCapsAndSigns) {
  struct Case {
    std::string query;
    int want;
  };
  // A "+" in a query is a blank; only an escaped one is a sign.
  const std::vector<Case> cases = {
      {"", 200},           {"limit=", 200},          {"other=5", 200},
      {"limit=1", 1},      {"limit=5000", 5000},     {"limit=99999", 5000},
      {"limit=0", 200},    {"limit=-3", 200},        {"limit=words", 200},
      {"limit=+7", 200},   {"limit=%2B7", 7},        {"limit=12x", 200},
      {"limit=%205", 200}, {"limit=007", 7},         {"limit=99999999999999999999", 200},
      {"limit=3&limit=9", 3},
  };
  for (const Case& c : cases) {
    Request r;
    r.raw_query = c.query;
    EXPECT_EQ(parseLimit(r, 200), c.want) << c.query;
  }
}

// The handlers are built before any file exists, so each test first sees a missing file and
// creates one only by calling dir_.Write.
class LogRoutesTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string zpl_ = dir_.Path("zpl-history.jsonl");
  std::string agent_ = dir_.Path("agent.log");
  LogsHandlers h_ = logsRoutes({zpl_, agent_});
};

TEST_F(LogRoutesTest, ZplWithoutOrWithEmptyHistoryAnswersNoEntries) {
  // The body ends with a line feed that writeJSON adds after the object the handler builds.
  const std::string want = "{\"count\":0,\"entries\":[],\"path\":\"" + zpl_ + "\"}\n";
  Response missing = Serve(h_.ZPL, "GET");
  EXPECT_EQ(missing.status, 200);
  EXPECT_EQ(missing.Get("Content-Type"), "application/json");
  EXPECT_EQ(missing.body, want);

  dir_.Write("zpl-history.jsonl", "");
  Response empty = Serve(h_.ZPL, "GET");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, want);

  // No path configured reads as no history.
  Response none = Serve(logsRoutes({"", ""}).ZPL, "GET");
  // With an empty path the reply still carries "path", as an empty string.
  EXPECT_EQ(none.body, "{\"count\":0,\"entries\":[],\"path\":\"\"}\n");
}

TEST_F(LogRoutesTest, ZplAnswersTheLastEntriesOldestFirst) {
  dir_.Write("zpl-history.jsonl", History(1, 300));
  struct Case {
    std::string query;
    int first, last;
  };
  // With 300 lines, the default of 200 gives 101 to 300; a limit above the count gives all 300; a
  // limit of 3 gives 298 to 300.
  for (const Case& c : std::vector<Case>{{"", 101, 300},
                                         {"limit=1000", 1, 300},
                                         {"limit=1", 300, 300},
                                         {"limit=3", 298, 300}}) {
    Response w = Serve(h_.ZPL, "GET", c.query);
    ASSERT_EQ(w.status, 200) << c.query;
    ZplReply got = ParseZplReply(w);
    const int n = c.last - c.first + 1;
    EXPECT_EQ(got.count, n) << c.query;
    ASSERT_EQ(got.uids.size(), static_cast<size_t>(n)) << c.query;
    EXPECT_EQ(got.uids.front(), "usb:" + std::to_string(c.first)) << c.query;
    EXPECT_EQ(got.uids.back(), "usb:" + std::to_string(c.last)) << c.query;
  }

  dir_.Write("zpl-history.jsonl", History(1, 5003));
  ZplReply capped = ParseZplReply(Serve(h_.ZPL, "GET", "limit=99999"));
  EXPECT_EQ(capped.count, 5000);
  ASSERT_EQ(capped.uids.size(), 5000u);
  EXPECT_EQ(capped.uids.front(), "usb:4");
}

TEST_F(LogRoutesTest, ZplSkipsLinesThatDoNotDecode) {
  std::string text = HistoryLine(1) +
                     "\n"                                         // blank
                     "   \n"                                      // white space only
                     "{\"ts\":\"x\",\"uid\":\n"                   // broken JSON
                     "{\"uid\":\"u\",\"bytes\":\"7\"}\n"          // string for an integer
                     "{\"uid\":\"u\",\"bytes\":1.5}\n"            // fraction for an integer
                     "{\"uid\":\"u\",\"truncated\":\"yes\"}\n"    // string for a bool
                     "{\"uid\":3}\n"                              // number for a text
                     "[1,2]\n"                                    // not an object
                     "{\"uid\":\"u\"} trailing\n"                 // more after the object
                     "\xEF\xBB\xBF{\"uid\":\"bom\"}\n" +          // byte-order mark
                     HistoryLine(2) +
                     "{\"uid\":\"crlf\",\"bytes\":null}\r\n"      // CRLF; null leaves 0
                     "{\"uid\":\"last\"}";                        // no final line feed
  dir_.Write("zpl-history.jsonl", text);
  // Four of the thirteen lines decode: both history lines, the CRLF line (the splitter drops its
  // CR, and null leaves bytes at zero), and the last line, which is counted when the stream ends
  // even without a line feed.
  ZplReply got = ParseZplReply(Serve(h_.ZPL, "GET"));
  EXPECT_EQ(got.count, 4);
  EXPECT_EQ(got.uids, (Lines{"usb:1", "usb:2", "crlf", "last"}));
}

TEST_F(LogRoutesTest, ZplEntriesAreWrittenAfresh) {
  // Keys in any letter case, an unknown key, an empty origin, zero offsets
  // and false truncation; a byte that is not UTF-8 reads as U+FFFD and goes
  // out as that character.
  dir_.Write("zpl-history.jsonl",
             "{\"TS\":\"2026-03-01T09:15:02.5Z\",\"Src\":\"dbus\",\"uid\":\"U1\",\"origin\":\"\","
             "\"bytes\":5,\"offset_x\":0,\"OFFSET_Y\":-3,\"zpl\":\"^XA&\xFF^XZ\","
             "\"truncated\":false,\"printer\":{\"a\":[1]},\"error\":\"\"}\n"
             "{\"ts\":\"t\",\"src\":\"http\",\"uid\":\"U2\",\"origin\":\"https://a.example\","
             "\"bytes\":9,\"zpl\":\"z\",\"truncated\":true,\"error\":\"write: broken pipe\"}\n"
             "null\n"
             "{}\n");
  Response w = Serve(h_.ZPL, "GET");
  EXPECT_EQ(w.status, 200);
  // Keys come out in lower case and the unknown "printer" key is gone. An empty origin or error, a
  // zero offset_x and a false truncated are left out, while ts, src, uid, bytes and zpl always
  // appear. "&" is escaped, and both "null" and "{}" come back as an empty entry.
  EXPECT_EQ(w.body,
            "{\"count\":4,\"entries\":["
            "{\"ts\":\"2026-03-01T09:15:02.5Z\",\"src\":\"dbus\",\"uid\":\"U1\",\"bytes\":5,"
            "\"offset_y\":-3,\"zpl\":\"^XA\\u0026\xEF\xBF\xBD^XZ\"},"
            "{\"ts\":\"t\",\"src\":\"http\",\"uid\":\"U2\",\"origin\":\"https://a.example\","
            "\"bytes\":9,\"zpl\":\"z\",\"truncated\":true,\"error\":\"write: broken pipe\"},"
            "{\"ts\":\"\",\"src\":\"\",\"uid\":\"\",\"bytes\":0,\"zpl\":\"\"},"
            "{\"ts\":\"\",\"src\":\"\",\"uid\":\"\",\"bytes\":0,\"zpl\":\"\"}"
            "],\"path\":\"" + zpl_ + "\"}\n");
}

// A line may take 1 MiB including its line feed; a last line without one
// may take one byte less.
// A line over the reader's 1 MiB is skipped as one that does not decode;
// it never fails the read of the lines around it.
TEST_F(LogRoutesTest, ZplLineOverOneMiBIsSkipped) {
  // Pads zpl with 'x' so the line is exactly `size` bytes; `size` must be at least the head and
  // tail together.
  auto entry_line = [](size_t size) {   // a history line of `size` bytes, line feed excluded
    const std::string head = "{\"uid\":\"big\",\"zpl\":\"";
    const std::string tail = "\"}";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  struct Case {
    size_t content;
    bool line_feed;
    bool kept;
  };
  // kMiB - 1 bytes plus the line feed is exactly kMiB, so the line is kept. kMiB bytes goes over,
  // the splitter cuts it to an excerpt that is not JSON, and DecodeEntry drops it. The same limits
  // hold without a line feed. A 3 MiB line does not stop usb:2 from being read.
  for (const Case& c : std::vector<Case>{{kMiB - 1, true, true},
                                         {kMiB, true, false},
                                         {kMiB - 1, false, true},
                                         {kMiB, false, false},
                                         {3 * kMiB, true, false}}) {
    // With no line feed the big line is last, and HistoryLine(2) is left out.
    dir_.Write("zpl-history.jsonl", HistoryLine(1) + entry_line(c.content) +
                                        (c.line_feed ? "\n" + HistoryLine(2) : ""));
    Response w = Serve(h_.ZPL, "GET");
    SCOPED_TRACE(::testing::Message() << c.content << (c.line_feed ? " with LF" : " without LF"));
    EXPECT_EQ(w.status, 200);
    Lines want = c.kept ? Lines{"usb:1", "big"} : Lines{"usb:1"};
    if (c.line_feed) want.push_back("usb:2");
    EXPECT_EQ(ParseZplReply(w).uids, want);
  }
}

TEST_F(LogRoutesTest, AgentToStderrOnlyAnswersTheNote) {
  // With no agent log file nothing is read; the reply has no lines, carries the note and an empty
  // path, and ignores the limit.
  Response w = Serve(logsRoutes({zpl_, ""}).Agent, "GET", "limit=3");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body,
            "{\"count\":0,\"entries\":[],\"note\":\"Agent runtime log not captured to a file "
            "on this platform (stderr only).\",\"path\":\"\"}\n");
}

TEST_F(LogRoutesTest, AgentAnswersTheLastLines) {
  const std::string path_json = "\"path\":\"" + agent_ + "\"}\n";
  // The log file does not exist yet, so the reply has no lines but still names the path.
  EXPECT_EQ(Serve(h_.Agent, "GET").body, "{\"count\":0,\"entries\":[]," + path_json);

  dir_.Write("agent.log", "2026/03/01 first\n2026/03/01 <second>\r\n2026/03/01 third\n");
  // A limit of 2 keeps the last two lines. The CR before the second line's line feed is dropped,
  // and JsonWriter escapes the angle brackets.
  Response w = Serve(h_.Agent, "GET", "limit=2");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body,
            "{\"count\":2,\"entries\":[\"2026/03/01 \\u003csecond\\u003e\","
            "\"2026/03/01 third\"]," + path_json);

  // The default is 500 lines.
  std::string text;
  for (int i = 1; i <= 600; ++i) text += "line " + std::to_string(i) + "\n";
  dir_.Write("agent.log", text);
  auto j = ParseJson(Serve(h_.Agent, "GET").body);
  ASSERT_TRUE(j.ok());
  EXPECT_EQ((*j)["count"], 500);
  EXPECT_EQ((*j)["entries"][0], "line 101");
  EXPECT_EQ((*j)["entries"][499], "line 600");
}

// A page's request with a path of megabytes wrote one huge line; the log
// stays readable, that line cut, before it and ever after.
TEST_F(LogRoutesTest, AgentLineOverOneMiBIsCutNotAnError) {
  std::string path;
  // Each repeat adds four bytes (a backslash, 'x' and two digits), so the line is over 1.5 MB,
  // well past the 1 MiB limit.
  for (int i = 0; i < 400000; ++i) path += "\\x01";
  const std::string huge = "2026/12/14 23:59:59.000000 cors: 403 path=/" + path;
  dir_.Write("agent.log", "old\n" + huge + "\nnew\n");
  // With limit=1 the tail read stops at the line feed before "new" and never reaches the huge
  // line. With 2 or 3 the scan runs into the long line, the file is read forwards, and the line
  // comes back cut.
  for (const char* limit : {"limit=2", "limit=3", "limit=1"}) {
    SCOPED_TRACE(limit);
    Response w = Serve(h_.Agent, "GET", limit);
    EXPECT_EQ(w.status, 200);
    auto j = ParseJson(w.body);
    ASSERT_TRUE(j.ok()) << w.body.substr(0, 200);
    const Json& entries = (*j)["entries"];
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back(), "new");
    if (entries.size() >= 2) {
      const std::string got = entries[entries.size() - 2].get<std::string>();
      const std::string want =
          huge.substr(0, kMiB - 1) + "\u2026 (" + std::to_string(huge.size()) + " bytes)";
      EXPECT_TRUE(got == want) << got.size() << " bytes, ending " << got.substr(got.size() - 40);
    }
  }
}

// Small block sizes put line feeds, CRs and line ends at every position relative to a block
// boundary; with a size of 1, every byte is its own block.
TEST(ReadLastLinesTest, MatchesLineByLineReadingForEveryBlockSize) {
  struct Case {
    std::string text;
    int limit;
    Lines want;
  };
  // "\r\n" gives one empty line. A CR is dropped from a last line even without a line feed, only
  // one CR is dropped before an LF, and a CR at the start of a line is kept.
  const std::vector<Case> cases = {
      {"", 5, {}},
      {"\n", 1, {""}},
      {"\r\n", 3, {""}},
      {"x", 1, {"x"}},
      {"a\nb\nc\n", 2, {"b", "c"}},
      {"a\nb\nc", 2, {"b", "c"}},
      {"a\nb\nc", 1, {"c"}},
      {"a\nb\nc\n", 3, {"a", "b", "c"}},
      {"one\ntwo\n", 10, {"one", "two"}},
      {"one\ntwo", 10, {"one", "two"}},
      {"\n\n\n", 2, {"", ""}},
      {"a\n\nb\n", 2, {"", "b"}},
      {"a\n\n\n", 2, {"", ""}},
      {"a\r\nb\r\n", 5, {"a", "b"}},
      {"a\r\nb\r", 1, {"b"}},
      {"a\r\r\nb", 2, {"a\r", "b"}},
      {"\rx\n", 1, {"\rx"}},
      {"abcdefghij\nklmnopqrstuv\r\nwx\n", 2, {"klmnopqrstuv", "wx"}},
      {"abcdefghij\nklmnopqrstuv\r\nwx", 3, {"abcdefghij", "klmnopqrstuv", "wx"}},
  };
  TempDir dir;
  for (size_t block : {size_t{1}, size_t{2}, size_t{3}, size_t{5}, kTailBlockSize}) {
    for (const Case& c : cases) {
      std::string path = dir.Write("log", c.text);
      auto got = readLastLines(path, c.limit, block);
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want) << "block " << block << ", limit " << c.limit << ", text "
                              << ::testing::PrintToString(c.text);
    }
  }
}

TEST(ReadLastLinesTest, ReturnedLinesOverOneMiBAreCut) {
  TempDir dir;
  // The largest content that comes back whole.
  const std::string longest(kMiB - 1, 'y');
  auto cut = [](size_t size, char c) {
    return std::string(kMiB - 1, c) + "\u2026 (" + std::to_string(size) + " bytes)";
  };
  struct Case {
    std::string text;
    int limit;
    Lines want;
  };
  // Limit 2 in the first case finds both line feeds before the 5 MiB line, so that line is never
  // read. Limit 3 reaches it and it comes back cut. In the CR case the CR pushes the line past the
  // size check, forcing a forward read, but it is left out of the reported length, so the line
  // comes back whole. The last case is kMiB bytes, and the 2-byte character that would be split is
  // dropped.
  const std::vector<Case> cases = {
      {std::string(5 * kMiB, 'x') + "\na\nb\n", 2, {"a", "b"}},   // the long line is not read
      {std::string(5 * kMiB, 'x') + "\na\nb\n", 3, {cut(5 * kMiB, 'x'), "a", "b"}},
      {"a\n" + longest + "\n", 2, {"a", longest}},
      {"a\n" + longest + "y\n", 2, {"a", cut(kMiB, 'y')}},
      {"a\n" + longest, 2, {"a", longest}},
      {"a\n" + longest + "y", 2, {"a", cut(kMiB, 'y')}},
      {"a\n" + longest + "\r\n", 1, {longest}},   // the CR counts, but is not kept
      // A character is not split where the line is cut.
      {"a\n" + std::string(kMiB - 2, 'z') + "\u00e9\n", 1,
       {std::string(kMiB - 2, 'z') + "\u2026 (" + std::to_string(kMiB) + " bytes)"}},
  };
  // 4096 makes the long lines span many blocks; kTailBlockSize matches the default.
  for (size_t block : {size_t{4096}, kTailBlockSize}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "block " << block << ", size " << c.text.size()
                                      << ", limit " << c.limit);
      auto got = readLastLines(dir.Write("log", c.text), c.limit, block);
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_TRUE(*got == c.want) << got->size() << " lines";
    }
  }
}

// A directory can be opened read-only, but reading it fails with "is a directory"; fstat shows it
// is not a regular file, so readLastLines reads forwards and meets that error.
TEST(ReadLogFilesTest, ReadErrorsAreReported) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.Path("folder").c_str(), 0700), 0);
  const std::string folder = dir.Path("folder");
  auto lines = readLastLines(folder, 5);
  ASSERT_FALSE(lines.ok());
  EXPECT_EQ(lines.error().message(), "read " + folder + ": is a directory");
  auto entries = readZPLEntries(folder, 5);
  ASSERT_FALSE(entries.ok());
  EXPECT_EQ(entries.error().message(), "read " + folder + ": is a directory");

  // The JSON route wraps the read error as {"error": ...} with status 500.
  Response w = Serve(logsRoutes({folder, ""}).ZPL, "GET");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "{\"error\":\"read " + folder + ": is a directory\"}\n");
}

// A download whose file cannot be read answers the read route's error
// (in the download's plain-text form), never an empty attachment.
TEST(ReadLogFilesTest, DownloadOfAFileThatCannotBeReadAnswersTheReadError) {
  // Headers are set only after the whole file has been read, so a failed read leaves no
  // Content-Disposition.
  TempDir dir;
  ASSERT_EQ(mkdir(dir.Path("folder").c_str(), 0700), 0);
  const std::string folder = dir.Path("folder");
  LogsHandlers h = logsRoutes({folder, folder});
  for (const Handler* handler : {&h.ZPLDownload, &h.AgentDownload}) {
    Response w = Serve(*handler, "GET");
    EXPECT_EQ(w.status, 500);
    EXPECT_EQ(w.body, "read " + folder + ": is a directory\n");
    EXPECT_EQ(w.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.Get("Content-Disposition"), "");
  }
}

TEST_F(LogRoutesTest, DownloadsSendTheFileAsItIs) {
  // The explicit length of 16 keeps the NUL byte, so the download is checked to pass every byte
  // unchanged, CR, 0xFF and NUL included.
  const std::string history = History(1, 3) + std::string("not json\r\n\xFF\x00tail", 16);
  dir_.Write("zpl-history.jsonl", history);
  dir_.Write("agent.log", "2026/03/01 started\n");

  Response zpl = Serve(h_.ZPLDownload, "GET");
  EXPECT_EQ(zpl.status, 200);
  EXPECT_EQ(zpl.body, history);
  // The headers appear exactly once each, in the order streamFile sets them.
  EXPECT_EQ(zpl.headers,
            (std::vector<std::pair<std::string, std::string>>{
                {"Content-Type", "application/x-ndjson"},
                {"Content-Disposition", "attachment; filename=\"zpl-history.jsonl\""}}));

  Response agent = Serve(h_.AgentDownload, "GET");
  EXPECT_EQ(agent.status, 200);
  EXPECT_EQ(agent.body, "2026/03/01 started\n");
  EXPECT_EQ(agent.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(agent.Get("Content-Disposition"), "attachment; filename=\"agent.log\"");
}

TEST_F(LogRoutesTest, DownloadOfAMissingFileIs404) {
  // A missing file and an empty path both give the plain 404 body.
  for (const Handler& h : {h_.ZPLDownload, h_.AgentDownload, logsRoutes({"", ""}).AgentDownload}) {
    Response w = Serve(h, "GET");
    EXPECT_EQ(w.status, 404);
    EXPECT_EQ(w.body, "404 page not found\n");
    EXPECT_EQ(w.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.Get("Content-Disposition"), "");
  }
}

TEST_F(LogRoutesTest, OnlyGetIsServed) {
  dir_.Write("zpl-history.jsonl", History(1, 1));
  dir_.Write("agent.log", "x\n");
  for (const Handler& h : {h_.ZPL, h_.Agent, h_.ZPLDownload, h_.AgentDownload,
                           logsRoutes({zpl_, ""}).Agent}) {
    // The method is compared exactly, so HEAD and lower-case "get" are refused as well, with no
    // Allow header.
    for (const char* method : {"HEAD", "POST", "get"}) {
      Response w = Serve(h, method);
      EXPECT_EQ(w.status, 405) << method;
      EXPECT_EQ(w.body, "method not allowed\n") << method;
      EXPECT_EQ(w.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.Get("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(w.Get("Allow"), "") << method;
      EXPECT_EQ(w.Get("Content-Disposition"), "");
    }
  }
}

TEST(SanitiseFilenameTest, DropsLineEndsAndQuotes) {
  EXPECT_EQ(sanitiseFilename("agent.log"), "agent.log");
  // Quotes and line ends are removed wherever they appear; every other byte stays in order.
  EXPECT_EQ(sanitiseFilename("a\"b\r\nc.log\""), "abc.log");
  EXPECT_EQ(sanitiseFilename("\r\n\""), "");
}

// As a user that may not read the files (CI runs as root, which reads
// anything), each route answers with the open error.
TEST(LogRoutesPermissionTest, UnreadableFilesAnswer500WithTheOpenError) {
  // Changing to another user needs root, so the test is skipped otherwise.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to the user nobody";
  TempDir dir;
  // The directory is 0755 so the other user can reach the files; the files are 0600 so opening
  // them fails with permission denied.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string zpl = dir.Write("zpl-history.jsonl", History(1, 2));
  const std::string agent = dir.Write("agent.log", "x\n");
  ASSERT_EQ(chmod(zpl.c_str(), 0600), 0);
  ASSERT_EQ(chmod(agent.c_str(), 0600), 0);

  Expected<std::string> report = testing::RunUnprivileged([&] {
    LogsHandlers h = logsRoutes({zpl, agent});
    std::string text;
    for (const Handler* handler : {&h.ZPL, &h.Agent, &h.ZPLDownload, &h.AgentDownload}) {
      Response w = Serve(*handler, "GET");
      text += std::to_string(w.status) + " " + w.Get("Content-Type") + " " + w.body;
    }
    return text;
  });
  if (!report) GTEST_SKIP() << "cannot drop to the user nobody here: " << report.error().message();
  // The JSON routes report the open error as JSON and the downloads as plain text, all with 500.
  EXPECT_EQ(*report,
            "500 application/json {\"error\":\"open " + zpl + ": permission denied\"}\n"
            "500 application/json {\"error\":\"open " + agent + ": permission denied\"}\n"
            "500 text/plain; charset=utf-8 open " + zpl + ": permission denied\n"
            "500 text/plain; charset=utf-8 open " + agent + ": permission denied\n");
}

}  // namespace
}  // namespace orvn::server
