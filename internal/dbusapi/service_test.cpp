/*
 * Drives the D-Bus service end to end on a private session bus. Each fixture test starts that bus,
 * points DBUS_SESSION_BUS_ADDRESS at it, opens the approval and offsets stores in a temporary
 * directory and captures the log. It then exports one or more Services and calls them through
 * sd-bus client connections and the gdbus command-line tool. Client turns each call into a Result
 * holding either the reply or the error's name and text, and TextArg and BoolArg build the
 * argument appenders it takes. The tests cover the claimed name, the introspection document, the
 * standard errors, the origin, health, restart and autostart methods, concurrent calls, signal
 * emission with repaired text, reconnecting after the bus restarts, a name already taken, a
 * missing bus, and the per-UID printer locks.
 */
#include "internal/dbusapi/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/common/subprocess.h"
#include "internal/common/timefmt.h"
#include "internal/sdbus/sdbus.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/support/private_bus.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace orvn::dbusapi {
namespace {

using namespace std::chrono_literals;

// C-string copies of the header's bus name, object path and interface, because the sd-bus calls
// take const char*; if the header's values change, these must change with them or every call
// misses the object.
constexpr const char* kName = "com.orvenna.BrowserAgent";
constexpr const char* kPath = "/com/orvenna/BrowserAgent";
constexpr const char* kIface = "com.orvenna.BrowserAgent1";
// The bytes expected wherever the service repairs an invalid UTF-8 byte or an embedded NUL; each
// bad byte becomes one copy.
constexpr const char* kReplacement = "\xEF\xBF\xBD";   // U+FFFD

// The outcome of one method call: the reply, or the error's name and text.
struct Result {
  // Null whenever the call failed, so ok() tests this alone; the error fields are filled only in
  // that case.
  sdbus::MessagePtr reply;
  // Either the bus's error name, "errno N" when sd-bus set no error, or a "test: ..." text for
  // failures before the call was sent.
  std::string error_name;
  std::string error_message;
  bool ok() const { return reply != nullptr; }
};

// A client connection of the test's own (the settings application's part).
class Client {
 public:
  // sd_bus_open_user follows DBUS_SESSION_BUS_ADDRESS, which SetUp has already pointed at the
  // private bus, so a Client must be made after SetUp; on failure bus_ stays empty.
  Client() {
    sd_bus* raw = nullptr;
    if (sd_bus_open_user(&raw) >= 0) bus_.reset(raw);
  }
  sd_bus* bus() const { return bus_.get(); }

  // Builds one method call to the agent's name and path, lets `args` append the arguments, and
  // blocks on the reply; `iface` lets the Introspectable interface be called the same way.
  Result Call(const char* member, const std::function<int(sd_bus_message*)>& args = nullptr,
              const char* iface = kIface) {
    Result result;
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_method_call(bus(), &raw, kName, kPath, iface, member) < 0) {
      result.error_name = "test: cannot build call";
      return result;
    }
    sdbus::MessagePtr call(raw);
    if (args && args(call.get()) < 0) {
      result.error_name = "test: cannot append arguments";
      return result;
    }
    sdbus::BusError error;
    sd_bus_message* reply = nullptr;
    // The timeout is in microseconds, so 10'000'000 gives each call 10 s before sd-bus gives up.
    int r = sd_bus_call(bus(), call.get(), 10'000'000, error.get(), &reply);
    if (r < 0) {
      // When sd-bus returns a negative errno without filling the error, e.g. r = -110, the name
      // becomes "errno 110" and the message stays empty.
      result.error_name = error.is_set() ? error.name() : "errno " + std::to_string(-r);
      result.error_message = error.message();
      return result;
    }
    result.reply.reset(reply);
    return result;
  }

  // Calls a method that answers one string.
  std::string CallText(const char* member,
                       const std::function<int(sd_bus_message*)>& args = nullptr,
                       const char* iface = kIface) {
    // Folds a failure into one comparable string, e.g. "error com...Error.AutostartFailed:
    // systemctl disable: exit status 1 (...)", so table cases can expect either a value or an
    // error.
    Result r = Call(member, args, iface);
    if (!r.ok()) return "error " + r.error_name + ": " + r.error_message;
    const char* s = nullptr;
    // `s` points into the reply message; the return converts it to std::string while `r` still
    // owns that message.
    if (sd_bus_message_read(r.reply.get(), "s", &s) < 0) return "unreadable reply";
    return s;
  }

 private:
  sdbus::BusPtr bus_;
};

// Captures the string by value so that c_str() stays valid for as long as the returned appender is
// kept, e.g. in a test's case table.
std::function<int(sd_bus_message*)> TextArg(std::string s) {
  return [s](sd_bus_message* m) { return sd_bus_message_append(m, "s", s.c_str()); };
}

std::function<int(sd_bus_message*)> BoolArg(bool b) {
  // sd-bus reads a "b" argument from the varargs as an int, hence the explicit conversion.
  return [b](sd_bus_message* m) { return sd_bus_message_append(m, "b", int(b)); };
}

// One element of ListOrigins' a(sst) reply: the origin, its source text, and the approval time as
// unsigned seconds.
struct Origin {
  std::string origin;
  std::string source;
  uint64_t at;
};

