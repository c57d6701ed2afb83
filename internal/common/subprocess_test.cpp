/*
 * Runs real shell commands through Run and checks output collection, exit status and signal
 * messages, a missing program, deadline killing, descriptor isolation and environment editing.
 */
#include "internal/common/subprocess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace orvn {
namespace {

TEST(RunTest, CollectsOutputAndStatus) {
  RunOptions opts;
  opts.input = "from stdin";
  // cat copies the given input to stdout while a separate line goes to stderr, so both streams and
  // the status are checked together.
  Expected<RunResult> r = orvn::Run({"sh", "-c", "cat; echo err >&2; exit 3"}, opts);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "from stdin");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exit_status, 3);
}

TEST(RunTest, ExitErrorNamesTheStatusOrTheSignal) {
  struct Case {
    const char* script;
    const char* want;   // "" for success
  } cases[] = {{"exit 0", ""}, {"exit 3", "exit status 3"}, {"kill -9 $$", "signal: killed"},
               {"kill -TERM $$", "signal: terminated"}};
  // kill -9 and kill -TERM on the shell itself end it by a signal rather than an exit.
  for (const Case& c : cases) {
    Expected<RunResult> r = orvn::Run({"sh", "-c", c.script});
    ASSERT_TRUE(r.ok());
    Err err = ExitError(*r);
    EXPECT_EQ(err ? err->message() : "", c.want) << c.script;
  }
}

TEST(RunTest, MissingProgramIsAnError) {
  Expected<RunResult> r = orvn::Run({"orvn-no-such-program-xyz"});
  ASSERT_FALSE(r.ok());
  // The spawn error text joins "exec", the program name and the lowercased system message.
  EXPECT_EQ(r.error().message(), "exec orvn-no-such-program-xyz: no such file or directory");
}

TEST(RunTest, DeadlineKillsTheChild) {
  RunOptions opts;
  opts.timeout = std::chrono::milliseconds(200);
  auto start = std::chrono::steady_clock::now();
  Expected<RunResult> r = orvn::Run({"sleep", "10"}, opts);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timed_out);
  // The loose bound only shows the child did not run its full ten seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(RunTest, ChildInheritsNoDescriptorsAndGetsTheEnvironment) {
  // A descriptor opened without close-on-exec must still not reach the child.
  int leaked = open("/dev/null", O_RDONLY);
  // The descriptor must lie above 2 to test the close-from-3 rule.
  ASSERT_GE(leaked, 3);
  RunOptions opts;
  // HOME is removed and ORVN_PROBE added, so the shell prints its fallback "unset" for HOME.
  opts.env = EnvironWith({"ORVN_PROBE=42"}, {"HOME"});
  Expected<RunResult> r = orvn::Run(
      {"sh", "-c", "ls /proc/self/fd | sort -n | tr '\\n' ' '; echo \"[$ORVN_PROBE][${HOME-unset}]\""},
      opts);
  close(leaked);
  ASSERT_TRUE(r.ok());
  // 0, 1, 2 and the descriptor ls opens for /proc/self/fd itself.
  EXPECT_EQ(r->out, "0 1 2 3 [42][unset]\n");
}

}  // namespace
}  // namespace orvn
