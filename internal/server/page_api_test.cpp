/*
 * Exercises the page handlers from Routes by calling them directly with hand-built requests, with
 * no socket in between. Each fixture test gets a fresh temporary folder holding the
 * network-printer list, the offset store, the printer-info store and the ZPL history. FakePrinter
 * instances stand in for raw TCP printers and record the bytes of each connection. Tests first
 * store printers with AddRaw or usb::AddNetwork, then serve requests and check the status,
 * headers, body, the bytes each fake printer received and the history lines. The last test sends
 * one request as an unprivileged user against a fake USB device file that only root may open.
 */
#include "internal/server/page_api.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/common/json_reader.h"
#include "internal/common/strings.h"
#include "internal/offsets/store.h"
#include "internal/printerinfo/store.h"
#include "internal/usb/network_store.h"
#include "internal/zpllog/logger.h"
#include "tests/support/fake_printer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unprivileged.h"
#include "tests/support/json_lines.h"

namespace orvn::server {
namespace {

using namespace std::chrono_literals;
using testing::FakePrinter;
using testing::TempDir;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Sets target, raw_path and path to the same string, so the path must carry no query or escapes.
// The handler runs synchronously, and the Response it filled is returned.
Response Serve(const Handler& h, const std::string& method, const std::string& path,
               const std::string& body = "", Headers headers = {}) {
  Request r;
  r.method = method;
  r.target = path;
  r.raw_path = path;
  r.path = path;
  r.body = body;
  r.headers = std::move(headers);
  Response w;
  h(r, w);
  return w;
}

// Splices uid and data into the JSON text unescaped, so neither may hold a quote or a backslash.
// Tests that need arbitrary bytes build their body with Json::dump instead.
std::string WriteBody(const std::string& uid, const std::string& data) {
  return "{\"device\":{\"deviceType\":\"printer\",\"uid\":\"" + uid + "\"},\"data\":\"" + data +
         "\"}";
}

// A loopback port on which nothing listens.
uint16_t ClosedPort() {
  // Binding to port 0 lets the kernel pick a free loopback port. Closing the socket without ever
  // listening leaves nothing on that port, so a connect to it is refused, which is the error text
  // the failure tests look for.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// A temporary configuration folder with the network-printer list, the
// offset store and the ZPL history, and the page handlers over them.
class PageApiTest : public ::testing::Test {
 protected:
  // An ASSERT that fails here ends the test before the handler is built.
  void SetUp() override {
    auto store = offsets::Store::New(dir_.Path("print-offsets.json"));
    ASSERT_TRUE(store.ok()) << store.error().message();
    offsets_ = std::move(*store);
    auto info = printerinfo::Store::New(dir_.Path("printer-info.json"));
    ASSERT_TRUE(info.ok()) << info.error().message();
    info_ = std::move(*info);
    // The handler gets raw pointers to the fixture's stores and logger, which live as long as the
    // fixture does.
    handler_ = Routes(networkPath(), "2.6.15", offsets_.get(), info_.get(), &history_,
                      "https://localhost:9101");
  }

  std::string networkPath() const { return dir_.Path("network-printers.json"); }

  // Stores a raw TCP printer and returns its UID.
  std::string AddRaw(const std::string& name, uint16_t port) {
    // An empty last argument stores a raw TCP printer. The UID is then built in the
    // "net:host:port" form rather than read back from the list.
    usb::NetworkChange c = usb::AddNetwork(networkPath(), name, "127.0.0.1", port, "");
    EXPECT_FALSE(c.err) << c.err->message();
    return "net:127.0.0.1:" + std::to_string(port);
  }

  // The history entries written so far.
  std::vector<Json> History() const { return JsonLines(dir_.Read("zpl-history.jsonl")); }

  TempDir dir_;
  std::unique_ptr<offsets::Store> offsets_;
  std::unique_ptr<printerinfo::Store> info_;
  // Declared after dir_, so dir_ is constructed first and dir_.Path can be used in this
  // initializer.
  zpllog::Logger history_{dir_.Path("zpl-history.jsonl")};
  // Declared last, so it is destroyed before the stores and the logger it points into.
  Handler handler_;
};

// With an empty list, /available returns only the "printer" array and /default returns every field
// empty. /write answers 404 and writes no history line.
TEST_F(PageApiTest, NoPrinterConnected) {
  Response avail = Serve(handler_, "GET", "/available");
  EXPECT_EQ(avail.status, 200);
  EXPECT_EQ(avail.Get("Content-Type"), "application/json");
  EXPECT_EQ(avail.body, "{\"printer\":[]}\n");

  Response def = Serve(handler_, "POST", "/default");
  EXPECT_EQ(def.status, 200);
  EXPECT_EQ(def.body, "{\"deviceType\":\"\",\"uid\":\"\",\"name\":\"\",\"connection\":\"\"}\n");

  Response write = Serve(handler_, "POST", "/write", WriteBody("", "^XA^XZ"));
  EXPECT_EQ(write.status, 404);
  EXPECT_EQ(write.body, "{\"error\":\"no Zebra printers connected\"}\n");
  EXPECT_TRUE(History().empty());
}

TEST_F(PageApiTest, AvailableListsStoredPrintersInBothLists) {
  AddRaw("Shelf <A & B>", 9100);
  // Port 0 with the "ipp" kind shows up as port 631 in the UID.
  ASSERT_FALSE(usb::AddNetwork(networkPath(), "Back office", "10.0.0.7", 0, "ipp").err);
  const std::string raw =
      "{\"deviceType\":\"printer\",\"uid\":\"net:127.0.0.1:9100\",\"name\":\"Shelf \\u003cA "
      "\\u0026 B\\u003e\",\"connection\":\"network\",\"provider\":\"com.zebra.printer\"}";
  const std::string ipp =
      "{\"deviceType\":\"printer\",\"uid\":\"ipp:10.0.0.7:631\",\"name\":\"Back office\","
      "\"connection\":\"ipp\",\"provider\":\"com.zebra.printer\"}";
  // Both methods give the same answer and ignore the body, even one that is not JSON. With
  // printers present, the reply also carries a "deviceList" copy of the "printer" array.
  for (const char* method : {"GET", "POST"}) {
    Response w = Serve(handler_, method, "/available", "ignored {");
    EXPECT_EQ(w.status, 200) << method;
    EXPECT_EQ(w.body, "{\"printer\":[" + raw + "," + ipp + "],\"deviceList\":[" + raw + "," +
                          ipp + "]}\n")
        << method;
  }
  // /default names the first stored printer.
  EXPECT_EQ(Serve(handler_, "GET", "/default").body, raw + "\n");
}

// A list that cannot be parsed leaves /available answering an empty list with status 200. /write
// instead reports the load error inside its 404.
TEST_F(PageApiTest, UnreadablePrinterListIsOnlyLogged) {
  dir_.Write("network-printers.json", "{not json");
  Response avail = Serve(handler_, "GET", "/available");
  EXPECT_EQ(avail.status, 200);
  EXPECT_EQ(avail.body, "{\"printer\":[]}\n");
  Response write = Serve(handler_, "POST", "/write", WriteBody("", "^XA^XZ"));
  EXPECT_EQ(write.status, 404);
  EXPECT_TRUE(StartsWith(write.body, "{\"error\":\"load network printers: parse ")) << write.body;
}

TEST_F(PageApiTest, WriteSendsTheShiftedJobAndRecordsItAsReceived) {
  FakePrinter printer;
  const std::string uid = AddRaw("Front", printer.port());
  // The offset (10, -5) rewrites the job's ^LH0,0 to ^LH10,-5 on its way to the printer.
  ASSERT_FALSE(offsets_->Set(uid, {10, -5}));
  const std::string zpl = "^XA^LH0,0^FO50,50^FDA^FS^XZ";

  Response w = Serve(handler_, "POST", "/write", WriteBody(uid, zpl),
                     {{"Origin", "https://Shop.example"}});
  // A successful write answers 200 with no body and no Content-Type.
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "");
  EXPECT_EQ(w.Get("Content-Type"), "");
  ASSERT_TRUE(printer.WaitForClosed(1, 2s));
  EXPECT_EQ(printer.Connections(), std::vector<std::string>{"^XA^LH10,-5^FO50,50^FDA^FS^XZ"});

  std::vector<Json> history = History();
  ASSERT_EQ(history.size(), 1u);
  const Json& e = history[0];
  // The history keeps the job as it was received: the unshifted zpl and its own byte count, the
  // offset that was applied, and the Origin header with its letter case unchanged.
  EXPECT_EQ(e.value("src", ""), "http");
  EXPECT_EQ(e.value("uid", ""), uid);
  EXPECT_EQ(e.value("origin", ""), "https://Shop.example");
  EXPECT_EQ(e.value("bytes", 0), static_cast<int>(zpl.size()));
  EXPECT_EQ(e.value("offset_x", 0), 10);
  EXPECT_EQ(e.value("offset_y", 0), -5);
  EXPECT_EQ(e.value("zpl", ""), zpl);
  EXPECT_FALSE(e.contains("error"));
}

// A job of megabytes, decoded inside the request's body: the printer gets
// exactly its bytes, shifted or not, and the history its first bytes; a
// byte that is not UTF-8 reads as U+FFFD there too.
TEST_F(PageApiTest, LargeJobsReachThePrinterByteForByte) {
  FakePrinter printer;
  const std::string uid = AddRaw("Front", printer.port());
  std::string zpl, shifted;
  // Chunks are appended until the job reaches 3 << 20 bytes, that is 3 MiB. Each chunk carries a
  // quote, a backslash and a two-byte UTF-8 letter, so the body's JSON escapes are exercised
  // throughout.
  for (int i = 0; zpl.size() < (size_t{3} << 20); ++i) {
    const std::string rest = "^FO50,50^FD\"caf\xC3\xA9\" \\ " + std::to_string(i) + "^FS\n^XZ\n";
    zpl += "^XA^LH0,0" + rest;
    shifted += "^XA^LH10,-5" + rest;
  }
  auto body = [&](const std::string& job) {
    // Json::dump escapes the job, unlike WriteBody.
    return R"({"device":{"uid":")" + uid + R"("},"data":)" + Json(job).dump() + "}";
  };

  Response plain = Serve(handler_, "POST", "/write", body(zpl));
  EXPECT_EQ(plain.status, 200) << plain.body;
  // The offset is set between the two writes, so the first job goes out unshifted and the second
  // one shifted.
  ASSERT_FALSE(offsets_->Set(uid, {10, -5}));
  Response offset = Serve(handler_, "POST", "/write", body(zpl));
  EXPECT_EQ(offset.status, 200) << offset.body;
  // A job with a byte that is not UTF-8 near its end.
  std::string marked = zpl, want = shifted;
  // Counting from the end picks the same byte in zpl and in shifted, because the two differ only
  // in each chunk's ^LH prefix. The marker '#' appears nowhere else in the job, so rfind below
  // finds it in the encoded body, where it is swapped for a raw 0xFF byte that the JSON reader
  // meets unescaped.
  marked.replace(marked.size() - 10, 1, "#");
  // The printer is expected to receive the three bytes of U+FFFD in place of the bad byte.
  want.replace(want.size() - 10, 1, "\xEF\xBF\xBD");
  std::string broken = body(marked);
  broken.replace(broken.rfind('#'), 1, "\xFF");
  Response repaired = Serve(handler_, "POST", "/write", broken);
  EXPECT_EQ(repaired.status, 200) << repaired.body;

  ASSERT_TRUE(printer.WaitForClosed(3, 10s));
  std::vector<std::string> got = printer.Connections();
  ASSERT_EQ(got.size(), 3u);
  // Using EXPECT_TRUE over == keeps a failure from printing strings of megabytes.
  EXPECT_TRUE(got[0] == zpl);
  EXPECT_TRUE(got[1] == shifted);
  EXPECT_TRUE(got[2] == want);

  std::vector<Json> history = History();
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[1].value("bytes", 0), static_cast<int>(zpl.size()));
  EXPECT_EQ(history[1].value("zpl", ""), zpl.substr(0, 16384));
}

TEST_F(PageApiTest, UidChoosesThePrinter) {
  FakePrinter first, second;
  const std::string first_uid = AddRaw("First", first.port());
  const std::string second_uid = AddRaw("Second", second.port());
  // Offsets are looked up under the UID as sent: a request without a device
  // goes to the first printer but finds no offset under "".
  ASSERT_FALSE(offsets_->Set(first_uid, {7, 7}));

  // This body has no device, so the job goes to the first stored printer. The history records uid
  // "" with no offset fields, because the offset lookup uses the empty UID.
  EXPECT_EQ(Serve(handler_, "POST", "/write", "{\"data\":\"^XA^FDa^FS^XZ\"}").status, 200);
  // Keys in any letter case.
  EXPECT_EQ(Serve(handler_, "POST", "/write",
                  "{\"Device\":{\"UID\":\"" + second_uid + "\"},\"DATA\":\"^XA^FDb^FS^XZ\"}")
                .status,
            200);
  ASSERT_TRUE(first.WaitForClosed(1, 2s));
  ASSERT_TRUE(second.WaitForClosed(1, 2s));
  EXPECT_EQ(first.Connections(), std::vector<std::string>{"^XA^FDa^FS^XZ"});
  EXPECT_EQ(second.Connections(), std::vector<std::string>{"^XA^FDb^FS^XZ"});

  std::vector<Json> history = History();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].value("uid", "?"), "");
  EXPECT_FALSE(history[0].contains("offset_x"));
  EXPECT_EQ(history[1].value("uid", ""), second_uid);

  // An unknown UID gives the same JSON 404 on all three paths.
  for (const char* path : {"/write", "/read", "/calibrate"}) {
    Response w = Serve(handler_, "POST", path, WriteBody("x", "^XA^XZ"));
    EXPECT_EQ(w.status, 404) << path;
    EXPECT_EQ(w.Get("Content-Type"), "application/json") << path;
    EXPECT_EQ(w.body, "{\"error\":\"no printer with UID \\\"x\\\"\"}\n") << path;
  }
  // A page's UID of a megabyte is quoted cut.
  Response w = Serve(handler_, "POST", "/write", WriteBody(std::string(1 << 20, 'u'), "^XA^XZ"));
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "{\"error\":\"no printer with UID \\\"" + std::string(256, 'u') +
                        "\u2026 (1048576 bytes)\\\"\"}\n");
  // None of the refused requests reached a printer.
  EXPECT_EQ(first.Connections().size(), 1u);
  EXPECT_EQ(second.Connections().size(), 1u);
}

