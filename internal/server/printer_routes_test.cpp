/*
 * Drives each printer route handler in-process with hand-built requests against a fake network
 * printer listed in a temporary network-printers file, and checks status codes, bodies, content
 * types and the exact bytes the printer received. Serve fills a Request with the method, the uid
 * path value, query, body and headers, calls the handler and returns its Response. The fixture's
 * fake closes every connection after replying, so Received can wait for a count of finished
 * connections. That count grows by one per exchange, which is how the tests show that a route
 * answered from the store or refused a request without touching the printer.
 */
#include "internal/server/printer_routes.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/offsets/store.h"
#include "internal/printerinfo/store.h"
#include "internal/printerops/printerops.h"
#include "internal/usb/printer.h"
#include "tests/support/fake_printer.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace orvn::server {
namespace {

using orvn::testing::FakePrinter;
using orvn::testing::LogCapture;
using orvn::testing::TempDir;
using Headers = std::vector<std::pair<std::string, std::string>>;
using Lines = std::vector<std::string>;

constexpr const char* kSelf = "https://localhost:9101";
// The exact bytes one dims probe sends on one connection; the fake matches the whole request text,
// so its reply must hold three quoted lines in this order.
const std::string kDimsQuery =
    "! U1 getvar \"head.resolution.in_dpi\"\r\n"
    "! U1 getvar \"head.printhead.width\"\r\n"
    "! U1 getvar \"media.label_length\"\r\n";
// Same for quality: one request text, answered by three quoted lines in this order.
const std::string kQualityQuery =
    "! U1 getvar \"media.speed\"\r\n"
    "! U1 getvar \"print.darkness\"\r\n"
    "! U1 getvar \"media.darkness\"\r\n";

Response Serve(const Handler& h, const std::string& method, const std::string& uid,
               const std::string& query = "", const std::string& body = "",
               Headers headers = {}) {
  Request r;
  r.method = method;
  r.path_values["uid"] = uid;
  r.raw_query = query;
  r.body = body;
  r.headers = std::move(headers);
  Response w;
  h(r, w);
  return w;
}

void ExpectPlain(const Response& w, int status, const std::string& body) {
  EXPECT_EQ(w.status, status);
  EXPECT_EQ(w.body, body);
  EXPECT_EQ(w.Get("Content-Type"), "text/plain; charset=utf-8");
}

void ExpectJson(const Response& w, const std::string& body) {
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.Get("Content-Type"), "application/json");
  // JSON replies end in a newline, so callers pass the body without it.
  EXPECT_EQ(w.body, body + "\n");
}

// A fake network printer stored in a network-printers file of its own.
class PrinterRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Closing after each reply ends every exchange, which is what WaitForClosed counts in
    // Received.
    printer_.SetCloseAfterReply(true);
    // Two entries: the fake on its own port, and an IPP entry on port 631 for the cases a query
    // cannot reach.
    network_path_ = dir_.Write("network-printers.json",
                               R"([{"name":"Bench","host":"127.0.0.1","port":)" +
                                   std::to_string(printer_.port()) +
                                   R"(},{"name":"Jobs","host":"127.0.0.1","port":631,"protocol":"ipp"}])");
    // A UID of the form net:host:port is how the routes find the fake in that file.
    uid_ = "net:" + printer_.address();
    auto info = printerinfo::Store::New(dir_.Path("printer-info.json"));
    ASSERT_TRUE(info);
    info_ = std::move(*info);
  }

  // What the printer received, once `count` connections have ended.
  Lines Received(size_t count) {
    // The wait is bounded at five seconds; on timeout the test fails but still reads whatever
    // connections were recorded.
    EXPECT_TRUE(printer_.WaitForClosed(count, std::chrono::seconds(5)));
    return printer_.Connections();
  }

  TempDir dir_;
  FakePrinter printer_;
  std::string network_path_;
  std::string uid_;
  std::unique_ptr<printerinfo::Store> info_;
};

std::string Frame(const std::string& a, const std::string& b) {
  // Builds a three-line answer, each line wrapped in \x02 … \x03 and ended with CRLF; the third
  // line is the same for every case.
  return "\x02" + a + "\x03\r\n\x02" + b + "\x03\r\n\x02" "1234,0\x03\r\n";
}

