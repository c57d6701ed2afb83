/*
 * Exercises the IPP client end to end: the Print-Job and Get-Printer-Attributes encoders are
 * checked byte for byte, the reply walker and status names against hand-built replies, and
 * Printer::Write and QueryIPPResolution against StubHTTP on the loopback. The helpers below build
 * IPP bytes from their parts, with big-endian lengths and integers as the protocol lays them out,
 * so expected requests and scripted replies read as structure rather than opaque strings. Each
 * wire test starts a stub, makes one client call, then reads Requests(). The stub's destructor
 * stops its thread, so no stub outlives its test.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "internal/common/strings.h"
#include "internal/common/unique_fd.h"
#include "internal/usb/ipp.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"

namespace orvn::usb {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testing::LogCapture;
using testing::ScopedEnv;

// Elapsed time since `start` in whole milliseconds, used to bound how long a client call may
// block.
std::chrono::milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// An HTTP server on 127.0.0.1 for one request at a time: it reads the whole
// request (head and Content-Length body), records it, then sends the
// scripted reply pieces, each after its delay, and closes.
class StubHTTP {
 public:
  // One scripted chunk of the reply. A zero delay sends it at once; otherwise the server sleeps
  // first, and it drops the rest of the reply if stopped meanwhile.
  struct Piece {
    std::chrono::milliseconds delay;
    std::string bytes;
  };

  explicit StubHTTP(std::vector<Piece> reply) : reply_(std::move(reply)) {
    // The port stays 0 in addr, so bind lets the kernel pick a free loopback port, which
    // getsockname then reads back into port_. Stubs running side by side therefore never fight
    // over a fixed port.
    listen_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Any failed step throws before the thread starts, so a half-built stub never runs Loop.
    if (!listen_ || bind(listen_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(listen_.get(), 4) != 0 || pipe2(stop_, O_CLOEXEC) != 0) {
      throw std::runtime_error("stub server set-up failed");
    }
    getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, after port_ and the stop pipe exist, because Loop reads both.
    thread_ = std::thread([this] { Loop(); });
  }
  // One byte on the stop pipe wakes every Wait, whether Loop is waiting for a connection, reading
  // request bytes or sleeping through a piece's delay. That lets join return promptly even when a
  // piece is scheduled 20 s later.
  ~StubHTTP() {
    (void)!write(stop_[1], "x", 1);
    thread_.join();
    close(stop_[0]);
    close(stop_[1]);
  }

  // host:port as tests pass it to the client; url() is the Print-Job endpoint that expected error
  // texts quote.
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url() const { return "http://" + address() + "/ipp/print"; }
  // The requests received so far, head and body as they came.
  std::vector<std::string> Requests() const {
    // requests_ is written by the server thread, so the copy is taken under mu_.
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  // Waits up to `timeout` for `fd` to become readable (for no descriptor:
  // sleeps); false when the server stops or `fd` stayed quiet.
  bool Wait(int fd, std::chrono::milliseconds timeout) {
    // Slot 0 is always the stop pipe; slot 1 is polled only when `fd` is a real descriptor.
    pollfd fds[2] = {{stop_[0], POLLIN, 0}, {fd, POLLIN, 0}};
    int n = poll(fds, fd < 0 ? 1 : 2, static_cast<int>(timeout.count()));
    if (n < 0 || fds[0].revents != 0) return false;
    // With no descriptor the call is a sleep and succeeds only if it ran out (n == 0); with one it
    // succeeds once something is readable. Any event on the stop pipe makes it fail in both cases.
    return fd < 0 ? n == 0 : n > 0;
  }

  void Loop() {
    // Thirty quiet seconds without a connection, or a stop, end the thread.
    while (Wait(listen_.get(), 30s)) {
      UniqueFd conn(accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      // A failed accept is skipped and the loop waits for the next connection.
      if (!conn) continue;
      std::string got;
      // npos until the head is complete; after that, the total byte count the request must reach.
      size_t want = std::string::npos;
      char buf[65536];
      // Reading stops at the expected length, after 10 s without data, on close or on error;
      // whatever arrived is still recorded.
      while (got.size() < want && Wait(conn.get(), 10s)) {
        ssize_t n = recv(conn.get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
        size_t head_end = got.find("\r\n\r\n");
        if (want == std::string::npos && head_end != std::string::npos) {
          // Header names compare without case, so the head is lowercased before searching; the
          // value must follow exactly one space after the colon.
          std::string head = AsciiLower(got.substr(0, head_end));
          size_t cl = head.find("content-length: ");
          // No Content-Length means an empty body. Example: a head whose blank line starts at
          // head_end 196, with length 50, gives want = 196 + 4 + 50 = 250.
          size_t length = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 16));
          want = head_end + 4 + length;
        }
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(got);
      }
      // The request is recorded before any reply goes out, so once the client sees a reply its
      // request is already visible to Requests().
      for (const Piece& piece : reply_) {
        // A stop during a delay ends the thread without sending the rest; the connection closes as
        // conn leaves scope.
        if (piece.delay.count() > 0 && !Wait(-1, piece.delay)) return;
        // MSG_NOSIGNAL stops a client that already hung up from raising SIGPIPE in the test
        // process.
        send(conn.get(), piece.bytes.data(), piece.bytes.size(), MSG_NOSIGNAL);
      }
    }
  }

  std::vector<Piece> reply_;
  UniqueFd listen_;
  // Read and write ends of the stop pipe.
  int stop_[2] = {-1, -1};
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// An HTTP response head with a placeholder reason phrase. Content-Length is whatever the test
// claims, which may differ from the bytes actually sent. Connection: close tells the client that
// no further response follows.
std::string HttpHead(int status, size_t length) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/ipp\r\n" +
         "Content-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
}

// Big-endian, as IPP encodes lengths and integers: U16(0x0406) is "\x04\x06" and U32(1) is
// "\x00\x00\x00\x01".
std::string U16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }
std::string U32(uint32_t v) { return U16(static_cast<uint16_t>(v >> 16)) + U16(static_cast<uint16_t>(v)); }

// One IPP attribute: a value-tag byte, a 2-byte name length, the name, a 2-byte value length and
// the value. An empty name marks a further value of the previous attribute.
std::string Attr(uint8_t tag, const std::string& name, const std::string& value) {
  return std::string(1, static_cast<char>(tag)) + U16(static_cast<uint16_t>(name.size())) + name +
         U16(static_cast<uint16_t>(value.size())) + value;
}

// An IPP reply: version 1.1, the status, request-id 1, then `groups` as given.
std::string IppReply(uint16_t status, const std::string& groups = "\x03") {
  // With the default groups the reply is 9 bytes: 2 of version, 2 of status, 4 of request-id and
  // the end-of-attributes tag.
  return std::string("\x01\x01", 2) + U16(status) + U32(1) + groups;
}

// An IPP resolution value: two 32-bit integers, then the unit byte, 9 bytes in all. The tests use
// unit 3 for dots per inch and 4 for dots per cm.
std::string Resolution(uint32_t x, uint32_t y, uint8_t unit) {
  return U32(x) + U32(y) + std::string(1, static_cast<char>(unit));
}

// A whole HTTP reply carrying `body`, sent at once.
std::vector<StubHTTP::Piece> Reply(int status, const std::string& body) {
  return {{0ms, HttpHead(status, body.size()) + body}};
}

// The request body: everything after the blank line that ends the head.
std::string Body(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }

// A Printer on the IPP transport at `address`. Job attributes are optional so tests can check both
// the bare and the attributed request.
Printer IppAt(const std::string& address, std::optional<JobAttrs> attrs = std::nullopt) {
  Printer p;
  p.Connection = "ipp";
  p.Address = address;
  p.Attrs = attrs;
  return p;
}

// Proxies are taken from the environment; these tests talk to their stub
// directly.
class IppTest : public ::testing::Test {
 protected:
  IppTest() {
    // Both spellings of each variable are cleared so no proxy set on the machine reroutes requests
    // away from the stub.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
      env_.Set(name, std::nullopt);
    }
  }
  ScopedEnv env_;
};

// The operation-attributes group tag, followed by the charset and natural-language attributes that
// open every request these encoders build.
const std::string kOperationGroup =
    std::string("\x01", 1) + Attr(0x47, "attributes-charset", "utf-8") +
    Attr(0x48, "attributes-natural-language", "en");

TEST(IppEncodeTest, PrintJobBytes) {
  // Version 1.1, operation 0x0002 (Print-Job), request-id 1.
  const std::string head = std::string("\x01\x01\x00\x02\x00\x00\x00\x01", 8) + kOperationGroup;
  const std::string ops = Attr(0x42, "requesting-user-name", "orvn-browser-linux") +
                          Attr(0x42, "job-name", "Quillet job") +
                          Attr(0x49, "document-format", "application/vnd.zebra-zpl");
  const std::string doc = "^XA^FDx^FS^XZ";
  struct Case {
    const char* name;
    std::string address;
    std::optional<JobAttrs> attrs;
    std::string job_group;
  };
  // The job group appears only when at least one value is set: nullopt and an empty JobAttrs both
  // give none. The second JobAttrs value goes out doubled as print-darkness (15 → 30, 255 → 510).
  // The first goes out times 2540 as print-speed (14 → 35560, 255 → 647700).
  const Case cases[] = {
      {"no attributes", "10.0.0.5:631", std::nullopt, ""},
      {"both absent", "10.0.0.5:631", JobAttrs{}, ""},
      {"darkness only", "10.0.0.5:631", JobAttrs{std::nullopt, 15},
       "\x02" + Attr(0x21, "print-darkness", U32(30))},
      {"both, widest", "10.0.0.5:631", JobAttrs{14, 30},
       "\x02" + Attr(0x21, "print-darkness", U32(60)) + Attr(0x21, "print-speed", U32(35560))},
      {"byte range", "10.0.0.5:631", JobAttrs{255, 255},
       "\x02" + Attr(0x21, "print-darkness", U32(510)) + Attr(0x21, "print-speed", U32(647700))},
      {"IPv6", "[fe80::1]:631", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    auto got = buildIPPPrintJob(c.address, doc, c.attrs);
    ASSERT_TRUE(got.ok()) << c.name;
    std::string want = head + Attr(0x45, "printer-uri", "ipp://" + c.address + "/ipp/print") + ops +
                       c.job_group + "\x03" + doc;
    EXPECT_EQ(*got, want) << c.name;
  }
  // An address of only white space is refused before any bytes are built.
  auto blank = buildIPPPrintJob(" \t", doc, std::nullopt);
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().message(), "empty host:port");
}

TEST(IppEncodeTest, GetPrinterAttributesBytes) {
  // Operation 0x000b (Get-Printer-Attributes) asks for one keyword and carries no job group.
  std::string want = std::string("\x01\x01\x00\x0b\x00\x00\x00\x01", 8) + kOperationGroup +
                     Attr(0x45, "printer-uri", "ipp://[::1]:631/ipp/print") +
                     Attr(0x44, "requested-attributes", "printer-resolution-default") + "\x03";
  EXPECT_EQ(buildIPPGetPrinterAttributes("[::1]:631", "printer-resolution-default"), want);
}

TEST(IppReplyTest, ResolutionAndWalkerErrors) {
  const std::string name = "printer-resolution-default";
  // A foreign attribute followed by an extra value with an empty name; the walker must step over
  // both before it reaches the wanted attribute.
  const std::string other = Attr(0x44, "printer-name", "z") + Attr(0x44, "", "second value");
  struct Case {
    const char* label;
    std::string reply;
    std::string want;   // "XxY" or the error text
  };
  // Unit 4 values are converted to dots per inch with rounding: 80 and 118 dots per cm give 203
  // and 300, and 25803 gives 65540, which then fails the 1 to 65535 range. The value is read as
  // signed, so uint32_t(-5) dots per cm shows as -12. Statuses 0x0000 to 0x00FF count as success;
  // 0x0100 already fails. Each truncation case cuts the reply inside the named field.
  const Case cases[] = {
      {"dots per cm", IppReply(0, "\x04" + other + Attr(0x32, name, Resolution(80, 118, 4)) + "\x03"),
       "203x300"},
      {"dots per inch", IppReply(0, "\x04" + Attr(0x32, name, Resolution(300, 300, 3)) + "\x03"),
       "300x300"},
      {"first wins", IppReply(0, "\x04" + Attr(0x32, name, Resolution(203, 203, 3)) +
                                      Attr(0x32, name, Resolution(600, 600, 3)) + "\x03"),
       "203x203"},
      {"ok-ignored counts as success",
       IppReply(0x0001, "\x04" + Attr(0x32, name, Resolution(600, 600, 3)) + "\x03"), "600x600"},
      {"no end tag, not there", IppReply(0, "\x04" + other),
       "attribute \"printer-resolution-default\" not found in IPP response"},
      {"empty name of a further value never matches",
       IppReply(0, "\x04" + Attr(0x32, "", Resolution(1, 1, 3)) + "\x03"),
       "attribute \"printer-resolution-default\" not found in IPP response"},
      {"wrong tag", IppReply(0, "\x04" + Attr(0x21, name, U32(300)) + "\x03"),
       "attribute \"printer-resolution-default\" value-tag 0x21, expected 0x32 (resolution)"},
      {"wrong length", IppReply(0, "\x04" + Attr(0x32, name, "12345678") + "\x03"),
       "attribute \"printer-resolution-default\" resolution value length 8, expected 9"},
      {"largest dots per inch", IppReply(0, "\x04" + Attr(0x32, name, Resolution(65535, 1, 3)) + "\x03"),
       "65535x1"},
      {"above 65535 dpi", IppReply(0, "\x04" + Attr(0x32, name, Resolution(70000, 300, 3)) + "\x03"),
       "attribute \"printer-resolution-default\" resolution 70000x300 dpi, expected 1 to 65535"},
      {"above 65535 dpi once converted",
       IppReply(0, "\x04" + Attr(0x32, name, Resolution(80, 25803, 4)) + "\x03"),
       "attribute \"printer-resolution-default\" resolution 203x65540 dpi, expected 1 to 65535"},
      {"negative", IppReply(0, "\x04" + Attr(0x32, name, Resolution(uint32_t(-5), 80, 4)) + "\x03"),
       "attribute \"printer-resolution-default\" resolution -12x203 dpi, expected 1 to 65535"},
      {"zero", IppReply(0, "\x04" + Attr(0x32, name, Resolution(0, 0, 3)) + "\x03"),
       "attribute \"printer-resolution-default\" resolution 0x0 dpi, expected 1 to 65535"},
      {"too short", std::string("\x01\x01\x00\x00\x00", 5), "ipp response too short"},
      {"error status", IppReply(0x0406), "ipp status 0x0406 (client-error-not-found)"},
      {"status above the successful range", IppReply(0x0100), "ipp status 0x0100 (unknown-0x0100)"},
      {"mid-name-length", IppReply(0, std::string("\x04\x32\x00", 3)), "ipp response truncated mid-name-length"},
      {"mid-name", IppReply(0, std::string("\x04\x32\x00\x05" "ab", 6)), "ipp response truncated mid-name"},
      {"mid-value-length", IppReply(0, std::string("\x04\x32\x00\x01" "a\x00", 6)),
       "ipp response truncated mid-value-length"},
      {"mid-value", IppReply(0, std::string("\x04\x32\x00\x01" "a\x00\x09" "1234", 10)),
       "ipp response truncated mid-value"},
  };
  for (const Case& c : cases) {
    auto got = parseIPPResolution(c.reply, name);
    // Folds success and error into one string so each case is a single comparison.
    std::string text = got ? std::to_string(got->x) + "x" + std::to_string(got->y)
                           : got.error().message();
    EXPECT_EQ(text, c.want) << c.label;
  }
}

TEST(IppReplyTest, StatusNames) {
  // Only some codes have names; the others print as unknown- followed by four lowercase hex
  // digits.
  const std::pair<uint16_t, const char*> cases[] = {
      {0x0000, "successful-ok"},
      {0x0001, "unknown-0x0001"},
      {0x0400, "client-error-bad-request"},
      {0x0405, "unknown-0x0405"},
      {0x040A, "client-error-document-format-not-supported"},
      {0x040B, "client-error-attributes-or-values-not-supported"},
      {0x0507, "server-error-busy"},
      {0xBEEF, "unknown-0xbeef"},
  };
  for (const auto& [code, name] : cases) EXPECT_EQ(ippStatusName(code), name) << code;
}

TEST_F(IppTest, PrintJobRequestOnTheWire) {
  StubHTTP stub(Reply(200, IppReply(0)));
  const std::string doc(5000, 'Z');   // large enough that a client would ask to continue
  Printer p = IppAt(stub.address(), JobAttrs{4, 15});
  ASSERT_EQ(p.Write(doc), std::nullopt);
  auto requests = stub.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& req = requests[0];
  EXPECT_EQ(req.substr(0, req.find("\r\n")), "POST /ipp/print HTTP/1.1");
  // The head keeps the final CRLF of its last header, so every header can be searched as
  // "\r\nName: value\r\n".
  std::string head = req.substr(0, req.find("\r\n\r\n") + 2);
  EXPECT_NE(head.find("\r\nContent-Type: application/ipp\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nUser-Agent: orvn-browser-linux/ipp\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nHost: " + stub.address() + "\r\n"), std::string::npos) << head;
  // No Expect header is allowed: the stub never answers 100 Continue, so a client waiting for one
  // would stall before sending the body.
  EXPECT_EQ(AsciiLower(head).find("expect:"), std::string::npos) << head;
  auto want = buildIPPPrintJob(stub.address(), doc, JobAttrs{4, 15});
  ASSERT_TRUE(want.ok());
  // Content-Length must equal the size of the encoded request, which the body is compared against
  // byte for byte below.
  EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(want->size()) + "\r\n"),
            std::string::npos)
      << head;
  EXPECT_EQ(Body(req), *want);
}

TEST_F(IppTest, WriteReplies) {
  struct Case {
    const char* label;
    std::vector<StubHTTP::Piece> reply;
    std::string want;   // "" for success; "URL" stands for the printer's URL
  };
  // Claims 40 body bytes while the pieces below send only the 8 that Write needs; the stub then
  // closes.
  const std::string head8 = HttpHead(200, 40);
  // Write succeeds for any status up to 0x00FF and otherwise fails with the status and its name.
  // It reports non-200 HTTP codes without following redirects and needs 8 body bytes. The
  // piecewise cases send those 8 bytes in three reads 100 ms apart; in the failing case the status
  // 0x0406 is split across two pieces.
  const Case cases[] = {
      {"ok", Reply(200, IppReply(0)), ""},
      {"ok-ignored-or-substituted", Reply(200, IppReply(0x0001)), ""},
      {"last successful code", Reply(200, IppReply(0x00FF)), ""},
      {"not found", Reply(200, IppReply(0x0406)), "ipp status 0x0406 from URL (client-error-not-found)"},
      {"unnamed", Reply(200, IppReply(0x0405)), "ipp status 0x0405 from URL (unknown-0x0405)"},
      {"busy", Reply(200, IppReply(0x0507)), "ipp status 0x0507 from URL (server-error-busy)"},
      {"http error", Reply(500, "oops"), "ipp http 500 from URL"},
      {"http redirect is not followed", Reply(307, ""), "ipp http 307 from URL"},
      {"short", Reply(200, std::string("\x01\x01\x00\x00\x00", 5)),
       "ipp response too short from URL (5 bytes)"},
      {"in pieces", {{0ms, head8 + std::string("\x01\x01\x00", 3)}, {100ms, std::string("\x00\x00\x00", 3)},
                     {100ms, std::string("\x00\x01", 2)}}, ""},
      {"in pieces, failing status", {{0ms, head8 + std::string("\x01\x01\x04", 3)},
        {100ms, std::string("\x06\x00\x00\x00\x01", 5)}},
       "ipp status 0x0406 from URL (client-error-not-found)"},
  };
  for (const Case& c : cases) {
    StubHTTP stub(c.reply);
    Err err = IppAt(stub.address()).Write("^XA^XZ");
    std::string want = c.want;
    // Each stub has its own port, so the URL in the expected text is filled in per case.
    ReplaceFirst(want, "URL", stub.url());
    EXPECT_EQ(err ? err->message() : "", want) << c.label;
  }
}

TEST_F(IppTest, SuccessCodeOtherThanOkIsLogged) {
  LogCapture log;
  StubHTTP stub(Reply(200, IppReply(0x0001)));
  // Only the first JobAttrs value is set, so, by the encoding checked above, the request carries
  // print-speed alone.
  ASSERT_EQ(IppAt(stub.address(), JobAttrs{14, std::nullopt}).Write("^XA^XZ"), std::nullopt);
  // The log line is awaited rather than read at once, so output written just after Write returns
  // is still caught.
  EXPECT_TRUE(log.WaitFor("ipp: job accepted by " + stub.url() +
                          " with status 0x0001 (unknown-0x0001)"))
      << log.Text();
}

TEST_F(IppTest, JudgedOnTheFirstEightBytesWithoutWaitingForTheRest) {
  // The head promises more than comes, and the rest never comes.
  StubHTTP stub({{0ms, HttpHead(200, 4096) + IppReply(0)}, {20s, "x"}});
  auto start = Clock::now();
  // Write returns once the version, status and request-id have come, without waiting for the other
  // 4087 promised bytes.
  EXPECT_EQ(IppAt(stub.address()).Write("^XA^XZ"), std::nullopt);
  // The stub's next piece is 20 s away, so returning under 2 s shows the client did not wait for
  // it.
  EXPECT_LT(Since(start), 2s);
}

TEST_F(IppTest, SlowReplyHeadFailsAfterTheBound) {
  // The reply head is held back 20 s, well past the client's bound.
  StubHTTP stub({{20s, HttpHead(200, 9) + IppReply(0)}});
  auto start = Clock::now();
  Err err = IppAt(stub.address()).Write("^XA^XZ");
  auto took = Since(start);
  ASSERT_TRUE(err);
  EXPECT_TRUE(StartsWith(err->message(), "ipp post " + stub.url() + ": ")) << err->message();
  // The timeout surfaces as ETIMEDOUT, and the timings pin the bound near 8 s: at least 7.9 s and
  // under 10 s.
  EXPECT_EQ(err->sys_errno(), ETIMEDOUT) << err->message();
  EXPECT_GE(took, 7900ms);
  EXPECT_LT(took, 10s);
}

TEST_F(IppTest, SlowReplyBodyIsJudgedOnWhatCame) {
  // The head and 3 of the 9 IPP bytes arrive; the rest is held back 20 s.
  StubHTTP stub({{0ms, HttpHead(200, 9) + std::string("\x01\x01\x00", 3)}, {20s, "rest"}});
  auto start = Clock::now();
  Err err = IppAt(stub.address()).Write("^XA^XZ");
  ASSERT_TRUE(err);
  // The client stops waiting and judges the 3 bytes it has as too short.
  EXPECT_EQ(err->message(), "ipp response too short from " + stub.url() + " (3 bytes)");
  EXPECT_LT(Since(start), 10s);
}

TEST_F(IppTest, RequestErrors) {
  // Nothing listens on port 1 of the loopback.
  Err refused = IppAt("127.0.0.1:1").Write("x");
  ASSERT_TRUE(refused);
  EXPECT_TRUE(StartsWith(refused->message(), "ipp post http://127.0.0.1:1/ipp/print: "))
      << refused->message();
  // A refused connect keeps its errno through the wrapping.
  EXPECT_EQ(refused->sys_errno(), ECONNREFUSED) << refused->message();

  Err blank = IppAt("  ").Write("x");
  ASSERT_TRUE(blank);
  // A blank address fails while the request is being built; the message quotes the address as
  // given, both spaces included.
  EXPECT_EQ(blank->message(), "build ipp request for   : empty host:port");

  // A space inside the host fails when the HTTP request is created, not when the IPP bytes are
  // built.
  Err bad_url = IppAt("printer one:631").Write("x");
  ASSERT_TRUE(bad_url);
  EXPECT_TRUE(StartsWith(bad_url->message(), "ipp new request: ")) << bad_url->message();
}

TEST_F(IppTest, ProxyFromTheEnvironment) {
  StubHTTP proxy(Reply(200, IppReply(0)));
  // Clearing no_proxy stops the loopback target from being exempted from the proxy.
  env_.Set("no_proxy", std::nullopt);
  env_.Set("NO_PROXY", std::nullopt);
  env_.Set("http_proxy", "http://" + proxy.address());
  // The printer's own address is never contacted: the proxy answers.
  ASSERT_EQ(IppAt("127.0.0.9:1").Write("^XA^XZ"), std::nullopt);
  auto requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // Through a proxy the request line carries the absolute URL instead of just the path.
  EXPECT_TRUE(StartsWith(requests[0], "POST http://127.0.0.9:1/ipp/print HTTP/1.1\r\n"))
      << requests[0];
}

TEST_F(IppTest, QueryResolution) {
  const std::string name = "printer-resolution-default";
  // 80 dots per cm both ways, which becomes 203 dpi.
  StubHTTP stub(Reply(200, IppReply(0, "\x04" + Attr(0x32, name, Resolution(80, 80, 4)) + "\x03")));
  auto res = QueryIPPResolution(stub.address());
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->x, 203u);
  EXPECT_EQ(res->y, 203u);
  auto requests = stub.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The query sends exactly the Get-Printer-Attributes request for printer-resolution-default.
  EXPECT_EQ(Body(requests[0]), buildIPPGetPrinterAttributes(stub.address(), name));

  StubHTTP missing(Reply(200, IppReply(0)));
  auto none = QueryIPPResolution(missing.address());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "attribute \"printer-resolution-default\" not found in IPP response");

  StubHTTP http_error(Reply(404, ""));
  auto failed = QueryIPPResolution(http_error.address());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "ipp http 404 from " + http_error.url());

  // Unlike Write, the query needs the whole promised body, so a body cut short fails as a read
  // error.
  StubHTTP cut({{0ms, HttpHead(200, 100) + IppReply(0)}});   // closes after 9 of 100 bytes
  auto truncated = QueryIPPResolution(cut.address());
  ASSERT_FALSE(truncated.ok());
  EXPECT_TRUE(StartsWith(truncated.error().message(), "ipp read response: "))
      << truncated.error().message();
}

TEST_F(IppTest, EndlessReplyBodyFailsAtItsBound) {
  // The head promises far more than 1 MiB and the bytes keep coming.
  const std::string name = "printer-resolution-default";
  std::string body = IppReply(0, "\x04" + Attr(0x32, name, Resolution(300, 300, 3)));
  // Padded to 3 MiB with no end tag, past the 1 MiB bound, and sent in one piece before a 20 s
  // stall.
  body.resize(3 << 20, 'x');
  StubHTTP stub({{0ms, HttpHead(200, 512 << 20) + body}, {20s, "x"}});
  auto start = Clock::now();
  auto res = QueryIPPResolution(stub.address());
  ASSERT_FALSE(res.ok());
  // The read fails at the bound even though the wanted attribute sits in the first bytes.
  EXPECT_EQ(res.error().message(),
            "ipp response from " + stub.url() + " longer than 1048576 bytes");
  // Failing well before the stall ends shows the bound cuts the read off instead of waiting for
  // the promised 512 MiB.
  EXPECT_LT(Since(start), 7s);

  // A body of exactly the bound is read whole.
  std::string full = IppReply(0, "\x04" + Attr(0x32, name, Resolution(300, 300, 3)) + "\x03");
  // Exactly 1 MiB, the bound itself; the padding after the end tag is not parsed.
  full.resize(1 << 20, 'x');
  StubHTTP at_bound(Reply(200, full));
  auto ok = QueryIPPResolution(at_bound.address());
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->x, 300u);
}

TEST_F(IppTest, ReadAndQueryDoNotContactThePrinter) {
  StubHTTP stub(Reply(200, IppReply(0)));
  Printer p = IppAt(stub.address());
  // err starts out set so the test can see Read clear it.
  Err err = Error("unset");
  // Over IPP, Read returns nothing and succeeds.
  EXPECT_EQ(p.Read(err), "");
  EXPECT_EQ(err, std::nullopt);
  EXPECT_EQ(p.Query("~HS\r\n", err), "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "query not supported over IPP (printer " + stub.address() + ")");
  // Neither Read nor Query reached the stub.
  EXPECT_TRUE(stub.Requests().empty());
}

}  // namespace
}  // namespace orvn::usb