// Enters the array, reads (sst) structs until sd_bus_message_read returns 0 at the array's end,
// and leaves it; the strings are copied because they point into `m`.
std::vector<Origin> ReadOrigins(sd_bus_message* m) {
  std::vector<Origin> out;
  EXPECT_GE(sd_bus_message_enter_container(m, 'a', "(sst)"), 0);
  const char* origin = nullptr;
  const char* source = nullptr;
  uint64_t at = 0;
  while (sd_bus_message_read(m, "(sst)", &origin, &source, &at) > 0) {
    out.push_back({origin, source, at});
  }
  sd_bus_message_exit_container(m);
  return out;
}

// A private bus, the stores and a captured log; Start makes and exports a
// service on that bus.
class ServiceTest : public ::testing::Test {
 protected:
  // The order matters: the environment must name the private bus before any Service or Client
  // opens one, and the stores live in dir_ so each test starts from empty files.
  void SetUp() override {
    bus_.emplace();
    // A skip inside SetUp also skips the test body, so machines without a usable bus report
    // skipped tests instead of failures.
    if (!bus_->problem().empty()) GTEST_SKIP() << "no private session bus: " << bus_->problem();
    session_.emplace("DBUS_SESSION_BUS_ADDRESS", bus_->address());
    auto store = approval::Store::New(dir_.Path("allowed_origins.json"), {});
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    auto offsets = offsets::Store::New(dir_.Path("print-offsets.json"));
    ASSERT_TRUE(offsets) << offsets.error().message();
    offsets_ = std::move(*offsets);
    // Capturing begins last, so only what the test itself causes appears in Log().
    log_.emplace();
  }
  void TearDown() override {
    // Services are destroyed first, while the log capture, the environment and the bus they may
    // still use during their shutdown all exist.
    services_.clear();
    log_.reset();
    session_.reset();
    bus_.reset();
  }

  // A service with no printer-information store and no history logger; its version text is what
  // every GetVersion check expects. It is not exported yet.
  std::unique_ptr<Service> Make() {
    return Service::New(*store_, *offsets_, nullptr, nullptr, "2.6.15",
                        dir_.Path("network-printers.json"));
  }
  // A new service, exported; the test fails when the export does.
  Service& Start() {
    // Kept in services_ so the service outlives the test body; the returned reference stays valid
    // because the vector holds unique_ptrs.
    services_.push_back(Make());
    Err err = services_.back()->Export();
    // EXPECT rather than ASSERT, because a gtest fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_FALSE(err) << err->message();
    return *services_.back();
  }
  std::string Log() const { return log_->Text(); }

  testing::TempDir dir_;
  std::optional<testing::PrivateBus> bus_;
  std::optional<testing::ScopedEnv> session_;
  std::unique_ptr<approval::Store> store_;
  std::unique_ptr<offsets::Store> offsets_;
  std::optional<testing::LogCapture> log_;
  std::vector<std::unique_ptr<Service>> services_;
};

// The export logs one line naming the bus name and object path, and the method answers the same
// way to sd-bus and to gdbus.
TEST_F(ServiceTest, ExportClaimsTheNameAndAnswersGetVersion) {
  Start();
  EXPECT_NE(Log().find("dbus: claimed com.orvenna.BrowserAgent on session bus, exported "
                       "/com/orvenna/BrowserAgent\n"),
            std::string::npos)
      << Log();

  Client client;
  EXPECT_EQ(client.CallText("GetVersion"), "2.6.15");

  // Another client library sees the same.
  auto run = orvn::Run({"gdbus", "call", "--session", "--dest", kName, "--object-path", kPath,
                  "--method", "com.orvenna.BrowserAgent1.GetVersion"},
                 {.timeout = 20s});
  ASSERT_TRUE(run) << run.error().message();
  // gdbus prints the reply as a tuple, so a single string shows with a trailing comma.
  EXPECT_EQ(run->out, "('2.6.15',)\n") << run->err;
}

