/*
 * Tests the device-file transport and the dispatch of Write, Read and Query by connection text. A
 * temporary directory stands in for the devices: regular files, FIFOs and an exclusively held
 * pseudo-terminal play devices that record, answer slowly, flood or are busy. The permission and
 * busy cases run Write in a child process through RunUnprivileged, which reports the errno and the
 * elapsed milliseconds as text. The dispatch tests check that only the exact connection names
 * leave the device file, and that IPP reads nothing and refuses Query.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <thread>
#include <utility>

#include "internal/common/unique_fd.h"
#include "internal/usb/printer.h"
#include "internal/usb/transport.h"
#include "tests/support/fake_printer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unprivileged.h"

namespace orvn::usb {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::chrono::milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// Only Connection and DevicePath are set, so the dispatch picks the device file.
Printer UsbAt(const std::string& path) {
  Printer p;
  p.Connection = "usb";
  p.DevicePath = path;
  return p;
}

std::string Pattern(size_t size) {
  std::string s(size, '\0');
  // The letters step by 7 and shift once every 251 bytes (byte 0 is 'A', byte 1 is 'H'), so a
  // piece that is moved or repeated at any offset breaks the match.
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('A' + (i * 7 + i / 251) % 26);
  return s;
}

// What a child process saw of one Write.
struct ChildWrite {
  // Holds the errno of the failed Write, or 0 on success, as parsed from the child's report.
  int sys_errno = -1;   // 0 on success
  long millis = 0;
};

// Runs Write of `p` in a child process; as root the child first drops to
// nobody (65534), since root opens any file and any exclusive terminal. An
// error says why the child could not drop.
Expected<ChildWrite> WriteAsNobody(const Printer& p,
                                   const std::function<void()>& while_waiting = {}) {
  orvn::testing::UnprivilegedOptions options;
  options.while_waiting = while_waiting;
  // The child returns text such as "0 21" (errno, then milliseconds), which is parsed below. An
  // error here means the child could not drop its privileges.
  Expected<std::string> report = orvn::testing::RunUnprivileged(
      [&] {
        auto start = Clock::now();
        Err err = p.Write("^XA^XZ");
        return std::to_string(err ? err->sys_errno() : 0) + " " +
               std::to_string(Since(start).count());
      },
      options);
  if (!report) return report.error();
  ChildWrite out;
  std::istringstream in(*report);
  // A report that does not parse fails the test but is still returned with the defaults -1 and 0.
  EXPECT_TRUE(in >> out.sys_errno >> out.millis) << *report;
  return out;
}

TEST(UsbWriteTest, WritesEveryByteInOrder) {
  orvn::testing::TempDir tmp;
  // The sizes are empty, one byte, exactly one 64 KiB piece, and several pieces with a remainder.
  // The file is made empty again each round, so it holds only this write.
  for (size_t size : {size_t{0}, size_t{1}, size_t{65536}, size_t{200001}}) {
    SCOPED_TRACE(size);
    std::string path = tmp.Write("lp0", "");
    std::string data = Pattern(size);
    EXPECT_FALSE(UsbAt(path).Write(data));
    EXPECT_EQ(tmp.Read("lp0"), data);
  }
}

TEST(UsbWriteTest, MissingDeviceFailsAtOnceWithTheSystemError) {
  orvn::testing::TempDir tmp;
  std::string path = tmp.Path("lp0");
  Printer p = UsbAt(path);
  auto start = Clock::now();
  Err err = p.Write("x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "open " + path + ": no such file or directory");
  EXPECT_EQ(err->sys_errno(), ENOENT);
  // A missing device is reported, not created.
  EXPECT_EQ(::access(path.c_str(), F_OK), -1) << "the device file must not be created";

  Err read_err;
  EXPECT_EQ(p.Read(read_err), "");
  ASSERT_TRUE(read_err);
  EXPECT_EQ(read_err->sys_errno(), ENOENT);
  Err query_err;
  EXPECT_EQ(p.Query("~HS", query_err), "");
  ASSERT_TRUE(query_err);
  EXPECT_EQ(query_err->message(), "open " + path + ": no such file or directory");
  // There is no retry on ENOENT, so all three operations finish within 50 ms, well under the 100
  // ms that five busy retries would take.
  EXPECT_LT(Since(start), 50ms);
}

TEST(UsbWriteTest, PermissionErrorIsNotRetried) {
  orvn::testing::TempDir tmp;
  std::string path = tmp.Write("lp0", "");
  // The folder is open to others while the file is owner-only. When the test is not root, the
  // child runs as the file's owner, so mode 0 denies it too.
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  if (geteuid() != 0) {
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
  }
  Expected<ChildWrite> got = WriteAsNobody(UsbAt(path));
  if (!got) GTEST_SKIP() << got.error().message();
  EXPECT_EQ(got->sys_errno, EACCES);
  // Under 15 ms shows that EACCES is not retried, since a single busy wait alone takes 20 ms.
  EXPECT_LT(got->millis, 15);
}

// A terminal in exclusive mode (TIOCEXCL) refuses further opens with EBUSY,
// like a printer device that another writer holds.
class BusyDevice {
 public:
  BusyDevice() {
    // A pseudo-terminal pair; the path of the slave side acts as the device file.
    master_.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master_ || grantpt(master_.get()) != 0 || unlockpt(master_.get()) != 0) return;
    path_ = ptsname(master_.get());
    slave_.reset(open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave_) return;
    using orvn::testing::kNobody;
    // As root, the slave is given to nobody, so the child that drops to nobody can open it and
    // meets only the exclusive lock.
    if (geteuid() == 0 && fchown(slave_.get(), kNobody, kNobody) != 0) return;
    // ok_ stays false if any step fails, and the tests then skip.
    ok_ = ioctl(slave_.get(), TIOCEXCL) == 0;
  }
  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }
  // Clearing exclusive mode lets the next open of the path succeed.
  void Release() { ioctl(slave_.get(), TIOCNXCL); }

 private:
  UniqueFd master_, slave_;
  std::string path_;
  bool ok_ = false;
};

TEST(UsbWriteTest, BusyDeviceIsRetriedFiveTimes) {
  BusyDevice busy;
  if (!busy.ok()) {
    GTEST_SKIP() << "no pseudo-terminal to hold exclusively";
  }
  Expected<ChildWrite> stays = WriteAsNobody(UsbAt(busy.path()));
  if (!stays) GTEST_SKIP() << stays.error().message();
  EXPECT_EQ(stays->sys_errno, EBUSY);
  EXPECT_GE(stays->millis, 100);   // five attempts, each followed by 20 ms
  EXPECT_LT(stays->millis, 300);

  // Here the lock is released 30 ms into the child's retries, so a later attempt opens the device
  // and Write succeeds after at least one 20 ms wait.
  Expected<ChildWrite> clears = WriteAsNobody(UsbAt(busy.path()), [&] {
    std::this_thread::sleep_for(30ms);
    busy.Release();
  });
  ASSERT_TRUE(clears) << clears.error().message();
  EXPECT_EQ(clears->sys_errno, 0);
  EXPECT_GE(clears->millis, 20);
}

TEST(UsbReadTest, CollectsPiecesForTheWholeWindow) {
  orvn::testing::TempDir tmp;
  std::string fifo = tmp.Path("lp0");
  // A FIFO plays a device that answers in pieces over time.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    // Opening for writing waits until the read side is open.
    UniqueFd fd(open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_EQ(write(fd.get(), "PRINTER STATUS\r\n", 16), 16);
    std::this_thread::sleep_for(80ms);
    ASSERT_EQ(write(fd.get(), "PAPER OUT\r\n", 11), 11);
  });
  Err err;
  auto start = Clock::now();
  std::string got = UsbAt(fifo).Read(err);
  auto took = Since(start);
  writer.join();
  EXPECT_FALSE(err);
  // Both pieces, sent 80 ms apart, land within one window and come back joined.
  EXPECT_EQ(got, "PRINTER STATUS\r\nPAPER OUT\r\n");
  EXPECT_GE(took, 245ms);
  EXPECT_LT(took, 450ms);
}

TEST(UsbReadTest, SilentDeviceGivesEmptyTextAfterTheWindow) {
  orvn::testing::TempDir tmp;
  std::string fifo = tmp.Path("lp0");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Err err;
  auto start = Clock::now();
  // The FIFO has no writer, so every non-blocking read returns 0. That counts as waiting, so Read
  // takes the whole window and returns empty text without an error.
  EXPECT_EQ(UsbAt(fifo).Read(err), "");
  EXPECT_FALSE(err);
  EXPECT_GE(Since(start), 245ms);
}

TEST(UsbReadTest, FloodingDeviceIsKeptToTheAnswerBound) {
  // A regular file plays a device that sends three times what an answer may
  // hold at once.
  orvn::testing::TempDir tmp;
  // A regular file offers 3 MiB at once; reads take it in quickly and only the first
  // kMaxAnswerBytes are kept.
  const std::string flood = Pattern(3 * kMaxAnswerBytes);
  std::string path = tmp.Write("lp0", flood);
  Err err;
  std::string got = UsbAt(path).Read(err);
  EXPECT_FALSE(err) << err->message();
  EXPECT_EQ(got.size(), kMaxAnswerBytes);
  EXPECT_TRUE(got == flood.substr(0, kMaxAnswerBytes));
}

TEST(UsbQueryTest, WritesThenReadsOnASecondOpen) {
  // A regular file plays a device that echoes: the read opens the file
  // anew after the write closed it, so it sees the bytes written.
  orvn::testing::TempDir tmp;
  std::string path = tmp.Write("lp0", "");
  Err err;
  auto start = Clock::now();
  EXPECT_EQ(UsbAt(path).Query("! U1 getvar \"device.languages\"\r\n", err),
            "! U1 getvar \"device.languages\"\r\n");
  EXPECT_FALSE(err);
  // The read half alone takes the whole window.
  EXPECT_GE(Since(start), 245ms);
}

// A printer record names its transport, which gives the connection's text;
// a text set by name reads back as the transport it names, and any other
// text (another letter case, a misspelling, nothing) keeps its letters and
// means USB.
TEST(DispatchTest, ConnectionNamesAndTransportsReadBackAsEachOther) {
  // Each transport maps to its lowercase name and back, and AsAPI reports the same text.
  const std::pair<Transport, std::string> named[] = {
      {Transport::kUsb, "usb"},
      {Transport::kNetwork, "network"},
      {Transport::kIpp, "ipp"},
      {Transport::kBluetooth, "bluetooth"},
  };
  for (const auto& [transport, text] : named) {
    SCOPED_TRACE(text);
    Printer p;
    p.Connection = transport;
    EXPECT_EQ(p.Connection.text(), text);
    EXPECT_EQ(p.AsAPI().connection, text);
    p.Connection = text;
    EXPECT_EQ(p.Connection.transport(), transport);
  }
  // Different letter case, misspellings, trailing spaces and empty text all fall back to USB, but
  // the text is kept as it was given.
  for (const std::string text : {"", "NETWORK", "Ipp", "netwrok", "bluetooth "}) {
    SCOPED_TRACE(text);
    Printer p;
    p.Connection = text;
    EXPECT_EQ(p.Connection.transport(), Transport::kUsb);
    EXPECT_EQ(p.Connection.text(), text);
  }
  EXPECT_EQ(Printer{}.Connection.transport(), Transport::kUsb);
}

TEST(DispatchTest, OnlyTheExactConnectionNamesLeaveTheDeviceFile) {
  orvn::testing::FakePrinter printer;
  orvn::testing::TempDir tmp;
  // Each of these texts, "Network" and "IPP" included, selects the device file. The file receives
  // the job and the fake printer sees no connection.
  for (const std::string connection : {"", "NETWORK", "Network", "IPP", "usb"}) {
    SCOPED_TRACE(connection);
    Printer p;
    p.Connection = connection;
    p.DevicePath = tmp.Write("lp0", "");
    p.Address = printer.address();
    EXPECT_FALSE(p.Write("^XA^XZ"));
    EXPECT_EQ(tmp.Read("lp0"), "^XA^XZ");
  }
  EXPECT_TRUE(printer.Connections().empty());
}

TEST(DispatchTest, IppReadIsEmptyAndQueryIsRefused) {
  orvn::testing::FakePrinter printer;
  printer.SetGreeting("never read");
  Printer p;
  p.Connection = "ipp";
  p.Address = printer.address();
  Err err;
  auto start = Clock::now();
  EXPECT_EQ(p.Read(err), "");
  EXPECT_FALSE(err);
  // IPP Read returns at once without connecting, which is why it takes under 20 ms.
  EXPECT_LT(Since(start), 20ms);

  EXPECT_EQ(p.Query("~HS", err), "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "query not supported over IPP (printer " + printer.address() + ")");
  // Neither Read nor Query connected to the printer.
  EXPECT_TRUE(printer.Connections().empty());
}

}  // namespace
}  // namespace orvn::usb
