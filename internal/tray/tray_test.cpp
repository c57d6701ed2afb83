// The tray on a private session bus, seen from a stand-in
// StatusNotifierWatcher and a client that reads and clicks it as a
// notification area would.
#include "internal/tray/tray.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "internal/activity/activity.h"
#include "internal/activity/activity_internal.h"
#include "internal/logging/log.h"
#include "internal/tray/test_session.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/support/private_bus.h"
#include "tests/support/scoped_env.h"

namespace orvn::tray {
namespace {

using namespace std::chrono_literals;
using orvn::testing::Eventually;
using orvn::testing::LogCapture;
using orvn::testing::PrivateBus;
using orvn::testing::ScopedEnv;
using testing::BusClient;
using testing::MenuNode;
using testing::StandInWatcher;
using testing::TempDir;

constexpr char kItem[] = "org.kde.StatusNotifierItem";
constexpr char kIdleTip[] = "Orvenna Browser (Linux) — agent running";
constexpr char kBusyTip[] = "Orvenna Browser (Linux) — printing";
constexpr char kNotFound[] = "tray: orvn-browser-linux-ui not found; reinstall the package";

// Rows are 64 pixels wide at 4 bytes each, so (23, 45) starts at byte (45 * 64 + 23) * 4 = 11612;
// the caller must keep x and y inside 0..63, because nothing here checks bounds.
std::vector<uint8_t> PixelAt(const std::vector<uint8_t>& argb, int x, int y) {
  auto at = argb.begin() + (y * 64 + x) * 4;
  return {at, at + 4};
}

// Counts exact, whole-line matches, so a message that only starts with `line` is not counted.
size_t Count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

class TrayTest : public ::testing::Test {
 protected:
  // The private bus starts first and its address goes into the environment before the watcher and
  // the client are made, so all three share that bus. A test is skipped rather than failed when
  // the bus or the watcher cannot start.
  void SetUp() override {
    bus_.emplace();
    if (!bus_->problem().empty()) GTEST_SKIP() << bus_->problem();
    env_.Set("DBUS_SESSION_BUS_ADDRESS", bus_->address());
    std::string why;
    watcher_ = StandInWatcher::Start(why);
    if (!watcher_) GTEST_SKIP() << why;
    client_ = BusClient();
    ASSERT_TRUE(client_.ok());
    // PATH is narrowed to bin_, so the settings program found on PATH is the one
    // InstallSettingsProgram writes.
    env_.Set("PATH", bin_.path());
    // Clears the shared activity state, so every test starts with the tray's idle look.
    activity::detail::ResetForTest();
  }

  void TearDown() override {
    if (runner_.joinable()) {
      // Stop is skipped once Run has ended, because a request made while no tray runs would end
      // the next test's Run.
      if (!finished_) Stop();
      runner_.join();
    }
    // Drops the clock that IconAndToolTipTurnBusyWhilePrinting installs, before the activity state
    // is reset.
    activity::detail::SetClockForTest({});
    activity::detail::ResetForTest();
  }

  // Runs the tray on a thread of its own and waits until it has registered
  // with the watcher; returns the bus name it registered.
  std::string StartTray(Options options = {}) {
    // Counting registrations first lets a second StartTray in the same test see only its own
    // registration.
    size_t before = watcher_->Registrations().size();
    finished_ = false;
    runner_ = std::thread([this, options = std::move(options)] {
      result_ = tray::Run(options);
      finished_ = true;
    });
    // Also stops waiting when Run has already returned, so a tray that failed gives "" at once
    // instead of at the time-out.
    if (!Eventually([&] { return watcher_->Registrations().size() > before || finished_; })) {
      return "";
    }
    auto regs = watcher_->Registrations();
    return regs.size() > before ? regs.back().service : "";
  }

  bool WaitForRunToEnd() {
    bool ended = Eventually([&] { return finished_.load(); });
    // Joins only on success; otherwise TearDown still calls Stop and joins.
    if (ended) runner_.join();
    return ended;
  }