// The whole introspection document is compared byte for byte, so adding, renaming or reordering a
// method, argument or signal means updating this text and the order list below together.
TEST_F(ServiceTest, IntrospectionListsTheTwoInterfacesInTableOrder) {
  Start();
  Client client;
  // Introspect lives on the standard interface, so it is called with that interface name instead
  // of the agent's.
  std::string xml = client.CallText("Introspect", nullptr, "org.freedesktop.DBus.Introspectable");
  EXPECT_EQ(xml,
            "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
            "<node name=\"/com/orvenna/BrowserAgent\">\n"
            " <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
            "  <method name=\"Introspect\">\n"
            "   <arg name=\"out\" type=\"s\" direction=\"out\"/>\n"
            "  </method>\n"
            " </interface>\n"
            " <interface name=\"com.orvenna.BrowserAgent1\">\n"
            "  <method name=\"GetVersion\">\n"
            "   <arg name=\"version\" type=\"s\" direction=\"out\"/>\n"
            "  </method>\n"
            "  <method name=\"ListOrigins\">\n"
            "   <arg name=\"origins\" type=\"a(sst)\" direction=\"out\"/>\n"
            "  </method>\n"
            "  <method name=\"Approve\">\n"
            "   <arg name=\"origin\" type=\"s\" direction=\"in\"/>\n"
            "  </method>\n"
            "  <method name=\"Revoke\">\n"
            "   <arg name=\"origin\" type=\"s\" direction=\"in\"/>\n"
            "  </method>\n"
            "  <method name=\"ListPrinters\">\n"
            "   <arg name=\"printers\" type=\"a(ssss)\" direction=\"out\"/>\n"
            "  </method>\n"
            "  <method name=\"GetAutostartState\">\n"
            "   <arg name=\"state\" type=\"s\" direction=\"out\"/>\n"
            "  </method>\n"
            "  <method name=\"SetAutostart\">\n"
            "   <arg name=\"enabled\" type=\"b\" direction=\"in\"/>\n"
            "  </method>\n"
            "  <method name=\"Calibrate\">\n"
            "   <arg name=\"uid\" type=\"s\" direction=\"in\"/>\n"
            "  </method>\n"
            "  <method name=\"PrintZpl\">\n"
            "   <arg name=\"uid\" type=\"s\" direction=\"in\"/>\n"
            "   <arg name=\"data\" type=\"ay\" direction=\"in\"/>\n"
            "  </method>\n"
            "  <method name=\"GetPrinterDpi\">\n"
            "   <arg name=\"uid\" type=\"s\" direction=\"in\"/>\n"
            "   <arg name=\"dpi\" type=\"q\" direction=\"out\"/>\n"
            "  </method>\n"
            "  <method name=\"GetMediaSize\">\n"
            "   <arg name=\"uid\" type=\"s\" direction=\"in\"/>\n"
            "   <arg name=\"head_width_dots\" type=\"u\" direction=\"out\"/>\n"
            "   <arg name=\"label_length_dots\" type=\"u\" direction=\"out\"/>\n"
            "  </method>\n"
            "  <method name=\"GetPrinterDimensions\">\n"
            "   <arg name=\"uid\" type=\"s\" direction=\"in\"/>\n"
            "   <arg name=\"physical_head_dots\" type=\"u\" direction=\"out\"/>\n"
            "   <arg name=\"stored_print_width_dots\" type=\"u\" direction=\"out\"/>\n"
            "   <arg name=\"label_length_dots\" type=\"u\" direction=\"out\"/>\n"
            "  </method>\n"
            "  <method name=\"GetPrinterStatus\">\n"
            "   <arg name=\"uid\" type=\"s\" direction=\"in\"/>\n"
            "   <arg name=\"ok\" type=\"b\" direction=\"out\"/>\n"
            "   <arg name=\"errors\" type=\"as\" direction=\"out\"/>\n"
            "   <arg name=\"warnings\" type=\"as\" direction=\"out\"/>\n"
            "  </method>\n"
            "  <method name=\"GetPrintOffset\">\n"
            "   <arg name=\"uid\" type=\"s\" direction=\"in\"/>\n"
            "   <arg name=\"x_dots\" type=\"i\" direction=\"out\"/>\n"
            "   <arg name=\"y_dots\" type=\"i\" direction=\"out\"/>\n"
            "  </method>\n"
            "  <method name=\"SetPrintOffset\">\n"
            "   <arg name=\"uid\" type=\"s\" direction=\"in\"/>\n"
            "   <arg name=\"x_dots\" type=\"i\" direction=\"in\"/>\n"
            "   <arg name=\"y_dots\" type=\"i\" direction=\"in\"/>\n"
            "  </method>\n"
            "  <method name=\"GetDiagnostics\">\n"
            "   <arg name=\"uid\" type=\"s\" direction=\"in\"/>\n"
            "   <arg name=\"report\" type=\"s\" direction=\"out\"/>\n"
            "  </method>\n"
            "  <method name=\"GetPrintQuality\">\n"
            "   <arg name=\"uid\" type=\"s\" direction=\"in\"/>\n"
            "   <arg name=\"speed_ips\" type=\"y\" direction=\"out\"/>\n"
            "   <arg name=\"darkness\" type=\"y\" direction=\"out\"/>\n"
            "  </method>\n"
            "  <method name=\"SetPrintQuality\">\n"
            "   <arg name=\"uid\" type=\"s\" direction=\"in\"/>\n"
            "   <arg name=\"speed_ips\" type=\"y\" direction=\"in\"/>\n"
            "   <arg name=\"darkness\" type=\"y\" direction=\"in\"/>\n"
            "  </method>\n"
            "  <method name=\"GetZplLogPath\">\n"
            "   <arg name=\"path\" type=\"s\" direction=\"out\"/>\n"
            "  </method>\n"
            "  <method name=\"AddNetworkPrinter\">\n"
            "   <arg name=\"name\" type=\"s\" direction=\"in\"/>\n"
            "   <arg name=\"host\" type=\"s\" direction=\"in\"/>\n"
            "   <arg name=\"port\" type=\"q\" direction=\"in\"/>\n"
            "   <arg name=\"uid\" type=\"s\" direction=\"out\"/>\n"
            "  </method>\n"
            "  <method name=\"RemoveNetworkPrinter\">\n"
            "   <arg name=\"uid\" type=\"s\" direction=\"in\"/>\n"
            "  </method>\n"
            "  <method name=\"ScanNetworkPrinters\">\n"
            "   <arg name=\"extra_subnets\" type=\"as\" direction=\"in\"/>\n"
            "   <arg name=\"results\" type=\"a(ssqsss)\" direction=\"out\"/>\n"
            "  </method>\n"
            "  <signal name=\"OriginPendingApproval\">\n"
            "   <arg name=\"origin\" type=\"s\"/>\n"
            "   <arg name=\"token\" type=\"s\"/>\n"
            "  </signal>\n"
            " </interface>\n"
            "</node>\n");

  // gdbus reads the document as valid introspection data with nothing else
  // in it.
  auto run = orvn::Run({"gdbus", "introspect", "--session", "--xml", "--dest", kName,
                  "--object-path", kPath},
                 {.timeout = 20s});
  ASSERT_TRUE(run) << run.error().message();
  // A zero exit status shows gdbus parsed the document as valid introspection data.
  ASSERT_EQ(run->exit_status, 0) << run->err;
  const std::string& out = run->out;
  // Only the two interfaces of the document are advertised; no Peer or Properties interface
  // appears.
  EXPECT_EQ(out.find("org.freedesktop.DBus.Peer"), std::string::npos) << out;
  EXPECT_EQ(out.find("org.freedesktop.DBus.Properties"), std::string::npos) << out;
  // GetAgentHealth and RequestRestart answer calls (see the tests below) yet stay out of the
  // introspection document.
  EXPECT_EQ(out.find("GetAgentHealth"), std::string::npos) << out;
  EXPECT_EQ(out.find("RequestRestart"), std::string::npos) << out;
  // Searching again from just past the first "<node name=" finds nothing, so the document has one
  // node and no child nodes.
  EXPECT_EQ(out.find("<node name=", out.find("<node name=") + 1), std::string::npos) << out;
  size_t last = 0;
  for (const char* member :
       {"\"Introspect\"", "\"GetVersion\"", "\"ListOrigins\"", "\"Approve\"", "\"Revoke\"",
        "\"ListPrinters\"", "\"GetAutostartState\"", "\"SetAutostart\"", "\"Calibrate\"",
        "\"PrintZpl\"", "\"GetPrinterDpi\"", "\"GetMediaSize\"", "\"GetPrinterDimensions\"",
        "\"GetPrinterStatus\"", "\"GetPrintOffset\"", "\"SetPrintOffset\"",
        "\"GetDiagnostics\"", "\"GetPrintQuality\"", "\"SetPrintQuality\"",
        "\"GetZplLogPath\"", "\"AddNetworkPrinter\"", "\"RemoveNetworkPrinter\"",
        "\"ScanNetworkPrinters\"", "\"OriginPendingApproval\""}) {
    // Each member must appear strictly after the one before it, which checks that gdbus keeps the
    // table order.
    size_t at = out.find(member);
    ASSERT_NE(at, std::string::npos) << member << " missing in " << out;
    EXPECT_GT(at, last) << member << " out of order in " << out;
    last = at;
  }
}

