/*
 * Tests the printer operations against fake network printers and raw sockets on loopback:
 * calibration's command order and error wrapping, quality reads with the cache filling what the
 * printer leaves at 0, quality writes with clamping, the dimension probe with its ^HH fallback and
 * second attempt, and the per-printer lock. Each exchange is expected on its own connection, so
 * most tests compare the list of what each connection received, after waiting for that many to
 * close. The quality cache lives for the whole process, so every test passes its own UID text. The
 * lock tests compare the times connections were accepted.
 */
#include "internal/printerops/printerops.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/common/unique_fd.h"
#include "internal/printerops/ops_internal.h"
#include "tests/support/fake_printer.h"
#include "tests/support/printer_queries.h"

namespace orvn::printerops {
namespace {

using namespace std::chrono_literals;
using orvn::testing::FakePrinter;

using orvn::testing::kDimsQuery;
using orvn::testing::kHostConfigQuery;
using orvn::testing::kQualityQuery;
// Width and length are both 832 and 1218 here, and the RESOLUTION line's first number is also 832,
// which Calibrate takes as the head width. The DARKNESS and PRINT SPEED lines end in other words,
// so parseHostConfigDims passes over them.
const std::string kHostConfig =
    "  PRINTER CONFIGURATION\r\n"
    "  +10.0.............. DARKNESS\r\n"
    "  4.0 IPS............ PRINT SPEED\r\n"
    "  832 ............... PRINT WIDTH\r\n"
    "  1218 .............. LABEL LENGTH\r\n"
    "  832 8/MM FULL...... RESOLUTION\r\n";

// Only Connection and Address are set, so the UID is "net:" plus the address;
// HoldsTheLockOfThePrinterUid builds that key by hand.
usb::Printer NetworkAt(const std::string& address) {
  usb::Printer p;
  p.Connection = "network";
  p.Address = address;
  return p;
}

// An address on loopback where nothing listens: a port bound once and let go.
std::string RefusedAddress() {
  // sin_port stays 0, so bind picks a free port; the socket never listens and is closed on return,
  // so a connect to that port is refused.
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

// The dial error text the transport gives for a refused connect; the tests match it word for word
// after each operation's own prefix.
std::string Refused(const std::string& address) {
  return "dial tcp " + address + ": connect: connection refused";
}

// A printer that answers the quality query with `reply` and hangs up.
class QualityPrinter {
 public:
  explicit QualityPrinter(const std::string& reply) {
    // "media.speed" is the first getvar of the quality query, so this answers the whole three-line
    // query; closing after the reply lets the read end.
    fake_.OnCommand("getvar \"media.speed\"", reply);
    fake_.SetCloseAfterReply(true);
  }
  usb::Printer printer() const { return NetworkAt(fake_.address()); }
  FakePrinter& fake() { return fake_; }

 private:
  FakePrinter fake_;
};

// What a fake printer received, once it has seen `count` connections end.
std::vector<std::string> Received(const FakePrinter& fake, size_t count) {
  // A wait that times out fails the test but still returns whatever connections were seen, so the
  // comparison that follows shows what went missing.
  EXPECT_TRUE(fake.WaitForClosed(count, 2s));
  return fake.Connections();
}

// Reads what a connection sends until the peer closes it.
std::string ReadAll(int fd) {
  std::string got;
  char buf[512];
  // Stops on 0 (peer closed) or -1 (error), keeping only bytes already read.
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  return got;
}

// The ^PW832 comes from the RESOLUTION line through readPhysicalHeadWidth, not from the PRINT
// WIDTH line.
TEST(CalibrateTest, SendsResetBlockWithHeadWidthThenCalibration) {
  FakePrinter fake;
  fake.OnCommand("^HH", kHostConfig);
  fake.SetCloseAfterReply(true);
  EXPECT_FALSE(Calibrate(NetworkAt(fake.address())));
  EXPECT_EQ(Received(fake, 3), (std::vector<std::string>{
                                   kHostConfigQuery,
                                   "^XA^MNW^LT0^LH0,0^FWN^PW832^JUS^XZ\r\n",
                                   "^XA~JC^XZ\r\n",
                               }));
}

// No reply to ^HH leaves the width 0, so ^PW is left out and Calibrate still succeeds; the query's
// connection is still counted.
TEST(CalibrateTest, SilentPrinterGetsResetBlockWithoutWidth) {
  FakePrinter fake;
  EXPECT_FALSE(Calibrate(NetworkAt(fake.address())));
  EXPECT_EQ(Received(fake, 3), (std::vector<std::string>{
                                   kHostConfigQuery,
                                   "^XA^MNW^LT0^LH0,0^FWN^JUS^XZ\r\n",
                                   "^XA~JC^XZ\r\n",
                               }));
}

// readPhysicalHeadWidth turns the failed ^HH query into a width of 0, so the first error Calibrate
// reports is the reset block's write.
TEST(CalibrateTest, UnreachablePrinterFailsOnResetBlock) {
  std::string address = RefusedAddress();
  Err err = Calibrate(NetworkAt(address));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "write reset block: " + Refused(address));
}

TEST(CalibrateTest, CalibrationCommandFailureAfterResetBlock) {
  // A listener with a backlog of 0 that accepts only the first connection:
  // the second (the reset block) waits in the accept queue and fills it, so
  // the third (~JC) is never answered and its connect times out.
  UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener.get(), 0), 0);
  socklen_t len = sizeof addr;
  getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  UniqueFd first;
  // Accepts one connection at most, waiting up to 2 s, so only the ^HH query gets a peer.
  std::thread acceptor([&] {
    pollfd pfd{listener.get(), POLLIN, 0};
    if (poll(&pfd, 1, 2000) == 1) first.reset(accept(listener.get(), nullptr, nullptr));
  });
  Err err = Calibrate(NetworkAt(address));
  acceptor.join();
  pollfd pfd{listener.get(), POLLIN, 0};
  ASSERT_EQ(poll(&pfd, 1, 0), 1);   // the reset block's connection is waiting
  UniqueFd second(accept(listener.get(), nullptr, nullptr));

