/*
 * Tests for the file helpers: lexical path cleaning, folders made with a mode at every level,
 * whole-file replace, store reads and saves with their exact error wording, and the store lock
 * under threads and a forked process. Each test works in its own temporary folder. Mode tests set
 * the umask to 022 and restore it, so a 0700 result shows that the helper applied the mode to
 * every level.
 */
#include "internal/common/fileutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "tests/support/temp_dir.h"

namespace orvn {
namespace {

mode_t ModeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  // Drops the file-type bits and keeps the permission, setuid, setgid and sticky bits, so results
  // compare directly with 0700 or 0600.
  return st.st_mode & 07777;
}

TEST(PathTest, CleansLexically) {
  struct Case {
    std::string a, b, out;
  };
  const Case cases[] = {
      {"/home/u/.config/", "orvn-browser-linux", "/home/u/.config/orvn-browser-linux"},
      {"rel//x/./", "y", "rel/x/y"},
      {"/a/b/..", "c", "/a/c"},
      {"../up", "z", "../up/z"},
      {"/", "..", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinPath(c.a, c.b), c.out);
  EXPECT_EQ(DirName("/a/b/file.json"), "/a/b");
  EXPECT_EQ(DirName("file.json"), ".");
  EXPECT_EQ(BaseName("/dev/usb/lp0"), "lp0");
}

TEST(MakeDirsTest, EveryLevelGetsTheMode) {
  testing::TempDir dir;
  mode_t old = umask(022);
  std::string deep = dir.Path("a/b/c");
  EXPECT_FALSE(MakeDirs(deep, 0700));
  EXPECT_EQ(ModeOf(dir.Path("a")), 0700u);
  EXPECT_EQ(ModeOf(deep), 0700u);
  EXPECT_FALSE(MakeDirs(deep, 0700));   // existing is fine
  dir.Write("file", "x");
  Err err = MakeDirs(dir.Path("file/sub"), 0700);
  // Restored before the ASSERT below, which would otherwise return early with the test's umask
  // still set.
  umask(old);
  ASSERT_TRUE(err);
  // The error names the first element that is not a folder ("file"), not the full path that was
  // asked for.
  EXPECT_EQ(err->message(), "mkdir " + dir.Path("file") + ": not a directory");
}

TEST(ReplaceFileTest, ReplacesWholeAndLeavesNoTemporaryFile) {
  testing::TempDir dir;
  // The old content is longer than "new", so reading back exactly "new" shows the file was
  // replaced whole rather than overwritten from the front.
  std::string path = dir.Write("store.json", "old content that is longer");
  ASSERT_FALSE(ReplaceFile(path, "new", 0600));
  EXPECT_EQ(dir.Read("store.json"), "new");
  EXPECT_EQ(ModeOf(path), 0600u);
  Err err = ReplaceFile(dir.Path("missing/x.json"), "y", 0600);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->sys_errno(), ENOENT);
  int entries = 0;
  for (auto it = std::filesystem::directory_iterator(dir.path());
       it != std::filesystem::directory_iterator(); ++it) {
    ++entries;
  }
  // Only store.json is left, so neither replace left a temporary file behind.
  EXPECT_EQ(entries, 1);
}

TEST(ReadStoreFileTest, MissingFileReadsAsEmptyOtherFailuresAreWrapped) {
  testing::TempDir dir;
  EXPECT_EQ(ReadStoreFile(dir.Path("absent.json")).value(), "");
  std::string path = dir.Write("store.json", " {} ");
  EXPECT_EQ(ReadStoreFile(path).value(), " {} ");
  Expected<std::string> folder = ReadStoreFile(dir.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().message(),
            "read " + dir.path() + ": read " + dir.path() + ": is a directory");
  EXPECT_EQ(folder.error().sys_errno(), EISDIR);
}

TEST(SaveStoreFileTest, MakesPrivateFolderAndFileAndWordsTheFailedStep) {
  testing::TempDir dir;
  mode_t old = umask(022);
  std::string path = dir.Path("conf/app/store.json");
  Err saved = SaveStoreFile(path, "{}");
  umask(old);
  ASSERT_FALSE(saved) << saved->message();
  EXPECT_EQ(dir.Read("conf/app/store.json"), "{}");
  EXPECT_EQ(ModeOf(dir.Path("conf")), 0700u);
  EXPECT_EQ(ModeOf(dir.Path("conf/app")), 0700u);
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_TRUE(std::filesystem::exists(path + ".lock"));

  dir.Write("blocker", "");
  Err mkdir_err = SaveStoreFile(dir.Path("blocker/store.json"), "{}");
  ASSERT_TRUE(mkdir_err);
  EXPECT_EQ(mkdir_err->message(), "mkdir " + dir.Path("blocker") + ": mkdir " +
                                      dir.Path("blocker") + ": not a directory");

  // A folder with something in it cannot be replaced by a file.
  std::string taken = dir.Path("taken.json");
  // Renaming a file over a folder that is not empty fails with EISDIR.
  std::filesystem::create_directory(taken);
  dir.Write("taken.json/keep", "x");
  Err rename_err = SaveStoreFile(taken, "{}");
  ASSERT_TRUE(rename_err);
  EXPECT_EQ(rename_err->sys_errno(), EISDIR);
  const std::string& msg = rename_err->message();
  // The temporary name is unique and unknown in advance, so it is cut from the message: it starts
  // after "rename " (7 bytes) and ends at the next space.
  std::string tmp = msg.substr(7, msg.find(' ', 7) - 7);
  EXPECT_TRUE(tmp.starts_with(taken + ".tmp.")) << msg;
  EXPECT_EQ(msg, "rename " + tmp + " \u2192 " + taken + ": rename " + tmp + " " + taken +
                     ": is a directory");
  EXPECT_FALSE(std::filesystem::exists(tmp));
}

// Two processes, each with several threads, append to one file under the
// store lock: every read-modify-write survives.
TEST(StoreLockTest, SerialisesReadModifyWriteAcrossThreadsAndProcesses) {
  testing::TempDir dir;
  std::string path = dir.Write("counter", "");
  auto work = [&path](char tag) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&path, tag] {
        for (int i = 0; i < 25; ++i) {
          StoreLock lock(path);
          std::string content = ReadFile(path).value();
          ReplaceFile(path, content + tag, 0600);
        }
      });
    }
    for (auto& th : threads) th.join();
  };
  // Forked before any thread starts, so the child has one thread and runs its own four workers.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    work('b');
    // _exit leaves the child without running the test framework's exit handling.
    _exit(0);
  }
  work('a');
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  std::string content = dir.Read("counter");
  // 2 processes × 4 threads × 25 appends = 200 bytes. A lost read-modify-write would leave fewer
  // bytes, and the 'a' count of 100 shows each process kept all of its own appends.
  EXPECT_EQ(content.size(), 200u);
  EXPECT_EQ(std::count(content.begin(), content.end(), 'a'), 100);
}

}  // namespace
}  // namespace orvn
