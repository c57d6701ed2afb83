// The agent's printer layer: `Printer`, one discovered printer, its UID and
// web-page form, discovery (`Discover` for USB through sysfs, `DiscoverAll`
// for every source) and lookup by UID. Printers are discovered afresh on
// every call; nothing is cached. The transports are in transport.h, the
// stored network printers in network_store.h.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/device.h"
#include "internal/common/error.h"

namespace orvn::usb {

struct TcpConn;   // transport.h

// Optional per-job IPP attributes, filled just before a write to an IPP printer.
struct JobAttrs {
  std::optional<uint8_t> SpeedIPS;
  std::optional<uint8_t> Darkness;
};

// How a printer is reached. Code that treats the kinds differently does it
// in a switch that names every kind (no default), so that a kind added here
// is a compile error wherever it must be handled.
enum class Transport { kUsb, kNetwork, kIpp, kBluetooth };

// A printer's connection as the web-page form, the diagnostics report and
// the command line name it ("usb", "network", "ipp", "bluetooth"), and the
// transport it means, read once when the connection is set. Discovery and
// the network-printer store set it by transport, which gives its name. A
// text set by name keeps its letters as given and means USB unless it is
// exactly one of the other three names (an empty text is USB too).
class ConnectionName {
 public:
  // Implicit, as a printer's connection is set: p.Connection = Transport::kIpp.
  ConnectionName() = default;
  ConnectionName(Transport transport);
  ConnectionName(std::string text);
  ConnectionName(const char* text) : ConnectionName(std::string(text)) {}

  Transport transport() const { return transport_; }
  const std::string& text() const { return text_; }

  friend bool operator==(const ConnectionName& a, std::string_view text) {
    return a.text_ == text;
  }
  friend std::string operator+(std::string lhs, const ConnectionName& rhs) {
    return lhs += rhs.text_;
  }
  friend std::ostream& operator<<(std::ostream& out, const ConnectionName& c);

 private:
  std::string text_;
  Transport transport_ = Transport::kUsb;
};

struct Printer {
  ConnectionName Connection;   // "usb" (or empty), "network", "ipp", "bluetooth"
  std::string DevicePath;    // /dev/usb/lpN, or the Bluetooth address
  std::string SysPath;       // the sysfs folder the attributes came from
  std::string Address;       // host:port of network and IPP printers
  std::string VendorID;
  std::string ProductID;
  std::string Manufacturer;
  std::string Product;
  std::string Serial;
  std::optional<JobAttrs> Attrs;   // never set by discovery

  // The printer's UID: Serial; else "net:" + Address for "network"; else DevicePath.
  std::string UID() const;
  api::Device AsAPI() const;

  // Transports (transport.cpp): each call opens and closes its own device
  // file or connection.
  Err Write(std::string_view data) const;
  // The same on a connection already open to this network printer (see
  // dialNetwork in transport.h), which the write ends; any other printer
  // opens its own as above.
  Err Write(std::string_view data, TcpConn opened) const;
  // What the printer sends within the answer window; the bytes collected so
  // far come back together with an error that ended the collection.
  std::string Read(Err& err) const;
  std::string Query(std::string_view data, Err& err) const;
};

// Where discovery looks; tests point these at a fake tree.
struct DiscoveryRoots {
  std::string dev_usb = "/dev/usb";                   // holds lp* device files
  std::string sys_class = "/sys/class";              // holds usbmisc/ and usb/
};

// The USB printers (vendor 0a5f), in byte order of their device paths. Never fails.
std::vector<Printer> Discover(const DiscoveryRoots& roots = {});

struct Discovered {
  std::vector<Printer> printers;
  Err err;   // set together with the printers found before the failure
};

// Every printer: USB, then Bluetooth, then the stored network printers (left
// out when `network_path` is empty).
Discovered DiscoverAll(const std::string& network_path, const DiscoveryRoots& roots = {});

// One printer by UID (empty: the first one found), by a fresh DiscoverAll.
Expected<Printer> FindByUID(const std::string& uid, const std::string& network_path,
                            const DiscoveryRoots& roots = {});

}  // namespace orvn::usb