// C++ public methods such as lockPrinter and EmitOriginPending are not bus methods and get
// UnknownMethod; a missing argument or a string where a boolean is expected gets InvalidArgs, and
// the connection keeps answering afterwards.
TEST_F(ServiceTest, UnknownMembersAndWrongArgumentsGetTheStandardErrors) {
  Start();
  Client client;
  struct Case {
    const char* member;
    std::function<int(sd_bus_message*)> args;
    const char* want;
  };
  const Case cases[] = {
      {"lockPrinter", TextArg("x"), "org.freedesktop.DBus.Error.UnknownMethod"},
      {"EmitOriginPending", TextArg("x"), "org.freedesktop.DBus.Error.UnknownMethod"},
      {"Approve", nullptr, "org.freedesktop.DBus.Error.InvalidArgs"},
      {"SetAutostart", TextArg("yes"), "org.freedesktop.DBus.Error.InvalidArgs"},
  };
  for (const Case& c : cases) {
    Result r = client.Call(c.member, c.args);
    EXPECT_EQ(r.error_name, c.want) << c.member;
  }
  EXPECT_EQ(client.CallText("GetVersion"), "2.6.15");
}

// With no history logger, GetZplLogPath answers an empty path; with no printer-information store,
// SetPrintQuality fails with WriteFailed while GetPrintQuality answers zeros without logging
// anything.
TEST_F(ServiceTest, PrinterMethodsWithoutHistoryOrPrinterInformation) {
  // The service of Make() has neither a history writer nor a
  // printer-information store.
  dir_.Write("network-printers.json",
             R"([{"name":"Office","host":"127.0.0.1","port":1,"protocol":"ipp"}])");
  Start();
  Client client;
  EXPECT_EQ(client.CallText("GetZplLogPath"), "");

  Result set = client.Call("SetPrintQuality", [](sd_bus_message* m) {
    // The UID names the one network printer written above, so the call reaches the store check
    // instead of failing on an unknown printer.
    return sd_bus_message_append(m, "syy", "ipp:127.0.0.1:1", 4, 20);
  });
  EXPECT_EQ(set.error_name, "com.orvenna.BrowserAgent.Error.WriteFailed");
  EXPECT_EQ(set.error_message, "printer-info store not wired");

  Result get = client.Call("GetPrintQuality", TextArg("ipp:127.0.0.1:1"));
  ASSERT_TRUE(get.ok()) << get.error_name << ": " << get.error_message;
  // Starting from 9 shows the reply really carried zeros rather than the variables being left
  // untouched.
  uint8_t speed = 9, darkness = 9;
  ASSERT_GE(sd_bus_message_read(get.reply.get(), "yy", &speed, &darkness), 0);
  EXPECT_EQ(speed, 0);
  EXPECT_EQ(darkness, 0);
  EXPECT_EQ(Log().find("GetPrintQuality"), std::string::npos) << Log();
}

