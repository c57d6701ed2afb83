/*
 * Checks the agent log from outside: first the three line forms, built for fixed instants, then
 * Log and Logf writing to standard error or to a temporary file, covering escaping, truncation,
 * rotation, lines from many threads, and Setup's folders, modes and failures. Most tests point the
 * log at their own descriptor with configureLogger and read the file back line by line. LogTest's
 * TearDown calls ResetForTest, so each test starts again in the initial form on standard error.
 * Tests also reset before closing their descriptor, so no later Log writes to a closed fd. Setup's
 * failures run under EXPECT_EXIT, because Fatal ends the process.
 */
#include "internal/logging/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fmt/ranges.h>

#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/common/json_reader.h"
#include "internal/common/quote.h"
#include "internal/common/timefmt.h"
#include "internal/logging/log_format.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unprivileged.h"

namespace orvn::logging {
namespace {

// Parses a fixed instant for the format tests; a bad literal fails the current test and falls back
// to a default Timestamp, so the test still goes on to report its mismatches.
Timestamp At(const char* rfc3339) {
  std::optional<Timestamp> t = ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(Timestamp{});
}

// getline drops each line feed, and a text ending in a feed gives no trailing empty element, so a
// file of two lines gives size 2.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Escapes a literal text for a POSIX extended regular expression.
std::string Literal(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Each regex metacharacter gets a backslash, so a path such as "a.b" in an EXPECT_EXIT pattern
    // matches only itself.
    if (std::string_view(".[]{}()\\*+?^$|").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// The initial-form head up to and including its blank, anchored at the start and written with
// bracket classes so it works as a POSIX extended expression and as an EXPECT_EXIT pattern.
const char kInitialHead[] = "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
// A whole text-form line: the 26-character head, a blank, then any message.
const std::regex kTextLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} .*)");

class LogTest : public ::testing::Test {
 protected:
  // Restores the initial form even after a failed ASSERT skipped a test's own reset; ResetForTest
  // closes only the descriptor Setup opened, not ones given to configureLogger.
  void TearDown() override { ResetForTest(); }
  // A fresh directory per test, for log files and for the folders Setup makes.
  testing::TempDir dir_;
};

TEST(LogFormatTest, InitialAndTextHeads) {
  // 09:05:07.000042 local time on 3 February 2026, one hour east of UTC.
  Timestamp t = At("2026-02-03T09:05:07.000042+01:00");
  // The initial form drops the fraction entirely.
  EXPECT_EQ(InitialLine(t, "shutdown clean"), "2026/02/03 09:05:07 shutdown clean\n");
  std::string text = TextLine(t, "shutdown clean");
  EXPECT_EQ(text, "2026/02/03 09:05:07.000042 shutdown clean\n");
  // The head is exactly 26 characters (19 to the second, a dot, six digits), and the message
  // starts after one blank, at index 27.
  EXPECT_EQ(text.substr(0, 26), "2026/02/03 09:05:07.000042");
  EXPECT_EQ(text.substr(27), "shutdown clean\n");

  struct Case {
    std::string message, line;
  };
  const Case cases[] = {
      {"ends with a feed\n", "2026/02/03 09:05:07.000042 ends with a feed\n"},
      {"two\nlines", "2026/02/03 09:05:07.000042 two\nlines\n"},
      {"", "2026/02/03 09:05:07.000042 \n"},
      {"double\n\n", "2026/02/03 09:05:07.000042 double\n\n"},
  };
  // Only one final feed counts as already present: an empty message still gets one, an inner feed
  // stays raw because TextLine takes the message as it is, and two final feeds both stay.
  for (const auto& c : cases) EXPECT_EQ(TextLine(t, c.message), c.line) << c.message;
  // Microseconds are truncated, and the date follows the zone of the time.
  EXPECT_EQ(TextLine(At("2025-12-31T23:59:59.999999999-05:00"), "x"),
            "2025/12/31 23:59:59.999999 x\n");
  // A time given in UTC keeps its UTC wall clock, and the feed the message brings is not doubled.
  EXPECT_EQ(InitialLine(At("2026-01-01T04:59:59Z"), "x\n"), "2026/01/01 04:59:59 x\n");
}

TEST(LogFormatTest, JsonObjects) {
  struct Case {
    const char* time;
    std::string message, line;
  };
  const Case cases[] = {
      {"2026-02-03T09:05:07.000042+01:00", "shutdown clean",
       R"({"time":"2026-02-03T09:05:07.000042+01:00","level":"INFO","msg":"shutdown clean"})"},
      {"2026-02-03T08:05:07Z", "http: <listening> & ready\n",
       R"({"time":"2026-02-03T08:05:07Z","level":"INFO","msg":"http: <listening> & ready"})"},
      {"2026-02-03T08:05:07.5-03:30", "one\n\n",
       R"({"time":"2026-02-03T08:05:07.5-03:30","level":"INFO","msg":"one\n"})"},
      {"2026-02-03T08:05:07.123456789Z", "q\"\\\t\xe2\x80\xa8 bad\xff",
       R"({"time":"2026-02-03T08:05:07.123456789Z","level":"INFO","msg":"q\"\\\t\u2028 bad\ufffd"})"},
  };
  // JsonLine removes only one final feed, so "one\n\n" keeps one escaped feed in msg; quote,
  // backslash, tab and U+2028 are escaped, a byte that is not UTF-8 becomes U+FFFD, and with
  // escape_html off the angle brackets and ampersand stay.
  for (const auto& c : cases) EXPECT_EQ(JsonLine(At(c.time), c.message), c.line + "\n");
  // A zone at UTC's offset that is not called UTC still writes "Z".
  Timestamp zero = At("2026-02-03T08:05:07Z");
  // With utc false the zone merely has offset zero, yet the time is still written with Z rather
  // than a numeric offset.
  zero.utc = false;
  EXPECT_EQ(JsonLine(zero, "m"), R"({"time":"2026-02-03T08:05:07Z","level":"INFO","msg":"m"})"
                                 "\n");
}

TEST_F(LogTest, InitialFormGoesToStandardError) {
  ::testing::internal::CaptureStderr();
  // Before any set-up the sink is in kInitial, so both Log and Logf write initial-form lines to
  // standard error.
  Log("config: before set-up");
  Logf("tray: {} {}", "exit", 3);
  std::string err = ::testing::internal::GetCapturedStderr();
  std::vector<std::string> lines = Lines(err);
  ASSERT_EQ(lines.size(), 2u) << err;
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(std::string(kInitialHead) +
                                                    "config: before set-up$", std::regex::extended)))
      << lines[0];
  // The initial head is 19 characters plus a blank, so the message starts at index 20.
  EXPECT_EQ(lines[1].substr(20), "tray: exit 3");
}