  // A settings program on PATH that appends its name to a file.
  void InstallSettingsProgram() {
    // Each run appends one "started" line, and SettingsRuns counts the newlines.
    std::string path = bin_.Write("orvn-browser-linux-ui",
                                  "#!/bin/sh\necho started >> " + runs_.Path("runs") + "\n");
    // Mode 0755 makes the script executable, so it can be found and run from PATH.
    chmod(path.c_str(), 0755);
  }
  size_t SettingsRuns() const {
    std::string runs = runs_.Read("runs");
    return static_cast<size_t>(std::count(runs.begin(), runs.end(), '\n'));
  }

  LogCapture log_;
  std::optional<PrivateBus> bus_;
  std::optional<StandInWatcher> watcher_;
  TempDir bin_, runs_;
  ScopedEnv env_;
  BusClient client_;
  std::thread runner_;
  // Atomic because the runner thread sets it while the test thread polls it.
  std::atomic<bool> finished_{false};
  Err result_;
};

TEST_F(TrayTest, RegistersTheItemWithItsIdleLook) {
  std::string name = StartTray();
  ASSERT_NE(name, "") << "no registration";
  // The bus name must begin with the item prefix (rfind at 0 is a prefix test), and the
  // registration must come from the connection that owns that name.
  EXPECT_EQ(name.rfind("org.kde.StatusNotifierItem-", 0), 0u) << name;
  EXPECT_EQ(watcher_->Registrations().back().sender, client_.OwnerOf(name));

  const std::pair<const char*, const char*> strings[] = {
      {"Category", "ApplicationStatus"}, {"Id", "orvn-browser-linux"},
      {"Title", "Orvenna Browser"},      {"Status", "Active"},
  };
  for (const auto& [prop, want] : strings) {
    auto got = client_.StringProperty(name, "/StatusNotifierItem", kItem, prop);
    ASSERT_TRUE(got.ok()) << prop << ": " << got.error().message();
    EXPECT_EQ(*got, want) << prop;
  }
  sdbus::BusError error;
  char* menu = nullptr;
  sd_bus_message* reply = nullptr;
  ASSERT_GE(sd_bus_get_property(client_.get(), name.c_str(), "/StatusNotifierItem", kItem, "Menu",
                                error.get(), &reply, "o"),
            0);
  // Takes ownership of the reply, so it is released when the test returns.
  sdbus::MessagePtr owned(reply);
  ASSERT_GE(sd_bus_message_read(reply, "o", &menu), 0);
  EXPECT_STREQ(menu, "/MenuBar");
  int is_menu = 0;
  ASSERT_GE(sd_bus_get_property_trivial(client_.get(), name.c_str(), "/StatusNotifierItem", kItem,
                                        "ItemIsMenu", error.get(), 'b', &is_menu),
            0);
  EXPECT_TRUE(is_menu);
  uint32_t version = 0;
  ASSERT_GE(sd_bus_get_property_trivial(client_.get(), name.c_str(), "/MenuBar",
                                        "com.canonical.dbusmenu", "Version", error.get(), 'u',
                                        &version),
            0);
  EXPECT_EQ(version, 3u);

  auto tip = client_.ToolTipText(name);
  ASSERT_TRUE(tip.ok()) << tip.error().message();
  EXPECT_EQ(*tip, kIdleTip);

  auto icon = client_.IconPixmap(name);
  ASSERT_TRUE(icon.ok()) << icon.error().message();
  EXPECT_EQ(icon->first, std::make_pair(64, 64));
  ASSERT_EQ(icon->second.size(), 64u * 64u * 4u);
  // A, R, G, B in that byte order: transparent corner, white disc, blue stem.
  EXPECT_EQ(PixelAt(icon->second, 0, 0)[0], 0);
  EXPECT_EQ(PixelAt(icon->second, 52, 52), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(PixelAt(icon->second, 23, 45), (std::vector<uint8_t>{0xFF, 0x28, 0x94, 0xFF}));
}

TEST_F(TrayTest, MenuLayoutHasTheSixEntriesInOrder) {
  std::string name = StartTray();
  ASSERT_NE(name, "");
  using Props = std::map<std::string, std::string>;
  const std::vector<Props> want = {
      {{"label", "Orvenna Browser"}, {"enabled", "false"}},
      {{"type", "separator"}},
      {{"label", "Open settings…"},
       {"enabled", "true"},
       {"tooltip", "Configure auto-start and view status"}},
      {{"label", "Approved origins…"},
       {"enabled", "true"},
       {"tooltip", "Audit which sites can print"}},
      {{"type", "separator"}},
      {{"label", "Quit"}, {"enabled", "true"}, {"tooltip", "Stop the agent"}},
  };

  auto root = client_.Layout(name, 0, -1);
  ASSERT_TRUE(root.ok()) << root.error().message();
  EXPECT_EQ(root->id, 0);
  EXPECT_EQ(root->props, (Props{{"children-display", "submenu"}}));
  // Ids 1 to 6 follow the menu order, and no entry has children of its own.
  ASSERT_EQ(root->children.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(root->children[i].id, static_cast<int32_t>(i + 1));
    EXPECT_EQ(root->children[i].props, want[i]) << "entry " << i;
    EXPECT_TRUE(root->children[i].children.empty());
  }

  // Asked-for properties only; depth 0 leaves the children out.
  auto labels = client_.Layout(name, 0, 1, {"label"});
  ASSERT_TRUE(labels.ok()) << labels.error().message();
  EXPECT_EQ(labels->children[2].props, (Props{{"label", "Open settings…"}}));
  // Entry 1 is a separator, which has no label, so asking for labels alone leaves it with no
  // properties.
  EXPECT_EQ(labels->children[1].props, Props{});
  auto flat = client_.Layout(name, 0, 0);
  ASSERT_TRUE(flat.ok());
  EXPECT_TRUE(flat->children.empty());

  auto one = client_.Layout(name, 6, -1);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->props.at("label"), "Quit");
  // An id the menu does not have makes GetLayout fail.
  EXPECT_FALSE(client_.Layout(name, 99, -1).ok());
}

TEST_F(TrayTest, OpenItemsStartTheSettingsProgramOnEveryClick) {
  InstallSettingsProgram();
  std::string name = StartTray();
  ASSERT_NE(name, "");
  // The disabled header and the separators start nothing.
  for (int32_t id : {1, 2, 5}) EXPECT_FALSE(client_.Click(name, id).has_value());
  for (int32_t id : {3, 3, 4}) {
    Err err = client_.Click(name, id);
    EXPECT_FALSE(err) << err->message();
  }
  // Three clicks give three runs: clicking the same item twice launches twice.
  EXPECT_TRUE(Eventually([&] { return SettingsRuns() == 3; })) << SettingsRuns();
  // The wait shows that no click launched the program more than once.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(SettingsRuns(), 3u);
  EXPECT_TRUE(client_.Click(name, 42).has_value());  // no such item
  // Clicking the open items does not end the tray.
  EXPECT_FALSE(finished_);
}

TEST_F(TrayTest, OpenItemsWithoutSettingsProgramLogAndStayUsable) {
  // Skipped when a settings application is installed, since the click would then start it and log
  // nothing.
  if (testing::SettingsAppInstalled()) GTEST_SKIP() << "a settings application is installed";
  std::string name = StartTray();
  ASSERT_NE(name, "");
  EXPECT_FALSE(client_.Click(name, 3).has_value());
  EXPECT_FALSE(client_.Click(name, 4).has_value());
  // One "not found" line per click, and the tray keeps running.
  EXPECT_TRUE(Eventually([&] { return Count(log_.Messages(), kNotFound) == 2; }));
  InstallSettingsProgram();
  // The program installed after the tray started is found, so it is looked up on each click.
  EXPECT_FALSE(client_.Click(name, 3).has_value());
  EXPECT_TRUE(Eventually([&] { return SettingsRuns() == 1; }));
}

TEST_F(TrayTest, QuitCallsOnQuitThenEndsRun) {
  std::atomic<int> quits{0};
  std::string name = StartTray({.OnQuit = [&] {
    logging::Log("tray: user picked Quit");
    ++quits;
  }});
  ASSERT_NE(name, "");
  Err err = client_.Click(name, 6);
  EXPECT_FALSE(err) << err->message();
  ASSERT_TRUE(WaitForRunToEnd());
  // Quit is a normal end: Run returns no error.
  EXPECT_FALSE(result_) << result_->message();
  EXPECT_EQ(quits, 1);
  auto lines = log_.Messages();
  auto picked = std::find(lines.begin(), lines.end(), "tray: user picked Quit");
  auto exited = std::find(lines.begin(), lines.end(), "tray: exit");
  ASSERT_NE(exited, lines.end());
  // OnQuit runs before the loop ends, so its log line comes before "tray: exit".
  EXPECT_LT(picked, exited);
  EXPECT_EQ(Count(lines, "tray: exit"), 1u);
  // The item leaves the bus with the tray.
  EXPECT_TRUE(Eventually([&] { return client_.OwnerOf(name).empty(); }));
}

TEST_F(TrayTest, StopFromOtherThreadsEndsRunWithoutOnQuit) {
  std::atomic<int> quits{0};
  std::string name = StartTray({.OnQuit = [&] { ++quits; }});
  ASSERT_NE(name, "");
  // Two concurrent Stops end the tray only once.
  std::thread a([] { Stop(); }), b([] { Stop(); });
  a.join();
  b.join();
  ASSERT_TRUE(WaitForRunToEnd());
  EXPECT_FALSE(result_);
  // Stop is not Quit, so OnQuit is not called.
  EXPECT_EQ(quits, 0);
  EXPECT_EQ(Count(log_.Messages(), "tray: exit"), 1u);
}

TEST_F(TrayTest, StopBeforeRunEndsOnlyTheNextRun) {
  Stop();
  // The earlier Stop does not keep the tray from registering; Run ends only after that.
  ASSERT_NE(StartTray(), "");
  ASSERT_TRUE(WaitForRunToEnd());
  EXPECT_FALSE(result_);
  // The request is used up: the next tray stays until asked again.
  ASSERT_NE(StartTray(), "");
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(finished_);
}

TEST_F(TrayTest, IconAndToolTipTurnBusyWhilePrinting) {
  std::string name = StartTray();
  ASSERT_NE(name, "");
  std::vector<std::string> signals;
  sd_bus_slot* slot = nullptr;
  // Every signal the item sends is recorded by name; they arrive only when client_.Dispatch()
  // processes the connection.
  ASSERT_GE(sd_bus_match_signal(
                client_.get(), &slot, name.c_str(), "/StatusNotifierItem", kItem, nullptr,
                [](sd_bus_message* m, void* userdata, sd_bus_error*) {
                  static_cast<std::vector<std::string>*>(userdata)->push_back(
                      sd_bus_message_get_member(m));
                  return 0;
                },
                &signals),
            0);
  sdbus::SlotPtr match(slot);
  auto look = [&]() -> std::pair<std::string, std::vector<uint8_t>> {
    auto tip = client_.ToolTipText(name);
    auto icon = client_.IconPixmap(name);
    // An empty pair on any read failure lets Eventually keep polling.
    if (!tip.ok() || !icon.ok()) return {};
    return {*tip, PixelAt(icon->second, 52, 52)};
  };
  const std::vector<uint8_t> green{0xFF, 0x22, 0xC5, 0x5E}, white{0xFF, 0xFF, 0xFF, 0xFF};

  activity::Begin();
  EXPECT_TRUE(Eventually([&] { return look().first == kBusyTip; }, 3s));
  EXPECT_EQ(look(), std::make_pair(std::string(kBusyTip), green));
  EXPECT_TRUE(Eventually([&] {
    client_.Dispatch();
    // Going busy sends exactly one NewIcon and one NewToolTip.
    return Count(signals, "NewIcon") == 1 && Count(signals, "NewToolTip") == 1;
  }));

  // Still busy right after the job; idle once the linger has passed.
  activity::End();
  // 1.5 s after End the tray is still busy, which is the linger.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(look().first, kBusyTip);
  auto later = std::chrono::steady_clock::now() + 10s;
  // Moving the activity clock 10 s ahead ends the linger without waiting for it.
  activity::detail::SetClockForTest([later] { return later; });
  EXPECT_TRUE(Eventually([&] { return look().first == kIdleTip; }, 3s));
  EXPECT_EQ(look(), std::make_pair(std::string(kIdleTip), white));
  EXPECT_EQ(*client_.StringProperty(name, "/StatusNotifierItem", kItem, "Title"),
            "Orvenna Browser");
  client_.Dispatch();
  // Two NewIcon signals, busy then idle, and no NewTitle, because the title never changes.
  EXPECT_EQ(Count(signals, "NewIcon"), 2u);
  EXPECT_EQ(Count(signals, "NewTitle"), 0u);
}

TEST_F(TrayTest, RegistersAgainWithAWatcherThatStartsLater) {
  std::string name = StartTray();
  ASSERT_NE(name, "");
  watcher_->Kill();
  // The new watcher is started only once the old one's name has no owner.
  ASSERT_TRUE(Eventually([&] { return client_.OwnerOf("org.kde.StatusNotifierWatcher").empty(); }));
  std::string why;
  watcher_ = StandInWatcher::Start(why);
  ASSERT_TRUE(watcher_) << why;
  EXPECT_TRUE(Eventually([&] {
    auto regs = watcher_->Registrations();
    // The tray registers again, once, under the same bus name.
    return regs.size() == 1 && regs[0].service == name;
  }));
}

TEST_F(TrayTest, CannotStartWithoutABus) {
  ScopedEnv env;
  TempDir empty;
  // With no address in the environment and XDG_RUNTIME_DIR pointing at an empty directory, the
  // default session bus cannot be found.
  env.Set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  env.Set("XDG_RUNTIME_DIR", empty.path());
  auto start = std::chrono::steady_clock::now();
  Err err = tray::Run({});
  // The failure must come quickly, not after a long wait for a bus.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message().rfind("tray: session bus: ", 0), 0u) << err->message();
  auto lines = log_.Messages();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), err->message());
  // No "tray: exit" is logged when Run fails at start.
  EXPECT_EQ(Count(lines, "tray: exit"), 0u);
}

