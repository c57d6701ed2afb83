// The print step every job takes, whoever sent it (a web page's /write,
// the raw /__test-print, D-Bus PrintZpl): the offset stored for the printer
// applied, IPP job attributes from its stored quality, the activity mark
// around the write, the write, and one entry in the ZPL history whatever
// the outcome.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/common/error.h"
#include "internal/usb/printer.h"

namespace orvn::offsets {
class Store;
struct Offset;
}
namespace orvn::printerinfo {
class Store;
}
namespace orvn::zpllog {
class Logger;
}

namespace orvn::printjob {

// One print job: of the page API (/write, /__test-print) or of D-Bus PrintZpl.
struct PrintJob {
  std::string uid;              // as the caller names it: the key of offset, quality and history
  std::string origin;           // the history entry's origin
  std::string_view zpl;         // the job as received; the caller keeps it alive
  std::string source = "http";  // the history entry's source
  // A connection to the printer opened ahead (a raw TCP printer's, see
  // prepare.h), which the write uses and ends; without it the write opens
  // its own.
  usb::TcpConn* opened = nullptr;
};

// Prints `job` to `printer`: the offset stored under the uid applied (when
// `offsets` is given; the offset used goes to `applied` when given), IPP job
// attributes from the stored quality (when `printer_info` is given), the
// activity mark around the write, and one history entry with the job's
// source whatever the outcome (when `zpl_log` is given). Returns the write's
// error.
Err printAndRecord(usb::Printer& printer, const PrintJob& job, offsets::Store* offsets,
                   printerinfo::Store* printer_info, zpllog::Logger* zpl_log,
                   offsets::Offset* applied = nullptr);

// IPP job attributes from a stored speed and darkness; none when both are 0,
// and each attribute only when its value is not 0.
std::optional<usb::JobAttrs> qualityToJobAttrs(uint8_t speed, uint8_t darkness);

}  // namespace orvn::printjob