TEST_F(PageApiTest, FailedWriteAnswers500AndIsRecordedWithItsError) {
  // The printer is stored at a port where nothing listens, so the write fails at connect.
  const uint16_t port = ClosedPort();
  const std::string uid = AddRaw("Down", port);
  Response w = Serve(handler_, "POST", "/write", WriteBody(uid, "^XA^XZ"));
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.Get("Content-Type"), "application/json");

  std::vector<Json> history = History();
  ASSERT_EQ(history.size(), 1u);
  // The reply's error text equals the one recorded in the history, and the job is still recorded.
  const std::string error = history[0].value("error", "");
  EXPECT_NE(error.find("connection refused"), std::string::npos) << error;
  EXPECT_EQ(w.body, "{\"error\":\"" + error + "\"}\n");
  EXPECT_EQ(history[0].value("zpl", ""), "^XA^XZ");
}

TEST_F(PageApiTest, UnreadableBodiesAnswer400) {
  FakePrinter printer;
  AddRaw("Front", printer.port());
  struct Case {
    std::string body;
    bool too_large;
    std::string reply;
  };
  // Empty and whitespace-only bodies both read as "EOF", and a cut-off object reads as "unexpected
  // EOF". A body that does not start a JSON value has its first character named, escaped. The
  // body_too_large flag yields its own error whatever the body holds.
  const Case cases[] = {
      {"", false, "{\"error\":\"EOF\"}\n"},
      {"  \n", false, "{\"error\":\"EOF\"}\n"},
      {"{\"device\":", false, "{\"error\":\"unexpected EOF\"}\n"},
      {"<zpl>", false,
       "{\"error\":\"invalid character '\\u003c' looking for beginning of value\"}\n"},
      {"{\"device\":{\"uid\":42}}", false,
       "{\"error\":\"json: cannot unmarshal number into Go struct field RECORD.device.uid of "
       "type string\"}\n"},
      {"", true, "{\"error\":\"http: request body too large\"}\n"},
  };
  for (const char* path : {"/write", "/read", "/calibrate"}) {
    for (const auto& c : cases) {
      // Built by hand rather than with Serve, so that body_too_large can be set.
      Request r;
      r.method = "POST";
      r.path = path;
      r.body = c.body;
      r.body_too_large = c.too_large;
      Response w;
      handler_(r, w);
      EXPECT_EQ(w.status, 400) << path << " " << c.body;
      std::string reply = c.reply;
      // The record name in the expected error depends on the path: ReadRequest for /read, and
      // WriteRequest for both /write and /calibrate.
      if (size_t at = reply.find("RECORD"); at != std::string::npos) {
        reply.replace(at, 6, path == std::string("/read") ? "ReadRequest" : "WriteRequest");
      }
      EXPECT_EQ(w.body, reply) << path << " " << c.body;
    }
  }
  // None of the bad bodies reached the printer or the history.
  EXPECT_TRUE(printer.Connections().empty());
  EXPECT_TRUE(History().empty());
}

