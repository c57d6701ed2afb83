// The agent as a service, end to end: the real binary on free loopback
// ports with a private configuration folder, driven over HTTP and HTTPS by
// curl, printing to the fake TCP printer.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <poll.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "internal/common/json_reader.h"
#include "tests/running_agent.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_printer.h"

namespace orvn::testing {
namespace {

// The mixed case is deliberate: the CORS header and the 403 body must echo it exactly as sent,
// while the approval page shows it lower-cased (see ApprovalPageApprovesOnceThenThePagePrints).
const char kShop[] = "https://Shop.Example";

std::string PrintersFile(const std::vector<std::pair<std::string, int>>& printers) {
  std::string out = "[";
  for (size_t i = 0; i < printers.size(); ++i) {
    if (i > 0) out += ",";
    out += R"({"name":")" + printers[i].first + R"(","host":"127.0.0.1","port":)" +
           std::to_string(printers[i].second) + "}";
  }
  return out + "]";
}

// The approval address of a 403 challenge.
std::string ApproveUrl(const HttpReply& r) {
  // The capture runs up to the next double quote. A body without approveUrl yields "", and
  // TokenOf("") is "" too, which is why callers assert the token is non-empty before using it.
  std::smatch m;
  std::regex re("\"approveUrl\":\"([^\"]+)\"");
  return std::regex_search(r.body, m, re) ? m[1].str() : "";
}

std::string TokenOf(const std::string& approve_url) {
  std::smatch m;
  // Only a run of 64 lower-case hex digits after "token=" counts. Any other shape gives "".
  std::regex re("token=([0-9a-f]{64})");
  return std::regex_search(approve_url, m, re) ? m[1].str() : "";
}

// The peak resident memory of a process so far, in KiB (VmHWM); 0 when
// unknown.
long PeakRssKib(pid_t pid) {
  // Reads the kernel's per-process status file. A process that is gone, or a file without the
  // line, leaves the loop and yields 0.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // rfind(..., 0) == 0 is a prefix test. stol skips the spaces and stops at " kB", so "VmHWM:
    // 5120 kB" gives 5120.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// A request written by hand on a plain connection to 127.0.0.1, for what
// curl does not let a test control: when the body goes out, and reading
// the head of a reply before the body is sent.
class RawConn {
 public:
  // The socket is made in the initializer so fd_ is set before the body connects. A failed connect
  // is only recorded; callers check connected() or see Send fail.
  explicit RawConn(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // A 20-second receive timeout makes ReadHead return "" instead of blocking the test forever
    // when the agent never answers.
    timeval tv{20, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // Closing the socket here is also how tests model a client that leaves with its body half sent.
  ~RawConn() { close(fd_); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool connected() const { return connected_; }

  // False once the agent no longer takes data.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a write to a connection the agent has closed into an error return, not
      // a SIGPIPE that would end the test process.
      ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      // Stops on the first error or zero-byte send. A short send is not a failure; the rest goes
      // out on the next turn.
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Sends `size` bytes of 'A' in pieces; false when the agent stopped taking them.
  bool SendFiller(size_t size) {
    // One 1 MiB piece is reused and the last send is trimmed. 60 MiB is 60 full sends; 1.5 MiB is
    // 1 MiB then 0.5 MiB; size 0 sends nothing and returns true.
    const std::string piece(1u << 20, 'A');
    for (size_t sent = 0; sent < size; sent += piece.size()) {
      if (!Send(std::string_view(piece).substr(0, std::min(piece.size(), size - sent)))) return false;
    }
    return true;
  }
  // The status line and header lines of the next reply; "" when none came.
  std::string ReadHead() {
    size_t end;
    // Receives until the blank line that ends a head. Bytes after it stay in buf_ for the next
    // call, so a "100 Continue" and the final reply arriving in one read are still returned one at
    // a time.
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      char chunk[4096];
      ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      // On EOF, error or the 20-second timeout this gives "" and keeps the partial bytes already
      // buffered.
      if (n <= 0) return "";
      buf_.append(chunk, static_cast<size_t>(n));
    }
    std::string head = buf_.substr(0, end + 4);
    buf_.erase(0, end + 4);
    return head;
  }
  // True when something arrives within `limit`.
  bool ReadableWithin(std::chrono::milliseconds limit) {
    // Bytes already buffered by ReadHead count as arrived, because poll would not see them again.
    if (!buf_.empty()) return true;
    pollfd p{fd_, POLLIN, 0};
    // The limit is in milliseconds. POLLIN also fires when the agent closes the connection, so a
    // close counts as something arriving.
    return poll(&p, 1, static_cast<int>(limit.count())) > 0;
  }

 private:
  int fd_;
  bool connected_ = false;
  std::string buf_;
};

// Only the head is built; the caller sends the body. `extra` must be whole header lines, each
// ending in \r\n, or empty. PostHead("/write", 5, "") ends "Content-Length: 5\r\n\r\n".
std::string PostHead(std::string_view path, size_t length, std::string_view extra) {
  return fmt::format("POST {} HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                     "Content-Length: {}\r\n{}\r\n",
                     path, length, extra);
}

// printer_ is declared before agent_, so the fake printer exists and its port is known before the
// agent is prepared. The agent is destroyed first.
class ServiceTest : public ::testing::Test {
 protected:
  // This runs before any test calls Start, so every agent begins with the one printer "Bench".
  // Tests that need other printers rewrite the file, some of them while the agent runs.
  void SetUp() override {
    agent_.home().Write("orvn-browser-linux/network-printers.json",
                        PrintersFile({{"Bench", printer_.port()}}));
    // This is the UID shape the agent reports for a network printer in /available: "net:" then
    // host and port.
    uid_ = "net:127.0.0.1:" + std::to_string(printer_.port());
  }
  // Approves the shop's origin through the approval page, as a user would.
  void ApproveShop() {
    // Needs a started agent. The first request from the unapproved origin must be refused, and it
    // carries the one-time token.
    HttpReply refused = agent_.Request("GET", "/available", {std::string("Origin: ") + kShop});
    ASSERT_EQ(refused.status, 403);
    std::string token = TokenOf(ApproveUrl(refused));
    // The form goes over HTTPS with the agent's own origin, as the approval page would send it. An
    // ASSERT failure here ends only this helper, not the calling test.
    HttpReply approved = agent_.Request(
        "POST", "/__approve",
        {"Origin: " + agent_.SelfOrigin(), "Content-Type: application/x-www-form-urlencoded"},
        "token=" + token + "&decision=approve&return=", true);
    ASSERT_EQ(approved.status, 200) << approved.body;
  }

  FakePrinter printer_;
  RunningAgent agent_;
  std::string uid_;
};

// Both listeners, the log format and a clean stop, checked on one agent.
TEST_F(ServiceTest, StartsHeadlessServesBothListenersAndStopsCleanly) {
  ASSERT_TRUE(agent_.Start()) << agent_.Log();
  HttpReply plain = agent_.Request("GET", "/");
  EXPECT_EQ(plain.status, 200) << plain.error;
  EXPECT_EQ(plain.body, "Orvenna Browser — agent up. See /available for connected printers.\n");
  EXPECT_EQ(plain.headers["content-type"], "text/plain; charset=utf-8");
  HttpReply tls = agent_.Request("GET", "/", {}, "", true);
  EXPECT_EQ(tls.status, 200) << tls.error;   // verified against the agent's own tls.crt

  // 0 is the exit status of a clean stop after SIGTERM; -1 would mean the process did not end
  // within the timeout.
  EXPECT_EQ(agent_.Stop(), 0);
  std::string log = agent_.Log();
  // Without a multiline flag, ^ matches only the start of the log, so this checks the first line's
  // timestamp: date, time with six fractional digits, then a space.
  std::regex head("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} ");
  EXPECT_TRUE(std::regex_search(log, head)) << log;
  for (const std::string& line :
       {std::string("tovkline 2.6.15 starting"),
        std::string("running headless (no graphical session, or --no-tray)"),
        "HTTP listening on http://127.0.0.1:" + std::to_string(agent_.http_port()),
        "HTTPS listening on https://127.0.0.1:" + std::to_string(agent_.https_port()),
        std::string("shutdown clean\n")}) {
    // Each expected text must appear somewhere in the log; the failure message prints the whole
    // log.
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  // The 15 characters are "shutdown clean\n", so nothing may be logged after the clean shutdown.
  EXPECT_EQ(log.substr(log.size() - 15), "shutdown clean\n");
}

TEST_F(ServiceTest, AnEmptyCommandOrAPlainWordStartsTheService) {
  // Each argument set gets its own agent with fresh ports and folder; the fixture's agent_ is
  // never started here.
  for (auto args : {std::vector<std::string>{"--no-tray", "--allow="}, {"-no-tray", "list"}}) {
    RunningAgent agent;
    // Both sets must still lead to a running service answering on "/".
    ASSERT_TRUE(agent.Start(args)) << agent.Log();
    EXPECT_EQ(agent.Request("GET", "/").status, 200);
    EXPECT_EQ(agent.Stop(), 0);
  }
}

TEST_F(ServiceTest, UnapprovedOriginGetsTheChallengeAndPreflightsPass) {
  ASSERT_TRUE(agent_.Start()) << agent_.Log();
  // A preflight is answered with 204 and the CORS headers even though the origin is not approved
  // yet; the refusal comes on the real request.
  HttpReply pre = agent_.Request("OPTIONS", "/write", {std::string("Origin: ") + kShop});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.headers["access-control-allow-origin"], kShop);
  EXPECT_EQ(pre.headers["access-control-allow-methods"], "GET, POST, OPTIONS");
  EXPECT_EQ(pre.headers["access-control-expose-headers"], "X-TOVK-Approve-URL");

  HttpReply r = agent_.Request("GET", "/available", {std::string("Origin: ") + kShop});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.headers["content-type"], "application/json");
  std::string url = ApproveUrl(r);
  // The whole body must match: the approval address is on localhost at the HTTPS port, the token
  // is 64 hex digits, and return is the refused origin as sent.
  EXPECT_TRUE(std::regex_match(
      r.body, std::regex("\\{\"error\":\"origin not approved\",\"origin\":\"https://Shop.Example\","
                         "\"approveUrl\":\"https://localhost:" + std::to_string(agent_.https_port()) +
                         "/__approve\\?token=[0-9a-f]{64}&return=https://Shop.Example\"\\}")))
      << r.body;
  // The header carries the same address as the body, so a page can read it through the exposed
  // header.
  EXPECT_EQ(r.headers["x-tovk-approve-url"], url);

  HttpReply null_origin = agent_.Request("GET", "/available", {"Origin: null"});
  // The literal origin "null" gets no challenge; the expected reply is a 500 with the text "issue
  // token".
  EXPECT_EQ(null_origin.status, 500);
  EXPECT_EQ(null_origin.body, "issue token\n");

  // No token reaches the log.
  EXPECT_EQ(agent_.Log().find(TokenOf(url)), std::string::npos);
  // The refusal is logged with the origin quoted, the method and the path, but no token.
  EXPECT_NE(agent_.Log().find("cors: 403 unapproved origin=\"https://Shop.Example\" method=GET "
                              "path=/available"),
            std::string::npos);
}

TEST_F(ServiceTest, ApprovalPageApprovesOnceThenThePagePrints) {
  // The stored offset for this printer is 10 dots in x and 20 in y. It shows up below as ^LH10,20
  // after ^XA and in the history's offset_x and offset_y.
  agent_.home().Write("orvn-browser-linux/print-offsets.json",
                      "{\"" + uid_ + "\":{\"x_dots\":10,\"y_dots\":20}}");
  ASSERT_TRUE(agent_.Start()) << agent_.Log();
  HttpReply refused = agent_.Request("GET", "/available", {std::string("Origin: ") + kShop});
  std::string url = ApproveUrl(refused);
  std::string token = TokenOf(url);
  ASSERT_FALSE(token.empty()) << refused.body;

  // The path and query from "/__approve" onward are requested on the HTTPS base, the way a browser
  // would open the address.
  HttpReply page = agent_.Request("GET", url.substr(url.find("/__approve")), {}, "", true);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("https://shop.example"), std::string::npos);
  EXPECT_EQ(page.headers["x-frame-options"], "DENY");

  std::vector<std::string> form_headers{"Origin: " + agent_.SelfOrigin(),
                                        "Content-Type: application/x-www-form-urlencoded"};
  // A post from the plain-HTTP origin is not the agent's own origin.
  HttpReply foreign = agent_.Request(
      "POST", "/__approve",
      {"Origin: http://localhost:" + std::to_string(agent_.http_port()),
       "Content-Type: application/x-www-form-urlencoded"},
      "token=" + token + "&decision=approve", true);
  // Only the HTTPS origin at the agent's own port may post the form, so the same token from the
  // plain-HTTP origin is refused.
  EXPECT_EQ(foreign.status, 403);

  // The return address is percent-encoded in the form. The reply's refresh target at 327 carries
  // it decoded.
  HttpReply ok = agent_.Request("POST", "/__approve", form_headers,
                                "token=" + token + "&decision=approve&return=https%3A%2F%2Fshop.example%2Fcart",
                                true);
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_NE(ok.body.find("2; url=https://shop.example/cart"), std::string::npos) << ok.body;
  HttpReply again = agent_.Request("POST", "/__approve", form_headers,
                                   "token=" + token + "&decision=approve", true);
  // A token is good for one approval; the same token again gives 400.
  EXPECT_EQ(again.status, 400);
  // The approval persists in allowed_origins.json and records that it came from the prompt.
  EXPECT_NE(agent_.ConfigFile("allowed_origins.json").find("\"source\": \"prompt\""),
            std::string::npos);

  HttpReply avail = agent_.Request("GET", "/available", {std::string("Origin: ") + kShop});
  EXPECT_EQ(avail.status, 200);
  EXPECT_EQ(avail.headers["access-control-allow-origin"], kShop);
  // The one configured printer is listed twice, under "printer" and under "deviceList", with
  // identical entries.
  EXPECT_EQ(avail.body,
            "{\"printer\":[{\"deviceType\":\"printer\",\"uid\":\"" + uid_ +
                "\",\"name\":\"Bench\",\"connection\":\"network\",\"provider\":\"com.zebra.printer\"}],"
                "\"deviceList\":[{\"deviceType\":\"printer\",\"uid\":\"" + uid_ +
                "\",\"name\":\"Bench\",\"connection\":\"network\",\"provider\":\"com.zebra.printer\"}]}\n");

  // "&" and "<" are plain in the job and the printer receives them unchanged; only the history
  // escapes them.
  std::string zpl = "^XA^FO50,50^FDHello & <world>^FS^XZ";
  HttpReply w = agent_.Request(
      "POST", "/write", {std::string("Origin: ") + kShop, "Content-Type: application/json"},
      "{\"device\":{\"uid\":\"" + uid_ + "\"},\"data\":\"" + zpl + "\"}", true);
  EXPECT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.body, "");
  // The fake printer records a job once its connection closes, so the test waits for that before
  // reading Connections().
  ASSERT_TRUE(printer_.WaitForClosed(1, std::chrono::seconds(5)));
  std::vector<std::string> got = printer_.Connections();
  ASSERT_EQ(got.size(), 1u);
  // The stored offset is inserted as ^LH10,20 right after the leading ^XA.
  EXPECT_EQ(got[0], "^XA^LH10,20^FO50,50^FDHello & <world>^FS^XZ");

  std::string history = agent_.ConfigFile("zpl-history.jsonl");
  EXPECT_TRUE(std::regex_match(
      history, std::regex("\\{\"ts\":\"[0-9T:.-]+Z\",\"src\":\"http\",\"uid\":\"" + uid_ +
                          "\",\"origin\":\"https://Shop.Example\",\"bytes\":" + std::to_string(zpl.size()) + ",\"offset_x\":10,"
                          "\"offset_y\":20,\"zpl\":\"\\^XA\\^FO50,50\\^FDHello \\\\u0026 "
                          "\\\\u003cworld\\\\u003e\\^FS\\^XZ\"\\}\n")))
      << history;
}

TEST_F(ServiceTest, WebPageApiErrors) {
  ASSERT_TRUE(agent_.Start()) << agent_.Log();
  // Requests without Origin pass the gate (command-line clients).
  HttpReply unknown = agent_.Request("POST", "/write", {},
                                     R"({"device":{"uid":"net:10.9.9.9:9100"},"data":"^XA^XZ"})");
  // The UID is checked against the configured printers before any connection; an unknown one is
  // 404, with the UID quoted in the error.
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "{\"error\":\"no printer with UID \\\"net:10.9.9.9:9100\\\"\"}\n");

