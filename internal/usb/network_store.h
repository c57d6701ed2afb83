// The stored network printers, kept in network-printers.json: a JSON array
// of {name, host, port, protocol}. The file is read on every discovery and
// rewritten whole on every add or remove.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/common/error.h"
#include "internal/usb/printer.h"

namespace orvn::usb {

struct NetworkPrinter {
  std::string Name;
  std::string Host;
  int64_t Port = 0;          // 0: the protocol's default
  std::string Protocol;      // "ipp", or empty (anything else) for raw TCP

  bool IsIPP() const { return Protocol == "ipp"; }
  // "ipp:HOST:PORT" or "net:HOST:PORT", the host as stored.
  std::string UID() const;
  Printer AsPrinter() const;
};

// The stored printers with zero ports defaulted. A missing or zero-length
// file gives no printers. Errors: "read %s: %w", "parse %s: %w",
// "entry %d in %s: invalid port %q" (outside 0 to 65535),
// "entry %d in %s has empty host".
Expected<std::vector<NetworkPrinter>> LoadNetwork(const std::string& path);

// Writes the whole list (folder made with mode 0700, file mode 0600).
Err SaveNetwork(const std::string& path, const std::vector<NetworkPrinter>& list);

struct NetworkChange {
  std::vector<NetworkPrinter> list;   // the list after the change (also after a failed save)
  bool removed = false;               // RemoveNetwork: whether anything was dropped
  Err err;
};

// Adds a printer, or renames the stored one with the same UID in place.
// A host that is blank fails with "host is required"; one with white space,
// control characters, / ? # @ \, or [ ] or : outside an IPv6 address
// (fe80::1%eth0 is one) fails with "invalid host %q"; a port outside 0 to
// 65535 (0: the protocol's default) with "invalid port %q".
NetworkChange AddNetwork(const std::string& path, const std::string& name,
                         const std::string& host, int64_t port, const std::string& protocol);

// Removes every stored printer with the UID.
NetworkChange RemoveNetwork(const std::string& path, const std::string& uid);

}  // namespace orvn::usb