  ASSERT_TRUE(err);
  // The wrapping names the ~JC step, so the reset block's write succeeded even though it was never
  // accepted.
  EXPECT_EQ(err->message(), "write ~JC: dial tcp " + address + ": i/o timeout");
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  // The ^HH query got no answer, so the reset block read back below carries no ^PW.
  EXPECT_EQ(ReadAll(first.get()), kHostConfigQuery);
  EXPECT_EQ(ReadAll(second.get()), "^XA^MNW^LT0^LH0,0^FWN^JUS^XZ\r\n");
}

TEST(CalibrateTest, HoldsTheLockOfThePrinterUid) {
  FakePrinter fake;
  fake.SetCloseAfterReply(true);
  fake.OnCommand("^HH", kHostConfig);
  usb::Printer p = NetworkAt(fake.address());
  // Taking the same key Calibrate uses; while it is held for 300 ms, no connection may appear.
  auto held = lockPrinter("net:" + fake.address());
  std::thread calibrate([&] { EXPECT_FALSE(Calibrate(p)); });
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(fake.Connections().empty());
  held.unlock();
  calibrate.join();
  EXPECT_EQ(Received(fake, 3).size(), 3u);
}

TEST(GetQualityTest, ReadsSpeedAndDarknessFromAnswerLines) {
  struct Case {
    std::string reply;
    uint8_t speed, darkness;
  };
  const Case cases[] = {
      {"\"4.0\"\r\n\"20.0\"\r\n\"20.0\"\r\n", 4, 20},
      // "media.darkness" stands in when "print.darkness" does not read.
      {"\"4.0\"\r\n\"?\"\r\n\"15.0\"\r\n", 4, 15},
      // A darkness of 0 ends the search too.
      {"\"4.0\"\r\n\"0\"\r\n\"15.0\"\r\n", 4, 0},
      {"\"0\"\r\n\"20\"\r\n", 0, 20},
      // Blank pieces, lone CR or LF, white space inside and outside quotes,
      // signs, and values out of range.
      {"\n\n  \" 6.5 \"\r\r\"256\"\n\"-1\"\n\"+12\"", 6, 12},
      // Three answers on one line: read up to the first ".".
      {"\"4.0\"\"20.0\"\"20.0\"", 4, 0},
  };
  // A fresh UID per case keeps cached values from earlier tests out of the result.
  int n = 0;
  for (const auto& c : cases) {
    QualityPrinter printer(c.reply);
    auto q = GetQuality(printer.printer(), "quality-read-" + std::to_string(n++));
    ASSERT_TRUE(q.ok()) << c.reply << ": " << q.error().message();
    EXPECT_EQ(q->Speed, c.speed) << c.reply;
    EXPECT_EQ(q->Darkness, c.darkness) << c.reply;
  }
}