TEST_F(LogTest, TextAndJsonFormsUseTheLocalZone) {
  // In a POSIX TZ string a negative offset means east of UTC, so local time here runs 3 h 30 min
  // ahead.
  testing::ScopedTimeZone tz("XYZ-03:30");  // 3 h 30 min east of UTC
  std::string path = dir_.Write("agent.log", "");
  // The file already exists, so no O_CREAT is needed; O_APPEND keeps both lines in order.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);

  // Bounds from the logger's own fine clock: time() reads a coarse one that can lag it by a tick.
  time_t before = NowUTC().seconds;
  // configureLogger only swaps the descriptor and the form and does not take ownership, so the
  // test closes fd itself after ResetForTest.
  configureLogger(fd, false);
  Log("text line");
  configureLogger(fd, true);
  Log("json <line>\n");
  time_t after = NowUTC().seconds;
  ResetForTest();
  ::close(fd);

  std::vector<std::string> lines = Lines(dir_.Read("agent.log"));
  ASSERT_EQ(lines.size(), 2u);
  ASSERT_TRUE(std::regex_match(lines[0], kTextLine)) << lines[0];
  // substr(26) starts at the blank after the head.
  EXPECT_EQ(lines[0].substr(26), " text line");
  // The head is the local wall clock: UTC + 3:30 at the moment of the call.
  bool matches = false;
  // The head may fall in any second between before and after, so each candidate second is shifted
  // by 3 h 30 min and formatted as UTC; a UTC second at 08:00:00 must give 11:30:00.
  for (time_t s = before; s <= after; ++s) {
    time_t local = s + 3 * 3600 + 30 * 60;
    struct tm c{};
    gmtime_r(&local, &c);
    char head[32];
    strftime(head, sizeof head, "%Y/%m/%d %H:%M:%S", &c);
    // Only the first 19 characters, the head to the second, are compared.
    matches = matches || lines[0].compare(0, 19, head) == 0;
  }
  EXPECT_TRUE(matches) << lines[0];

  const std::string prefix = R"({"time":")";
  const std::string suffix = R"(","level":"INFO","msg":"json <line>"})";
  ASSERT_EQ(lines[1].compare(0, prefix.size(), prefix), 0) << lines[1];
  ASSERT_GT(lines[1].size(), prefix.size() + suffix.size());
  ASSERT_EQ(lines[1].substr(lines[1].size() - suffix.size()), suffix) << lines[1];
  // Whatever lies between the fixed prefix and the fixed suffix is the RFC 3339 time.
  std::string when = lines[1].substr(prefix.size(), lines[1].size() - prefix.size() - suffix.size());
  // The offset comes from the local zone, as six characters such as +03:30.
  EXPECT_EQ(when.substr(when.size() - 6), "+03:30") << when;
  std::optional<Timestamp> parsed = ParseRFC3339(when);
  ASSERT_TRUE(parsed.has_value()) << when;
  // Parsed seconds are absolute, so they compare directly with the UTC bounds.
  EXPECT_GE(parsed->seconds, before);
  EXPECT_LE(parsed->seconds, after);
}

