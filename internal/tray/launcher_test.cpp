// The settings launcher: which of the candidate programs starts, what is
// logged on the way, and how the program is started.
#include "internal/tray/launcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/tray/test_session.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"

namespace orvn::tray {
namespace {

using orvn::testing::Eventually;
using orvn::testing::LogCapture;
using orvn::testing::ScopedEnv;
using testing::TempDir;

// Each case sets or unsets both variables through a ScopedEnv that lives only for that iteration.
// An empty value counts like an unset one, so ("", "wayland-0") is true only because of the
// Wayland value.
TEST(SupportedEnvTest, NeedsADisplayOrAWaylandDisplay) {
  struct Case {
    std::optional<std::string> display, wayland;
    bool want;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, false}, {"", "", false},
      {":0", std::nullopt, true},          {std::nullopt, "wayland-0", true},
      {"", "wayland-0", true},             {":1", "wayland-1", true},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    env.Set("DISPLAY", c.display);
    env.Set("WAYLAND_DISPLAY", c.wayland);
    // The streamed text names the failing case, with "(unset)" standing for a variable that is not
    // set.
    EXPECT_EQ(SupportedEnv(), c.want) << c.display.value_or("(unset)") << " / "
                                      << c.wayland.value_or("(unset)");
  }
}

// Each test gets a PATH of two fresh folders and a marker variable that the fake programs echo
// back, which shows that the environment was inherited.
class OpenSettingsUITest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The candidates in the install folders cannot be faked: programs go
    // only on a private PATH.
    if (testing::SettingsAppInstalled()) GTEST_SKIP() << "a settings application is installed";
    // first_ comes before second_, so a PATH search looks in first_ first.
    // AnExecutableLaterOnThePathWinsSilently depends on this order.
    env_.Set("PATH", first_.path() + ":" + second_.path());
    env_.Set("ORVN_TRAY_TEST_MARK", "inherited");
  }

  // A program that records its name, its argument count, the first line of
  // its standard input and a variable of its environment.
  void AddProgram(const TempDir& dir, const std::string& name, mode_t mode = 0755) {
    // The script reads one line of standard input, which is empty when stdin is empty. It appends
    // "name argc [line] mark" to the shared runs file, so a start with no arguments and empty
    // stdin writes "name 0 [] inherited".
    std::string path = dir.Write(name, "#!/bin/sh\nread line\necho \"" + name +
                                           " $# [$line] $ORVN_TRAY_TEST_MARK\" >> " +
                                           runs_.Path("runs") + "\n");
    // The mode is applied after writing, so 0644 makes a file that exists but cannot be executed.
    chmod(path.c_str(), mode);
  }

  // runs_ belongs to the fixture, so the records of every call in one test gather in one file, in
  // the order the scripts write them.
  std::string Runs() const { return runs_.Read("runs"); }

  LogCapture log_;
  TempDir first_, second_, runs_;
  ScopedEnv env_;
};

// The private PATH holds no programs, and SetUp has skipped when an installed application exists.
// Nothing can start, and a candidate that does not exist is not logged.
TEST_F(OpenSettingsUITest, NothingInstalledStartsNothingAndLogsNothing) {
  EXPECT_FALSE(OpenSettingsUI("settings"));
  EXPECT_TRUE(log_.Messages().empty());
}

TEST_F(OpenSettingsUITest, StartsTheFirstCandidateThatExists) {
  struct Case {
    const char* name;
    std::vector<std::string> programs;  // placed in the first PATH folder
    std::string want;
  };
  // With both programs present, the expected one is the second written. The choice therefore
  // follows the launcher's candidate order, not the order the files were created.
  const Case cases[] = {
      {"only the older name", {"tovkline-ui"}, "tovkline-ui"},
      {"both names", {"tovkline-ui", "orvn-browser-linux-ui"}, "orvn-browser-linux-ui"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ScopedEnv env;
    // This case's own PATH replaces the fixture's for the iteration, so programs from an earlier
    // case are not found.
    env.Set("PATH", dir.path());
    for (const auto& p : c.programs) AddProgram(dir, p);
    // The runs file is shared by all cases, so only the text appended after `before` belongs to
    // this case.
    std::string before = Runs();
    EXPECT_TRUE(OpenSettingsUI("origins"));
    // The program runs detached, so its record appears some time after OpenSettingsUI returns.
    // Eventually polls until the file grows.
    ASSERT_TRUE(Eventually([&] { return Runs().size() > before.size(); }));
    // No arguments, empty standard input, the agent's environment.
    EXPECT_EQ(Runs().substr(before.size()), c.want + " 0 [] inherited\n");
  }
  EXPECT_TRUE(log_.Messages().empty());
}

// The failed exec is logged with the program's name and the errno text, and the next candidate
// name then starts.
TEST_F(OpenSettingsUITest, ANonExecutableCandidateIsLoggedAndTheNextIsTried) {
  AddProgram(first_, "orvn-browser-linux-ui", 0644);
  AddProgram(first_, "tovkline-ui");
  EXPECT_TRUE(OpenSettingsUI("settings"));
  ASSERT_TRUE(Eventually([&] { return !Runs().empty(); }));
  EXPECT_EQ(Runs(), "tovkline-ui 0 [] inherited\n");
  EXPECT_EQ(log_.Messages(), std::vector<std::string>{
                                 "tray: spawn native UI: exec orvn-browser-linux-ui: "
                                 "permission denied"});
}

// A non-executable file earlier on PATH gives way to an executable of the same name later on PATH,
// and no error is logged.
TEST_F(OpenSettingsUITest, AnExecutableLaterOnThePathWinsSilently) {
  AddProgram(first_, "orvn-browser-linux-ui", 0644);
  AddProgram(second_, "orvn-browser-linux-ui");
  EXPECT_TRUE(OpenSettingsUI("settings"));
  ASSERT_TRUE(Eventually([&] { return !Runs().empty(); }));
  EXPECT_EQ(Runs(), "orvn-browser-linux-ui 0 [] inherited\n");
  EXPECT_TRUE(log_.Messages().empty());
}

// Two calls give two records. Eventually compares the whole file, so it waits until both detached
// runs have written.
TEST_F(OpenSettingsUITest, EachCallStartsTheProgramAgain) {
  AddProgram(first_, "orvn-browser-linux-ui");
  EXPECT_TRUE(OpenSettingsUI("settings"));
  EXPECT_TRUE(OpenSettingsUI("settings"));
  EXPECT_TRUE(Eventually([&] {
    return Runs() == "orvn-browser-linux-ui 0 [] inherited\norvn-browser-linux-ui 0 [] inherited\n";
  })) << Runs();
}

}  // namespace
}  // namespace orvn::tray