TEST(GetQualityTest, AsksAllThreeVariablesInOneWrite) {
  QualityPrinter printer("\"4.0\"\r\n\"20.0\"\r\n\"20.0\"\r\n");
  ASSERT_TRUE(GetQuality(printer.printer(), "quality-bytes").ok());
  EXPECT_EQ(Received(printer.fake(), 1), std::vector<std::string>{kQualityQuery});
  // 87 bytes is 27 + 30 + 30, the three getvar lines with their CR LF, sent together in one write.
  EXPECT_EQ(kQualityQuery.size(), 87u);
}

TEST(GetQualityTest, CachedQualityFillsValuesThePrinterDoesNotGive) {
  FakePrinter writer;
  // A writer without replies: the write succeeds and 6 and 18 are cached under this UID.
  ASSERT_FALSE(SetQuality(NetworkAt(writer.address()), "quality-cached", 6, 18));

  QualityPrinter unknown("\"?\"\r\n\"?\"\r\n\"?\"\r\n");
  auto q = GetQuality(unknown.printer(), "quality-cached");
  ASSERT_TRUE(q.ok()) << q.error().message();
  EXPECT_EQ(q->Speed, 6);
  EXPECT_EQ(q->Darkness, 18);

  // The printer's own non-zero answer wins over the cache.
  QualityPrinter speed_only("\"9.0\"\r\n\"?\"\r\n\"0\"\r\n");
  // Speed 9 comes from the printer; "?" fails, then "0" reads as darkness 0, which the cache
  // replaces with 18.
  q = GetQuality(speed_only.printer(), "quality-cached");
  ASSERT_TRUE(q.ok()) << q.error().message();
  EXPECT_EQ(q->Speed, 9);
  EXPECT_EQ(q->Darkness, 18);

  // The cache belongs to the UID as passed.
  EXPECT_FALSE(GetQuality(unknown.printer(), "quality-cached ").ok());
}

TEST(GetQualityTest, Failures) {
  QualityPrinter unknown("\"?\"\r\n");
  auto q = GetQuality(unknown.printer(), "quality-unknown");
  ASSERT_FALSE(q.ok());
  // The whole reply, quoted with escapes, since both values stayed 0 and no cache entry exists for
  // this UID.
  EXPECT_EQ(q.error().message(), R"(unparseable response "\"?\"\r\n")");

  FakePrinter silent;
  q = GetQuality(NetworkAt(silent.address()), "quality-silent");
  ASSERT_FALSE(q.ok());
  // An empty reply without a query error still ends as unparseable, with an empty excerpt.
  EXPECT_EQ(q.error().message(), R"(unparseable response "")");

  std::string address = RefusedAddress();
  q = GetQuality(NetworkAt(address), "quality-refused");
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error().message(), "read quality response: " + Refused(address));

  usb::Printer ipp;
  ipp.Connection = "ipp";
  ipp.Address = "127.0.0.1:631";
  // The query error from an IPP printer is wrapped like any other read failure.
  q = GetQuality(ipp, "quality-ipp");
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error().message(),
            "read quality response: query not supported over IPP (printer 127.0.0.1:631)");
}

