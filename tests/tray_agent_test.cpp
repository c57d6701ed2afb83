// The tray icon of the real agent in a graphical session: a private bus
// with a stand-in StatusNotifierWatcher, the menu's Quit clicked over
// com.canonical.dbusmenu, and the agent's orderly end.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <regex>

#include "internal/common/subprocess.h"
#include "tests/running_agent.h"
#include "tests/support/eventually.h"
#include "tests/support/private_bus.h"

namespace orvn::testing {
namespace {

// Each test gets its own private bus, records folder and agent; the watcher process is started
// only when a test asks for it.
class TrayAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The bus's problem text is non-empty when it could not be set up; every test then skips
    // instead of failing.
    if (!bus_.problem().empty()) GTEST_SKIP() << bus_.problem();
    agent_.SetEnv(bus_.Env());
    agent_.SetEnv("DISPLAY=:0");   // a graphical session, as far as the agent can tell
  }
  void TearDown() override {
    // watcher_ stays -1 unless StartWatcher spawned it; it is stopped and reaped so no process
    // outlives the test.
    if (watcher_ > 0) {
      kill(watcher_, SIGTERM);
      waitpid(watcher_, nullptr, 0);
    }
  }
  // Starts the stand-in watcher; false when python3-dbus is missing.
  bool StartWatcher() {
    // The script gets the path of an items file in records_, and reading that file is how the
    // tests see what it recorded.
    Expected<pid_t> pid = Spawn({"/usr/bin/python3", ORVN_WATCHER_SCRIPT, records_.Path("items")},
                                EnvironWith({bus_.Env()}));
    if (!pid) return false;
    watcher_ = *pid;
    // Ready once the watcher's well-known name has an owner on the private bus; gdbus prints the
    // boolean reply as "(true,)\n".
    return Eventually([&] {
      return bus_.Gdbus({"--dest", "org.freedesktop.DBus", "--object-path",
                          "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
                          "org.kde.StatusNotifierWatcher"}) == "(true,)\n";
    });
  }

  PrivateBus bus_;
  TempDir records_;
  pid_t watcher_ = -1;
  RunningAgent agent_;
};

TEST_F(TrayAgentTest, QuitFromTheMenuEndsTheAgentCleanly) {
  if (!StartWatcher()) GTEST_SKIP() << "the stand-in watcher (python3-dbus) could not start";
  ASSERT_TRUE(agent_.Start({})) << agent_.Log();
  std::string item;
  // Waits until the watcher has recorded at least one item, meaning the agent's icon has
  // registered.
  ASSERT_TRUE(Eventually([&] {
    item = records_.Read("items");
    return !item.empty();
  })) << agent_.Log();
  // A record is two space-separated words. The part after the first space is taken and trailing
  // spaces and newlines are trimmed. If that part holds a '/', the part before the space is used
  // as the bus name instead.
  std::string service = item.substr(item.find(' ') + 1);
  service.erase(service.find_last_not_of(" \n") + 1);
  if (service.find('/') != std::string::npos) service = item.substr(0, item.find(' '));

  EXPECT_EQ(bus_.Gdbus({"--dest", service, "--object-path", "/StatusNotifierItem", "--method",
                         "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem",
                         "Title"}),
            "(<'Orvenna Browser'>,)\n");
  // Arguments: parent item 0, depth -1 for the whole tree, and an empty list for all properties.
  std::string layout = bus_.Gdbus({"--dest", service, "--object-path", "/MenuBar", "--method",
                                    "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]"});
  std::smatch m;
  // Captures the numeric id of the item whose label is Quit, taken from the printed layout.
  ASSERT_TRUE(std::regex_search(layout, m, std::regex("\\((\\d+), \\{[^}]*'label': <'Quit'>")))
      << layout;
  // Arguments: item id, event "clicked", data <0> and timestamp 0. Success only means gdbus's
  // output does not begin with ERROR.
  EXPECT_NE(bus_.Gdbus({"--dest", service, "--object-path", "/MenuBar", "--method",
                         "com.canonical.dbusmenu.Event", m[1].str(), "clicked", "<0>", "0"})
                .rfind("ERROR", 0),
            0u);

  // The agent has to end by itself after the click, within 10 seconds and with status 0, without
  // being stopped by the test.
  EXPECT_EQ(agent_.Wait(std::chrono::seconds(10)), 0);
  std::string log = agent_.Log();
  size_t starting = log.find("tray: starting (DISPLAY/WAYLAND detected)");
  size_t quit = log.find("tray: user picked Quit");
  size_t exit = log.find("tray: exit");
  EXPECT_NE(starting, std::string::npos) << log;
  // The three messages must appear in this order.
  EXPECT_LT(starting, quit) << log;
  EXPECT_LT(quit, exit) << log;
  EXPECT_NE(log.find("tray: signal received, stopping main loop"), std::string::npos) << log;
  // "shutdown clean\n" is 15 characters, so this checks that it is the very last thing logged.
  EXPECT_EQ(log.substr(log.size() - 15), "shutdown clean\n") << log;
}

// The usual order at login: the agent starts before the panel. Its icon
// appears once the panel's watcher does.
TEST_F(TrayAgentTest, RegistersWithAWatcherThatAppearsAfterTheStart) {
  ASSERT_TRUE(agent_.Start({})) << agent_.Log();
  // Waits until the agent has tried to register, which fails because no watcher exists yet, before
  // the watcher is started.
  ASSERT_TRUE(Eventually([&] {
    return agent_.Log().find("tray: register with org.kde.StatusNotifierWatcher: ") !=
           std::string::npos;
  })) << agent_.Log();
  if (!StartWatcher()) GTEST_SKIP() << "the stand-in watcher (python3-dbus) could not start";
  // The agent registers with a watcher that shows up after its own start, and keeps serving HTTP
  // meanwhile.
  EXPECT_TRUE(Eventually([&] { return !records_.Read("items").empty(); })) << agent_.Log();
  EXPECT_EQ(agent_.Request("GET", "/").status, 200);
  EXPECT_EQ(agent_.Stop(), 0);
  std::string log = agent_.Log();
  EXPECT_NE(log.find("tray: signal received, stopping main loop"), std::string::npos) << log;
  EXPECT_NE(log.find("tray: exit"), std::string::npos) << log;
  EXPECT_EQ(log.substr(log.size() - 15), "shutdown clean\n") << log;
}

// No watcher is ever started: the tray still starts, the agent serves HTTP and shuts down cleanly.
TEST_F(TrayAgentTest, WithoutAWatcherTheAgentRunsOnHeadless) {
  ASSERT_TRUE(agent_.Start({})) << agent_.Log();
  EXPECT_EQ(agent_.Request("GET", "/").status, 200);
  EXPECT_EQ(agent_.Stop(), 0);
  std::string log = agent_.Log();
  EXPECT_NE(log.find("tray: starting (DISPLAY/WAYLAND detected)"), std::string::npos);
  EXPECT_NE(log.find("shutdown clean"), std::string::npos) << log;
}

}  // namespace
}  // namespace orvn::testing