TEST_F(ServiceTest, GetAgentHealthAnswersTheHealthFunctionOrNotWired) {
  Service& service = Start();
  Client client;
  struct Health {
    bool http_ok;
    std::string http_addr, http_err;
    bool https_ok;
    std::string https_addr, https_err;
    bool operator==(const Health&) const = default;
  };
  auto get = [&client]() -> std::optional<Health> {
    Result r = client.Call("GetAgentHealth");
    if (!r.ok()) {
      ADD_FAILURE() << r.error_name << ": " << r.error_message;
      return std::nullopt;
    }
    // sd-bus writes each "b" into an int, so the two booleans are read into ints and converted
    // afterwards.
    int a = 0, d = 0;
    const char *b = nullptr, *c = nullptr, *e = nullptr, *f = nullptr;
    if (sd_bus_message_read(r.reply.get(), "bssbss", &a, &b, &c, &d, &e, &f) < 0) {
      ADD_FAILURE() << "unreadable reply";
      return std::nullopt;
    }
    return Health{a != 0, b, c, d != 0, e, f};
  };

  // Before SetHealthFn both listeners report not ok, with empty addresses and the same error text.
  EXPECT_EQ(get(),
            (Health{false, "", "health probe not wired", false, "", "health probe not wired"}));

  // The health function can be replaced on an exported service, and the next call answers from the
  // new one.
  service.SetHealthFn([] {
    return HealthTuple{true, "127.0.0.1:9100", "", false, "127.0.0.1:9101",
                       "listen tcp 127.0.0.1:9101: bind: address already in use"};
  });
  EXPECT_EQ(get(), (Health{true, "127.0.0.1:9100", "", false, "127.0.0.1:9101",
                           "listen tcp 127.0.0.1:9101: bind: address already in use"}));

  // Texts the bus cannot carry (invalid UTF-8, NUL) arrive repaired, and the
  // agent's connection stays up.
  service.SetHealthFn([] {
    // The explicit lengths keep the trailing 0xff byte and the embedded NUL, which a plain
    // C-string literal would cut at the NUL.
    return HealthTuple{false, std::string("bad\xff", 4), std::string("a\0b", 3), true,
                       "ok\xc3\xa9", ""};
  });
  // Each invalid byte and the NUL become one replacement character; the valid two-byte sequence in
  // the HTTPS address passes unchanged.
  EXPECT_EQ(get(), (Health{false, std::string("bad") + kReplacement,
                           std::string("a") + kReplacement + "b", true, "ok\xc3\xa9", ""}));
  // The repaired reply did not cost the agent its connection.
  EXPECT_EQ(client.CallText("GetVersion"), "2.6.15");
}

TEST_F(ServiceTest, RequestRestartRunsTheRestartFunctionOnce) {
  Service& service = Start();
  Client client;

  // With no restart function installed, the call is refused with RestartUnavailable.
  Result unwired = client.Call("RequestRestart");
  EXPECT_EQ(unwired.error_name, "com.orvenna.BrowserAgent.Error.RestartUnavailable");
  EXPECT_EQ(unwired.error_message, "restart not wired or already requested");

  std::atomic<int> runs{0};
  service.SetRestartFn([&runs] { ++runs; });
  Result first = client.Call("RequestRestart");
  EXPECT_TRUE(first.ok()) << first.error_name << ": " << first.error_message;
  // The restart function can run after the reply has been sent, so the count is polled instead of
  // read at once.
  EXPECT_TRUE(testing::Eventually([&runs] { return runs.load() == 1; }));
  EXPECT_NE(Log().find("dbus: RequestRestart received — agent will exit shortly\n"),
            std::string::npos)
      << Log();

  // A second request is refused with the same error as the unwired case, and after a short wait
  // the function has still run only once.
  Result second = client.Call("RequestRestart");
  EXPECT_EQ(second.error_name, "com.orvenna.BrowserAgent.Error.RestartUnavailable");
  EXPECT_EQ(second.error_message, "restart not wired or already requested");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(runs.load(), 1);
}

TEST_F(ServiceTest, OriginMethodsApproveListAndRevoke) {
  Start();
  Client client;

  // A fresh store lists nothing, and the reply is still a well-formed empty array.
  Result empty = client.Call("ListOrigins");
  ASSERT_TRUE(empty.ok()) << empty.error_name;
  EXPECT_TRUE(ReadOrigins(empty.reply.get()).empty());

  struct Refusal {
    const char* member;
    const char* origin;
    const char* name;
    const char* message;
  };
  // "null" and a non-HTTP scheme are both rejected, each method with an error name of its own but
  // the same text.
  for (const Refusal& c : {Refusal{"Approve", "null", "ApproveFailed", "invalid origin"},
                           Refusal{"Revoke", "ftp://x", "RevokeFailed", "invalid origin"}}) {
    Result r = client.Call(c.member, TextArg(c.origin));
    EXPECT_EQ(r.error_name, std::string("com.orvenna.BrowserAgent.Error.") + c.name) << c.member;
    EXPECT_EQ(r.error_message, c.message) << c.member;
  }

  // The store stamps with the fine wall clock; time() reads a coarse one that can lag it by a
  // tick, so the bounds come from the store's clock.
  const uint64_t before = uint64_t(NowUTC().seconds);
  ASSERT_TRUE(client.Call("Approve", TextArg("https://A.example")).ok());
  // Spaces the two approvals apart so that which one is newer is not left to a tie.
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(client.Call("Approve", TextArg("https://b.example:8443")).ok());
  const uint64_t after = uint64_t(NowUTC().seconds);

  Result listed = client.Call("ListOrigins");
  ASSERT_TRUE(listed.ok());
  std::vector<Origin> origins = ReadOrigins(listed.reply.get());
  ASSERT_EQ(origins.size(), 2u);
  EXPECT_EQ(origins[0].origin, "https://b.example:8443");   // newest first
  // The listing holds the host lowercased, while the log below keeps the text as the caller sent
  // it.
  EXPECT_EQ(origins[1].origin, "https://a.example");
  for (const Origin& o : origins) {
    // Approvals made through this interface are stored with the source "cli", although the log
    // line says "via UI".
    EXPECT_EQ(o.source, "cli");
    EXPECT_GE(o.at, before);
    EXPECT_LE(o.at, after);
  }
  EXPECT_NE(Log().find("dbus: approved https://A.example via UI\n"), std::string::npos) << Log();

  // Revoking the mixed-case text removes the lowercased entry, so matching is done on the
  // normalised origin.
  ASSERT_TRUE(client.Call("Revoke", TextArg("https://A.example")).ok());
  EXPECT_NE(Log().find("dbus: revoked https://A.example via UI\n"), std::string::npos) << Log();
  // Revoking what is not there still succeeds.
  EXPECT_TRUE(client.Call("Revoke", TextArg("https://never.example")).ok());
  listed = client.Call("ListOrigins");
  ASSERT_TRUE(listed.ok());
  origins = ReadOrigins(listed.reply.get());
  ASSERT_EQ(origins.size(), 1u);
  EXPECT_EQ(origins[0].origin, "https://b.example:8443");

  // The error name as another client library reads it.
  auto run = orvn::Run({"gdbus", "call", "--session", "--dest", kName, "--object-path", kPath,
                  "--method", "com.orvenna.BrowserAgent1.Approve", "null"},
                 {.timeout = 20s});
  ASSERT_TRUE(run) << run.error().message();
  // gdbus exits non-zero on an error reply and prints it as "GDBus.Error:NAME: text", which is
  // what another client sees.
  EXPECT_NE(run->exit_status, 0);
  EXPECT_NE(
      run->err.find("GDBus.Error:com.orvenna.BrowserAgent.Error.ApproveFailed: invalid origin"),
      std::string::npos)
      << run->err;
}