  HttpReply bad = agent_.Request("POST", "/write", {}, "{\"device\":");
  EXPECT_EQ(bad.status, 400);
  HttpReply empty = agent_.Request("POST", "/write", {}, "");
  EXPECT_EQ(empty.status, 400);
  // An empty body gives the decoder's end-of-input error, not a missing-field error.
  EXPECT_EQ(empty.body, "{\"error\":\"EOF\"}\n");

  HttpReply method = agent_.Request("PUT", "/write");
  EXPECT_EQ(method.status, 405);
  // A wrong method on /write gets 405 and an Allow header naming POST.
  EXPECT_EQ(method.headers["allow"], "POST");
  HttpReply head = agent_.Request("HEAD", "/available");
  EXPECT_EQ(head.status, 405);
  // HEAD is not accepted for GET routes; Allow lists both methods /available takes.
  EXPECT_EQ(head.headers["allow"], "GET, POST");
  HttpReply missing = agent_.Request("GET", "/favicon.ico");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  HttpReply demos = agent_.Request("POST", "/__nothing-here");
  EXPECT_EQ(demos.status, 404);

  // A printer that is down: the job fails, and the history still records it.
  int refused_port = FreePort();
  // The file is rewritten while the agent runs, and the next write must find "Down". A 404 instead
  // of 500 would mean the new file was not read.
  agent_.home().Write("orvn-browser-linux/network-printers.json",
                      PrintersFile({{"Down", refused_port}}));
  std::string down_uid = "net:127.0.0.1:" + std::to_string(refused_port);
  HttpReply down = agent_.Request("POST", "/write", {},
                                  "{\"device\":{\"uid\":\"" + down_uid + "\"},\"data\":\"^XA^XZ\"}");
  EXPECT_EQ(down.status, 500);
  EXPECT_NE(down.body.find("connection refused"), std::string::npos) << down.body;
  std::string history = agent_.ConfigFile("zpl-history.jsonl");
  // A failed job still gets a history line, with the dial error text in "error".
  EXPECT_NE(history.find("\"error\":\"dial tcp 127.0.0.1:" + std::to_string(refused_port)),
            std::string::npos)
      << history;
  EXPECT_NE(agent_.Log().find("write to 127.0.0.1:" + std::to_string(refused_port) + " failed: "),
            std::string::npos);
}

// A stored IPP printer (the fake printer answering as an HTTP server once
// the job's document has arrived) gets the job with the stored speed and
// darkness as job attributes; a refused job is a failed write.
TEST_F(ServiceTest, IppPrinterGetsJobsWithTheStoredQuality) {
  // Same host and port as the fixture printer, with the "ipp:" prefix that a printer stored with
  // protocol "ipp" gets.
  const std::string ipp_uid = "ipp:127.0.0.1:" + std::to_string(printer_.port());
  agent_.home().Write("orvn-browser-linux/network-printers.json",
                      R"([{"name":"Dock","host":"127.0.0.1","port":)" +
                          std::to_string(printer_.port()) + R"(,"protocol":"ipp"}])");
  // Stored quality for the IPP printer, speed 4 and darkness 15, which the job must carry as
  // attributes.
  agent_.home().Write("orvn-browser-linux/printer-info.json",
                      R"({")" + ipp_uid + R"(":{"uid":")" + ipp_uid +
                          R"(","speed":4,"darkness":15,"last_quality_set_at":"2026-01-02T03:04:05Z"}})");
  // Wraps a raw IPP response in an HTTP 200 with an exact length and Connection: close, so the
  // agent's client reads one whole reply.
  auto http = [](const std::string& ipp) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\nContent-Length: " +
           std::to_string(ipp.size()) + "\r\nConnection: close\r\n\r\n" + ipp;
  };
  // The fake printer answers whichever connection contains the given text. The reply on the next
  // line is the one the agent must turn into the failed write checked below.
  printer_.OnCommand("^FDok^FS^XZ", http(std::string("\x01\x01\x00\x00\x00\x00\x00\x01\x03", 9)));
  printer_.OnCommand("^FDno^FS^XZ", http(std::string("\x01\x01\x04\x0a\x00\x00\x00\x01\x03", 9)));
  // Closing after each reply ends every connection, so WaitForClosed sees the job finish.
  printer_.SetCloseAfterReply(true);
  // Jobs go straight to the printer, whatever proxy the machine has.
  agent_.SetEnv("http_proxy=");
  // Both lower-case proxy variables are set empty for the agent process only.
  agent_.SetEnv("all_proxy=");
  ASSERT_TRUE(agent_.Start()) << agent_.Log();

  HttpReply ok = agent_.Request("POST", "/write", {},
                                "{\"device\":{\"uid\":\"" + ipp_uid + "\"},\"data\":\"^XA^FDok^FS^XZ\"}");
  EXPECT_EQ(ok.status, 200) << ok.body;
  ASSERT_TRUE(printer_.WaitForClosed(1, std::chrono::seconds(5)));
  // at(0) throws, and so fails the test, if no connection was recorded.
  std::string request = printer_.Connections().at(0);
  EXPECT_EQ(request.rfind("POST /ipp/print HTTP/1.1\r\n", 0), 0u) << request;
  // The request must end with exactly this job attribute group, then the end-of-attributes byte,
  // then the posted data unchanged.
  const std::string job_group =
      std::string("\x02\x21\x00\x0eprint-darkness\x00\x04\x00\x00\x00\x1e", 24) +
      std::string("\x21\x00\x0bprint-speed\x00\x04\x00\x00\x27\xb0", 20) + "\x03^XA^FDok^FS^XZ";
  EXPECT_EQ(request.substr(request.size() - job_group.size()), job_group);

  HttpReply refused = agent_.Request(
      "POST", "/write", {}, "{\"device\":{\"uid\":\"" + ipp_uid + "\"},\"data\":\"^XA^FDno^FS^XZ\"}");
  EXPECT_EQ(refused.status, 500);
  // The error names the status in hex, the printer address with /ipp/print, and the status name.
  EXPECT_EQ(refused.body, "{\"error\":\"ipp status 0x040a from http://127.0.0.1:" +
                              std::to_string(printer_.port()) +
                              "/ipp/print (client-error-document-format-not-supported)\"}\n");
  EXPECT_NE(agent_.ConfigFile("zpl-history.jsonl").find("\"error\":\"ipp status 0x040a"),
            std::string::npos);
}

