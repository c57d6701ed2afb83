// The web-page API: the handlers that web pages call, behind the origin
// gate, to list printers (/available, /default), print ZPL (/write), read a
// printer's answer (/read) and calibrate (/calibrate), plus the one-line
// banner at "/" that every other path falls through to.
#pragma once

#include <string>

#include "internal/server/http.h"
#include "internal/usb/printer.h"

namespace orvn::offsets {
class Store;
}
namespace orvn::printerinfo {
class Store;
}
namespace orvn::zpllog {
class Logger;
}

namespace orvn::server {

// Builds the page handler set, dispatching by exact path. The stores and
// the logger may be null (no offset applied, no IPP job attributes, nothing
// recorded); those given must outlive the handler.
Handler Routes(std::string network_printers_path, std::string version, offsets::Store* offsets,
               printerinfo::Store* printer_info, zpllog::Logger* zpl_log,
               std::string self_origin);

// How replies and log lines name a printer: host:port for a network
// printer, otherwise its device path (empty for IPP printers).
std::string printerLabel(const usb::Printer& p);

}  // namespace orvn::server