TEST_F(ServiceTest, ListOriginsCarriesTimesBefore1970AsUnsigned) {
  // An entry stored without approved_at has the zero time, year 1.
  dir_.Write("allowed_origins.json",
             R"({"version":1,"origins":[{"origin":"https://old.example","source":"manual"}]})");
  // The store from SetUp already loaded the empty file; a new store reads the entry just written,
  // and it replaces store_ before Start so the service uses it.
  auto store = approval::Store::New(dir_.Path("allowed_origins.json"), {});
  ASSERT_TRUE(store) << store.error().message();
  store_ = std::move(*store);
  Start();
  Client client;
  Result listed = client.Call("ListOrigins");
  ASSERT_TRUE(listed.ok());
  std::vector<Origin> origins = ReadOrigins(listed.reply.get());
  ASSERT_EQ(origins.size(), 1u);
  EXPECT_EQ(origins[0].origin, "https://old.example");
  EXPECT_EQ(origins[0].source, "manual");
  // The zero time lies 62135596800 seconds before 1970, so its Unix seconds are negative and the
  // unsigned "t" field carries them wrapped modulo 2^64.
  EXPECT_EQ(origins[0].at, 18446744011573954816ull);   // 2^64 - 62135596800
}

// A `systemctl` first on PATH that records its arguments and answers what
// the test scripted.
class FakeSystemctl {
 public:
  // Puts the temporary directory first on PATH and writes a shell script that appends its
  // arguments to a file, then sleeps, prints and exits with values read from files on every run.
  explicit FakeSystemctl(const testing::TempDir& dir)
      : dir_(dir), path_("PATH", dir.path() + ":/usr/bin:/bin") {
    dir.Write("systemctl",
              "#!/bin/sh\n"
              "echo \"$*\" >> '" + dir.Path("systemctl.args") + "'\n"
              "sleep \"$(cat '" + dir.Path("systemctl.delay") + "')\"\n"
              "cat '" + dir.Path("systemctl.answer") + "'\n"
              "exit \"$(cat '" + dir.Path("systemctl.status") + "')\"\n");
    // The script must be executable to be found and run through PATH.
    chmod(dir.Path("systemctl").c_str(), 0755);
    // Creates every file the script reads, so a run before any explicit Script still works.
    Script("", 0);
  }
  // Rewrites the answer, exit status and delay for the next runs and clears the argument record,
  // so Args reports only calls made since this point.
  void Script(const std::string& answer, int status, const std::string& delay = "0") {
    dir_.Write("systemctl.answer", answer);
    dir_.Write("systemctl.status", std::to_string(status));
    dir_.Write("systemctl.delay", delay);
    dir_.Write("systemctl.args", "");
  }
  std::string Args() const { return dir_.Read("systemctl.args"); }

 private:
  // A reference only: the TempDir passed in must outlive this object.
  const testing::TempDir& dir_;
  // Restores PATH when destroyed, so the script stops shadowing the system command after the test.
  testing::ScopedEnv path_;
};

// Each row scripts systemctl's answer and exit status, makes one call, then checks the reply, the
// exact arguments systemctl got, and the log lines written during that call.
TEST_F(ServiceTest, AutostartMethodsDriveSystemctl) {
  testing::TempDir bin;
  FakeSystemctl systemctl(bin);
  Start();
  Client client;

  struct Case {
    const char* member;
    std::optional<bool> enabled;   // SetAutostart's argument
    std::string answer;
    int status;
    std::string want;              // the state, "" for success, or "error NAME: text"
    std::string want_args;
    std::string want_log;
  };
  // An is-enabled answer that fails (here "masked" with exit 1) maps to "unsupported", and a
  // failed enable or disable carries systemctl's exit status and trimmed output in parentheses.
  const Case cases[] = {
      {"GetAutostartState", {}, "enabled\n", 0, "enabled",
       "--user is-enabled orvn-browser-linux.service\n", ""},
      {"GetAutostartState", {}, "masked\n", 1, "unsupported",
       "--user is-enabled orvn-browser-linux.service\n", ""},
      {"SetAutostart", true, "Created symlink.\n", 0, "",
       "--user enable orvn-browser-linux.service\n", "dbus: SetAutostart(true) ok\n"},
      {"SetAutostart", false, "", 0, "", "--user disable orvn-browser-linux.service\n",
       "dbus: SetAutostart(false) ok\n"},
      {"SetAutostart", false, "Failed to connect to bus\n", 1,
       "error com.orvenna.BrowserAgent.Error.AutostartFailed: "
       "systemctl disable: exit status 1 (Failed to connect to bus)",
       "--user disable orvn-browser-linux.service\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member + std::string(" ") + c.answer);
    systemctl.Script(c.answer, c.status);
    // Only the log text added after this point is checked, so earlier rows cannot satisfy or spoil
    // a later one.
    size_t log_before = Log().size();
    if (c.enabled) {
      Result r = client.Call(c.member, BoolArg(*c.enabled));
      std::string got = r.ok() ? "" : "error " + r.error_name + ": " + r.error_message;
      EXPECT_EQ(got, c.want);
    } else {
      EXPECT_EQ(client.CallText(c.member), c.want);
    }
    EXPECT_EQ(systemctl.Args(), c.want_args);
    std::string logged = Log().substr(log_before);
    // An empty want_log means no line naming SetAutostart may appear, which covers both the state
    // queries and the failed disable.
    if (c.want_log.empty()) {
      EXPECT_EQ(logged.find("SetAutostart"), std::string::npos) << logged;
    } else {
      EXPECT_NE(logged.find(c.want_log), std::string::npos) << logged;
    }
  }
}

TEST_F(ServiceTest, ASlowCallDoesNotHoldUpOthers) {
  testing::TempDir bin;
  FakeSystemctl systemctl(bin);
  // The script now sleeps 2 s before answering, which makes GetAutostartState slow.
  systemctl.Script("enabled\n", 0, "2");
  Start();

  // The slow call runs on its own thread with a connection of its own, so the main thread is free
  // to make the fast call meanwhile.
  auto slow = std::async(std::launch::async, [] { return Client().CallText("GetAutostartState"); });
  // Gives the slow call time to reach the agent before the fast one starts.
  std::this_thread::sleep_for(300ms);
  Client client;
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(client.CallText("GetVersion"), "2.6.15");
  // GetVersion answering within 1 s while the slow call still waits shows that the slow call does
  // not block other method calls.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
  EXPECT_EQ(slow.get(), "enabled");
}

// Collects OriginPendingApproval signals on a connection of its own.
class SignalWatcher {
 public:
  SignalWatcher() {
    // sd_bus_match_signal waits until the bus has the match installed, so a signal emitted after
    // the constructor returns is caught; with no slot, the match lives as long as the connection
    // does.
    int r = sd_bus_match_signal(client_.bus(), nullptr, nullptr, kPath, kIface,
                                "OriginPendingApproval", &SignalWatcher::OnSignal, this);
    EXPECT_GE(r, 0);
  }
  // Waits for the next signal's (origin, token); none within `limit`.
  std::optional<std::pair<std::string, std::string>> Next(std::chrono::milliseconds limit) {
    // Processes the connection until a signal is queued or the limit passes; a positive
    // sd_bus_process result means more may be pending, so it loops again before waiting up to 50
    // ms.
    auto end = std::chrono::steady_clock::now() + limit;
    while (got_.empty() && std::chrono::steady_clock::now() < end) {
      if (sd_bus_process(client_.bus(), nullptr) > 0) continue;
      sd_bus_wait(client_.bus(), 50'000);
    }
    if (got_.empty()) return std::nullopt;
    // Signals are handed out in the order they arrived.
    auto first = got_.front();
    got_.erase(got_.begin());
    return first;
  }

 private:
  // Runs inside sd_bus_process on the test's thread, so got_ needs no lock; a signal whose
  // arguments are not two strings is ignored.
  static int OnSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
    const char* origin = nullptr;
    const char* token = nullptr;
    if (sd_bus_message_read(m, "ss", &origin, &token) >= 0) {
      static_cast<SignalWatcher*>(userdata)->got_.emplace_back(origin, token);
    }
    return 0;
  }

  Client client_;
  std::vector<std::pair<std::string, std::string>> got_;
};

TEST_F(ServiceTest, EmitOriginPendingSendsTheSignal) {
  Service& service = Start();
  // The watcher is made after Start but before the emit, so it only sees this test's signals.
  SignalWatcher watcher;
  using Pair = std::pair<std::string, std::string>;

  service.EmitOriginPending("https://shop.example", "tok-123");
  EXPECT_EQ(watcher.Next(5s), (Pair{"https://shop.example", "tok-123"}));

  // A header's bytes that D-Bus cannot carry are repaired, not dropped.
  service.EmitOriginPending(std::string("https://bad\xff\0.example", 21), std::string("t\0k", 3));
  EXPECT_EQ(watcher.Next(5s), (Pair{std::string("https://bad") + kReplacement + kReplacement +
                                        ".example",
                                    std::string("t") + kReplacement + "k"}));
  Client client;
  EXPECT_EQ(client.CallText("GetVersion"), "2.6.15");
  // Successful emits, repaired or not, write nothing to the log.
  EXPECT_EQ(Log().find("OriginPendingApproval"), std::string::npos) << Log();

  // Once closed, an emit only logs, and never the token.
  service.Close();
  service.EmitOriginPending("https://late.example", "secret-token");
  std::string log = Log();
  EXPECT_NE(log.find("dbus: emit OriginPendingApproval(\"https://late.example\"): "),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("secret-token"), std::string::npos) << log;
}

TEST_F(ServiceTest, ASessionBusThatGoesAwayAndComesBackGetsTheServiceAgain) {
  Service& service = Start();
  using Pair = std::pair<std::string, std::string>;
  // Counts every "dbus: claimed " line; the export in Start makes the first, so after round N
  // there should be N + 1.
  auto claimed = [&] {
    std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find("dbus: claimed "); at != std::string::npos;
         at = log.find("dbus: claimed ", at + 1)) {
      ++n;
    }
    return n;
  };

  // Back at once; then away for a while, the attempts failing meanwhile.
  for (size_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    // Round 1 restarts the bus at once; round 2 stops it first and waits until a reconnect attempt
    // has failed while it is away.
    if (round == 2) {
      bus_->Stop();
      EXPECT_TRUE(log_->WaitFor("dbus: reconnect failed (", 10s)) << Log();
    }
    ASSERT_TRUE(bus_->Restart()) << bus_->problem();
    EXPECT_TRUE(log_->WaitFor("dbus: session bus connection lost (", 10s)) << Log();
    // The name is claimed and the object exported anew, without a restart.
    EXPECT_TRUE(testing::Eventually([&] { return claimed() == round + 1; }, 20s)) << Log();
    // A new Client and watcher each round, since connections opened before the restart ended with
    // the old bus.
    EXPECT_EQ(Client().CallText("GetVersion"), "2.6.15");
    SignalWatcher watcher;
    service.EmitOriginPending("https://shop.example", "tok-" + std::to_string(round));
    EXPECT_EQ(watcher.Next(5s), (Pair{"https://shop.example", "tok-" + std::to_string(round)}));
  }
}

TEST_F(ServiceTest, ASecondServiceFindsTheNameTakenAndStaysSilent) {
  Start();
  SignalWatcher watcher;
  std::unique_ptr<Service> second = Make();
  // The first service holds the name, so the second Export fails with the name-taken error.
  Err err = second->Export();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "name com.orvenna.BrowserAgent already taken (another agent running?)");

  size_t log_before = Log().size();
  // The failed service's emit neither reaches the bus nor writes any log line.
  second->EmitOriginPending("https://shop.example", "tok");
  // A short limit suffices, since no signal is expected at all.
  EXPECT_EQ(watcher.Next(300ms), std::nullopt);
  EXPECT_EQ(Log().substr(log_before), "");

  // The first owner still answers.
  Client client;
  // The failed second export left the first owner's name and object working.
  EXPECT_EQ(client.CallText("GetVersion"), "2.6.15");
}

