// Inside the printer operations: the per-printer lock table, one dimension
// attempt, and the readers of the printer's answers (SGD answer lines and
// the ^HH host configuration listing). The lock table and the dimension
// attempt are for this package only; the answer readers also serve the
// D-Bus service's reply parsers, and the tests reach them through here.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/printerops/printerops.h"
#include "internal/usb/printer.h"

namespace orvn::printerops {

// The lock key of a printer: its UID (Serial, else "net:" + Address for a
// network printer, else the device path), however the printer was found.
std::string printerKey(const usb::Printer& printer);

// Locks the mutex of `key`, made on first use and kept for the agent's
// life; the lock is released when the returned guard goes.
std::unique_lock<std::mutex> lockPrinter(const std::string& key);

// The physical head width in dots from the printer's ^HH listing; 0 when the
// query fails or no listing line gives it.
uint32_t readPhysicalHeadWidth(const usb::Printer& printer);
// The listing reader behind readPhysicalHeadWidth.
uint32_t headWidthFromHostConfig(std::string_view listing);

// One attempt of GetDims, under the lock of `uid`.
Dims getDimsOnce(const usb::Printer& printer);

// The answer lines of an SGD reply: the pieces between carriage returns and
// line feeds, empty pieces dropped, in the order received.
std::vector<std::string_view> sgdAnswerLines(std::string_view reply);
// An answer line without its wrapping: white space, then double quotes, then
// white space again removed from both ends.
std::string_view sgdText(std::string_view line);

// The value of each answer line, in order: a whole number from 1 to
// 4294967295 (after trimming white space and double quotes), 0 for a line
// without one ("?", empty, "203.0", "-5"). Each line keeps its place.
std::vector<uint32_t> parseAllSgdUints(std::string_view reply);

struct HostConfigDims {
  uint32_t printWidth = 0;
  uint32_t labelLength = 0;
  bool found = false;   // either value is not 0
};
// The "... PRINT WIDTH" and "... LABEL LENGTH" lines of a ^HH listing; a
// later line replaces an earlier one.
HostConfigDims parseHostConfigDims(std::string_view listing);

// The first run of decimal digits in `line`, 0 when there is none.
uint32_t leadingUint(std::string_view line);

}  // namespace orvn::printerops
