// Bluetooth printers: the paired Zebra printers that BlueZ knows (asked over
// the D-Bus system bus), and the RFCOMM forms of Write, Read and Query. The
// agent neither pairs nor scans: the user pairs printers in the desktop's
// Bluetooth settings. Each operation opens an RFCOMM stream socket to the
// printer's channel 1 and closes it afterwards.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/common/error.h"
#include "internal/common/unique_fd.h"
#include "internal/sdbus/sdbus.h"
#include "internal/usb/printer.h"

namespace orvn::usb {

// The paired Bluetooth printers, through one system-bus connection shared by
// the process. No bus or no BlueZ gives no printers and no error.
Expected<std::vector<Printer>> DiscoverBluetooth();

// BlueZ's device list over one system-bus connection, opened on first use
// (from DBUS_SYSTEM_BUS_ADDRESS or the standard socket) and opened again
// after it drops. A call waits at most `bound`, the wait for another
// caller's call included, so a hung BlueZ cannot stall discovery.
class BlueZClient {
 public:
  explicit BlueZClient(std::chrono::milliseconds bound = std::chrono::seconds(5)) : bound_(bound) {}

  // GetManagedObjects of org.bluez, kept to the paired devices whose names
  // look like Zebra printers; the error only when the reply cannot be read.
  Expected<std::vector<Printer>> Discover();

 private:
  std::chrono::milliseconds bound_;
  std::timed_mutex mu_;     // guards bus_: an sd-bus connection serves one thread at a time
  sdbus::BusPtr bus_;
};

// One D-Bus property value as far as discovery reads them.
using BtProperty = std::variant<std::monostate, bool, std::string>;
using BtProperties = std::map<std::string, BtProperty>;

// A property as a boolean or a text; missing or of another type: false or "".
bool btVariantBool(const BtProperties& props, const std::string& name);
std::string btVariantString(const BtProperties& props, const std::string& name);

// The printer for a org.bluez.Device1 property set, when it is a paired
// device with an address whose name looks like a Zebra printer's.
std::optional<Printer> btPrinterFromDevice(const BtProperties& device);

// True when the upper-case name holds "ZBR", "ZEBRA", "ZQ", "IMZ", "QLN" or "ZD".
bool looksLikeZebraBT(std::string_view name);

// "00:07:4D:11:22:33" as the kernel's six bytes, least significant first.
Expected<std::array<uint8_t, 6>> parseBDAddr(std::string_view text);

// A connected RFCOMM socket to `address` on `channel`; the connect gives up
// after 10 s.
Expected<UniqueFd> dialRFCOMM(const std::string& address, uint8_t channel);

// The write and read loops over a connected stream socket; `address` names
// the printer in error texts. A send fails with "i/o timeout" once the
// printer has taken no byte for `stall`.
Err rfcommSend(int fd, const std::string& address, std::string_view data,
               std::chrono::milliseconds stall = std::chrono::seconds(10));
// What arrives within about 250 ms (each read waits at most 250 ms, and no
// read starts after 250 ms), its first kMaxAnswerBytes kept; ends at once
// when the peer closes.
std::string rfcommCollect(int fd, const std::string& address, Err& err);

Err writeBluetooth(const Printer& p, std::string_view data);
std::string readBluetooth(const Printer& p, Err& err);
std::string queryBluetooth(const Printer& p, std::string_view data, Err& err);

}  // namespace orvn::usb