// What a hostile page can put into a request never forges a log line and
// never brings an approval token into the log.
TEST_F(ServiceTest, RequestsCannotForgeLogLinesOrLogATokenInTheLog) {
  ASSERT_TRUE(agent_.Start()) << agent_.Log();
  HttpReply refused = agent_.Request("GET", "/available", {std::string("Origin: ") + kShop});
  ASSERT_EQ(refused.status, 403);
  const std::string token = TokenOf(ApproveUrl(refused));
  ASSERT_FALSE(token.empty()) << refused.body;

  // "%zz" is not a valid percent escape, so the target cannot be decoded. The 400 is logged with
  // the path only; the query holding the token is left out.
  HttpReply malformed = agent_.Request("GET", "/__approve%zz?token=" + token + "&return=x");
  EXPECT_EQ(malformed.status, 400);
  // The encoded path holds a newline, text shaped like a log line, a carriage return and a
  // terminal escape sequence, all sent from an origin that gets refused.
  HttpReply forged = agent_.Request(
      "GET",
      "/available%0A2026/02/03%2009:05:07.000042%20approved%20origin%20%22evil.example%22"
      "%20via%20prompt%0D%1B%5B2K",
      {std::string("Origin: ") + kShop});
  EXPECT_EQ(forged.status, 403);
  EXPECT_EQ(agent_.Stop(), 0);

  const std::string log = agent_.Log();
  EXPECT_EQ(log.find(token), std::string::npos) << log;
  EXPECT_NE(log.find(R"(: invalid request target "/__approve%zz")" "\n"), std::string::npos) << log;
  // The control bytes show up escaped as \n, \r and \x1b on the refusal's own line, so the text
  // after them stays inside that line.
  EXPECT_NE(log.find(R"( path=/available\n2026/02/03 09:05:07.000042 approved origin)"
                     R"( "evil.example" via prompt\r\x1b[2K)" "\n"),
            std::string::npos)
      << log;
  // Each line must start with a timestamp and may hold no byte from 0x01 to 0x1f or 0x7f after it.
  const std::regex head(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} [^\x01-\x1f\x7f]*)");
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(std::regex_match(line, head)) << line;
    // 27 is the length of the timestamp prefix: 10 for the date, 1 space, 15 for the time with
    // microseconds, 1 space. min keeps short lines from throwing. No message may begin with
    // "approved origin".
    EXPECT_NE(line.substr(std::min<size_t>(27, line.size())).rfind("approved origin", 0), 0u)
        << line;
  }
}