TEST(SetQualityTest, ClampsSendsAndCaches) {
  struct Case {
    uint8_t speed, darkness;
    std::string bytes;
    uint8_t cached_speed, cached_darkness;
  };
  // Darkness above 30 becomes 30, speed 0 becomes 1, speed above 14 becomes 14; darkness is padded
  // to two digits. For {0, 31}: "~SD30" and "^PR1,1,1", with 1 and 30 cached.
  const Case cases[] = {
      {4, 8, "~SD08\r\n^XA^PR4,4,4^JUS^XZ\r\n", 4, 8},
      {0, 31, "~SD30\r\n^XA^PR1,1,1^JUS^XZ\r\n", 1, 30},
      {20, 5, "~SD05\r\n^XA^PR14,14,14^JUS^XZ\r\n", 14, 5},
      {14, 30, "~SD30\r\n^XA^PR14,14,14^JUS^XZ\r\n", 14, 30},
      {1, 0, "~SD00\r\n^XA^PR1,1,1^JUS^XZ\r\n", 1, 0},
      {255, 255, "~SD30\r\n^XA^PR14,14,14^JUS^XZ\r\n", 14, 30},
  };
  QualityPrinter unknown("\"?\"\r\n\"?\"\r\n\"?\"\r\n");
  int n = 0;
  for (const auto& c : cases) {
    const std::string uid = "quality-set-" + std::to_string(n++);
    FakePrinter writer;
    ASSERT_FALSE(SetQuality(NetworkAt(writer.address()), uid, c.speed, c.darkness));
    EXPECT_EQ(Received(writer, 1), std::vector<std::string>{c.bytes});
    // An all-"?" printer leaves both values 0, so what comes back is exactly what SetQuality
    // cached.
    auto q = GetQuality(unknown.printer(), uid);
    ASSERT_TRUE(q.ok()) << q.error().message();
    EXPECT_EQ(q->Speed, c.cached_speed) << c.bytes;
    EXPECT_EQ(q->Darkness, c.cached_darkness) << c.bytes;
  }
}

TEST(SetQualityTest, FailedWriteLeavesTheCache) {
  FakePrinter writer;
  ASSERT_FALSE(SetQuality(NetworkAt(writer.address()), "quality-kept", 4, 8));
  std::string address = RefusedAddress();
  // Fails before RememberQuality runs, so the 4 and 8 written first stay cached.
  Err err = SetQuality(NetworkAt(address), "quality-kept", 10, 20);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "write quality: " + Refused(address));

  QualityPrinter unknown("\"?\"\r\n");
  auto q = GetQuality(unknown.printer(), "quality-kept");
  ASSERT_TRUE(q.ok()) << q.error().message();
  EXPECT_EQ(q->Speed, 4);
  EXPECT_EQ(q->Darkness, 8);

  // Nothing was cached for a UID whose only write failed.
  EXPECT_TRUE(SetQuality(NetworkAt(address), "quality-never", 4, 8));
  EXPECT_FALSE(GetQuality(unknown.printer(), "quality-never").ok());
}