TEST_F(PrinterRoutesTest, StatusDecodesTheHsAnswer) {
  struct Case {
    std::string name, answer, want;
  };
  // The second line is shared by all cases, so only the first line varies.
  const std::string b = "000,0,0,0,0,2,4,0,00000000,1,000";
  const Case cases[] = {
      {"ready", Frame("030,0,0,1245,000,0,0,0,000,0,0,0", b),
       R"({"ok":true,"state":"ready","summary":"Ready","errors":null,"warnings":null})"},
      {"paused", Frame("030,0,1,1245,000,0,0,0,000,0,0,0", b),
       R"({"ok":true,"state":"warning","summary":"Paused","errors":null,"warnings":["Paused"]})"},
      {"paper out and paused", Frame("030,1,1,1245,000,0,0,0,000,0,0,0", b),
       R"({"ok":false,"state":"error","summary":"Out of paper / labels",)"
       R"("errors":["Out of paper / labels"],"warnings":["Paused"]})"},
      {"garbage", "\xff<&>garbage\r\n",
       R"({"ok":true,"state":"warning","summary":"Printer responded but the status couldn)"
       R"('t be decoded","errors":null,"warnings":null})"},
  };
  LogCapture log;
  Handler status = printerStatusHandler(network_path_);
  size_t connections = 0;
  // Each case is one request and one connection, so the expected count rises by one per case and
  // got.back() is this case's request.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    printer_.OnCommand("~HS\r\n", c.answer);
    ExpectJson(Serve(status, "GET", uid_), c.want);
    Lines got = Received(++connections);
    EXPECT_EQ(got.back(), "~HS\r\n");
  }
  // The log quotes undecodable bytes escaped (\xff, \r, \n), not raw.
  EXPECT_NE(log.Text().find("status: \"" + uid_ + "\" HS unparseable \"\\xff<&>garbage\\r\\n\""),
            std::string::npos)
      << log.Text();
}

TEST_F(PrinterRoutesTest, SilentOrFloodingPrintersInStatusAndQuality) {
  LogCapture log;
  Handler status = printerStatusHandler(network_path_);
  // Not a byte within the window: no sign of a ready printer.
  ExpectJson(Serve(status, "GET", uid_),
             R"({"ok":false,"state":"offline","summary":"No answer from printer","errors":null,"warnings":null})");
  // The log line says "no answer", while the reply's summary is the longer text above.
  EXPECT_NE(log.Text().find("status: \"" + uid_ + "\" HS: no answer\n"), std::string::npos)
      << log.Text();

  // Far more than an answer may hold: the log line and the error text quote
  // its first 256 bytes and its length as read.
  const std::string flood(3 << 20, 'A');
  // The flood is 3 << 20 = 3145728 bytes, but the excerpt reports 1048576, so reading stops at 1
  // << 20 bytes; only the first 256 of those are quoted, then an ellipsis.
  const std::string excerpt = "\"" + std::string(256, 'A') + "\u2026 (1048576 bytes)\"";
  printer_.OnCommand("~HS\r\n", flood);
  ExpectJson(Serve(status, "GET", uid_),
             R"({"ok":true,"state":"warning","summary":"Printer responded but the status couldn)"
             R"('t be decoded","errors":null,"warnings":null})");
  EXPECT_NE(log.Text().find("status: \"" + uid_ + "\" HS unparseable " + excerpt + "\n"),
            std::string::npos);
  // Bounding the whole log at 4096 bytes shows that the megabyte read is not written out.
  EXPECT_LT(log.Text().size(), 4096u);

  printer_.OnCommand(kQualityQuery, flood);
  Handler quality = printerQualityHandler(info_.get(), network_path_, kSelf);
  // On the same flood, quality fails with 500, while status still answered 200.
  ExpectPlain(Serve(quality, "GET", uid_, "probe=true"), 500,
              "get quality failed: unparseable response " + excerpt + "\n");

  // A UID from the request path is quoted the same way.
  ExpectPlain(Serve(quality, "GET", std::string(100000, 'u'), "probe=true"), 404,
              "printer not found: no printer with UID \"" + std::string(256, 'u') +
                  "\u2026 (100000 bytes)\"\n");
}

