/*
 * Finds paired Bluetooth printers through BlueZ on the system bus and exchanges data with them
 * over RFCOMM channel 1. Discover sends one GetManagedObjects call, decodes each org.bluez.Device1
 * property set into a BtProperties map, and turns the sets that btPrinterFromDevice accepts into
 * Printer records. The one client behind DiscoverBluetooth keeps its system-bus connection between
 * calls behind a timed mutex, and reopens it after the bus closes it. writeBluetooth,
 * queryBluetooth and readBluetooth each dial a new socket: a non-blocking connect bounded by
 * kConnectBound, then sends bounded by a stall time and reads bounded by kAnswerWindow.
 */
#include "internal/usb/bluetooth.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include "internal/common/quote.h"
#include "internal/common/strings.h"
#include "internal/common/utf8.h"
#include "internal/usb/transport.h"

namespace orvn::usb {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kDeviceInterface = "org.bluez.Device1";
constexpr uint8_t kPrinterChannel = 1;
constexpr int kBtProtoRFCOMM = 3;
constexpr auto kConnectBound = 10s;
// Serves both as each read's time-out and as the total time rfcommCollect keeps reading.
constexpr auto kAnswerWindow = 250ms;
constexpr size_t kReadBuffer = 4096;

// The kernel's struct sockaddr_rc: the device address is packed, so the
// whole record is 10 bytes.
struct SockaddrRC {
  sa_family_t rc_family;
  uint8_t rc_bdaddr[6];
  uint8_t rc_channel;
};
static_assert(sizeof(SockaddrRC) == 10);

// ---- BlueZ's object tree -------------------------------------------------

// Reads one property value of the form "v"; other types than boolean and
// text are stepped over.
int ReadProperty(sd_bus_message* m, BtProperty& out) {
  const char* contents = nullptr;
  // Peeks the variant's inner signature, so that the read below can name the type.
  int r = sd_bus_message_peek_type(m, nullptr, &contents);
  if (r < 0) return r;
  if (contents != nullptr && std::strcmp(contents, "b") == 0) {
    int b = 0;
    // sd-bus hands a D-Bus boolean back as an int, so any non-zero value counts as true.
    r = sd_bus_message_read(m, "v", "b", &b);
    out = b != 0;
  } else if (contents != nullptr && std::strcmp(contents, "s") == 0) {
    const char* s = nullptr;
    r = sd_bus_message_read(m, "v", "s", &s);
    out = std::string(s != nullptr ? s : "");
  } else {
    r = sd_bus_message_skip(m, "v");
    // An unknown type still consumes its variant, so the reader stays in step with the message,
    // and the property is stored as monostate.
    out = std::monostate{};
  }
  return r;
}

// a{sv} into `props`.
int ReadProperties(sd_bus_message* m, BtProperties& props) {
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r < 0) return r;
  // Entering an entry returns 0 at the end of the array, which ends the loop; a negative value is
  // an error, checked after the loop.
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* name = nullptr;
    if ((r = sd_bus_message_read(m, "s", &name)) < 0) return r;
    BtProperty value;
    if ((r = ReadProperty(m, value)) < 0) return r;
    // When a name repeats, the later value replaces the earlier one.
    props[name] = std::move(value);
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

// The org.bluez.Device1 property sets of a GetManagedObjects reply
// (a{oa{sa{sv}}}), in the reply's order.
int ReadDevices(sd_bus_message* m, std::vector<BtProperties>& devices) {
  int r = sd_bus_message_enter_container(m, 'a', "{oa{sa{sv}}}");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'e', "oa{sa{sv}}")) > 0) {
    // The object path is not kept; each object that has a Device1 interface adds one entry.
    if ((r = sd_bus_message_skip(m, "o")) < 0) return r;
    if ((r = sd_bus_message_enter_container(m, 'a', "{sa{sv}}")) < 0) return r;
    while ((r = sd_bus_message_enter_container(m, 'e', "sa{sv}")) > 0) {
      const char* iface = nullptr;
      if ((r = sd_bus_message_read(m, "s", &iface)) < 0) return r;
      if (std::strcmp(iface, kDeviceInterface) == 0) {
        BtProperties props;
        if ((r = ReadProperties(m, props)) < 0) return r;
        devices.push_back(std::move(props));
      } else if ((r = sd_bus_message_skip(m, "a{sv}")) < 0) {
        return r;
      }
      if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    if (r < 0) return r;
    // Leaves the object's interface array, then its dictionary entry.
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

uint64_t MicrosUntil(Clock::time_point deadline) {
  // Rounds up, so a fraction of a microsecond left still counts as 1; a passed deadline gives 0,
  // which callers treat as expired.
  auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<uint64_t>(left) : 0;
}

// Opens the system bus and waits until it has said hello, before `deadline`.
sdbus::BusPtr OpenSystemBus(Clock::time_point deadline) {
  sd_bus* raw = nullptr;
  if (sd_bus_open_system(&raw) < 0) return nullptr;
  sdbus::BusPtr bus(raw);
  for (;;) {
    // The bus is ready only after the Hello reply has been processed; until then, pending work is
    // processed and then the connection waits for the time left.
    int ready = sd_bus_is_ready(bus.get());
    if (ready > 0) return bus;
    if (ready < 0) return nullptr;
    int r = sd_bus_process(bus.get(), nullptr);
    if (r < 0) return nullptr;
    if (r > 0) continue;
    uint64_t left = MicrosUntil(deadline);
    if (left == 0) return nullptr;
    if (sd_bus_wait(bus.get(), left) < 0) return nullptr;
  }
}

// ---- RFCOMM ---------------------------------------------------------------

void SetTimeout(int fd, int option, std::chrono::microseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000000);
  // 250 ms, for example, becomes 0 s and 250000 µs.
  tv.tv_usec = static_cast<suseconds_t>(t.count() % 1000000);
  setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---- discovery ------------------------------------------------------------

bool btVariantBool(const BtProperties& props, const std::string& name) {
  auto it = props.find(name);
  // False when the property is missing or not a boolean.
  return it != props.end() && std::holds_alternative<bool>(it->second) && std::get<bool>(it->second);
}

std::string btVariantString(const BtProperties& props, const std::string& name) {
  auto it = props.find(name);
  if (it == props.end() || !std::holds_alternative<std::string>(it->second)) return {};
  return std::get<std::string>(it->second);
}

bool looksLikeZebraBT(std::string_view name) {
  // Upper-case the letters that can become part of a token: ASCII, and the
  // dotless i, whose capital is I.
  std::string upper;
  upper.reserve(name.size());
  while (!name.empty()) {
    Utf8Rune rune = DecodeUtf8(name);
    name.remove_prefix(rune.size);
    if (rune.code == 0x131) {
      upper.push_back('I');
    } else if (rune.code < 0x80) {
      char c = static_cast<char>(rune.code);
      upper.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    } else {
      // Any other non-ASCII rune becomes one byte that matches no token, so it can neither form a
      // token nor complete one.
      upper.push_back('\x80');   // matches no token
    }
  }
  for (std::string_view token : {"ZBR", "ZEBRA", "ZQ", "IMZ", "QLN", "ZD"}) {
    // A token anywhere in the name is enough: "zq520" becomes "ZQ520", which contains "ZQ".
    if (upper.find(token) != std::string::npos) return true;
  }
  return false;
}

std::optional<Printer> btPrinterFromDevice(const BtProperties& device) {
  if (!btVariantBool(device, "Paired")) return std::nullopt;
  std::string name = btVariantString(device, "Name");
  // Alias is used only when Name is absent, empty or not text.
  if (name.empty()) name = btVariantString(device, "Alias");
  if (!looksLikeZebraBT(name)) return std::nullopt;
  std::string address = btVariantString(device, "Address");
  if (address.empty()) return std::nullopt;
  Printer p;
  p.Connection = Transport::kBluetooth;
  // The address is kept as the device path, which dialRFCOMM later parses.
  p.DevicePath = address;
  p.Manufacturer = "Zebra Technologies";
  p.Product = std::string(TrimSpace(name));
  p.Serial = "bt:" + address;
  return p;
}

Expected<std::vector<Printer>> BlueZClient::Discover() {
  const auto deadline = Clock::now() + bound_;
  std::unique_lock<std::timed_mutex> lock(mu_, std::defer_lock);
  // When another caller holds the lock until the deadline passes, this call returns an empty list,
  // not an error.
  if (!lock.try_lock_until(deadline)) return std::vector<Printer>{};

  if (bus_) {
    // Replies that came after an earlier call gave up are dropped here, and
    // a connection that the bus closed is noticed.
    while (sd_bus_process(bus_.get(), nullptr) > 0) {
    }
    // A connection the bus has closed is dropped, so the open below starts a new one.
    if (sd_bus_is_open(bus_.get()) <= 0) bus_.reset();
  }
  if (!bus_) bus_ = OpenSystemBus(deadline);
  if (!bus_) return std::vector<Printer>{};

  sd_bus_message* raw = nullptr;
  if (sd_bus_message_new_method_call(bus_.get(), &raw, "org.bluez", "/",
                                     "org.freedesktop.DBus.ObjectManager",
                                     "GetManagedObjects") < 0) {
    return std::vector<Printer>{};
  }
  sdbus::MessagePtr call(raw);
  uint64_t left = MicrosUntil(deadline);
  if (left == 0) return std::vector<Printer>{};
  sdbus::BusError error;
  raw = nullptr;
  int r = sd_bus_call(bus_.get(), call.get(), left, error.get(), &raw);
  sdbus::MessagePtr reply(raw);
  // Only a reply that cannot be decoded is returned as an error; every other failure gives an
  // empty list.
  if (r < 0) {
    // BlueZ absent, access refused or no answer in time: no printers.
    if (sd_bus_is_open(bus_.get()) <= 0) bus_.reset();
    return std::vector<Printer>{};
  }
  std::vector<BtProperties> devices;
  if ((r = ReadDevices(reply.get(), devices)) < 0) {
    return sdbus::ToError(r).Wrap("decode BlueZ object tree");
  }
  std::vector<Printer> printers;
  for (const auto& device : devices) {
    if (auto p = btPrinterFromDevice(device)) printers.push_back(std::move(*p));
  }
  return printers;
}

Expected<std::vector<Printer>> DiscoverBluetooth() {
  // One client for the whole process, so every caller shares its connection and its lock.
  static BlueZClient client;
  return client.Discover();
}

// ---- RFCOMM ---------------------------------------------------------------

Expected<std::array<uint8_t, 6>> parseBDAddr(std::string_view text) {
  std::vector<std::string_view> parts;
  std::string_view rest = TrimSpace(text);
  for (;;) {
    size_t colon = rest.find(':');
    // An empty text still yields one part, so "" fails with "got 1".
    parts.push_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  if (parts.size() != 6) {
    return Error("expected 6 colon-separated octets, got " + std::to_string(parts.size()));
  }
  std::array<uint8_t, 6> out{};
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    // Each part's value is built from its first hex digit and, when the second is also hex, that
    // one too: "A1" gives 0xA1 and "7" gives 7; characters after those are not read.
    int value = part.empty() ? -1 : HexDigit(part[0]);
    if (value < 0) {
      return Error("octet " + std::to_string(i) + " (" + Quote(part) + "): " +
                   (part.empty() ? "unexpected EOF" : "expected integer"));
    }
    if (part.size() > 1 && HexDigit(part[1]) >= 0) value = value * 16 + HexDigit(part[1]);
    // The first octet of the text goes to index 5, so "00:11:22:33:44:55" becomes {0x55, 0x44,
    // 0x33, 0x22, 0x11, 0x00}, the byte order copied into rc_bdaddr.
    out[5 - i] = static_cast<uint8_t>(value);
  }
  return out;
}

Expected<UniqueFd> dialRFCOMM(const std::string& address, uint8_t channel) {
  auto bdaddr = parseBDAddr(address);
  if (!bdaddr) return bdaddr.error().Wrap("parse bdaddr " + Quote(address));
  // The socket is non-blocking, so connect can be bounded by kConnectBound instead of the kernel's
  // own time-out.
  UniqueFd fd(socket(AF_BLUETOOTH, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, kBtProtoRFCOMM));
  if (!fd) return Error::Errno(errno).Wrap("socket(AF_BLUETOOTH/RFCOMM)");

  const std::string where = "connect " + address + " ch=" + std::to_string(channel);
  SockaddrRC sa{};
  sa.rc_family = AF_BLUETOOTH;
  std::memcpy(sa.rc_bdaddr, bdaddr->data(), 6);
  sa.rc_channel = channel;
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return Error::Errno(errno).Wrap(where);
    const auto deadline = Clock::now() + kConnectBound;
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return Error::Errno(ETIMEDOUT).Wrap(where);
      pollfd pfd{fd.get(), POLLOUT, 0};
      // The time left is worked out again on each pass, so a poll cut short by a signal keeps the
      // same deadline.
      int rc = poll(&pfd, 1, static_cast<int>(left));
      if (rc > 0) break;
      if (rc < 0 && errno != EINTR) return Error::Errno(errno).Wrap(where);
    }
    int so_error = 0;
    socklen_t len = sizeof so_error;
    // Writability only means the connect has finished; SO_ERROR holds whether it worked.
    if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
    if (so_error != 0) return Error::Errno(so_error).Wrap(where);
  }
  // The loops below wait in the socket itself, through its time-outs.
  int flags = fcntl(fd.get(), F_GETFL);
  // When F_GETFL fails, the socket stays non-blocking.
  if (flags >= 0) fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

Err rfcommSend(int fd, const std::string& address, std::string_view data,
               std::chrono::milliseconds stall) {
  const std::string where = "write rfcomm " + address;
  // Each send takes what the socket has room for at once; between them the
  // wait for room ends `stall` after the last byte was taken, however the
  // wait is split.
  auto deadline = Clock::now() + stall;
  while (!data.empty()) {
    // MSG_DONTWAIT keeps each send from blocking, even though dialRFCOMM cleared O_NONBLOCK.
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      // The deadline moves forward after each accepted chunk: with a 5 s stall, a send that takes
      // 1 KiB at 4 s allows until 9 s.
      deadline = Clock::now() + stall;
      continue;
    }
    if (n == 0) return Error(where + ": short write");
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Error::Errno(errno).Wrap(where);
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The time-out error carries ETIMEDOUT.
    if (left <= 0) return Error(where + ": i/o timeout", ETIMEDOUT);
    pollfd pfd{fd, POLLOUT, 0};
    // A poll that returns, whether ready or timed out, goes back to send, which either makes
    // progress or reaches the deadline check.
    if (poll(&pfd, 1, static_cast<int>(left)) < 0 && errno != EINTR) {
      return Error::Errno(errno).Wrap(where);
    }
  }
  return std::nullopt;
}