TEST(ServiceNoBusTest, ExportWithoutASessionBusFails) {
  testing::TempDir dir;
  testing::TempDir runtime;
  // With no bus address and an empty runtime directory, sd-bus finds no session bus socket, and
  // Export reports that errno's text.
  testing::ScopedEnv no_address("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  testing::ScopedEnv runtime_dir("XDG_RUNTIME_DIR", runtime.path());
  auto store = approval::Store::New(dir.Path("allowed_origins.json"), {});
  ASSERT_TRUE(store);
  auto offsets = offsets::Store::New(dir.Path("print-offsets.json"));
  ASSERT_TRUE(offsets);
  testing::LogCapture log;

  std::unique_ptr<Service> service =
      Service::New(**store, **offsets, nullptr, nullptr, "2.6.15", dir.Path("np.json"));
  Err err = service->Export();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "session bus: no such file or directory");

  service->EmitOriginPending("https://shop.example", "tok");
  // An emit after a failed Export is silent, unlike one after Close.
  EXPECT_EQ(log.Text(), "");
}

// Needs no bus: lockPrinter works on an unexported service, with one mutex per exact UID text.
TEST(ServiceLockTest, PrinterLocksKeyTheExactUidText) {
  testing::TempDir dir;
  auto store = approval::Store::New(dir.Path("allowed_origins.json"), {});
  ASSERT_TRUE(store);
  auto offsets = offsets::Store::New(dir.Path("print-offsets.json"));
  ASSERT_TRUE(offsets);
  std::unique_ptr<Service> service =
      Service::New(**store, **offsets, nullptr, nullptr, "2.6.15", dir.Path("np.json"));

  std::unique_lock<std::mutex> empty_uid = service->lockPrinter("");
  // Another UID text, even the one the empty UID resolves to, is not held.
  auto other = std::async(std::launch::async,
                          [&] { return service->lockPrinter("usb-ZBR1").owns_lock(); });
  ASSERT_EQ(other.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(other.get());

  auto same = std::async(std::launch::async, [&] { return service->lockPrinter("").owns_lock(); });
  // The same empty text must wait on the mutex already held here, so after 100 ms the task is
  // still blocked.
  EXPECT_EQ(same.wait_for(100ms), std::future_status::timeout);
  empty_uid.unlock();
  // Once the first lock is released, the waiting task takes the mutex.
  ASSERT_EQ(same.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(same.get());
}

}  // namespace
}  // namespace orvn::dbusapi
