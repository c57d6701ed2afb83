#include "internal/printjob/prepare.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/common/unique_fd.h"
#include "internal/printjob/print.h"
#include "internal/usb/network_store.h"
#include "tests/support/fake_printer.h"
#include "tests/support/temp_dir.h"

namespace orvn::printjob {
namespace {

using namespace std::chrono_literals;
using testing::FakePrinter;
using testing::TempDir;

class PreparationTest : public ::testing::Test {
 protected:
  // Stores a raw TCP printer on `port` and returns its UID.
  std::string AddRaw(const std::string& name, uint16_t port) {
    usb::NetworkChange c = usb::AddNetwork(path_, name, "127.0.0.1", port, "");
    EXPECT_FALSE(c.err) << c.err->message();
    return "net:127.0.0.1:" + std::to_string(port);
  }

  TempDir dir_;
  const std::string path_ = dir_.Path("network-printers.json");
};

// The job goes out on the connection opened ahead: the printer sees one
// connection, with the whole job.
TEST_F(PreparationTest, TheJobTakesThePrinterAndConnectionPreparedForIt) {
  FakePrinter printer;
  const std::string uid = AddRaw("Front", printer.port());
  Preparation prep(uid, path_);
  prep.Run();
  std::optional<Preparation::Prepared> prepared = prep.Take(uid);
  ASSERT_TRUE(prepared.has_value());
  EXPECT_EQ(prepared->printer.UID(), uid);
  ASSERT_TRUE(prepared->opened.has_value());

  const std::string zpl = "^XA^FDahead^FS^XZ";
  EXPECT_FALSE(printAndRecord(prepared->printer,
                              PrintJob{.uid = uid, .zpl = zpl, .opened = &*prepared->opened},
                              nullptr, nullptr, nullptr));
  ASSERT_TRUE(printer.WaitForClosed(1, 5s));
  EXPECT_EQ(printer.Connections(), std::vector<std::string>{zpl});
  EXPECT_FALSE(prep.Take(uid).has_value()) << "taken once only";
}

// What a job does not take is closed unused, and a preparation that had
// not begun never runs.
TEST_F(PreparationTest, NothingIsTakenButWhatWasPreparedForTheSamePrinter) {
  FakePrinter first, second;
  const std::string first_uid = AddRaw("First", first.port());
  const std::string second_uid = AddRaw("Second", second.port());

  Preparation other(first_uid, path_);
  other.Run();
  EXPECT_FALSE(other.Take(second_uid).has_value());
  ASSERT_TRUE(first.WaitForClosed(1, 5s));
  EXPECT_EQ(first.Connections(), std::vector<std::string>{""});

  Preparation late(second_uid, path_);
  EXPECT_FALSE(late.Take(second_uid).has_value());
  late.Run();
  Preparation dropped(second_uid, path_);
  dropped.Drop();
  dropped.Run();
  EXPECT_FALSE(dropped.Take(second_uid).has_value());
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(second.Connections().empty());

  Preparation unknown("net:127.0.0.1:1", path_);
  unknown.Run();
  EXPECT_FALSE(unknown.Take("net:127.0.0.1:1").has_value());
}

// A printer that refuses the connection is still found; the write then
// connects itself and reports its own failure.
TEST_F(PreparationTest, AConnectionThatFailedIsLeftToTheWrite) {
  uint16_t port = 0;
  {
    FakePrinter gone;
    port = gone.port();
  }
  const std::string uid = AddRaw("Gone", port);
  Preparation prep(uid, path_);
  prep.Run();
  std::optional<Preparation::Prepared> prepared = prep.Take(uid);
  ASSERT_TRUE(prepared.has_value());
  EXPECT_FALSE(prepared->opened.has_value());
}

// A printer that ended the prepared connection before the job was whole
// gets the job on a new one.
TEST_F(PreparationTest, AConnectionThePrinterEndedMeanwhileIsReplaced) {
  UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener.get(), 4), 0);
  ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // Ends the first connection at once, and reads the second to its end.
  std::string got;
  std::thread printer([&] {
    UniqueFd first(accept(listener.get(), nullptr, nullptr));
    first.reset();
    pollfd next{listener.get(), POLLIN, 0};
    if (poll(&next, 1, 5000) != 1) return;
    UniqueFd second(accept(listener.get(), nullptr, nullptr));
    char buf[4096];
    for (ssize_t n; (n = read(second.get(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  });

  const std::string uid = AddRaw("Brief", ntohs(addr.sin_port));
  Preparation prep(uid, path_);
  prep.Run();
  std::optional<Preparation::Prepared> prepared = prep.Take(uid);
  ASSERT_TRUE(prepared.has_value() && prepared->opened.has_value());
  pollfd ended{prepared->opened->fd.get(), POLLIN, 0};
  ASSERT_EQ(poll(&ended, 1, 5000), 1);

  const std::string zpl = "^XA^FDagain^FS^XZ";
  EXPECT_FALSE(printAndRecord(prepared->printer,
                              PrintJob{.uid = uid, .zpl = zpl, .opened = &*prepared->opened},
                              nullptr, nullptr, nullptr));
  printer.join();
  EXPECT_EQ(got, zpl);
}

}  // namespace
}  // namespace orvn::printjob
