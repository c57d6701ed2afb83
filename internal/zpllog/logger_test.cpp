/*
 * Tests the ZPL history logger and its line encoding in temporary directories. EncodeEntry is
 * checked for key order, omitted optional keys and escaping. Logger::Log is checked for folder and
 * file creation with their modes, filling an empty timestamp, cutting long ZPL, rotation to ".1"
 * above 10 MiB, appending when rotation fails, whole lines under concurrent writers, and dropping
 * entries when the folder cannot be made. The expected lines come from EncodeEntry, so most tests
 * compare Log's output with the encoder and not with fixed text.
 */
#include "internal/zpllog/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "internal/common/timefmt.h"
#include "tests/support/temp_dir.h"

namespace orvn::zpllog {
namespace {

// 10 × 1024 × 1024 bytes, the size at which rotation begins.
constexpr off_t kTenMiB = 10485760;

mode_t ModeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  // Keeps only the permission and special bits, so results compare directly with modes such as
  // 0600.
  return st.st_mode & 07777;
}

off_t SizeOf(const std::string& path) {
  struct stat st{};
  // -1 marks a missing file and can never be confused with a real size.
  if (stat(path.c_str(), &st) != 0) return -1;
  return st.st_size;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // Splits on line feeds. Text after the last line feed would be lost, and the expectation below
  // catches that case.
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  EXPECT_EQ(start, text.size()) << "last line without line feed";
  return lines;
}

Entry Job(std::string zpl) {
  Entry e;
  // A fixed timestamp, so Log keeps it instead of filling in the current time.
  e.Timestamp = "2026-03-01T09:15:02.123456Z";
  e.Src = "http";
  e.UID = "usb:1234";
  e.Bytes = static_cast<int64_t>(zpl.size());
  e.ZPL = std::move(zpl);
  return e;
}

TEST(EncodeEntryTest, KeysInOrderWithOmissionsAndEscapes) {
  Entry full;
  full.Timestamp = "2026-03-01T09:15:02.123456Z";
  full.Src = "dbus";
  full.UID = "net:10.0.0.5:9100";
  full.Origin = "https://shop.example";
  full.Bytes = 42;
  full.OffsetX = 5;
  full.OffsetY = -3;
  full.ZPL = "^XA^FD\"A\"\\&<>^FS\n^XZ";
  full.Truncated = true;
  full.Error = "write: broken pipe";
  EXPECT_EQ(EncodeEntry(full),
            R"({"ts":"2026-03-01T09:15:02.123456Z","src":"dbus","uid":"net:10.0.0.5:9100",)"
            R"("origin":"https://shop.example","bytes":42,"offset_x":5,"offset_y":-3,)"
            R"("zpl":"^XA^FD\"A\"\\\u0026\u003c\u003e^FS\n^XZ","truncated":true,)"
            R"("error":"write: broken pipe"})");

  Entry sparse;
  sparse.Timestamp = "t";
  sparse.Src = "http";
  sparse.OffsetY = -3;
  sparse.ZPL = std::string("^XA\xFF\xE2\x80\xA8^XZ");
  // Zero offsets, an empty origin, an empty error and a false truncated flag are left out, but uid
  // and bytes appear even when empty or 0.
  EXPECT_EQ(EncodeEntry(sparse),
            R"({"ts":"t","src":"http","uid":"","bytes":0,"offset_y":-3,)"
            R"("zpl":"^XA\ufffd\u2028^XZ"})");
}

TEST(LoggerTest, FirstEntryMakesFolderAndFile) {
  testing::TempDir dir;
  std::string path = dir.Path("a/b/zpl-history.jsonl");
  // With umask 022 the defaults would be 0755 and 0644, so the 0700 and 0600 checked below come
  // from Log's own modes.
  mode_t old = umask(022);
  Logger logger(path);
  EXPECT_EQ(logger.Path(), path);
  // Constructing the logger creates nothing on disk.
  EXPECT_FALSE(std::filesystem::exists(dir.Path("a")));

  Entry e = Job("^XA^XZ");
  logger.Log(e);
  umask(old);
  EXPECT_EQ(ModeOf(dir.Path("a")), 0700u);
  EXPECT_EQ(ModeOf(dir.Path("a/b")), 0700u);
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(dir.Read("a/b/zpl-history.jsonl"), EncodeEntry(e) + "\n");

  // An existing file keeps its mode.
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  logger.Log(e);
  EXPECT_EQ(ModeOf(path), 0640u);
  EXPECT_EQ(Lines(dir.Read("a/b/zpl-history.jsonl")).size(), 2u);
}

