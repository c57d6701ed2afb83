#include "internal/dbusapi/bus_loop.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <cstring>
#include <string>

#include "internal/sdbus/sdbus.h"
#include "tests/support/private_bus.h"
#include "tests/support/scoped_env.h"

namespace orvn::dbusapi {
namespace {

constexpr const char* kName = "com.orvenna.LoopTest";
constexpr const char* kPath = "/com/orvenna/LoopTest";
constexpr const char* kIface = "com.orvenna.LoopTest1";

// Answers Text(u n) with a text of n bytes, in a task as the service does.
int TextOfSize(sd_bus_message* m, void* userdata, sd_bus_error*) {
  uint32_t n = 0;
  int r = sd_bus_message_read(m, "u", &n);
  if (r < 0) return r;
  static_cast<BusLoop*>(userdata)->Defer(m, [n] {
    return Reply::Ok([n](sd_bus_message* reply) {
      return AppendText(reply, std::string(n, 'A'));
    });
  });
  return 1;
}

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Text", "u", "s", TextOfSize, 0),
    SD_BUS_VTABLE_END,
};

std::string CallText(sd_bus* client, uint32_t n) {
  sdbus::BusError error;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(client, kName, kPath, kIface, "Text", error.get(), &reply, "u", n);
  if (r < 0) return "error " + error.name() + ": " + error.message();
  sdbus::MessagePtr owned(reply);
  const char* s = nullptr;
  if (sd_bus_message_read(reply, "s", &s) < 0) return "unreadable";
  return "ok " + std::to_string(strlen(s));
}

TEST(BusLoopTest, AReplyTooLargeToSendBecomesAnErrorReply) {
  testing::PrivateBus bus;
  if (!bus.problem().empty()) GTEST_SKIP() << bus.problem();
  testing::ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", bus.address());
  sd_bus* raw = nullptr;
  ASSERT_GE(sd_bus_open_user(&raw), 0);
  auto loop = BusLoop::New(sdbus::BusPtr(raw));
  ASSERT_TRUE(loop);
  BusLoop& l = **loop;
  ASSERT_GE(sd_bus_add_object_vtable(l.bus(), nullptr, kPath, kIface, kVtable, &l), 0);
  ASSERT_GE(sd_bus_request_name(l.bus(), kName, 0), 0);
  ASSERT_FALSE(l.Start());

  sd_bus* craw = nullptr;
  ASSERT_GE(sd_bus_open_user(&craw), 0);
  sdbus::BusPtr client(craw);
  EXPECT_EQ(CallText(client.get(), 10), "ok 10");
  // The bound itself still goes out; one byte more, or a text the bus
  // would refuse (the connection would end), is an error reply.
  EXPECT_EQ(CallText(client.get(), kMaxReplyTextBytes), "ok " + std::to_string(kMaxReplyTextBytes));
  const std::string too_large =
      "error org.freedesktop.DBus.Error.LimitsExceeded: reply too large to send (over 16 MiB of "
      "text)";
  EXPECT_EQ(CallText(client.get(), kMaxReplyTextBytes + 1), too_large);
  EXPECT_EQ(CallText(client.get(), 150u << 20), too_large);
  // The connection stays, and the next reply is counted afresh.
  EXPECT_EQ(CallText(client.get(), 10), "ok 10");
}

}  // namespace
}  // namespace orvn::dbusapi
