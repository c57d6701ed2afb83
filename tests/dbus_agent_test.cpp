// The agent's D-Bus service end to end: the real agent on a private session
// bus, called with gdbus and watched with dbus-monitor.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <regex>
#include <thread>

#include "internal/common/subprocess.h"
#include "tests/running_agent.h"
#include "tests/support/eventually.h"
#include "tests/support/private_bus.h"

namespace orvn::testing {
namespace {

class DbusAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests are skipped, not failed, where no private bus could be started.
    if (!bus_.problem().empty()) GTEST_SKIP() << bus_.problem();
    // The bus environment must be set before Start so that the agent connects to the private bus.
    agent_.SetEnv(bus_.Env());
  }

  std::string Call(const std::string& method, const std::vector<std::string>& args = {}) {
    // Returns what gdbus prints: the reply tuple in GVariant text, or its error line.
    return CallAgentMethod(bus_, method, args);
  }

  // Gets a page's origin refused while dbus-monitor watches the agent's
  // signals: the token of the 403, and what the monitor saw of it.
  std::pair<std::string, std::string> RefuseAndWatch() {
    TempDir out;
    std::string file = out.Path("monitor");
    // exec replaces the shell with dbus-monitor, so the SIGTERM below reaches the monitor itself;
    // the match rule keeps only the agent's signals.
    Expected<pid_t> monitor = Spawn(
        {"sh", "-c", "exec dbus-monitor --address '" + bus_.address() +
                         "' \"type='signal',interface='com.orvenna.BrowserAgent1'\" > '" + file +
                         "'"});
    if (!monitor.ok()) return {"", "dbus-monitor: " + monitor.error().message()};
    // Gives the monitor time to subscribe before the request that triggers the signal.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    HttpReply r = agent_.Request("GET", "/available", {"Origin: https://Shop.Example"});
    std::smatch m;
    // The 403 body carries a 64-hex-digit token; the signal must carry the same one.
    std::string token = std::regex_search(r.body, m, std::regex("token=([0-9a-f]{64})")) ? m[1].str() : "";
    std::string seen;
    // Polls the monitor output for up to 2 s until the token appears; with no token it waits the
    // full time.
    Eventually(
        [&] {
          seen = out.Read("monitor");
          return !token.empty() && seen.find(token) != std::string::npos;
        },
        std::chrono::seconds(2));
    kill(*monitor, SIGTERM);
    // Reaps the monitor so that no zombie is left behind.
    waitpid(*monitor, nullptr, 0);
    if (token.empty()) return {"", "no token in the reply " + std::to_string(r.status)};
    return {token, seen};
  }

  // Declared before agent_, so agent_ is destroyed first and the agent stops while the bus still
  // exists.
  PrivateBus bus_;
  RunningAgent agent_;
};

TEST_F(DbusAgentTest, MethodsAnswerOverTheSessionBus) {
  ASSERT_TRUE(agent_.Start()) << agent_.Log();
  EXPECT_NE(agent_.Log().find("dbus: claimed com.orvenna.BrowserAgent on session bus, exported "
                              "/com/orvenna/BrowserAgent"),
            std::string::npos)
      << agent_.Log();
  EXPECT_EQ(Call("GetVersion"), "('2.6.15',)\n");
  std::string port = std::to_string(agent_.http_port());
  std::string tls_port = std::to_string(agent_.https_port());
  // Six fields: true and the HTTP address, an empty text, then true and the HTTPS address, and
  // another empty text.
  EXPECT_EQ(Call("GetAgentHealth"), "(true, '127.0.0.1:" + port + "', '', true, '127.0.0.1:" +
                                        tls_port + "', '')\n");
  // Approve stores the origin lowercased without its path and lists it with source 'cli' and a
  // uint64 time.
  EXPECT_EQ(Call("Approve", {"https://Shop.Example/x"}), "()\n");
  std::string origins = Call("ListOrigins");
  EXPECT_TRUE(std::regex_match(origins, std::regex("\\(\\[\\('https://shop.example', 'cli', "
                                                   "uint64 [0-9]+\\)\\],\\)\n")))
      << origins;
  std::string refused = Call("Approve", {"null"});
  EXPECT_NE(refused.find("com.orvenna.BrowserAgent.Error.ApproveFailed"), std::string::npos)
      << refused;
  EXPECT_NE(refused.find("invalid origin"), std::string::npos);
  EXPECT_EQ(Call("Revoke", {"https://shop.example"}), "()\n");
  // An empty list prints with its type, @a(sst).
  EXPECT_EQ(Call("ListOrigins"), "(@a(sst) [],)\n");

  // Introspection lists the visible methods in order, not the two hidden ones.
  Expected<RunResult> xml = orvn::Run({"gdbus", "introspect", "--xml", "--address", bus_.address(),
                                 "--dest", "com.orvenna.BrowserAgent", "--object-path",
                                 "/com/orvenna/BrowserAgent"});
  ASSERT_TRUE(xml.ok());
  const std::string& x = xml->out;
  size_t v = x.find("name=\"GetVersion\""), l = x.find("name=\"ListOrigins\""),
         a = x.find("name=\"SetAutostart\""), s = x.find("<signal name=\"OriginPendingApproval\"");
  // GetVersion, ListOrigins and SetAutostart come in that order, and all before the
  // OriginPendingApproval signal.
  EXPECT_TRUE(v < l && l < a && a < s && s != std::string::npos) << x;
  // GetAgentHealth and RequestRestart answer calls but are left out of introspection, and no
  // Properties interface is exported.
  EXPECT_EQ(x.find("GetAgentHealth"), std::string::npos);
  EXPECT_EQ(x.find("RequestRestart"), std::string::npos);
  EXPECT_EQ(x.find("org.freedesktop.DBus.Properties"), std::string::npos);

  EXPECT_EQ(agent_.Stop(), 0);
}