TEST_F(PageApiTest, MethodsAndPaths) {
  struct Case {
    std::string method, path;
    int status;
    std::string allow;
  };
  // Each refusal answers 405 with an Allow header, no Content-Type and no body. The method
  // comparison is case-sensitive, so "get" is refused on /calibrate.
  const Case refused[] = {
      {"HEAD", "/available", 405, "GET, POST"}, {"PUT", "/default", 405, "GET, POST"},
      {"PUT", "/write", 405, "POST"},           {"GET", "/read", 405, "POST"},
      {"get", "/calibrate", 405, "POST"},       {"HEAD", "/__info", 405, "GET"},
      {"GET", "/__test-print", 405, "POST"},
  };
  for (const auto& c : refused) {
    Response w = Serve(handler_, c.method, c.path, "{}");
    EXPECT_EQ(w.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(w.Get("Allow"), c.allow) << c.method << " " << c.path;
    EXPECT_EQ(w.Get("Content-Type"), "") << c.method << " " << c.path;
    EXPECT_EQ(w.body, "") << c.method << " " << c.path;
  }

  // Paths match exactly: a trailing slash or a different letter case gives the plain-text 404.
  for (const char* path : {"/write/", "/available/", "/favicon.ico", "/Write", "/__info/"}) {
    Response w = Serve(handler_, "GET", path);
    EXPECT_EQ(w.status, 404) << path;
    EXPECT_EQ(w.Get("Content-Type"), "text/plain; charset=utf-8") << path;
    EXPECT_EQ(w.Get("X-Content-Type-Options"), "nosniff") << path;
    EXPECT_EQ(w.body, "404 page not found\n") << path;
  }

  // "/" answers every method with the banner.
  for (const char* method : {"GET", "DELETE", "OPTIONS"}) {
    Response w = Serve(handler_, method, "/");
    EXPECT_EQ(w.status, 200) << method;
    EXPECT_EQ(w.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.body, "Orvenna Browser — agent up. See /available for connected printers.\n");
  }
}

TEST_F(PageApiTest, ReadReturnsThePrinterAnswer) {
  FakePrinter printer;
  // The greeting includes control bytes, which must come back unchanged.
  printer.SetGreeting("PRINTER READY\r\n\x02\x03");
  const std::string uid = AddRaw("Front", printer.port());
  Response w = Serve(handler_, "POST", "/read", "{\"device\":{\"uid\":\"" + uid + "\"}}");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.Get("X-Content-Type-Options"), "nosniff");   // no browser reads them as a page
  EXPECT_EQ(w.body, "PRINTER READY\r\n\x02\x03");
  // Reads are not recorded in the history.
  EXPECT_TRUE(History().empty());

  // An IPP printer has nothing to read.
  ASSERT_FALSE(usb::AddNetwork(networkPath(), "Office", "10.0.0.7", 631, "ipp").err);
  // An IPP printer answers 200 with an empty body.
  Response ipp = Serve(handler_, "POST", "/read", "{\"device\":{\"uid\":\"ipp:10.0.0.7:631\"}}");
  EXPECT_EQ(ipp.status, 200);
  EXPECT_EQ(ipp.body, "");

  const std::string down = AddRaw("Down", ClosedPort());
  // An unreachable printer answers 500 with the connect error in the body.
  Response failed = Serve(handler_, "POST", "/read", "{\"device\":{\"uid\":\"" + down + "\"}}");
  EXPECT_EQ(failed.status, 500);
  EXPECT_NE(failed.body.find("connection refused"), std::string::npos) << failed.body;
}

