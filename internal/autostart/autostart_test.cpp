/*
 * Tests Status, Enable and Disable against FakeSystemctl, which puts a scripted `systemctl` on
 * PATH and logs the arguments of each run. The cases check three things: how the output and exit
 * status of is-enabled map to a status, how failures are worded from the exit and the merged
 * output, and which PATH entries the lookup accepts. Each case builds its own fake, so PATH and
 * the call log start empty every time. LookupTest puts the working directory back because some
 * cases change into the fake's folder.
 */
#include "internal/autostart/autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/autostart/fake_systemctl.h"
#include "tests/support/temp_dir.h"

namespace orvn::autostart {
namespace {

using testing::FakeSystemctl;
using Calls = std::vector<std::string>;

// At exit 0, only enabled, alias, static and enabled-runtime, after trimming, count as enabled,
// and any other text is disabled. After a failure, only the text "disabled" gives disabled. So
// "echo enabled; exit 1" is unsupported, and so is a death by signal.
TEST(StatusTest, MapsWhatIsEnabledSays) {
  struct Case {
    std::string commands;   // the fake's answer to is-enabled
    std::string want;
  };
  const Case cases[] = {
      {"echo enabled; exit 0", "enabled"},
      {"echo alias; exit 0", "enabled"},
      {"echo static; exit 0", "enabled"},
      {"echo enabled-runtime; exit 0", "enabled"},
      {"printf '  enabled \\n\\n'; exit 0", "enabled"},
      {"echo indirect; exit 0", "disabled"},
      {"echo generated; exit 0", "disabled"},
      {"exit 0", "disabled"},
      {"echo disabled; exit 1", "disabled"},
      {"echo disabled >&2; exit 1", "disabled"},
      {"echo masked; exit 1", "unsupported"},
      {"echo enabled; exit 1", "unsupported"},
      {"echo 'Failed to connect to bus: No medium found' >&2; exit 1", "unsupported"},
      {"echo enabled; kill -9 $$", "unsupported"},
  };
  for (const Case& c : cases) {
    FakeSystemctl fake;
    fake.Script("is-enabled", c.commands);
    EXPECT_EQ(Status(), c.want) << c.commands;
    // Every Status call runs is-enabled exactly once, whatever it answers.
    EXPECT_EQ(fake.Calls(), Calls{"--user is-enabled orvn-browser-linux.service"}) << c.commands;
  }
}

// Only enable is scripted, so disable falls through the fake's case and exits 0. Output on
// standard error at exit 0 is not a failure.
TEST(ChangeTest, EnableAndDisableRunTheirCommandOnce) {
  FakeSystemctl fake;
  fake.Script("enable",
              "echo 'Created symlink /home/u/.config/systemd/user/default.target.wants/"
              "orvn-browser-linux.service.' >&2; exit 0");
  EXPECT_EQ(Enable(), std::nullopt);
  EXPECT_EQ(Disable(), std::nullopt);
  EXPECT_EQ(fake.Calls(), (Calls{"--user enable orvn-browser-linux.service",
                                 "--user disable orvn-browser-linux.service"}));
}

// The failure text is the exit error, then the merged output in parentheses; empty output gives
// "()".
TEST(ChangeTest, FailureCarriesExitAndCombinedOutput) {
  struct Case {
    std::function<Err()> change;
    std::string verb, commands, want;
  };
  const Case cases[] = {
      {Enable, "enable",
       "echo 'Failed to connect to bus: No medium found' >&2; exit 1",
       "systemctl enable: exit status 1 (Failed to connect to bus: No medium found)"},
      // Both streams in the order written, trimmed only at the ends.
      {Disable, "disable", "echo ' one'; echo two >&2; printf 'three\\n\\n'; exit 4",
       "systemctl disable: exit status 4 (one\ntwo\nthree)"},
      {Enable, "enable", "exit 1", "systemctl enable: exit status 1 ()"},
      {Disable, "disable", "echo going; kill -9 $$", "systemctl disable: signal: killed (going)"},
  };
  for (const Case& c : cases) {
    FakeSystemctl fake;
    fake.Script(c.verb, c.commands);
    Err err = c.change();
    // ASSERT stops the test here, because the message check below would dereference an empty Err.
    ASSERT_TRUE(err.has_value()) << c.commands;
    EXPECT_EQ(err->message(), c.want);
  }
}

// Where `systemctl` is looked for. The fake answers "enabled", so Status
// tells whether it was found and run.
class LookupTest : public ::testing::Test {
 protected:
  // The working directory is saved so it can be restored even when a case's ASSERT leaves only its
  // lambda.
  LookupTest() {
    char buf[4096];
    if (getcwd(buf, sizeof buf) != nullptr) cwd_ = buf;
  }
  ~LookupTest() override {
    if (!cwd_.empty()) {
      EXPECT_EQ(chdir(cwd_.c_str()), 0);
    }
  }
  std::string cwd_;
};

TEST_F(LookupTest, FindsOnlyAnExecutableThroughAnAbsoluteEntry) {
  struct Case {
    std::string name;
    std::function<void(FakeSystemctl&, const orvn::testing::TempDir&)> arrange;
    bool found;
  };
  const Case cases[] = {
      {"alone on PATH", [](FakeSystemctl&, const orvn::testing::TempDir&) {}, true},
      {"after a folder without it",
       [](FakeSystemctl& f, const orvn::testing::TempDir& t) {
         // The search skips a folder without the file and a folder that does not exist, then
         // reaches the fake.
         setenv("PATH", (t.path() + ":/nonexistent:" + f.BinDir()).c_str(), 1);
       },
       true},
      {"after one that is not executable",
       [](FakeSystemctl& f, const orvn::testing::TempDir& t) {
         // faccessat rejects the file mode 0644 earlier on PATH, so the search goes on to the
         // fake.
         chmod(t.Write("systemctl", "#!/bin/sh\necho masked\n").c_str(), 0644);
         setenv("PATH", (t.path() + ":" + f.BinDir()).c_str(), 1);
       },
       true},
      {"missing", [](FakeSystemctl& f, const orvn::testing::TempDir&) { f.Remove(); }, false},
      {"not executable",
       [](FakeSystemctl& f, const orvn::testing::TempDir&) {
         chmod((f.BinDir() + "/systemctl").c_str(), 0644);
       },
       false},
      {"a folder of that name",
       [](FakeSystemctl& f, const orvn::testing::TempDir&) {
         f.Remove();
         // A folder passes the executable check, so only the S_ISDIR test keeps it from being
         // taken.
         mkdir((f.BinDir() + "/systemctl").c_str(), 0755);
       },
       false},
      {"PATH empty", [](FakeSystemctl&, const orvn::testing::TempDir&) { setenv("PATH", "", 1); },
       false},
      {"found through a relative entry",
       [](FakeSystemctl& f, const orvn::testing::TempDir&) {
         // "." finds the fake first, and the first hit decides the result: it is refused for not
         // being absolute, and the absolute entry after it is never tried.
         ASSERT_EQ(chdir(f.BinDir().c_str()), 0);
         setenv("PATH", ("." + std::string(":") + f.BinDir()).c_str(), 1);
       },
       false},
      {"found through an empty entry",
       [](FakeSystemctl& f, const orvn::testing::TempDir&) {
         ASSERT_EQ(chdir(f.BinDir().c_str()), 0);
         // The empty entry stands for "." and is refused in the same way as the case above.
         setenv("PATH", (":" + f.BinDir()).c_str(), 1);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orvn::testing::TempDir other;
    FakeSystemctl fake;
    fake.Answer("is-enabled", "enabled", 0);
    c.arrange(fake, other);
    if (c.found) {
      EXPECT_EQ(Status(), "enabled");
      EXPECT_EQ(Enable(), std::nullopt);
    } else {
      EXPECT_EQ(Status(), "unsupported");
      // Both calls fail before anything runs, which is why the call log must stay empty.
      for (Err err : {Enable(), Disable()}) {
        ASSERT_TRUE(err.has_value());
        EXPECT_EQ(err->message(), "systemctl not available");
      }
      EXPECT_EQ(fake.Calls(), Calls{});
    }
    // The working directory is restored after every case, so a chdir does not carry over into the
    // next case.
    if (!cwd_.empty()) {
      ASSERT_EQ(chdir(cwd_.c_str()), 0);
    }
  }
}

}  // namespace
}  // namespace orvn::autostart