TEST_F(LogTest, JsonTimeIsZuluWhenLocalIsUTC) {
  testing::ScopedTimeZone tz("UTC0");
  std::string path = dir_.Write("agent.log", "");
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  configureLogger(fd, true);
  Log("m");
  ResetForTest();
  ::close(fd);
  std::string line = dir_.Read("agent.log");
  // The whole file is matched, so exactly one object and one final feed were written.
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(\{"time":"[0-9T:.-]+Z","level":"INFO","msg":"m"\}\n)")))
      << line;
}

// Values from outside can never start a line of their own or carry a
// control character, in the text form and in the JSON form; the agent's own
// format text and values already quoted are written unchanged.
TEST_F(LogTest, ValuesCannotStartALineOrCarryControlCharacters) {
  // A path that forges a second text-form line: if its feed went out raw, the rest would read as a
  // line of its own.
  const std::string forged = "/x\n2026/01/01 00:00:00.000000 approved origin \"https://evil.example\" via prompt";
  const std::string want =
      R"(path=/x\n2026/01/01 00:00:00.000000 approved origin "https://evil.example" via prompt)"
      R"( reply=\x02ok\x03\r esc=\x1b[31m sep=a\u2028b bad=\xff origin="a\nb" n=7)";
  auto log_all = [&] {
    Logf("path={} reply={} esc={} sep={} bad={} origin={} n={}", forged,
         std::string_view("\x02ok\x03\r"), "\x1b[31m", std::string("a\u2028b"),
         std::string("\xff"), Quote("a\nb"), 7);
    // Log writes its text unchanged, so this feed does split the text-form line, while in JSON the
    // writer escapes it inside msg.
    Log("own text\nsecond line");
  };
  std::string path = dir_.Write("agent.log", "");
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  configureLogger(fd, false);
  log_all();
  configureLogger(fd, true);
  // The text pass gives three file lines (the own feed splits one) and the JSON pass two, five in
  // all.
  log_all();
  ResetForTest();
  ::close(fd);

  std::vector<std::string> lines = Lines(dir_.Read("agent.log"));
  ASSERT_EQ(lines.size(), 5u) << dir_.Read("agent.log");
  ASSERT_TRUE(std::regex_match(lines[0], kTextLine)) << lines[0];
  EXPECT_EQ(lines[0].substr(27), want);
  EXPECT_EQ(lines[1].substr(27), "own text");
  EXPECT_EQ(lines[2], "second line");
  Json object = ParseJson(lines[3]).value();
  // The decoded msg equals the text form's message, so the escaping happens before the JSON writer
  // and decoding does not undo it.
  EXPECT_EQ(object["msg"], want);
  EXPECT_EQ(ParseJson(lines[4]).value()["msg"], "own text\nsecond line");
}