TEST_F(PageApiTest, CalibrateSendsResetAndCalibration) {
  FakePrinter printer;
  const std::string uid = AddRaw("Front", printer.port());
  // /calibrate ignores the data field.
  Response w = Serve(handler_, "POST", "/calibrate", WriteBody(uid, "ignored"));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.Get("Content-Type"), "application/json");
  // Unlike a write, the calibrate reply names the printer's address as well as its UID.
  EXPECT_EQ(w.body, "{\"ok\":true,\"printer\":\"" + printer.address() + "\",\"uid\":\"" + uid +
                        "\"}\n");
  // The host query for the head width, then the two writes.
  ASSERT_TRUE(printer.WaitForClosed(3, 2s));
  std::vector<std::string> sent = printer.Connections();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[sent.size() - 2], "^XA^MNW^LT0^LH0,0^FWN^JUS^XZ\r\n");
  EXPECT_EQ(sent.back(), "^XA~JC^XZ\r\n");
  // Calibration writes nothing to the history.
  EXPECT_TRUE(History().empty());

  const std::string down = AddRaw("Down", ClosedPort());
  Response failed = Serve(handler_, "POST", "/calibrate", WriteBody(down, ""));
  EXPECT_EQ(failed.status, 500);
  // A refused connection surfaces as an error prefixed by the reset block's write.
  EXPECT_TRUE(StartsWith(failed.body, "{\"error\":\"write reset block: ")) << failed.body;
}