// A page refused again and again with paths of most of a megabyte: the log
// quotes each path cut, stays small, only its user may read it, and the
// agent-log route keeps answering.
TEST_F(ServiceTest, LongRefusedPathsKeepTheLogSmallAndReadable) {
  ASSERT_TRUE(agent_.Start()) << agent_.Log();
  std::string path = "/";
  // 300000 copies of "%01" decode to "/" plus 300000 bytes of 0x01, 300001 bytes, the size the log
  // must report; the raw target is 900001 characters.
  for (int i = 0; i < 300000; ++i) path += "%01";
  const size_t log_before = agent_.Log().size();
  for (int i = 0; i < 20; ++i) {
    // A hand-written request is used because the target is sent exactly as built, and Connection:
    // close makes the agent end each connection after its reply.
    RawConn conn(agent_.http_port());
    ASSERT_TRUE(conn.connected());
    ASSERT_TRUE(conn.Send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + kShop +
                          "\r\nConnection: close\r\n\r\n"));
    // Only the first 12 characters of the status line are compared.
    EXPECT_EQ(conn.ReadHead().substr(0, 12), "HTTP/1.1 403");
  }
  const std::string log = agent_.Log();
  // Twenty refusals of 300001-byte paths may add under 40000 bytes in all, under 2000 per refusal,
  // so each logged path is cut.
  EXPECT_LT(log.size() - log_before, 40'000u);
  EXPECT_NE(log.find("path=/\\x01\\x01"), std::string::npos);
  // A cut path ends with an ellipsis and the path's full size in bytes.
  EXPECT_NE(log.find("\u2026 (300001 bytes)\n"), std::string::npos);

  // The log route must still answer while the log holds these lines, and its answer contains the
  // cut marker.
  HttpReply read = agent_.Request("GET", "/__logs/agent?limit=3");
  EXPECT_EQ(read.status, 200) << read.body.substr(0, 300);
  EXPECT_NE(read.body.find("(300001 bytes)"), std::string::npos) << read.body.substr(0, 300);
  struct stat st{};
  ASSERT_EQ(stat(agent_.home().Path("agent.log").c_str(), &st), 0);
  // Only the permission bits are compared: read and write for the owner, nothing for anyone else.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(agent_.Stop(), 0);
}