TEST(LoggerTest, FillsMissingTimestampOnly) {
  testing::TempDir dir;
  Logger logger(dir.Path("h.jsonl"));
  Entry e = Job("^XA^XZ");
  e.Timestamp.clear();
  Timestamp before = NowUTC();
  logger.Log(e);
  Timestamp after = NowUTC();
  // Log takes its Entry by value, so the timestamp it fills never reaches `e`.
  EXPECT_TRUE(e.Timestamp.empty());   // the caller's copy is left alone

  auto lines = Lines(dir.Read("h.jsonl"));
  ASSERT_EQ(lines.size(), 1u);
  const std::string head = R"({"ts":")";
  ASSERT_TRUE(lines[0].starts_with(head));
  std::string ts = lines[0].substr(head.size(), lines[0].find('"', head.size()) - head.size());
  auto parsed = ParseRFC3339(ts);
  ASSERT_TRUE(parsed) << ts;
  EXPECT_TRUE(ts.ends_with("Z")) << ts;
  // The bounds are widened to whole seconds because the parsed stamp may carry sub-second digits:
  // `earliest` drops the fraction of `before`, and `latest` adds one second to `after`.
  Timestamp earliest{.seconds = before.seconds};
  Timestamp latest{.seconds = after.seconds + 1};
  EXPECT_FALSE(parsed->Before(earliest));
  EXPECT_FALSE(latest.Before(*parsed));
  // With the filled stamp copied in, the logged line equals the encoding of the same entry.
  e.Timestamp = ts;
  EXPECT_EQ(lines[0], EncodeEntry(e));
}

TEST(LoggerTest, CutsZplAbove16384Bytes) {
  testing::TempDir dir;
  Logger logger(dir.Path("h.jsonl"));
  std::string exact(16384, 'A');
  std::string over = exact + "B";
  // A cut inside a multi-byte character leaves a broken byte pair.
  std::string split = std::string(16383, 'A') + "\xC3\xA9";

  logger.Log(Job(exact));
  logger.Log(Job(over));
  logger.Log(Job(split));
  auto lines = Lines(dir.Read("h.jsonl"));
  ASSERT_EQ(lines.size(), 3u);

  EXPECT_EQ(lines[0], EncodeEntry(Job(exact)));
  EXPECT_EQ(lines[0].find("truncated"), std::string::npos);

  Entry cut = Job(exact);
  // Bytes keeps the job's real size of 16385 while ZPL holds only 16384 bytes.
  cut.Bytes = 16385;
  cut.Truncated = true;
  EXPECT_EQ(lines[1], EncodeEntry(cut));
  EXPECT_NE(lines[1].find(R"("bytes":16385,)"), std::string::npos);
  EXPECT_NE(lines[1].find(R"(A","truncated":true})"), std::string::npos);

  EXPECT_NE(lines[2].find(std::string(16383, 'A') + R"(\ufffd","truncated":true})"),
            std::string::npos);
}

// An entry made from a job's first bytes logs as the entry given the whole job.
TEST(LoggerTest, SetZplKeepsOnlyWhatTheEntryLogs) {
  testing::TempDir dir;
  Logger logger(dir.Path("h.jsonl"));
  // The jobs are empty, short, exactly at the cut, one byte over, cut inside a two-byte character,
  // and 1 MiB long.
  const std::string jobs[] = {"", "^XA^XZ", std::string(16384, 'A'), std::string(16385, 'B'),
                              std::string(16383, 'A') + "\xC3\xA9", std::string(1 << 20, 'C')};
  for (const std::string& job : jobs) {
    Entry e = Job("");
    e.Bytes = static_cast<int64_t>(job.size());
    SetZPL(e, job);
    EXPECT_EQ(e.ZPL.size(), std::min<size_t>(job.size(), 16384));
    EXPECT_EQ(e.Truncated, job.size() > 16384);
    logger.Log(std::move(e));
    logger.Log(Job(job));
  }
  auto lines = Lines(dir.Read("h.jsonl"));
  ASSERT_EQ(lines.size(), 2 * std::size(jobs));
  // The lines alternate between SetZPL's entry and the entry Log cut from the same job, and each
  // pair must be equal.
  for (size_t i = 0; i < lines.size(); i += 2) EXPECT_EQ(lines[i], lines[i + 1]);
}