// --- A write refused by the device file's permissions -------------------

void WriteFileOrDie(const std::string& path, const std::string& content) {
  std::ofstream(path) << content;
}

// In a private mount namespace of a child, as root: a fake /dev/usb/lp0
// that only root may open, with a sysfs entry of a Zebra printer. "" when it
// is in place, otherwise why not.
std::string FakeRootOnlyPrinter() {
  // Each step returns a non-empty reason when it fails, and the first such reason ends the setup.
  // The tmpfs mounts over /dev and /sys/class exist only in this private namespace, so the real
  // directories are untouched.
  if (std::string why = testing::PrivateMountNamespace(); !why.empty()) return why;
  if (std::string why = testing::MountTmpfs("/dev", "mode=0755"); !why.empty()) return why;
  if (std::string why = testing::MountTmpfs("/sys/class", "mode=0755"); !why.empty()) return why;
  namespace fs = std::filesystem;
  std::error_code ec;
  // The device directory holds idVendor, product and serial. Its interface subdirectory holds
  // usbmisc/lp0, which the relative symlink under /sys/class/usbmisc points to.
  const std::string usbdev = "/sys/class/devices/pci0000:00/usb1/1-1";
  fs::create_directories(usbdev + "/1-1:1.0/usbmisc/lp0", ec);
  fs::create_directories("/sys/class/usbmisc", ec);
  fs::create_directories("/dev/usb", ec);
  WriteFileOrDie(usbdev + "/idVendor", "0a5f\n");
  WriteFileOrDie(usbdev + "/product", "ZTC ZD421-203dpi\n");
  WriteFileOrDie(usbdev + "/serial", "ZBRPERM\n");
  fs::create_symlink("../devices/pci0000:00/usb1/1-1/1-1:1.0/usbmisc/lp0",
                     "/sys/class/usbmisc/lp0", ec);
  if (ec) return "link /sys/class/usbmisc/lp0: " + ec.message();
  // Created by root with mode 0600, so the unprivileged child cannot open it.
  int dev = open("/dev/usb/lp0", O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  if (dev < 0) return "cannot make /dev/usb/lp0";
  close(dev);
  return "";
}

TEST(PageApiPermissionTest, WriteRefusedByDeviceFileAnswers403WithFix) {
  // Skips rather than fails when not running as root.
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to build a private mount namespace with a fake USB printer "
                    "and to drop to a user that may not open its device file";
  }
  testing::UnprivilegedOptions options;
  // The prepare step runs as root in the child, before the lambda below runs as nobody.
  options.prepare = FakeRootOnlyPrinter;
  // As nobody, one POST /write: the reply's status, Content-Type and body.
  Expected<std::string> report = testing::RunUnprivileged(
      [] {
        // No network list is given, and the stores and logger are null. The printer is found by
        // the USB lookup alone, with no offset applied and no history written.
        Handler h = Routes("", "2.6.15", nullptr, nullptr, nullptr, "https://localhost:9101");
        // "ZBRPERM" matches the serial written into the fake sysfs entry.
        Response w = Serve(h, "POST", "/write", WriteBody("ZBRPERM", "^XA^XZ"));
        // The status, Content-Type and body are joined by newlines into one string that the parent
        // compares.
        return std::to_string(w.status) + "\n" + w.Get("Content-Type") + "\n" + w.body;
      },
      options);
  // A fake printer that cannot be built skips the test rather than failing it.
  if (!report) {
    GTEST_SKIP() << "cannot build the fake USB printer here: " << report.error().message();
  }
  // The 403 body holds the detail, error and fix keys, in that order.
  EXPECT_EQ(*report,
            "403\napplication/json\n"
            "{\"detail\":\"udev `uaccess` ACL missing on /dev/usb/lp0\","
            "\"error\":\"permission denied writing to printer\","
            "\"fix\":\"Open the Orvenna Settings UI → Printer permissions → Refresh, OR run "
            "`sudo orvn-browser-linux --fix-perms`, OR unplug and replug the printer.\"}\n");
}

}  // namespace
}  // namespace orvn::server