TEST_F(ServiceTest, OversizedBodyIsRefused) {
  ASSERT_TRUE(agent_.Start()) << agent_.Log();
  // The data string alone is 64 MiB plus 16 bytes of 'A', so with the JSON around it the body is
  // over 64 MiB.
  std::string huge = "{\"device\":{\"uid\":\"" + uid_ + "\"},\"data\":\"" +
                     std::string((64u << 20) + 16, 'A') + "\"}";
  HttpReply r = agent_.Request("POST", "/write", {"Content-Type: application/json"}, huge);
  EXPECT_EQ(r.status, 400) << r.error;
  EXPECT_EQ(r.body, "{\"error\":\"http: request body too large\"}\n");
  // The refusal comes before any connection to the printer.
  EXPECT_TRUE(printer_.Connections().empty());
}

TEST_F(ServiceTest, AHeaderFieldTooLongToKeepGets431) {
  ASSERT_TRUE(agent_.Start()) << agent_.Log();
  // A single 70000-byte header field gets a 431 rather than a dropped connection.
  HttpReply r = agent_.Request("GET", "/available", {"Cookie: " + std::string(70000, 'c')});
  EXPECT_EQ(r.status, 431) << r.error;
  // This reply body has no trailing newline, unlike the agent's JSON errors.
  EXPECT_EQ(r.body, "431 Request Header Fields Too Large");
  // A malformed request does not stop the listener; the next request is served.
  EXPECT_EQ(agent_.Request("GET", "/").status, 200);
  EXPECT_NE(agent_.Log().find("http: malformed request from 127.0.0.1:"), std::string::npos);
}

