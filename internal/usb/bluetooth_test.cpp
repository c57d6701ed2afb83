/*
 * Tests the Bluetooth side of the agent: the name filter, address parsing, the connect path's
 * errors, the RFCOMM send and collect loops, the BlueZ property rules and discovery over D-Bus.
 * The loops run over a local stream socket pair, so no Bluetooth hardware is needed, and discovery
 * runs against python3-dbusmock on a private bus that the system-bus variable points at. Timing
 * tests check lower and upper bounds against the steady clock, leaving room for scheduler delay.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "internal/common/subprocess.h"
#include "internal/common/unique_fd.h"
#include "internal/usb/bluetooth.h"
#include "internal/usb/transport.h"
#include "tests/support/child.h"
#include "tests/support/eventually.h"
#include "tests/support/private_bus.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace orvn::usb {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testing::Child;
using testing::PrivateBus;
using testing::ScopedEnv;

// Elapsed whole milliseconds since `start`, for the timing bounds below.
std::chrono::milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

TEST(BluetoothNameTest, LooksLikeZebra) {
  // Matching is by substring anywhere in the name, after upper-casing: "XXZQ520" and "AZDB" match
  // on ZQ and ZD, while "Z D", "Q L N" and "Zebr" hold none of the tokens whole.
  const std::pair<const char*, bool> cases[] = {
      {"Zebra", true},         {"zebra printer", true}, {"XXZQ520", true},   {"zd421", true},
      {"ZBR4711", true},       {"iMZ320", true},        {"\xC4\xB1MZ220", true},   // dotless i
      {"QLn420", true},        {"AZDB", true},          {"Phone", false},    {"", false},
      {"Z D", false},          {"Zebr", false},         {"Q L N", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(looksLikeZebraBT(name), want) << name;
}

TEST(BluetoothAddressTest, ParseBDAddr) {
  // Surrounding white space is dropped, hex case does not matter, and the bytes come out reversed:
  // 00:07:4d:A1:b2:C3 gives C3 B2 A1 4D 07 00.
  auto ok = parseBDAddr(" 00:07:4d:A1:b2:C3 \n");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(*ok, (std::array<uint8_t, 6>{0xC3, 0xB2, 0xA1, 0x4D, 0x07, 0x00}));
  // One or two hex digits from the start; what follows them is ignored.
  auto lenient = parseBDAddr("1:2:3:4:5:6fx");
  ASSERT_TRUE(lenient.ok());
  // "6fx" reads as 0x6F, and single digits such as "1" read as 0x01.
  EXPECT_EQ(*lenient, (std::array<uint8_t, 6>{0x6F, 5, 4, 3, 2, 1}));

  // The empty text splits into one field, hence "got 1"; octets are counted from 0, so "zz" is
  // octet 2 and the empty field between "33" and "55" is octet 4.
  const std::pair<const char*, const char*> bad[] = {
      {"00:11:22:33:44", "expected 6 colon-separated octets, got 5"},
      {"00:11:22:33:44:55:66", "expected 6 colon-separated octets, got 7"},
      {"", "expected 6 colon-separated octets, got 1"},
      {"00:11:zz:33:44:55", "octet 2 (\"zz\"): expected integer"},
      {"00:11:22:33::55", "octet 4 (\"\"): unexpected EOF"},
  };
  for (const auto& [text, want] : bad) {
    auto got = parseBDAddr(text);
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_EQ(got.error().message(), want) << text;
  }
}

// This machine has no Bluetooth sockets: the connect path ends at socket()
// with the operating system's error, passed on through every operation.
TEST(BluetoothDialTest, ErrorsOfTheConnectPath) {
  Printer p;
  p.Connection = "bluetooth";
  p.DevicePath = "00:07:4D:11:22:33";
  {
    // Opens a socket of the same family the dial uses; if that works, dialRFCOMM would try a real
    // connect, so the test cannot rely on the expected failure.
    UniqueFd probe(socket(AF_BLUETOOTH, SOCK_STREAM | SOCK_CLOEXEC, 3));
    if (probe) GTEST_SKIP() << "this machine has Bluetooth: no printer to connect to";
  }
  auto fd = dialRFCOMM(p.DevicePath, 1);
  ASSERT_FALSE(fd.ok());
  EXPECT_EQ(fd.error().message(), "socket(AF_BLUETOOTH/RFCOMM): " + ErrnoText(EAFNOSUPPORT));
  EXPECT_EQ(fd.error().sys_errno(), EAFNOSUPPORT);

  // Write, Query and Read each fail with the same errno, so all three reach the socket through the
  // same dial.
  Err err = p.Write("^XA^XZ");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), fd.error().message());
  EXPECT_EQ(err->sys_errno(), EAFNOSUPPORT);
  EXPECT_EQ(p.Query("~HS\r\n", err), "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->sys_errno(), EAFNOSUPPORT);
  EXPECT_EQ(p.Read(err), "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->sys_errno(), EAFNOSUPPORT);

  // Since socket() fails on this machine, getting the parse error here shows that the address is
  // parsed before any socket is opened.
  p.DevicePath = "00:07:4D:11:22";
  err = p.Write("x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(),
            "parse bdaddr \"00:07:4D:11:22\": expected 6 colon-separated octets, got 5");
}

// The RFCOMM loops over a stream socket pair: `ours` plays the agent's
// socket, `printer` the printer's end.
class RfcommLoopTest : public ::testing::Test {
 protected:
  // An AF_UNIX stream pair is enough because the loops only need stream socket behaviour: partial
  // sends, blocking reads and end of stream.
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ours.reset(sv[0]);
    printer.reset(sv[1]);
  }
  // Reads until recv returns 0, when `ours` closes, or fails.
  std::string ReadAll() {
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = recv(printer.get(), buf, sizeof buf, 0)) > 0;) {
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  UniqueFd ours, printer;
  const std::string addr = "00:07:4D:11:22:33";
};

TEST_F(RfcommLoopTest, SendsEveryByte) {
  // The byte pattern i*7 makes lost, repeated or reordered bytes show up in the comparison.
  std::string data(3 << 20, '\0');   // far more than the socket takes at once
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  // The reader must run alongside the send: with no one reading, the send would fill the socket
  // buffer and stall.
  auto reader = std::async(std::launch::async, [&] { return ReadAll(); });
  EXPECT_EQ(rfcommSend(ours.get(), addr, data), std::nullopt);
  // Closing `ours` lets ReadAll see end of stream and return.
  ours.reset();
  EXPECT_TRUE(reader.get() == data);
  // Empty data gives no error.
  EXPECT_EQ(rfcommSend(printer.get(), addr, ""), std::nullopt);
}

TEST_F(RfcommLoopTest, SendToAClosedPrinter) {
  // With the printer's end closed, the send fails with EPIPE, reported with the address.
  printer.reset();
  Err err = rfcommSend(ours.get(), addr, "^XA^XZ");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "write rfcomm " + addr + ": " + ErrnoText(EPIPE));
  EXPECT_EQ(err->sys_errno(), EPIPE);
}

TEST_F(RfcommLoopTest, AStallIsBoundOnceNotPerSend) {
  // The printer stops reading: the socket takes what it has room for, then
  // nothing more. The send gives up one stall bound after the last byte was
  // taken, not a bound for each piece the socket takes.
  constexpr auto kStall = 1s;
  // 8 MiB is far more than the socket buffers hold, so the send must stall once they are full.
  std::string data(8 << 20, 'Z');
  auto start = Clock::now();
  Err err = rfcommSend(ours.get(), addr, data, kStall);
  auto took = Since(start);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "write rfcomm " + addr + ": i/o timeout");
  EXPECT_EQ(err->sys_errno(), ETIMEDOUT);
  EXPECT_GE(took, 950ms);
  // The upper bound sits under two stall bounds, so a bound restarted for each accepted piece
  // would fail it.
  EXPECT_LT(took, 1800ms);
}

TEST_F(RfcommLoopTest, APrinterThatKeepsReadingIsNeverStalled) {
  // Slower in all than the stall bound, but never still for that long.
  constexpr auto kStall = 1s;
  // The reader drains at most 128 KiB per recv and then sleeps 200 ms, so 1 MiB takes at least
  // eight rounds, well over the one-second total, while no single pause reaches the stall bound.
  std::string data(1 << 20, 'Z');
  auto reader = std::async(std::launch::async, [&] {
    std::string got;
    char buf[128 << 10];
    for (ssize_t n; (n = recv(printer.get(), buf, sizeof buf, 0)) > 0;) {
      got.append(buf, static_cast<size_t>(n));
      std::this_thread::sleep_for(200ms);
    }
    return got.size();
  });
  auto start = Clock::now();
  EXPECT_EQ(rfcommSend(ours.get(), addr, data, kStall), std::nullopt);
  EXPECT_GT(Since(start), kStall);
  // Closing ends the reader's loop so it can report the byte count.
  ours.reset();
  EXPECT_EQ(reader.get(), data.size());
}

TEST_F(RfcommLoopTest, FloodingPrinterIsKeptToTheAnswerBound) {
  // Three times the cap, so most of the flood must be dropped; the letters cycle so the kept
  // prefix can be checked byte for byte.
  std::string flood(3 * kMaxAnswerBytes, '\0');
  for (size_t i = 0; i < flood.size(); ++i) flood[i] = static_cast<char>('A' + i % 23);
  // Sends until the agent's side goes.
  std::thread printer_side([&] {
    std::string_view rest = flood;
    while (!rest.empty()) {
      // MSG_NOSIGNAL turns a send to the closed peer into an error return instead of SIGPIPE,
      // which ends this thread.
      ssize_t n = send(printer.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      rest.remove_prefix(static_cast<size_t>(n));
    }
  });
  Err err;
  std::string got = rfcommCollect(ours.get(), addr, err);
  // `ours` is closed before the join: otherwise the printer thread could block forever in send
  // with the buffers full.
  ours.reset();
  printer_side.join();
  // Cutting the answer at the cap is not an error.
  EXPECT_EQ(err, std::nullopt);
  EXPECT_EQ(got.size(), kMaxAnswerBytes);
  EXPECT_TRUE(got == flood.substr(0, kMaxAnswerBytes));
}

TEST_F(RfcommLoopTest, CollectNothing) {
  auto start = Clock::now();
  Err err;
  EXPECT_EQ(rfcommCollect(ours.get(), addr, err), "");
  auto took = Since(start);
  EXPECT_EQ(err, std::nullopt);
  // With the peer open and silent, collect waits out its window of about 250 ms; 240 ms leaves
  // room for clock granularity.
  EXPECT_GE(took, 240ms);
  EXPECT_LT(took, 1s);
}

TEST_F(RfcommLoopTest, CollectEndsWhenThePrinterCloses) {
  ASSERT_EQ(send(printer.get(), "\x02" "030,0,0\x03", 9, 0), 9);
  printer.reset();
  auto start = Clock::now();
  Err err;
  EXPECT_EQ(rfcommCollect(ours.get(), addr, err), "\x02" "030,0,0\x03");
  EXPECT_EQ(err, std::nullopt);
  // End of stream ends the collect at once, well inside the 250 ms window.
  EXPECT_LT(Since(start), 100ms);
}

TEST_F(RfcommLoopTest, CollectJoinsPiecesWithinTheWindow) {
  std::thread answer([&] {
    // The first two pieces, 100 ms apart, fall within the window and are joined; the third, about
    // 700 ms in, comes after collect has returned.
    send(printer.get(), "first ", 6, 0);
    std::this_thread::sleep_for(100ms);
    send(printer.get(), "second", 6, 0);
    std::this_thread::sleep_for(600ms);
    send(printer.get(), "too late", 8, 0);
  });
  Err err;
  EXPECT_EQ(rfcommCollect(ours.get(), addr, err), "first second");
  EXPECT_EQ(err, std::nullopt);
  answer.join();
}

TEST_F(RfcommLoopTest, CollectReadError) {
  // A pipe's read end is not a socket, so the socket read fails with ENOTSOCK, which drives the
  // read error path.
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  Err err;
  EXPECT_EQ(rfcommCollect(read_end.get(), addr, err), "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "read rfcomm " + addr + ": " + ErrnoText(ENOTSOCK));
  EXPECT_EQ(err->sys_errno(), ENOTSOCK);
}

TEST(BluetoothDeviceTest, PropertyRules) {
  auto dev = [](BtProperties props) { return btPrinterFromDevice(props); };
  // The Name is trimmed and wins over the Alias when not empty; Manufacturer is fixed, and Serial,
  // which is also the API uid, is "bt:" and the address.
  auto zq = dev({{"Paired", true}, {"Name", std::string("  Zebra ZQ520 ")},
                 {"Alias", std::string("x")}, {"Address", std::string("00:07:4D:11:22:33")}});
  ASSERT_TRUE(zq);
  EXPECT_EQ(zq->Connection, "bluetooth");
  EXPECT_EQ(zq->DevicePath, "00:07:4D:11:22:33");
  EXPECT_EQ(zq->Manufacturer, "Zebra Technologies");
  EXPECT_EQ(zq->Product, "Zebra ZQ520");
  EXPECT_EQ(zq->Serial, "bt:00:07:4D:11:22:33");
  EXPECT_EQ(zq->AsAPI().uid, "bt:00:07:4D:11:22:33");
  EXPECT_TRUE(zq->SysPath.empty() && zq->Address.empty() && zq->VendorID.empty());

  // An empty Name falls back to the Alias.
  auto alias = dev({{"Paired", true}, {"Name", std::string()}, {"Alias", std::string("ZD421")},
                    {"Address", std::string("A")}});
  ASSERT_TRUE(alias);
  EXPECT_EQ(alias->Product, "ZD421");
  // Wrong types count as missing.
  auto typed = dev({{"Paired", true}, {"Name", std::monostate{}}, {"Alias", std::string("ZQ6")},
                    {"Address", std::string("A")}});
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->Product, "ZQ6");
  // Paired must be a boolean true: the text "true" does not count.
  EXPECT_FALSE(dev({{"Paired", std::string("true")}, {"Name", std::string("ZQ")},
                    {"Address", std::string("A")}}));
  EXPECT_FALSE(dev({{"Paired", false}, {"Name", std::string("ZQ")}, {"Address", std::string("A")}}));
  // A missing or empty Address drops the device.
  EXPECT_FALSE(dev({{"Paired", true}, {"Name", std::string("ZQ")}}));
  EXPECT_FALSE(dev({{"Paired", true}, {"Name", std::string("ZQ")}, {"Address", std::string()}}));
  // The Alias is not consulted when the Name is set, so a non-Zebra Name rejects the device even
  // with a Zebra-like Alias.
  EXPECT_FALSE(dev({{"Paired", true}, {"Name", std::string("Phone")}, {"Alias", std::string("ZQ")},
                    {"Address", std::string("A")}}));
}

// Discovery against python3-dbusmock playing BlueZ on a private bus that
// stands in for the system bus.
class BlueZDiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips when the private bus could not be started; otherwise points the system-bus variable at
    // it, so both the mock and the client under test use it.
    if (!bus_.problem().empty()) GTEST_SKIP() << bus_.problem();
    env_.Set("DBUS_SYSTEM_BUS_ADDRESS", bus_.address());
  }

  // Starts the bluez5 template (or a bare mock of BlueZ's object manager)
  // and waits until it answers.
  void StartMock(const std::vector<std::string>& args) {
    // The mock logs its calls to a file in the test's temporary folder.
    std::vector<std::string> argv{"/usr/bin/python3", "-m", "dbusmock", "--system",
                                  "--logfile", log_.Path("calls")};
    argv.insert(argv.end(), args.begin(), args.end());
    Expected<pid_t> pid = Spawn(argv, EnvironWith({"DBUS_SYSTEM_BUS_ADDRESS=" + bus_.address()}));
    ASSERT_TRUE(pid.ok()) << pid.error().message();
    mock_ = Child(*pid);
    // Polls until Introspect on "/" no longer returns an error text, for at most 10 s.
    ASSERT_TRUE(testing::Eventually(
        [&] { return Call("/", "org.freedesktop.DBus.Introspectable.Introspect", {}).rfind("ERROR", 0) != 0; },
        10s))
        << "python3-dbusmock did not come up on the private bus";
  }

  std::string Call(const std::string& path, const std::string& method,
                   const std::vector<std::string>& args) {
    // A gdbus call to org.bluez on the private bus; its output begins with "ERROR" when the call
    // fails.
    std::vector<std::string> argv{"--dest", "org.bluez", "--object-path", path, "--method", method};
    argv.insert(argv.end(), args.begin(), args.end());
    return bus_.Gdbus(argv);
  }

  // A device object of our own making, with exactly these properties.
  void AddDeviceObject(const std::string& path, const std::string& props) {
    // Fails the test when the AddObject call returns an error.
    ASSERT_EQ(Call("/", "org.freedesktop.DBus.Mock.AddObject",
                   {path, "org.bluez.Device1", props, "[]"}).rfind("ERROR", 0),
              std::string::npos);
  }

  // "serial product" lines, sorted, so the order of discovery does not matter.
  static std::vector<std::string> Summary(const std::vector<Printer>& printers) {
    std::vector<std::string> out;
    for (const auto& p : printers) out.push_back(p.Serial + " " + p.Product);
    std::sort(out.begin(), out.end());
    return out;
  }

  PrivateBus bus_;
  ScopedEnv env_;
  testing::TempDir log_;
  Child mock_;
};

TEST_F(BlueZDiscoveryTest, PairedZebraLikeDevicesAreListed) {
  StartMock({"--template", "bluez5"});
  const std::string mock = "org.bluez.Mock.";
  // The bluez5 template needs an adapter before it can hold devices.
  ASSERT_EQ(Call("/", mock + "AddAdapter", {"hci0", "desk"}).rfind("ERROR", 0), std::string::npos);
  for (const auto& [address, name, paired] :
       std::vector<std::tuple<std::string, std::string, bool>>{
           {"00:07:4D:00:00:01", "Zebra ZQ520", true},
           {"00:07:4D:00:00:02", "zebra label printer", true},
           {"00:07:4D:00:00:03", "XXZD421", true},
           {"00:07:4D:00:00:04", "ZQ630 unpaired", false},
           {"00:07:4D:00:00:05", "Pixel phone", true}}) {
    ASSERT_EQ(Call("/", mock + "AddDevice", {"hci0", address, name}).rfind("ERROR", 0),
              std::string::npos);
    if (paired) {
      ASSERT_EQ(Call("/", mock + "PairDevice", {"hci0", address, "1664"}).rfind("ERROR", 0),
                std::string::npos);
    }
  }
  // Hand-made objects test the property rules on the bus: the empty Name falls back to the Alias,
  // a missing Address or a text Paired drop the device, and an int32 Name counts as missing while
  // the extra RSSI property is ignored.
  AddDeviceObject("/org/bluez/hci0/dev_alias",
                  "{'Paired': <true>, 'Name': <''>, 'Alias': <'iMZ320'>, "
                  "'Address': <'00:07:4D:00:00:06'>}");
  AddDeviceObject("/org/bluez/hci0/dev_noaddr", "{'Paired': <true>, 'Name': <'ZQ110'>}");
  AddDeviceObject("/org/bluez/hci0/dev_strpaired",
                  "{'Paired': <'true'>, 'Name': <'ZQ111'>, 'Address': <'00:07:4D:00:00:08'>}");
  AddDeviceObject("/org/bluez/hci0/dev_intname",
                  "{'Paired': <true>, 'Name': <int32 7>, 'Alias': <'QLn320'>, "
                  "'Address': <'00:07:4D:00:00:09'>, 'RSSI': <int16 -40>}");

  BlueZClient client;
  auto found = client.Discover();
  ASSERT_TRUE(found.ok()) << found.error().message();
  // Of the template's devices, the unpaired one and the phone are dropped; of the hand-made ones,
  // only the Alias and int Name objects stay.
  EXPECT_EQ(Summary(*found), (std::vector<std::string>{
                                 "bt:00:07:4D:00:00:01 Zebra ZQ520",
                                 "bt:00:07:4D:00:00:02 zebra label printer",
                                 "bt:00:07:4D:00:00:03 XXZD421",
                                 "bt:00:07:4D:00:00:06 iMZ320",
                                 "bt:00:07:4D:00:00:09 QLn320",
                             }));
  // The connection stays and serves the next discovery.
  auto again = client.Discover();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(Summary(*again), Summary(*found));

  // The process-wide client and DiscoverAll see the same printers, after USB.
  Discovered all = DiscoverAll("", DiscoveryRoots{"/nonexistent", "/nonexistent"});
  EXPECT_EQ(all.err, std::nullopt);
  EXPECT_EQ(Summary(all.printers), Summary(*found));
}

TEST_F(BlueZDiscoveryTest, NoBlueZOrNoBusGivesNoPrinters) {
  BlueZClient client;
  // The bus is up but nothing owns org.bluez: an empty list, not an error.
  auto none = client.Discover();
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  // A socket path in a new temporary folder that nothing listens on: the connect fails at once,
  // and that still gives an empty list without error.
  env_.Set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + testing::TempDir().Path("no-bus"));
  BlueZClient no_bus;
  auto start = Clock::now();
  auto nothing = no_bus.Discover();
  ASSERT_TRUE(nothing.ok());
  EXPECT_TRUE(nothing->empty());
  EXPECT_LT(Since(start), 1s);
}

TEST_F(BlueZDiscoveryTest, ConnectionIsOpenedAgainAfterTheBusGoes) {
  BlueZClient client;
  ASSERT_TRUE(client.Discover().ok());   // opens the connection; no BlueZ yet
  // With the bus gone, the old connection fails and the discovery gives an empty list.
  bus_.Stop();
  auto gone = client.Discover();
  ASSERT_TRUE(gone.ok());
  EXPECT_TRUE(gone->empty());

  // A new bus (as after a restart of the system bus), with BlueZ on it.
  PrivateBus second;
  ASSERT_EQ(second.problem(), "");
  // The client reads the bus address again when it reconnects, so it finds the new bus.
  env_.Set("DBUS_SYSTEM_BUS_ADDRESS", second.address());
  Expected<pid_t> pid = Spawn({"/usr/bin/python3", "-m", "dbusmock", "--system", "--logfile",
                               log_.Path("second"), "--template", "bluez5"},
                              EnvironWith({"DBUS_SYSTEM_BUS_ADDRESS=" + second.address()}));
  ASSERT_TRUE(pid.ok());
  Child mock(*pid);
  auto call = [&](const std::string& method, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"--dest", "org.bluez", "--object-path", "/", "--method",
                                  "org.bluez.Mock." + method};
    argv.insert(argv.end(), args.begin(), args.end());
    return second.Gdbus(argv);
  };
  // The AddAdapter call both waits for the mock to come up and adds the adapter.
  ASSERT_TRUE(testing::Eventually(
      [&] { return call("AddAdapter", {"hci0", "desk"}).rfind("ERROR", 0) != 0; }, 10s));
  ASSERT_EQ(call("AddDevice", {"hci0", "00:07:4D:00:00:01", "ZQ520"}).rfind("ERROR", 0),
            std::string::npos);
  ASSERT_EQ(call("PairDevice", {"hci0", "00:07:4D:00:00:01", "1664"}).rfind("ERROR", 0),
            std::string::npos);
  auto back = client.Discover();
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(Summary(*back), std::vector<std::string>{"bt:00:07:4D:00:00:01 ZQ520"});
}

TEST_F(BlueZDiscoveryTest, AReplyOfTheWrongShapeIsADecodeError) {
  StartMock({"org.bluez", "/", "org.freedesktop.DBus.ObjectManager"});
  // A GetManagedObjects that returns a plain string instead of the object tree.
  ASSERT_EQ(Call("/", "org.freedesktop.DBus.Mock.AddMethod",
                 {"org.freedesktop.DBus.ObjectManager", "GetManagedObjects", "", "s", "ret = 'x'"})
                .rfind("ERROR", 0),
            std::string::npos);
  BlueZClient client;
  auto got = client.Discover();
  ASSERT_FALSE(got.ok());
  // Unlike a missing bus or BlueZ, a reply of the wrong shape is reported as an error.
  EXPECT_TRUE(got.error().message().rfind("decode BlueZ object tree: ", 0) == 0)
      << got.error().message();
}

TEST_F(BlueZDiscoveryTest, AHungBlueZIsGivenUpOnWithinTheBound) {
  // Owns the name and never answers.
  Expected<pid_t> pid = Spawn(
      {"/usr/bin/python3", "-c",
       "import dbus, time\n"
       "b = dbus.bus.BusConnection('" + bus_.address() + "')\n"
       "b.request_name('org.bluez')\n"
       "time.sleep(60)\n"});
  ASSERT_TRUE(pid.ok());
  Child hung(*pid);
  // Waits until the hung process owns org.bluez, so the discovery's call goes to an owner that
  // never answers rather than failing at once for lack of an owner.
  ASSERT_TRUE(testing::Eventually(
      [&] { return bus_.Gdbus({"--dest", "org.freedesktop.DBus", "--object-path",
                               "/org/freedesktop/DBus", "--method",
                               "org.freedesktop.DBus.NameHasOwner", "org.bluez"})
                       .find("true") != std::string::npos; },
      10s));
  BlueZClient client(400ms);
  auto start = Clock::now();
  // Two discoveries at once: the second waits for the first's connection,
  // but not past its own bound.
  auto other = std::async(std::launch::async, [&] { return client.Discover(); });
  auto found = client.Discover();
  auto found2 = other.get();
  auto took = Since(start);
  ASSERT_TRUE(found.ok() && found2.ok());
  // A call that runs out of time gives an empty list, not an error.
  EXPECT_TRUE(found->empty() && found2->empty());
  EXPECT_GE(took, 350ms);
  // Both discoveries end within about one bound each, since the second's wait for the lock counts
  // against its own 400 ms.
  EXPECT_LT(took, 1500ms);
}

}  // namespace
}  // namespace orvn::usb
