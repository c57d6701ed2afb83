/*
 * Checks save_file against real files in a temporary folder. One test matches the guarded file
 * through paths with "..", symbolic links, hard links and a linked folder, and shows that a
 * refused save leaves the history intact. Another shows that a save replaces a file's content and
 * mode, and reports a missing folder by its errno. A third runs as an unprivileged user, because
 * root would ignore a read-only folder.
 */
#include "ui/src/save_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tests/support/unprivileged.h"

namespace orvn::ui {
namespace {

TEST(SaveFileTest, RefusesTheHistoryFileItself) {
  orvn::testing::TempDir dir;
  const std::string history = dir.Write("zpl-history.jsonl", "{\"ts\":\"x\"}\n");
  ASSERT_EQ(mkdir(dir.Path("sub").c_str(), 0700), 0);
  ASSERT_EQ(symlink(history.c_str(), dir.Path("link.jsonl").c_str()), 0);
  ASSERT_EQ(link(history.c_str(), dir.Path("hard.jsonl").c_str()), 0);
  ASSERT_EQ(symlink(dir.path().c_str(), dir.Path("dirlink").c_str()), 0);
  const std::string missing_history = dir.Path("not-yet.jsonl");
  struct Case {
    std::string dest, guarded;
    bool same;
  };
  // The first six cases expect a match, including two missing files reached through dirlink, which
  // only the resolved-path comparison can match. The last two expect none, the very last because
  // the guard is empty.
  const Case cases[] = {
      {history, history, true},
      {dir.Path("sub/../zpl-history.jsonl"), history, true},
      {dir.Path("link.jsonl"), history, true},      // a link to it
      {dir.Path("hard.jsonl"), history, true},      // the same file by another name
      {dir.Path("dirlink/zpl-history.jsonl"), history, true},
      {dir.Path("dirlink/not-yet.jsonl"), missing_history, true},  // neither exists yet
      {dir.Path("copy.jsonl"), history, false},
      {dir.Path("copy.jsonl"), "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsSameFile(c.dest, c.guarded), c.same) << c.dest;
  }
  // The destination is the symbolic link, so stat sees the history file and the save is refused.
  auto refused = SaveUserFile(dir.Path("link.jsonl"), "new", history);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Short(), kRefuseHistoryText);
  // The history keeps its original line, so nothing was written through the link.
  EXPECT_EQ(dir.Read("zpl-history.jsonl"), "{\"ts\":\"x\"}\n");
}

TEST(SaveFileTest, WritesPrivatelyAndReplaces) {
  orvn::testing::TempDir dir;
  const std::string dest = dir.Write("out.txt", "old content that is longer");
  // Loosened first, so a result of exactly 0600 shows that the mode comes from the save and not
  // from the old file.
  ASSERT_EQ(chmod(dest.c_str(), 0644), 0);
  // The guarded file does not exist and has another name, so it blocks nothing.
  ASSERT_TRUE(SaveUserFile(dest, "line 1\nline 2", dir.Path("history.jsonl")));
  EXPECT_EQ(dir.Read("out.txt"), "line 1\nline 2");
  struct stat st {};
  ASSERT_EQ(stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The folder chain is missing, so the error is errno 2 with its system text.
  auto missing = SaveUserFile(dir.Path("no/such/folder/out.txt"), "x", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Short(), "No such file or directory (os error 2)");
}

TEST(SaveFileTest, FolderWithoutWritePermission) {
  orvn::testing::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
  // Root ignores permissions: the save runs as nobody.
  auto answer = orvn::testing::RunUnprivileged([&]() -> std::string {
    auto saved = SaveUserFile(dir.Path("out.txt"), "x", "");
    return saved ? "saved" : saved.error().Short();
  });
  // Permissions are restored before any assertion can end the test.
  chmod(dir.path().c_str(), 0755);
  // A failure to switch users skips the test instead of failing it.
  if (!answer) GTEST_SKIP() << answer.error().message();
  EXPECT_EQ(*answer, "Permission denied (os error 13)");
  // The refused save must not leave out.txt behind.
  EXPECT_NE(access(dir.Path("out.txt").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace orvn::ui