TEST(GetDimsOnceTest, AnswersAndHostConfigFallback) {
  struct Case {
    std::string name, answers, host_config;
    Dims want;
    std::vector<std::string> sent;
  };
  const std::vector<std::string> sgd_only = {kDimsQuery};
  const std::vector<std::string> with_hh = {kDimsQuery, kHostConfigQuery};
  // Only DPI cannot be filled from ^HH. "one line": no whole number, so all three are 0 and ^HH
  // fills width and length. "resolution too large": 70000 exceeds 65535, so DPI is 0, but width
  // and length are set, so no ^HH. "fourth line": the third answer is "?", so ^HH is asked, gets
  // no listing, and length stays 0. "blank listing": trims to empty and returns as is.
  const Case cases[] = {
      {"all three", "\"203\"\r\n\"832\"\r\n\"1218\"\r\n", kHostConfig, {203, 832, 1218}, sgd_only},
      {"resolution only", "\"203\"\r\n", kHostConfig, {203, 832, 1218}, with_hh},
      {"one line", "\"203\"\"832\"\"1218\"", kHostConfig, {0, 832, 1218}, with_hh},
      // ^HH fills only what the answers left at 0.
      {"no length", "\"203\"\r\n\"812\"\r\n\"?\"\r\n", kHostConfig, {203, 812, 1218}, with_hh},
      // An unknown variable keeps its place: the others stay with their own.
      {"unknown resolution", "\"?\"\r\n\"832\"\r\n\"1218\"\r\n", kHostConfig, {0, 832, 1218},
       sgd_only},
      {"resolution too large", "\"70000\"\r\n\"832\"\r\n\"1218\"\r\n", "", {0, 832, 1218},
       sgd_only},
      // Only the first three answer lines count.
      {"fourth line", "\"203\"\r\n\"832\"\r\n\"?\"\r\n\"1218\"\r\n", "", {203, 832, 0}, with_hh},
      {"blank listing", "\"203\"\r\n", " \r\n\t\r\n", {203, 0, 0}, with_hh},
      {"listing without dims", "\"203\"\r\n", "  ZEBRA ZD421\r\n", {203, 0, 0}, with_hh},
  };
  for (const auto& c : cases) {
    FakePrinter fake;
    fake.SetCloseAfterReply(true);
    fake.OnCommand("getvar \"head.resolution.in_dpi\"", c.answers);
    if (!c.host_config.empty()) fake.OnCommand("^HH", c.host_config);
    Dims d = getDimsOnce(NetworkAt(fake.address()));
    EXPECT_EQ(d.DPI, c.want.DPI) << c.name;
    EXPECT_EQ(d.HeadWidthDots, c.want.HeadWidthDots) << c.name;
    EXPECT_EQ(d.LabelLengthDots, c.want.LabelLengthDots) << c.name;
    EXPECT_EQ(Received(fake, c.sent.size()), c.sent) << c.name;
  }
  // 108 bytes is 38 + 36 + 34, the three getvar lines with CR LF.
  EXPECT_EQ(kDimsQuery.size(), 108u);
}

TEST(GetDimsTest, SecondAttemptOnlyWhenAValueIsMissing) {
  FakePrinter complete;
  complete.SetCloseAfterReply(true);
  complete.OnCommand("getvar \"head.resolution.in_dpi\"", "\"203\"\r\n\"832\"\r\n\"1218\"\r\n");
  Dims d = GetDims(NetworkAt(complete.address()), "dims-complete");
  EXPECT_EQ(d.DPI, 203);
  EXPECT_EQ(d.HeadWidthDots, 832u);
  EXPECT_EQ(d.LabelLengthDots, 1218u);
  EXPECT_EQ(Received(complete, 1), std::vector<std::string>{kDimsQuery});

  FakePrinter no_resolution;
  no_resolution.SetCloseAfterReply(true);
  no_resolution.OnCommand("getvar \"head.resolution.in_dpi\"", "\"?\"\r\n\"832\"\r\n\"1218\"\r\n");
  // A missing DPI alone brings a second attempt; width and length are set both times, so neither
  // attempt sends ^HH.
  d = GetDims(NetworkAt(no_resolution.address()), "dims-no-resolution");
  EXPECT_EQ(d.DPI, 0);
  EXPECT_EQ(d.HeadWidthDots, 832u);
  EXPECT_EQ(d.LabelLengthDots, 1218u);
  EXPECT_EQ(Received(no_resolution, 2), (std::vector<std::string>{kDimsQuery, kDimsQuery}));
}

TEST(GetDimsTest, PrintersThatGiveNothingGiveZeros) {
  FakePrinter silent;
  Dims d = GetDims(NetworkAt(silent.address()), "dims-silent");
  EXPECT_EQ(d.DPI, 0);
  EXPECT_EQ(d.HeadWidthDots, 0u);
  EXPECT_EQ(d.LabelLengthDots, 0u);
  // Each of the two attempts sends the SGD query and then ^HH, since every value stays 0.
  EXPECT_EQ(Received(silent, 4), (std::vector<std::string>{kDimsQuery, kHostConfigQuery,
                                                           kDimsQuery, kHostConfigQuery}));

  usb::Printer ipp;
  ipp.Connection = "ipp";
  ipp.Address = "127.0.0.1:631";
  d = GetDims(ipp, "dims-ipp");
  EXPECT_EQ(d.DPI, 0);
  EXPECT_EQ(d.HeadWidthDots, 0u);
  EXPECT_EQ(d.LabelLengthDots, 0u);

  // Query failures in both attempts still give zeros, not an error.
  d = GetDims(NetworkAt(RefusedAddress()), "dims-refused");
  EXPECT_EQ(d.DPI, 0);
  EXPECT_EQ(d.HeadWidthDots, 0u);
  EXPECT_EQ(d.LabelLengthDots, 0u);
}