std::string rfcommCollect(int fd, const std::string& address, Err& err) {
  // Clears any earlier error, so err reports only this read.
  err.reset();
  SetTimeout(fd, SO_RCVTIMEO, kAnswerWindow);
  std::string collected;
  char buf[kReadBuffer];
  const auto start = Clock::now();
  // The window is checked only between reads, so a last recv can run up to another 250 ms past it.
  while (Clock::now() - start < kAnswerWindow) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      appendAnswer(collected, buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;   // the printer closed the connection
    if (errno == EINTR) continue;
    // A read that times out on SO_RCVTIMEO fails with EAGAIN, which ends the answer without an
    // error.
    if (errno == EAGAIN) break;   // the read time-out ran out
    err = Error::Errno(errno).Wrap("read rfcomm " + address);
    break;
  }
  // What was read before an error is still returned.
  return collected;
}

Err writeBluetooth(const Printer& p, std::string_view data) {
  auto fd = dialRFCOMM(p.DevicePath, kPrinterChannel);
  if (!fd) return fd.error();
  return rfcommSend(fd->get(), p.DevicePath, data);
}

std::string queryBluetooth(const Printer& p, std::string_view data, Err& err) {
  auto fd = dialRFCOMM(p.DevicePath, kPrinterChannel);
  if (!fd) {
    err = fd.error();
    return {};
  }
  // The answer is read on the same connection the request went out on; when sending fails, nothing
  // is read.
  err = rfcommSend(fd->get(), p.DevicePath, data);
  if (err) return {};
  return rfcommCollect(fd->get(), p.DevicePath, err);
}

std::string readBluetooth(const Printer& p, Err& err) {
  auto fd = dialRFCOMM(p.DevicePath, kPrinterChannel);
  if (!fd) {
    err = fd.error();
    return {};
  }
  // Nothing is sent; the function only collects what the printer sends within the window.
  return rfcommCollect(fd->get(), p.DevicePath, err);
}

}  // namespace orvn::usb