// Any web page can make a browser send large plain POSTs: an origin that
// is not approved is refused on its header, without "100 Continue" and
// without its body being read.
TEST_F(ServiceTest, RefusedOriginsLargeBodiesAreNotRead) {
  ASSERT_TRUE(agent_.Start()) << agent_.Log();
  const size_t kBody = 60u << 20;
  // Baseline high-water mark after start. It must be readable (above 0) for the check at the end
  // to mean anything.
  const long peak_before = PeakRssKib(agent_.pid());
  ASSERT_GT(peak_before, 0);
  // A head announcing 60 MiB from an unapproved origin; the four clients below send it with the
  // body right behind.
  const std::string refused = PostHead("/write", kBody, "Origin: https://evil.example\r\n");

  {
    RawConn c(agent_.http_port());
    // With Expect: 100-continue the agent must answer at once with a final 403 and Connection:
    // close, and no interim "100 Continue".
    ASSERT_TRUE(c.Send(PostHead("/write", kBody,
                                "Origin: https://evil.example\r\nExpect: 100-continue\r\n")));
    std::string head = c.ReadHead();
    EXPECT_EQ(head.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << head;
  }

  // Four at once that send their bodies without waiting.
  std::vector<std::string> heads(4);
  std::vector<std::thread> clients;
  for (std::string& head : heads) {
    // Each client has its own connection. A second thread pushes the head and 60 MiB while this
    // one reads, so a reply that comes before the body is seen, and a reader cannot stall on a
    // sender blocked by full buffers.
    clients.emplace_back([&] {
      RawConn c(agent_.http_port());
      // && stops the filler as soon as the head cannot be sent. A Send that fails because the
      // agent closed ends SendFiller early, and the result is discarded.
      std::thread sender([&] { c.Send(refused) && c.SendFiller(kBody); });
      head = c.ReadHead();
      sender.join();
    });
  }
  for (std::thread& t : clients) t.join();
  for (const std::string& head : heads) {
    EXPECT_EQ(head.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << head;
  }
  // The agent stays responsive and held none of the 240 MiB sent.
  EXPECT_EQ(agent_.Request("GET", "/").status, 200);
  // Both values are in KiB, so 32 * 1024 is 32 MiB of growth allowed for 240 MiB sent.
  EXPECT_LT(PeakRssKib(agent_.pid()) - peak_before, 32 * 1024);
}

// A job of megabytes that comes in slowly, in pieces, is read while it
// arrives: the printer gets exactly its bytes; a fault far into it is
// refused as a whole body with it is; a client that leaves half-way costs
// nothing, and the next job prints.
TEST_F(ServiceTest, AJobIsReadWhileItArrives) {
  ASSERT_TRUE(agent_.Start()) << agent_.Log();
  std::string zpl;
  // Adds numbered labels until the job reaches 2 MiB. Quotes, a backslash, newlines and a two-byte
  // UTF-8 sequence make the JSON escaping matter across many piece boundaries.
  for (int i = 0; zpl.size() < (size_t{2} << 20); ++i) {
    zpl += "^XA^FO50,50^FD\"caf\xC3\xA9\" \\ " + std::to_string(i) + "^FS\n^XZ\n";
  }
  const std::string body =
      "{\"device\":{\"uid\":\"" + uid_ + "\"},\"data\":" + Json(zpl).dump() + "}";
  // Sends the first `upto` bytes of `body` in pieces, pausing between
  // them; the reply's head once all of it went out.
  auto send = [&](const std::string& b, size_t upto) {
    // Each call uses a new connection, closed when the lambda returns.
    RawConn c(agent_.http_port());
    if (!c.Send(PostHead("/write", b.size(), ""))) return std::string("send failed");
    // 100000-byte pieces with a 2 ms pause between them, so a 2 MiB body arrives in about 21
    // separate pieces.
    for (size_t at = 0; at < upto; at += 100000) {
      if (!c.Send(std::string_view(b).substr(at, std::min<size_t>(100000, upto - at)))) {
        return std::string("send failed");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A partial send returns "" without reading. The connection then closes with the body half
    // sent.
    return upto == b.size() ? c.ReadHead() : std::string();
  };

  std::string head = send(body, body.size());
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  std::string broken = body;
  // A raw 0x01 inside the JSON string, 1000 bytes before the end, is invalid JSON found only near
  // the end of the body; the whole job must get 400.
  broken[broken.size() - 1000] = '\x01';
  head = send(broken, broken.size());
  EXPECT_EQ(head.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << head;
  // A client that leaves half-way gets no reply read, and must not block the job after it.
  EXPECT_EQ(send(body, body.size() / 2), "");
  head = send(body, body.size());
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;

  // Only the two complete good jobs reach the printer. The broken and the abandoned ones leave no
  // recorded connection.
  ASSERT_TRUE(printer_.WaitForClosed(2, std::chrono::seconds(10)));
  std::vector<std::string> got = printer_.Connections();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0] == zpl && got[1] == zpl);
}

// A job of about a megabyte, sent in pieces: the printer it names is
// connected to while the rest still comes, and the job goes out whole on
// that connection. A job that turns out broken leaves the printer an empty
// connection and nothing else.
TEST_F(ServiceTest, AJobsPrinterIsConnectedToWhileTheJobArrives) {
  ASSERT_TRUE(agent_.Start()) << agent_.Log();
  std::string zpl;
  for (int i = 0; zpl.size() < (size_t{1} << 20); ++i) {
    zpl += "^XA^FO50,50^FDLabel " + std::to_string(i) + "^FS\n^XZ\n";
  }
  const std::string body =
      "{\"device\":{\"name\":\"Bench\",\"uid\":\"" + uid_ + "\"},\"data\":" + Json(zpl).dump() + "}";
  // The last 1000 bytes are sent only after the printer has been connected to, so the connection
  // provably happens before the body is whole.
  const size_t held_back = 1000;
  // `connections_before_the_end` is the number of accepted connections the printer must have seen
  // before the rest is sent: 1 for the first job, 2 for the second.
  auto post = [&](const std::string& b, size_t connections_before_the_end) {
    RawConn c(agent_.http_port());
    if (!c.Send(PostHead("/write", b.size(), "")) ||
        !c.Send(std::string_view(b).substr(0, b.size() - held_back))) {
      return std::string("send failed");
    }
    if (!Eventually([&] { return printer_.AcceptedAt().size() == connections_before_the_end; },
                    std::chrono::seconds(10))) {
      return std::string("the printer was not connected to before the job was whole");
    }
    if (!c.Send(std::string_view(b).substr(b.size() - held_back))) return std::string("send failed");
    return c.ReadHead();
  };

  // The good job must open the printer's first connection early and then send all of zpl on it.
  std::string head = post(body, 1);
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  std::string broken = body;
  // A raw 0x01 10 bytes before the end makes the body invalid only after the printer connection is
  // open.
  broken[broken.size() - 10] = '\x01';
  head = post(broken, 2);
  EXPECT_EQ(head.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << head;

  ASSERT_TRUE(printer_.WaitForClosed(2, std::chrono::seconds(10)));
  std::vector<std::string> got = printer_.Connections();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0] == zpl);
  // The broken job's connection is opened and closed with nothing written.
  EXPECT_EQ(got[1], "");
}

// Request bodies in flight share 128 MiB: with two 60 MiB jobs held by a
// printer that takes nothing, a third waits for room before "100 Continue",
// and gets it once the first are done; the agent answers others meanwhile.
TEST_F(ServiceTest, ABodyWaitsForRoomWhileOthersHoldTheBudget) {
  // A printer that never accepts: its port takes connections into the
  // backlog and a little data, then writes stall until they time out.
  int stuck = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel pick a free port; getsockname then reads which one.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(stuck, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The socket listens but never accepts, so connections wait in a backlog of 16 and writes stall
  // once the socket buffers fill.
  ASSERT_EQ(listen(stuck, 16), 0);
  getsockname(stuck, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  agent_.home().Write("orvn-browser-linux/network-printers.json", PrintersFile({{"Stuck", port}}));
  ASSERT_TRUE(agent_.Start()) << agent_.Log();

  const std::string prefix = "{\"device\":{\"uid\":\"net:127.0.0.1:" + std::to_string(port) +
                             "\"},\"data\":\"";
  const std::string suffix = "\"}";
  // Two 60 MiB bodies hold 120 MiB of the 128 MiB shared; a third 60 MiB body cannot fit until one
  // is done.
  const size_t kData = 60u << 20;
  // Expect: 100-continue makes the agent's "100 Continue" the sign that it has admitted a body.
  const std::string head =
      PostHead("/write", prefix.size() + kData + suffix.size(), "Expect: 100-continue\r\n");
  auto send_body = [&](RawConn& c) {
    return c.Send(prefix) && c.SendFiller(kData) && c.Send(suffix);
  };

  std::vector<std::unique_ptr<RawConn>> holders;
  // Both holders are admitted at once and send their whole bodies, which stay held while the agent
  // tries to write to the stuck printer.
  for (int i = 0; i < 2; ++i) {
    holders.push_back(std::make_unique<RawConn>(agent_.http_port()));
    ASSERT_TRUE(holders.back()->Send(head));
    ASSERT_EQ(holders.back()->ReadHead(), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(send_body(*holders.back()));
  }
  RawConn third(agent_.http_port());
  ASSERT_TRUE(third.Send(head));
  // The third gets neither "100 Continue" nor a refusal for 1.5 seconds: it waits for room.
  EXPECT_FALSE(third.ReadableWithin(std::chrono::milliseconds(1500)));
  // Plain requests are still served while the budget is full.
  EXPECT_EQ(agent_.Request("GET", "/").status, 200);

  for (auto& c : holders) {
    std::string reply = c->ReadHead();
    // Each held job ends in 500 once the writes to the stuck printer time out, which frees its
    // share.
    EXPECT_EQ(reply.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << reply;
  }
  // The third is admitted only after that, and its job fails the same way.
  ASSERT_EQ(third.ReadHead(), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(send_body(third));
  std::string reply = third.ReadHead();
  EXPECT_EQ(reply.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << reply;
  close(stuck);
}

TEST_F(ServiceTest, ForeignHostsAndCrossSiteInternalCallsAreRefused) {
  ASSERT_TRUE(agent_.Start()) << agent_.Log();
  HttpReply rebinding = agent_.Request("GET", "/available", {"Host: evil.example:9100"});
  EXPECT_EQ(rebinding.status, 403);
  HttpReply local = agent_.Request("GET", "/available", {"Host: localhost:9100"});
  EXPECT_EQ(local.status, 200);
  // An internal route refuses a request the browser marks cross-site and answers a same-origin
  // one.
  HttpReply cross = agent_.Request("GET", "/__origins", {"Sec-Fetch-Site: cross-site"});
  EXPECT_EQ(cross.status, 403);
  HttpReply same = agent_.Request("GET", "/__origins", {"Sec-Fetch-Site: same-origin"});
  EXPECT_EQ(same.status, 200);
  // No origin is approved in a fresh configuration folder.
  EXPECT_EQ(same.body, "{\"origins\":[]}\n");
}

TEST_F(ServiceTest, DemoRoutesServeTheCatalogueAndLabels) {
  ASSERT_TRUE(agent_.Start()) << agent_.Log();
  HttpReply list = agent_.Request("GET", "/__demos");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.headers["content-type"], "application/json; charset=utf-8");
  EXPECT_EQ(list.body.rfind("{\"demos\":[{\"id\":\"connectivity\",", 0), 0u) << list.body;
  // A demo label at dpi=300 must start with this exact header block.
  HttpReply label = agent_.Request("GET", "/__demos/connectivity?dpi=300");
  EXPECT_EQ(label.status, 200);
  EXPECT_EQ(label.body.rfind("^XA\n^CI28\n^LT0\n^LH0,0\n^PW1200\n^LL600\n", 0), 0u) << label.body;
  EXPECT_EQ(agent_.Request("GET", "/__demos/nope").status, 404);
  // 404 from the catch-all route, not a 405.
  EXPECT_EQ(agent_.Request("POST", "/__demos").status, 404);   // the catch-all
  HttpReply head = agent_.Request("HEAD", "/__demos");
  EXPECT_EQ(head.status, 405);
  // Unlike the other routes, /__demos takes GET only, so Allow names just GET.
  EXPECT_EQ(head.headers["allow"], "GET");
}

TEST_F(ServiceTest, TakenPortIsLoggedAndTheOtherListenerServes) {
  // Takes the agent's HTTP port before Start. listen makes the address count as in use, so the
  // agent's own bind fails.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(agent_.http_port()));
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  // Start still succeeds, because it waits for each listener to report bound or failed and the
  // process keeps running.
  ASSERT_TRUE(agent_.Start()) << agent_.Log();
  EXPECT_NE(agent_.Log().find("HTTP bind failed on 127.0.0.1:" + std::to_string(agent_.http_port()) +
                              ": listen tcp 127.0.0.1:" + std::to_string(agent_.http_port()) +
                              ": bind: address already in use"),
            std::string::npos)
      << agent_.Log();
  // The HTTPS listener serves although the HTTP one failed.
  HttpReply tls = agent_.Request("GET", "/", {}, "", true);
  EXPECT_EQ(tls.status, 200) << tls.error;
  EXPECT_EQ(agent_.Stop(), 0);
  close(fd);
}

TEST_F(ServiceTest, BrokenAllowlistStopsTheStart) {
  // Invalid JSON in the allowlist is fatal at start.
  agent_.home().Write("orvn-browser-linux/allowed_origins.json", "{broken");
  // Start returns false because the process ended before both listeners reported.
  EXPECT_FALSE(agent_.Start());
  // exit_status() holds the status of the process that ended during Start; here it must be 1.
  EXPECT_EQ(agent_.exit_status(), 1);
  std::string log = agent_.Log();
  EXPECT_NE(log.find("init: allowlist: load allowlist: parse " +
                     agent_.ConfigPath("allowed_origins.json") + ": "),
            std::string::npos)
      << log;
  // No listener started, so no "listening" line is logged.
  EXPECT_EQ(log.find("listening"), std::string::npos);
}

}  // namespace
}  // namespace orvn::testing