TEST(PrinterLockTest, OperationsOnOneUidTakeTurnsOnTheWire) {
  FakePrinter fake;
  // Slow answers widen the window in which interleaving would show.
  fake.SetReplyDelay(100ms);
  fake.OnCommand("getvar \"media.speed\"", "\"4.0\"\r\n\"8.0\"\r\n\"8.0\"\r\n");
  const usb::Printer p = NetworkAt(fake.address());
  auto work = [&] {
    for (int i = 0; i < 2; ++i) {
      EXPECT_FALSE(SetQuality(p, "lock-shared", 4, 8));
      EXPECT_TRUE(GetQuality(p, "lock-shared").ok());
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();

  // Two threads, two rounds, one write and one query each: eight connections.
  std::vector<std::string> conns = Received(fake, 8);
  std::vector<std::chrono::steady_clock::time_point> at = fake.AcceptedAt();
  ASSERT_EQ(conns.size(), 8u);
  // A quality query keeps the printer for its whole 250 ms answer window:
  // no other connection of the same UID may start within it.
  for (size_t i = 0; i < conns.size(); ++i) {
    if (conns[i] != kQualityQuery) {
      EXPECT_EQ(conns[i], "~SD08\r\n^XA^PR4,4,4^JUS^XZ\r\n");
      continue;
    }
    for (size_t j = i + 1; j < conns.size(); ++j) {
      // Checked against 200 ms, below the window, so scheduling delay does not fail the test.
      EXPECT_GE(at[j] - at[i], 200ms) << "connection " << j << " started during query " << i;
    }
  }
}

TEST(PrinterLockTest, DifferentPrintersRunTogether) {
  FakePrinter one, two;
  for (FakePrinter* f : {&one, &two}) {
    f->OnCommand("getvar \"media.speed\"", "\"4.0\"\r\n\"8.0\"\r\n\"8.0\"\r\n");
  }
  const usb::Printer p1 = NetworkAt(one.address());
  const usb::Printer p2 = NetworkAt(two.address());
  std::thread a([&] { EXPECT_TRUE(GetQuality(p1, "lock-a").ok()); });
  std::thread b([&] { EXPECT_TRUE(GetQuality(p2, "lock-b").ok()); });
  a.join();
  b.join();
  ASSERT_EQ(Received(one, 1).size(), 1u);
  ASSERT_EQ(Received(two, 1).size(), 1u);
  auto gap = one.AcceptedAt()[0] - two.AcceptedAt()[0];
  // Separate printers have separate keys, so both queries start within 150 ms of each other.
  EXPECT_LT(gap < gap.zero() ? -gap : gap, 150ms);
}

// The lock follows the printer, not the text the caller named it by: an
// empty UID (the first printer) and the printer's own UID take turns.
TEST(PrinterLockTest, EmptyUidAndThePrintersUidShareOneLock) {
  FakePrinter fake;
  fake.OnCommand("getvar \"media.speed\"", "\"4.0\"\r\n\"8.0\"\r\n\"8.0\"\r\n");
  const usb::Printer p = NetworkAt(fake.address());
  // GetQuality locks by printerKey of the printer and ignores the UID text, so both threads wait
  // for the same lock.
  std::thread a([&] { EXPECT_TRUE(GetQuality(p, "").ok()); });
  std::thread b([&] { EXPECT_TRUE(GetQuality(p, p.UID()).ok()); });
  a.join();
  b.join();
  ASSERT_EQ(Received(fake, 2).size(), 2u);
  std::vector<std::chrono::steady_clock::time_point> at = fake.AcceptedAt();
  auto gap = at[1] - at[0];
  EXPECT_GE(gap < gap.zero() ? -gap : gap, 200ms);
}

}  // namespace
}  // namespace orvn::printerops