// A list is no way around the escaping: each text in a fmt::join or a range
// of texts is escaped as a text argument is; and no text argument makes a
// line without bound.
TEST_F(LogTest, ListsAreEscapedAndLongTextsCut) {
  const std::vector<std::string> subnets = {
      "x\n2026/12/14 23:59:59.000000 approved origin \"https://evil.example\" via prompt\ny",
      "10.0.0.0/24"};
  // A 1 MiB path, far over kMaxTextArgBytes, to show the cut.
  std::string long_path(1 << 20, '%');
  long_path[0] = '/';
  std::string path = dir_.Write("agent.log", "");
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  configureLogger(fd, false);
  // fmt::join yields a join_view: ForLine escapes each element and the separator and hands back
  // one joined string.
  Logf("scan (extra subnets=[{}])", fmt::join(subnets, " "));
  // A vector of strings is a TextRange: its escaped elements form a vector of strings that
  // fmt/ranges prints quoted and escapes again, hence the doubled backslashes expected below.
  Logf("ranges {}", subnets);
  // Elements of a join that are not texts are formatted as they are.
  Logf("numbers [{}]", fmt::join(std::vector<int>{1, 2}, ", "));
  Logf("cors: 403 path={}", long_path);
  ResetForTest();
  ::close(fd);

  std::vector<std::string> lines = Lines(dir_.Read("agent.log"));
  ASSERT_EQ(lines.size(), 4u) << dir_.Read("agent.log").substr(0, 2000);
  const std::string escaped =
      R"(x\n2026/12/14 23:59:59.000000 approved origin "https://evil.example" via prompt\ny)";
  EXPECT_EQ(lines[0].substr(27), "scan (extra subnets=[" + escaped + " 10.0.0.0/24])");
  EXPECT_EQ(lines[1].substr(27), R"(ranges ["x\\n2026/12/14 23:59:59.000000 approved origin \"https://evil.example\" via prompt\\ny", "10.0.0.0/24"])");
  EXPECT_EQ(lines[2].substr(27), "numbers [1, 2]");
  // The cut keeps the first 4096 bytes, then an ellipsis and the full length, here 1048576 bytes.
  EXPECT_EQ(lines[3].substr(27), "cors: 403 path=" + long_path.substr(0, kMaxTextArgBytes) +
                                     "\u2026 (" + std::to_string(long_path.size()) + " bytes)");
}

// Past 10 MiB the log file is moved to ".1" (replacing an older one) and a
// new file, readable by its user only, takes the next lines.
TEST_F(LogTest, TheLogFileIsRotatedAbove10MiB) {
  // The file starts one byte over 10 MiB (10485761 bytes), which Setup reads as file_bytes, so the
  // first Log after Setup rotates it.
  const std::string path = dir_.Write("agent.log", std::string(10 << 20, 'o') + "\n");
  // The old file is 0644, while the file created after rotation must be 0600 from OpenLogFile's
  // create mode.
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  // An older .1 that the first rotation replaces.
  dir_.Write("agent.log.1", "oldest\n");
  config::Config cfg;
  cfg.LogPath = path;
  logging::Setup(cfg, false);
  Log("first line of the new file");
  const std::string line(4000, 'x');
  // Counts the new file's lines, starting with its first line.
  size_t written = 1;
  struct stat st{};
  // Logs until stat shows the new file past 10 MiB; the next Log rotates again, so .1 then holds
  // exactly that file's lines.
  while (stat(path.c_str(), &st) == 0 && st.st_size <= (10 << 20)) {
    Log(line);
    ++written;
  }
  Log("after the second rotation");
  ResetForTest();

  std::vector<std::string> current = Lines(dir_.Read("agent.log"));
  ASSERT_EQ(current.size(), 1u);
  EXPECT_EQ(current[0].substr(27), "after the second rotation");
  std::vector<std::string> previous = Lines(dir_.Read("agent.log.1"));
  // The .1 from the first rotation was replaced by the second.
  ASSERT_EQ(previous.size(), written);
  EXPECT_EQ(previous[0].substr(27), "first line of the new file");
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Threads log long lines at once; each line must arrive whole.
TEST_F(LogTest, LinesOfThreadsNeverMix) {
  std::string path = dir_.Write("agent.log", "");
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  configureLogger(fd, false);
  // Eight threads of 200 lines each, every line over 3000 bytes, so any interleaved writes would
  // show up as broken lines.
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Each thread's body is a single letter, from 'a' for thread 0 to 'h' for thread 7, so a
      // line's letter names its writer.
      std::string body(3000, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) Logf("worker {}: {}", t, body);
    });
  }
  for (auto& th : threads) th.join();
  ResetForTest();
  ::close(fd);

  std::vector<std::string> lines = Lines(dir_.Read("agent.log"));
  ASSERT_EQ(lines.size(), size_t{kThreads * kLines});
  // A whole line: head, worker number, then 3000 copies of one letter (one plus 2999
  // back-references).
  const std::regex whole(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} worker (\d): ([a-h])\2{2999})");
  for (const std::string& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, whole)) << line.substr(0, 80);
    // The letter must match the number; worker 2, for example, writes only 'c'.
    EXPECT_EQ(m[1].str()[0] - '0', m[2].str()[0] - 'a');
  }
}