TEST(LoggerTest, RotatesOnlyAboveTenMebibytes) {
  testing::TempDir dir;
  std::string path = dir.Path("h.jsonl");
  std::string previous = path + ".1";
  Logger logger(path);
  std::string line1 = EncodeEntry(Job("^XA^FD1^XZ")) + "\n";
  std::string line2 = EncodeEntry(Job("^XA^FD2^XZ")) + "\n";
  std::string line3 = EncodeEntry(Job("^XA^FD3^XZ")) + "\n";

  // Exactly 10 MiB is not yet too large: the entry is appended.
  dir.Write("h.jsonl", "");
  // truncate grows the empty file to exactly 10 MiB of zero bytes without writing them.
  ASSERT_EQ(truncate(path.c_str(), kTenMiB), 0);
  logger.Log(Job("^XA^FD1^XZ"));
  EXPECT_FALSE(std::filesystem::exists(previous));
  EXPECT_EQ(SizeOf(path), kTenMiB + static_cast<off_t>(line1.size()));

  // Now above: moved aside before the next entry, which starts a new file.
  logger.Log(Job("^XA^FD2^XZ"));
  // The whole earlier file, including line1, was moved to ".1".
  EXPECT_EQ(SizeOf(previous), kTenMiB + static_cast<off_t>(line1.size()));
  EXPECT_EQ(dir.Read("h.jsonl"), line2);

  // One byte above: a second rotation replaces the ".1" file.
  ASSERT_EQ(truncate(path.c_str(), kTenMiB + 1), 0);
  logger.Log(Job("^XA^FD3^XZ"));
  EXPECT_EQ(SizeOf(previous), kTenMiB + 1);
  EXPECT_EQ(dir.Read("h.jsonl.1").substr(0, line2.size()), line2);
  EXPECT_EQ(dir.Read("h.jsonl"), line3);
}

TEST(LoggerTest, FailedRotationStillAppends) {
  testing::TempDir dir;
  std::string path = dir.Path("h.jsonl");
  dir.Write("h.jsonl", "");
  ASSERT_EQ(truncate(path.c_str(), kTenMiB + 1), 0);
  // A non-empty folder in the place of ".1" cannot be replaced.
  std::filesystem::create_directory(path + ".1");
  dir.Write("h.jsonl.1/keep", "x");
  Logger logger(path);
  logger.Log(Job("^XA^XZ"));
  // The entry is appended to the oversized file: 10 MiB + 1 byte, plus the line and its line feed.
  EXPECT_EQ(SizeOf(path),
            kTenMiB + 1 + static_cast<off_t>(EncodeEntry(Job("^XA^XZ")).size() + 1));
}

TEST(LoggerTest, ConcurrentEntriesStayWholeLines) {
  testing::TempDir dir;
  Logger logger(dir.Path("h.jsonl"));
  constexpr int kThreads = 8;
  constexpr int kPerThread = 40;
  std::set<std::string> want;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      // Every line is different (thread letter, length 3000 + i), so comparing sets catches lines
      // that are lost, doubled or mixed together.
      want.insert(EncodeEntry(Job(std::string(3000 + i, static_cast<char>('a' + t)))));
    }
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < kPerThread; ++i) {
        logger.Log(Job(std::string(3000 + i, static_cast<char>('a' + t))));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto lines = Lines(dir.Read("h.jsonl"));
  // 8 threads × 40 entries gives 320 lines.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kPerThread));
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), want);
}

TEST(LoggerTest, FolderThatCannotBeMadeDropsEntry) {
  testing::TempDir dir;
  // A plain file where a folder has to go makes folder creation fail, so Log returns before
  // touching anything.
  dir.Write("blocker", "x");
  Logger logger(dir.Path("blocker/h.jsonl"));
  logger.Log(Job("^XA^XZ"));
  EXPECT_EQ(dir.Read("blocker"), "x");
  EXPECT_FALSE(std::filesystem::exists(dir.Path("blocker/h.jsonl")));
}

}  // namespace
}  // namespace orvn::zpllog
