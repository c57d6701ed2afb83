/*
 * Tests the raw TCP transport of Printer against FakePrinter, a loopback server that records the
 * bytes of each connection and can greet, answer commands, reset or hold a connection open. The
 * write tests check that every byte arrives on one connection even when the printer talks back or
 * never closes, and that a reset before the end comes back as ECONNRESET or EPIPE. The query and
 * read tests time the 250 ms answer window, its early end when the printer closes, and the
 * kMaxAnswerBytes cap. The dial tests build refused, malformed and hanging endpoints and check the
 * exact error text and errno of each.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "internal/common/unique_fd.h"
#include "internal/usb/printer.h"
#include "internal/usb/transport.h"
#include "tests/support/fake_printer.h"

namespace orvn::usb {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using orvn::testing::FakePrinter;

// Elapsed steady-clock time since `start`, cut to whole milliseconds, so the timing bounds below
// compare with ms literals.
std::chrono::milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// Only Connection and Address are set; the text "network" makes the dispatch pick the raw TCP
// transport.
Printer NetworkAt(const std::string& address) {
  Printer p;
  p.Connection = "network";
  p.Address = address;
  return p;
}

// A loopback socket bound to a port the kernel picks; listening with
// `backlog` when that is not negative.
UniqueFd BoundSocket(uint16_t& port, int backlog) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port stays 0 from the zeroed addr, so bind lets the kernel choose a free loopback port.
  EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A negative backlog leaves the socket bound but not listening, so a connect to that port is
  // refused instead of queued.
  if (backlog >= 0) {
    EXPECT_EQ(listen(fd.get(), backlog), 0);
  }
  // getsockname reads back the port chosen at bind, which is then turned from network byte order.
  socklen_t len = sizeof addr;
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// A 300 KiB job and an empty job each get their own connection. The empty write still connects, so
// the printer records two connections, and the second one has no bytes.
TEST(TcpWriteTest, SendsExactlyTheBytesOnOneConnection) {
  FakePrinter printer;
  std::string big(300 * 1024, '\0');
  // The bytes run 0 to 250 and then repeat. A lost, repeated or reordered chunk shifts this
  // pattern and fails the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  EXPECT_FALSE(NetworkAt(printer.address()).Write(big));
  EXPECT_FALSE(NetworkAt(printer.address()).Write(""));   // connects, sends nothing
  ASSERT_TRUE(printer.WaitForClosed(2, 2s));
  std::vector<std::string> got = printer.Connections();
  ASSERT_EQ(got.size(), 2u);
  // The comparison uses == inside EXPECT_TRUE, so a mismatch prints only the received size and not
  // 300 KiB of bytes.
  EXPECT_TRUE(got[0] == big) << "received " << got[0].size() << " bytes";
  EXPECT_EQ(got[1], "");
}

// A large job whose bytes spell their own position, so that a lost piece
// anywhere shows.
std::string LargeJob(size_t size) {
  // Each step appends the current length and a comma: "^XA~HS" has 6 bytes and becomes
  // "^XA~HS6,8,10,13,...". The last step can overshoot `size` by one piece.
  std::string job = "^XA~HS";
  job.reserve(size);
  while (job.size() < size) job += std::to_string(job.size()) + ",";
  return job;
}

// A printer that sends bytes the write never asks for (a greeting on
// connect, an answer to ~HS in the middle of the job) still gets every
// byte of a large job before the write reports success.
TEST(TcpWriteTest, PrintersThatTalkGetTheWholeJob) {
  // A job of 24 MiB (24 << 20 bytes), which begins with ~HS, so the printer can answer while most
  // of the job is still unsent.
  const std::string job = LargeJob(24u << 20);
  struct Case {
    const char* name;
    std::string greeting;
    bool answers;
  };
  const Case cases[] = {
      {"greets on connect", "PRINTER READY\r\n", false},
      {"answers mid-job", "", true},
  };
  // Each case gets a fresh FakePrinter, so Connections().at(0) is the only connection of that
  // case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePrinter printer;
    printer.SetGreeting(c.greeting);
    if (c.answers) {
      printer.OnCommand("~HS", "\x02" "030,0,0,1245,000,0,0,0,000,0,0,0\x03\r\n");
    }
    Err err = NetworkAt(printer.address()).Write(job);
    EXPECT_FALSE(err) << err->message();
    ASSERT_TRUE(printer.WaitForClosed(1, 5s));
    const std::string got = printer.Connections().at(0);
    // The sizes are compared on their own so that a mismatch reports two lengths and does not
    // print 24 MiB.
    EXPECT_EQ(got.size(), job.size());
    EXPECT_TRUE(got == job);
  }
}

// The printer answers the ~HS at the start of the job and then closes with a reset while most of
// the 24 MiB is still unsent. Depending on when the reset lands, the next send fails with
// ECONNRESET or EPIPE, and Write must return that error.
TEST(TcpWriteTest, ResetBeforeTheEndIsAFailure) {
  FakePrinter printer;
  printer.OnCommand("~HS", "busy");
  printer.SetCloseAfterReply(true);
  printer.SetResetOnClose(true);
  Err err = NetworkAt(printer.address()).Write(LargeJob(24u << 20));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->sys_errno() == ECONNRESET || err->sys_errno() == EPIPE) << err->message();
  // rfind(prefix, 0) == 0 checks that the message starts with the prefix. The local port changes
  // from run to run, so only the start is fixed.
  EXPECT_EQ(err->message().rfind("write tcp 127.0.0.1:", 0), 0u) << err->message();
}

// A printer that never ends the connection itself: the write waits for it
// only a bounded time, and succeeds because every byte was acknowledged.
TEST(TcpWriteTest, PrinterThatKeepsTheConnectionOpenGetsTheJobWithinTheBound) {
  FakePrinter printer;
  printer.SetGreeting("PRINTER READY\r\n");
  printer.SetHoldOpen(true);
  auto start = Clock::now();
  Err err = NetworkAt(printer.address()).Write("^XA^FDhello^FS^XZ");
  auto took = Since(start);
  EXPECT_FALSE(err) << err->message();
  // The lower bound shows the write waited out the close wait of about 2 s. The upper bound shows
  // it stopped there and did not wait on the held connection.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 4s);
  EXPECT_EQ(printer.Connections().at(0), "^XA^FDhello^FS^XZ");
}

TEST(TcpWriteTest, ResolvesHostNames) {
  FakePrinter printer;
  EXPECT_FALSE(NetworkAt("localhost:" + std::to_string(printer.port())).Write("^XA^XZ"));
  ASSERT_TRUE(printer.WaitForClosed(1, 2s));
  EXPECT_EQ(printer.Connections().back(), "^XA^XZ");
}

// Both commands go out in one write and the printer answers each one. Query keeps reading until
// the 250 ms window ends, so both answers come back joined in the order they were sent.
TEST(TcpQueryTest, CollectsTheAnswerForTheWholeWindow) {
  FakePrinter printer;
  printer.OnCommand("~HS", "\x02" "030,0,0,1245,000,0,0,0,000,0,0,0\x03\r\n");
  printer.OnCommand("! U1 getvar \"device.languages\"\r\n", "\"zpl\"");
  const std::string sent = "~HS! U1 getvar \"device.languages\"\r\n";
  Err err;
  auto start = Clock::now();
  std::string answer = NetworkAt(printer.address()).Query(sent, err);
  auto took = Since(start);
  EXPECT_FALSE(err) << err->message();
  EXPECT_EQ(answer, "\x02" "030,0,0,1245,000,0,0,0,000,0,0,0\x03\r\n\"zpl\"");
  // The bound of 245 ms rather than 250 ms leaves room for the millisecond truncation in Since.
  // Staying under 500 ms shows that a single window was used.
  EXPECT_GE(took, 245ms);
  EXPECT_LT(took, 500ms);
  ASSERT_TRUE(printer.WaitForClosed(1, 2s));
  // Query used exactly one connection and sent exactly `sent` on it.
  EXPECT_EQ(printer.Connections(), std::vector<std::string>{sent});
}

TEST(TcpQueryTest, SilentPrinterGivesEmptyTextAfterTheWindow) {
  FakePrinter printer;
  Printer p = NetworkAt(printer.address());
  Err err;
  auto start = Clock::now();
  // A silent printer is not an error: Query waits the whole window and returns empty text.
  EXPECT_EQ(p.Query("~HQES\r\n", err), "");
  EXPECT_FALSE(err);
  EXPECT_GE(Since(start), 245ms);

  // Read on the same record opens its own connection, so it also waits a whole window.
  start = Clock::now();
  EXPECT_EQ(p.Read(err), "");
  EXPECT_FALSE(err);
  EXPECT_GE(Since(start), 245ms);
  EXPECT_LT(Since(start), 500ms);
}

TEST(TcpQueryTest, PrinterClosingAfterItsAnswerEndsTheWindowAtOnce) {
  FakePrinter printer;
  printer.OnCommand("~HI", "ZD421-203dpi,V84.20.21Z,8,8176KB");
  printer.SetCloseAfterReply(true);
  Err err;
  auto start = Clock::now();
  EXPECT_EQ(NetworkAt(printer.address()).Query("~HI", err), "ZD421-203dpi,V84.20.21Z,8,8176KB");
  EXPECT_FALSE(err);
  // The printer closes after its reply, so Query returns as soon as it reads end of stream, well
  // before the 250 ms window ends.
  EXPECT_LT(Since(start), 150ms);
}

TEST(TcpQueryTest, FloodingPrinterIsKeptToTheAnswerBound) {
  // Three times what an answer may hold, sent within the window; the
  // printer keeps the connection open, so the rest is read and dropped
  // until the window ends.
  FakePrinter printer;
  std::string flood(3 * kMaxAnswerBytes, '\0');
  // The letters 'A' to 'W' repeat every 23 bytes, so a kept answer that started in the wrong place
  // would not equal the prefix.
  for (size_t i = 0; i < flood.size(); ++i) flood[i] = static_cast<char>('A' + i % 23);
  printer.OnCommand("~HS", flood);
  Err err;
  std::string answer = NetworkAt(printer.address()).Query("~HS\r\n", err);
  EXPECT_FALSE(err) << err->message();
  // The answer is exactly kMaxAnswerBytes long: the bytes after that were read and dropped, not
  // appended.
  EXPECT_EQ(answer.size(), kMaxAnswerBytes);
  EXPECT_TRUE(answer == flood.substr(0, kMaxAnswerBytes));
  // The connection still gets closed even though the printer held it open and kept sending.
  ASSERT_TRUE(printer.WaitForClosed(1, 5s));
}

TEST(TcpReadTest, SeesOnlyWhatTheFreshConnectionReceives) {
  FakePrinter printer;
  printer.SetGreeting("PRINTER READY\r\n");
  Err err;
  // Read sends nothing. It returns only the greeting the printer sent on connect, and the printer
  // records an empty connection.
  EXPECT_EQ(NetworkAt(printer.address()).Read(err), "PRINTER READY\r\n");
  EXPECT_FALSE(err);
  ASSERT_TRUE(printer.WaitForClosed(1, 2s));
  EXPECT_EQ(printer.Connections(), std::vector<std::string>{""});
}

TEST(TcpReadTest, ResetKeepsTheBytesAndReportsTheError) {
  FakePrinter printer;
  printer.SetGreeting("partial");
  printer.SetCloseAfterReply(true);
  printer.SetResetOnClose(true);
  Err err;
  std::string got = NetworkAt(printer.address()).Read(err);
  // Bytes that arrived before the reset are returned together with the error, not thrown away.
  EXPECT_EQ(got, "partial");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->sys_errno(), ECONNRESET);
  // "read tcp 127.0.0.1:LOCAL->127.0.0.1:PORT: read: connection reset by peer"
  const std::string& msg = err->message();
  EXPECT_EQ(msg.rfind("read tcp 127.0.0.1:", 0), 0u) << msg;
  // The local port varies, so only the prefix and the part from "->" to the end are fixed.
  const std::string tail =
      "->" + printer.address() + ": read: connection reset by peer";
  // Guards the substr below, which would throw if msg were shorter than tail.
  ASSERT_GE(msg.size(), tail.size());
  EXPECT_EQ(msg.substr(msg.size() - tail.size()), tail) << msg;
}

TEST(TcpDialTest, RefusedConnectionFailsEveryOperation) {
  uint16_t port = 0;
  // `unused` keeps the port bound for the whole test, so no other socket can take it and accept.
  // Every operation then fails at the dial with the same text.
  UniqueFd unused = BoundSocket(port, -1);   // bound, never listening
  const std::string address = "127.0.0.1:" + std::to_string(port);
  const std::string want = "dial tcp " + address + ": connect: connection refused";
  Printer p = NetworkAt(address);
  Err err = p.Write("^XA^XZ");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), want);
  EXPECT_EQ(err->sys_errno(), ECONNREFUSED);
  EXPECT_EQ(p.Read(err), "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), want);
  EXPECT_EQ(p.Query("~HS", err), "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), want);
}

TEST(TcpDialTest, MalformedAddressIsADialError) {
  struct Case {
    std::string address, want;
  };
  // Both addresses are rejected before any connect. A bare IPv6 address without brackets cannot be
  // split into host and port.
  const Case cases[] = {
      {"127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address"},
      {"fe80::1:9100", "dial tcp: address fe80::1:9100: too many colons in address"},
  };
  for (const Case& c : cases) {
    Err err = NetworkAt(c.address).Write("x");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), c.want);
  }
}

TEST(TcpDialTest, ConnectThatHangsGivesUpAfter750ms) {
  // With a backlog of 0 and nobody accepting, the accept queue fills after
  // one connection, and further connection requests are dropped unanswered.
  uint16_t port = 0;
  // Backlog 0 with no accept, as the comment above describes.
  UniqueFd listener = BoundSocket(port, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  std::vector<UniqueFd> fillers;
  // Two non-blocking connects fill the queue. Their results are ignored, because a non-blocking
  // connect may return before its handshake ends.
  for (int i = 0; i < 2; ++i) {
    fillers.emplace_back(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    connect(fillers.back().get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  // Gives the kernel time to settle both filler handshakes before the timed connect starts.
  std::this_thread::sleep_for(50ms);

  const std::string address = "127.0.0.1:" + std::to_string(port);
  auto start = Clock::now();
  Err err = NetworkAt(address).Write("^XA^XZ");
  auto took = Since(start);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "dial tcp " + address + ": i/o timeout");
  // The range 700 to 1500 ms brackets the 750 ms connect bound.
  EXPECT_GE(took, 700ms);
  EXPECT_LT(took, 1500ms);
}

}  // namespace
}  // namespace orvn::usb