TEST_F(DbusAgentTest, RefusedOriginIsAnnouncedWithTheTokenOfThe403) {
  ASSERT_TRUE(agent_.Start()) << agent_.Log();
  auto [token, seen] = RefuseAndWatch();
  EXPECT_NE(seen.find("member=OriginPendingApproval"), std::string::npos) << seen;
  // The signal carries the origin as the page sent it, not lowercased.
  EXPECT_NE(seen.find("string \"https://Shop.Example\""), std::string::npos) << seen;
  EXPECT_NE(seen.find("string \"" + token + "\""), std::string::npos) << seen;
}

// The session bus goes away and comes back at the same address, twice: the
// agent logs each loss and, without a restart, owns its name, answers and
// announces refused origins again.
TEST_F(DbusAgentTest, ASessionBusThatRestartsGetsTheServiceBack) {
  ASSERT_TRUE(agent_.Start()) << agent_.Log();
  // Counts how often a text occurs in the log, stepping one byte past each match.
  auto count = [&](const std::string& part) {
    std::string log = agent_.Log();
    size_t n = 0;
    for (size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++n;
    return n;
  };
  for (size_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(bus_.Restart()) << bus_.problem();
    // In round n the agent has claimed its name n + 1 times: once at start and once after each
    // restart.
    EXPECT_TRUE(Eventually([&] { return count("dbus: claimed ") == round + 1; },
                           std::chrono::seconds(20)))
        << agent_.Log();
    // Each restart is logged as exactly one loss.
    EXPECT_EQ(count("dbus: session bus connection lost ("), round) << agent_.Log();
    EXPECT_EQ(Call("GetVersion"), "('2.6.15',)\n");
    auto [token, seen] = RefuseAndWatch();
    EXPECT_NE(seen.find("string \"" + token + "\""), std::string::npos) << seen;
  }
  EXPECT_EQ(agent_.Stop(), 0);
}

TEST_F(DbusAgentTest, RequestRestartEndsTheProcessWithStatusOne) {
  ASSERT_TRUE(agent_.Start()) << agent_.Log();
  EXPECT_EQ(Call("RequestRestart"), "()\n");
  // The process ends by itself within 5 s with status 1, not through Stop.
  EXPECT_EQ(agent_.Wait(std::chrono::seconds(5)), 1);
  std::string log = agent_.Log();
  EXPECT_NE(log.find("dbus: RequestRestart received — agent will exit shortly"), std::string::npos);
  EXPECT_NE(log.find("RequestRestart honoured — exiting so systemd respawns the unit"),
            std::string::npos);
  // This exit skips the clean shutdown path.
  EXPECT_EQ(log.find("shutdown clean"), std::string::npos);
}

TEST_F(DbusAgentTest, ASecondAgentRunsWithoutTheBusName) {
  ASSERT_TRUE(agent_.Start()) << agent_.Log();
  RunningAgent second;
  second.SetEnv(bus_.Env());
  // The second agent starts on the same bus while the first holds the name.
  ASSERT_TRUE(second.Start()) << second.Log();
  EXPECT_NE(second.Log().find("dbus: not exported (name com.orvenna.BrowserAgent already taken "
                              "(another agent running?)) — UI will fall back to HTTP"),
            std::string::npos)
      << second.Log();
  // It still serves and still refuses unknown origins, without a signal.
  EXPECT_EQ(second.Request("GET", "/available", {"Origin: https://a.example"}).status, 403);
  EXPECT_EQ(second.Stop(), 0);
  // Stopping the second agent leaves the first still answering.
  EXPECT_EQ(Call("GetVersion"), "('2.6.15',)\n");   // the first still owns the name
}

TEST(DbusAgentNoBusTest, WithoutASessionBusTheAgentRunsOn) {
  RunningAgent agent;
  TempDir runtime;
  // No PrivateBus environment is given and XDG_RUNTIME_DIR names an empty folder; the log gives
  // the reason in parentheses and HTTP still refuses unknown origins.
  agent.SetEnv("XDG_RUNTIME_DIR=" + runtime.path());
  ASSERT_TRUE(agent.Start()) << agent.Log();
  std::string log = agent.Log();
  EXPECT_TRUE(std::regex_search(
      log, std::regex("dbus: not exported \\(session bus: [^)]+\\) — UI will fall back to HTTP")))
      << log;
  EXPECT_EQ(agent.Request("GET", "/available", {"Origin: https://a.example"}).status, 403);
  EXPECT_EQ(agent.Stop(), 0);
}

}  // namespace
}  // namespace orvn::testing