// At login the agent often starts before the panel: the failed first
// registration is logged, and the item registers as soon as a watcher
// appears, with nothing more in the log than a first registration writes.
TEST_F(TrayTest, WithoutAWatcherItWaitsAndRegistersWhenOneAppears) {
  watcher_->Kill();
  ASSERT_TRUE(Eventually([&] { return client_.OwnerOf("org.kde.StatusNotifierWatcher").empty(); }));
  // StartTray is not used because it waits for a registration, and none can happen without a
  // watcher.
  runner_ = std::thread([this] {
    result_ = tray::Run({});
    finished_ = true;
  });
  const std::string failed = "tray: register with org.kde.StatusNotifierWatcher: ";
  ASSERT_TRUE(log_.WaitFor(failed)) << log_.Text();
  // The failed registration does not end Run.
  EXPECT_FALSE(finished_.load()) << (result_ ? result_->message() : "");
  const size_t logged = log_.Messages().size();

  std::string why;
  watcher_ = StandInWatcher::Start(why);
  ASSERT_TRUE(watcher_) << why;
  ASSERT_TRUE(Eventually([&] { return watcher_->Registrations().size() == 1; })) << log_.Text();
  const std::string name = watcher_->Registrations()[0].service;
  EXPECT_EQ(*client_.StringProperty(name, "/StatusNotifierItem", kItem, "Title"),
            "Orvenna Browser");
  // Registering late writes no log line.
  EXPECT_EQ(log_.Messages().size(), logged) << log_.Text();

  Stop();
  ASSERT_TRUE(WaitForRunToEnd());
  EXPECT_FALSE(result_) << result_->message();
  auto lines = log_.Messages();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "tray: exit");
  EXPECT_EQ(lines.size(), logged + 1) << log_.Text();
  // The log captured from the start of the test begins with the failed registration.
  EXPECT_EQ(lines[0].rfind(failed, 0), 0u) << lines[0];
}

TEST_F(TrayTest, LosingTheBusEndsRunWithAnError) {
  ASSERT_NE(StartTray(), "");
  bus_->Stop();
  ASSERT_TRUE(WaitForRunToEnd());
  ASSERT_TRUE(result_);
  EXPECT_EQ(result_->message().rfind("tray: session bus: ", 0), 0u) << result_->message();
  // The error Run returns is also the last line it logs.
  EXPECT_EQ(log_.Messages().back(), result_->message());
}

}  // namespace
}  // namespace orvn::tray