TEST_F(LogTest, SetupCreatesFolderAndFileAndStopsUsingStandardError) {
  // umask 0, so the modes checked are exactly the ones the code asks for.
  mode_t old_mask = umask(0);
  config::Config cfg;
  cfg.LogPath = dir_.Path("state/logs/agent.log");
  ::testing::internal::CaptureStderr();
  // Setup makes state and state/logs with 0700 and opens the file; from here on, lines go only to
  // the file.
  logging::Setup(cfg, false);
  Log("tovkline 2.6.15 starting");
  std::string err = ::testing::internal::GetCapturedStderr();
  ResetForTest();
  umask(old_mask);

  EXPECT_EQ(err, "");
  struct stat st{};
  // Only the user may read what the log holds (visited origins, printers).
  ASSERT_EQ(stat(dir_.Path("state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat(dir_.Path("state/logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat(cfg.LogPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::vector<std::string> lines = Lines(dir_.Read("state/logs/agent.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], kTextLine));
  EXPECT_EQ(lines[0].substr(27), "tovkline 2.6.15 starting");
}

TEST_F(LogTest, SetupAppendsToExistingFileKeepingItsMode) {
  // The file already exists with mode 0600 and content; Setup opens it for appending and leaves
  // both in place.
  std::string path = dir_.Write("agent.log", "old line\n");
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  config::Config cfg;
  cfg.LogPath = path;
  // The flag is written back into the caller's cfg.LogJSON.
  logging::Setup(cfg, /*log_json_flag=*/true);
  EXPECT_TRUE(cfg.LogJSON);
  Log("new line");
  ResetForTest();

  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::vector<std::string> lines = Lines(dir_.Read("agent.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "old line");
  EXPECT_EQ(lines[1].substr(0, 9), R"({"time":")");
  EXPECT_NE(lines[1].find(R"(","level":"INFO","msg":"new line"})"), std::string::npos);
}

TEST_F(LogTest, SetupWithoutPathWritesTextFormToStandardError) {
  config::Config cfg;
  ::testing::internal::CaptureStderr();
  // With no LogPath, Setup switches to the text form on standard error and leaves LogJSON false.
  logging::Setup(cfg, false);
  Log("http: listening");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(cfg.LogJSON);
  std::vector<std::string> lines = Lines(err);
  ASSERT_EQ(lines.size(), 1u) << err;
  EXPECT_TRUE(std::regex_match(lines[0], kTextLine)) << lines[0];
  EXPECT_EQ(lines[0].substr(27), "http: listening");
}

TEST_F(LogTest, SetupFailuresEndTheProcess) {
  std::string file = dir_.Write("plain-file", "x");
  config::Config cfg;
  // A path below a plain file: MakeDirs fails with "not a directory", reported in the initial form
  // before any file is opened.
  cfg.LogPath = dir_.Path("plain-file/sub/agent.log");
  EXPECT_EXIT(logging::Setup(cfg, false), ::testing::ExitedWithCode(1),
              std::string(kInitialHead) + Literal("mkdir " + dir_.Path("plain-file/sub") +
                                                  ": mkdir " + file + ": not a directory\n") +
                  "$");

  ASSERT_EQ(mkdir(dir_.Path("a-folder").c_str(), 0755), 0);
  // A directory as the log path: the folder exists, but opening it for writing fails with "is a
  // directory".
  cfg.LogPath = dir_.Path("a-folder");
  EXPECT_EXIT(logging::Setup(cfg, true), ::testing::ExitedWithCode(1),
              std::string(kInitialHead) + Literal("open log file " + cfg.LogPath + ": open " +
                                                  cfg.LogPath + ": is a directory\n") +
                  "$");
}

// Root may open any file, so the denied open runs as an unprivileged user.
TEST_F(LogTest, SetupFailsOnUnwritableFile) {
  // Root opens the file whatever its mode, so the check needs root and drops privileges in the
  // child.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  // The unprivileged user must be able to reach the directory, while the file stays 0600 and owned
  // by root.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  std::string path = dir_.Write("root-only.log", "");
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  config::Config cfg;
  cfg.LogPath = path;
  // Exit code 99 marks a failure to drop privileges and keeps it apart from Setup's status 1.
  EXPECT_EXIT(
      {
        if (!testing::DropPrivileges()) _exit(99);
        logging::Setup(cfg, false);
      },
      ::testing::ExitedWithCode(1),
      std::string(kInitialHead) +
          Literal("open log file " + path + ": open " + path + ": permission denied\n") + "$");
}

}  // namespace
}  // namespace orvn::logging
