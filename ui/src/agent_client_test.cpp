// The agent client against the real agent on a private session bus, and the
// unit start against stand-ins for systemctl.
#include "ui/src/agent_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "internal/common/version.h"
#include "tests/running_agent.h"
#include "tests/support/private_bus.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace orvn::ui {
namespace {

// Opens a client connection to the private bus at `address` that registers on it as a message-bus
// client. A failure is recorded without stopping the test, and an empty reference is returned,
// which the caller's ASSERT_TRUE then stops on.
GRef<GDBusConnection> Connect(const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (error != nullptr) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
  }
  return GRef<GDBusConnection>::Take(conn);
}

TEST(AgentClient, CallsTheAgentAndWritesItsRefusals) {
  orvn::testing::PrivateBus bus;
  // A machine where no private bus can be started skips the test instead of failing it.
  if (!bus.problem().empty()) GTEST_SKIP() << bus.problem();
  auto conn = Connect(bus.address());
  ASSERT_TRUE(conn);

  // Nobody owns the agent's name yet: the bus answers at once.
  auto down = get_version(conn.get());
  ASSERT_FALSE(down.ok());
  // The chain has two texts: the member as context on top, and the bus's own error under it.
  // rfind(..., 0) == 0 checks only that the text starts with the ServiceUnknown name.
  ASSERT_EQ(down.error().texts().size(), 2u);
  EXPECT_EQ(down.error().top(), "GetVersion");
  EXPECT_EQ(down.error().texts()[1].rfind("org.freedesktop.DBus.Error.ServiceUnknown: ", 0), 0u)
      << down.error().Chain();

  // The agent is started with the private bus's environment, so it claims its name on that bus.
  orvn::testing::RunningAgent agent;
  agent.SetEnv(bus.Env());
  ASSERT_TRUE(agent.Start()) << agent.Log();
  auto version = get_version(conn.get());
  ASSERT_TRUE(version.ok()) << version.error().Long();
  EXPECT_EQ(*version, kVersion);

  // The mixed-case origin is approved, and the listing below is expected to hold it lower-cased
  // with "cli" as its second field.
  ASSERT_TRUE(approve(conn.get(), "HTTPS://Shop.Example:8443").ok());
  auto listed = call_agent(conn.get(), "ListOrigins", nullptr, "(a(sst))", "ListOrigins");
  ASSERT_TRUE(listed.ok()) << listed.error().Long();
  char* text = g_variant_print(listed->get(), FALSE);
  EXPECT_NE(std::string(text).find("('https://shop.example:8443', 'cli', "), std::string::npos)
      << text;
  g_free(text);

  auto refused = approve(conn.get(), "https://a<b>&c");
  ASSERT_FALSE(refused.ok());
  // The three forms of one error: "{}" gives the top context alone, "{:#}" gives the chain joined
  // by ": ", and "{:?}" gives the top followed by a "Caused by:" block with each cause indented
  // four spaces.
  EXPECT_EQ(fmt::format("{}", refused.error()), "Approve(https://a<b>&c)");
  EXPECT_EQ(fmt::format("{:#}", refused.error()),
            "Approve(https://a<b>&c): com.orvenna.BrowserAgent.Error.ApproveFailed: "
            "invalid origin");
  EXPECT_EQ(fmt::format("{:?}", refused.error()),
            "Approve(https://a<b>&c)\n\nCaused by:\n"
            "    com.orvenna.BrowserAgent.Error.ApproveFailed: invalid origin");

  // A reply of other types fails the call under the member's context.
  auto mistyped = call_agent(conn.get(), "GetVersion", nullptr, "(u)", "GetVersion");
  // GetVersion's real reply does not have the type (u), so decoding fails under the context passed
  // in.
  ASSERT_FALSE(mistyped.ok());
  EXPECT_EQ(mistyped.error().top(), "GetVersion");

  EXPECT_EQ(agent.Stop(), 0);
}

TEST(AgentUnit, StartsThroughSystemctlAndWritesItsFailures) {
  orvn::testing::TempDir dir;
  struct Case {
    const char* script;  // body of the stand-in; null: no systemctl at all
    std::string want;    // "" for success, else the long form
  };
  const Case cases[] = {
      {"[ \"$*\" = '--user start --no-block orvn-browser-linux.service' ] || exit 9\nexit 0", ""},
      {"echo 'Unit orvn-browser-linux.service not found.' >&2\nexit 5",
       "systemctl exited with exit status: 5"},
      {"kill -TERM $$", "systemctl exited with signal: 15 (SIGTERM)"},
      {nullptr, "invoke systemctl\n\nCaused by:\n    No such file or directory (os error 2)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string bin = dir.Path("bin" + std::to_string(n++));
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    if (c.script != nullptr) {
      std::ofstream(bin + "/systemctl") << "#!/bin/sh\n" << c.script << "\n";
      ASSERT_EQ(chmod((bin + "/systemctl").c_str(), 0755), 0);
    }
    orvn::testing::ScopedEnv path("PATH", bin);
    auto started = start_agent_unit();
    EXPECT_EQ(started.ok() ? std::string() : started.error().Long(), c.want) << c.script;
  }
}

TEST(AgentUnit, WaitStatusTexts) {
  EXPECT_EQ(DescribeWaitStatus(0), "exit status: 0");
  // The exit code sits in bits 8 to 15 of a wait status: 3 << 8 = 768 reads as exit 3. The low
  // seven bits hold a signal number, and 0x80 is the core-dump flag, so 6 | 0x80 = 134 reads as
  // SIGABRT with a core dump.
  EXPECT_EQ(DescribeWaitStatus(3 << 8), "exit status: 3");
  EXPECT_EQ(DescribeWaitStatus(9), "signal: 9 (SIGKILL)");
  EXPECT_EQ(DescribeWaitStatus(6 | 0x80), "signal: 6 (SIGABRT) (core dumped)");
}

// The test bound of every call: a whole number of milliseconds, nothing
// else (an unset or unreadable variable leaves the usual bounds).
TEST(AgentClient, CallBoundFromTheEnvironment) {
  const struct {
    const char* text;
    std::optional<int> bound;
  } cases[] = {
      {nullptr, std::nullopt}, {"", std::nullopt},           {"1500", 1500},
      {"1", 1},                {"0", std::nullopt},          {"-5", std::nullopt},
      {"+5", std::nullopt},    {"15s", std::nullopt},        {" 15", std::nullopt},
      {"2147483647", 2147483647}, {"2147483648", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseCallBound(c.text), c.bound) << (c.text != nullptr ? c.text : "(unset)");
  }
}

}  // namespace
}  // namespace orvn::ui