TEST_F(PrinterRoutesTest, StatusOfAnAbsentOrUnreachablePrinterIsOffline) {
  LogCapture log;
  Handler status = printerStatusHandler(network_path_);
  ExpectJson(Serve(status, "GET", "net:10.9.9.9:9100"),
             R"({"ok":false,"state":"offline","summary":"Printer not found","errors":null,"warnings":null})");
  // The IPP entry exists but cannot be queried, so the summary is "unreachable" and the reason
  // goes only to the log.
  ExpectJson(Serve(status, "GET", "ipp:127.0.0.1:631"),
             R"({"ok":false,"state":"offline","summary":"Printer is unreachable","errors":null,"warnings":null})");
  EXPECT_NE(log.Text().find("status: query \"ipp:127.0.0.1:631\": query not supported over IPP "
                            "(printer 127.0.0.1:631)"),
            std::string::npos)
      << log.Text();

  Response head = Serve(status, "HEAD", uid_);
  ExpectPlain(head, 405, "method not allowed\n");
  EXPECT_EQ(head.Get("Allow"), "GET");
  ExpectPlain(Serve(status, "GET", ""), 400, "missing printer uid\n");
  // None of these requests opened a connection to the fake.
  EXPECT_TRUE(printer_.Connections().empty());
}

TEST_F(PrinterRoutesTest, StatusWaitsForThePrintersLock) {
  printer_.OnCommand("~HS\r\n", Frame("030,0,0,1245,000,0,0,0,000,0,0,0",
                                       "000,0,0,0,0,2,4,0,00000000,1,000"));
  // Resolves the same printer the handler will find, so the test can hold its lock.
  Expected<usb::Printer> printer = usb::FindByUID(uid_, network_path_);
  ASSERT_TRUE(printer);
  Handler status = printerStatusHandler(network_path_);
  Response w;
  std::thread request;
  {
    // Another exchange with the printer is under way: the status query
    // must not reach the printer until it ends.
    auto lock = printerops::LockPrinter(*printer);
    // Serve runs on another thread while the lock is held; 300 ms later the fake must still have
    // no connection.
    request = std::thread([&] { w = Serve(status, "GET", uid_); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(printer_.Connections().empty());
  }
  // Leaving the block released the lock, so the request can reach the printer and finish.
  request.join();
  EXPECT_EQ(w.status, 200);
  EXPECT_NE(w.body.find("\"state\":\"ready\""), std::string::npos) << w.body;
  EXPECT_EQ(Received(1), Lines{"~HS\r\n"});
}

TEST_F(PrinterRoutesTest, DimsProbeOnceThenAnswerFromTheStore) {
  // No resolution: the printer's "?" keeps its place, so the width and the
  // length land in their own fields.
  printer_.OnCommand(kDimsQuery, "\"?\"\r\n\"832\"\r\n\"1218\"\r\n");
  Handler dims = printerDimsHandler(info_.get(), network_path_, kSelf);
  const std::string want = R"({"dpi":0,"headWidthDots":832,"labelLengthDots":1218})";
  ExpectJson(Serve(dims, "GET", uid_), want);
  // Two attempts, as the resolution is still missing after the first.
  EXPECT_EQ(Received(2), (Lines{kDimsQuery, kDimsQuery}));
  // Get returns a pair whose first member holds the stored dimensions, written by the probe above.
  EXPECT_EQ(info_->Get(uid_).first.HeadWidthDots, 832u);

  ExpectJson(Serve(dims, "GET", uid_), want);
  // probe=TRUE adds no connection (the count stays 2), so only the lowercase value makes the
  // handler probe.
  ExpectJson(Serve(dims, "GET", uid_, "probe=TRUE"), want);
  EXPECT_EQ(printer_.Connections().size(), 2u);

  // Probing again: a printer that now gives no length keeps the stored one.
  printer_.OnCommand(kDimsQuery, "\"203\"\r\n\"832\"\r\n\"?\"\r\n");
  // The answer merges: dpi 203 and width 832 come from this probe, and the length 1218 is kept
  // from the store.
  ExpectJson(Serve(dims, "GET", uid_, "probe=true"),
             R"({"dpi":203,"headWidthDots":832,"labelLengthDots":1218})");

  ExpectPlain(Serve(dims, "GET", "net:10.9.9.9:9100"), 404,
              "printer not found: no printer with UID \"net:10.9.9.9:9100\"\n");
}

TEST_F(PrinterRoutesTest, QualityReadSetClampAndIpp) {
  LogCapture log;
  Handler get = printerQualityHandler(info_.get(), network_path_, kSelf);
  Handler post = printerQualityHandler(info_.get(), network_path_, kSelf);

  printer_.OnCommand(kQualityQuery, "\"4.0\"\r\n\"20.0\"\r\n\"20.0\"\r\n");
  ExpectJson(Serve(get, "GET", uid_), R"({"speed":4,"darkness":20})");
  EXPECT_EQ(Received(1), Lines{kQualityQuery});

  // Speed 0 is raised to 1 and darkness 40 lowered to 30; the reply, the printer command and the
  // log all carry the clamped values.
  ExpectJson(Serve(post, "POST", uid_, "", R"({"speed":0,"darkness":40})"),
             R"({"speed":1,"darkness":30})");
  EXPECT_EQ(Received(2).back(), "~SD30\r\n^XA^PR1,1,1^JUS^XZ\r\n");
  EXPECT_NE(log.Text().find("http: SetQuality(\"" + uid_ + "\") speed=1 darkness=30"),
            std::string::npos);
  // Later reads come from the store.
  ExpectJson(Serve(get, "GET", uid_), R"({"speed":1,"darkness":30})");
  EXPECT_EQ(printer_.Connections().size(), 2u);

  // An IPP printer is never contacted: 0, 0 until a quality is posted.
  ExpectJson(Serve(get, "GET", "ipp:127.0.0.1:631"), R"({"speed":0,"darkness":0})");
  // Field names match regardless of case, so SPEED is read as speed.
  ExpectJson(Serve(post, "POST", "ipp:127.0.0.1:631", "", R"({"SPEED":4,"darkness":15})"),
             R"({"speed":4,"darkness":15})");
  ExpectJson(Serve(get, "GET", "ipp:127.0.0.1:631"), R"({"speed":4,"darkness":15})");

  struct Refused {
    std::string body;
    Headers headers;
    int status;
    std::string message;
  };
  const Refused refused[] = {
      {R"({"speed":4})", {{"Origin", "https://shop.example"}}, 403,
       "cross-origin set-quality rejected\n"},
      {R"({"speed":4})", {{"Referer", "http://localhost:9100/x"}}, 403,
       "cross-origin set-quality rejected\n"},
      {R"({"speed":256})", {}, 400,
       "bad JSON: json: cannot unmarshal number 256 into Go struct field qualityBody.speed of "
       "type uint8\n"},
      {"[1]", {}, 400,
       "bad JSON: json: cannot unmarshal array into Go value of type server.qualityBody\n"},
      {"", {}, 400, "bad JSON: EOF\n"},
  };
  for (const Refused& c : refused) {
    ExpectPlain(Serve(post, "POST", uid_, "", c.body, c.headers), c.status, c.message);
  }
  // HEAD is refused, and Allow lists both methods this route takes.
  Response put = Serve(post, "HEAD", uid_);
  ExpectPlain(put, 405, "method not allowed\n");
  EXPECT_EQ(put.Get("Allow"), "GET, POST");
  // Still two connections: none of the refused requests reached the printer.
  EXPECT_EQ(printer_.Connections().size(), 2u);
}

TEST_F(PrinterRoutesTest, OffsetsAreStoredWithoutThePrinter) {
  LogCapture log;
  auto offsets = offsets::Store::New(dir_.Path("print-offsets.json"));
  ASSERT_TRUE(offsets);
  // The handler gets only the offsets store, so a usb UID absent from the network file still works
  // and no printer is contacted.
  Handler offset = printerOffsetHandler(**offsets, kSelf);
  ExpectJson(Serve(offset, "GET", "usb:/dev/usb/lp0"), R"({"x_dots":0,"y_dots":0})");
  ExpectJson(Serve(offset, "POST", "usb:/dev/usb/lp0", "", R"({"x_dots":5,"Y_DOTS":-3})",
                   {{"Origin", kSelf}}),
             R"({"x_dots":5,"y_dots":-3})");
  ExpectJson(Serve(offset, "GET", "usb:/dev/usb/lp0"), R"({"x_dots":5,"y_dots":-3})");
  // A POST that names no origin is accepted.
  ExpectJson(Serve(offset, "POST", "usb:/dev/usb/lp0", "", R"({"x_dots":0,"y_dots":0})"),
             R"({"x_dots":0,"y_dots":0})");
  // The log prints offsets with a sign, x=+0 for zero.
  EXPECT_EQ(log.Messages(), (Lines{"http: SetOffset(\"usb:/dev/usb/lp0\") x=+5 y=-3",
                                   "http: SetOffset(\"usb:/dev/usb/lp0\") x=+0 y=+0"}));
  // The literal origin "null" is refused, unlike a request with no Origin header.
  ExpectPlain(Serve(offset, "POST", "usb:/dev/usb/lp0", "", "{}", {{"Origin", "null"}}), 403,
              "cross-origin set-offset rejected\n");
  ExpectPlain(Serve(offset, "POST", "usb:/dev/usb/lp0", "", R"({"x_dots":"5"})"), 400,
              "bad JSON: json: cannot unmarshal string into Go struct field offsetBody.x_dots of "
              "type int\n");
  ExpectPlain(Serve(offset, "GET", ""), 400, "missing printer uid\n");
  EXPECT_TRUE(printer_.Connections().empty());
}

TEST_F(PrinterRoutesTest, CalibrateWithoutAStoreSendsTheBlockAndJc) {
  // The 832 in this reply reappears as ^PW832 in the setup block that follows.
  printer_.OnCommand("^XA^HH^XZ\r\n", "  832 8/MM FULL...... RESOLUTION\r\n");
  // With a null store no dimension probe follows, so exactly three connections are expected.
  Handler calibrate = printerCalibrateHandler(kSelf, network_path_, nullptr);
  Response w = Serve(calibrate, "POST", uid_, "", "", {{"Origin", "https://127.0.0.1:9101"}});
  EXPECT_EQ(w.status, 204);
  EXPECT_EQ(w.body, "");
  // The ^HH query, the setup block and ~JC go in this order, each on its own connection.
  EXPECT_EQ(Received(3), (Lines{"^XA^HH^XZ\r\n", "^XA^MNW^LT0^LH0,0^FWN^PW832^JUS^XZ\r\n",
                                "^XA~JC^XZ\r\n"}));

  ExpectPlain(Serve(calibrate, "POST", uid_, "", "", {{"Origin", "https://evil.example"}}), 403,
              "cross-origin calibrate rejected\n");
  ExpectPlain(Serve(calibrate, "POST", "net:10.9.9.9:9100"), 404,
              "printer not found: no printer with UID \"net:10.9.9.9:9100\"\n");
  Response get = Serve(calibrate, "GET", uid_);
  ExpectPlain(get, 405, "method not allowed\n");
  EXPECT_EQ(get.Get("Allow"), "POST");
  // The refusals and the 405 opened no further connections.
  EXPECT_EQ(printer_.Connections().size(), 3u);
}

TEST_F(PrinterRoutesTest, DiagnosticsAnswersTheReportAsText) {
  // The version string is passed through to the report's Agent line.
  Handler diagnostics = printerDiagnosticsHandler(network_path_, "2.6.15");
  // For the IPP UID the report is still 200 and names the connection type, although queries over
  // IPP are not supported.
  Response w = Serve(diagnostics, "GET", "ipp:127.0.0.1:631");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.Get("X-Content-Type-Options"), "nosniff");   // it quotes the printer's bytes
  // rfind from position 0 matches only at the start, so this checks the report's first line.
  EXPECT_EQ(w.body.rfind("Orvenna Quillet \xE2\x80\x94 printer diagnostics\n", 0), 0u);
  EXPECT_NE(w.body.find("  UID:        ipp:127.0.0.1:631\n  Connection: ipp\n"),
            std::string::npos);
  EXPECT_NE(w.body.find("  Agent:      2.6.15\n"), std::string::npos);
  ExpectPlain(Serve(diagnostics, "GET", "net:10.9.9.9:9100"), 404,
              "printer not found: no printer with UID \"net:10.9.9.9:9100\"\n");
  // HEAD is refused here too, and Allow names GET alone.
  EXPECT_EQ(Serve(diagnostics, "HEAD", uid_).Get("Allow"), "GET");
}

}  // namespace
}  // namespace orvn::server
