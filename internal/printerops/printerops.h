// Printer operations by ZPL and SGD commands: media calibration, print
// quality (speed and darkness) and the dimension probe (resolution, head
// width, label length). Each holds a per-printer lock of this package while
// it talks to the printer; results are not stored here, except the last
// quality written per UID (an in-memory cache).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "internal/common/error.h"
#include "internal/usb/printer.h"

namespace orvn::printerops {

Err Calibrate(const usb::Printer& printer);

// Holds the printer's lock of these operations for an exchange of the
// caller's own (the status query), so that it cannot take an answer meant
// for an operation here, nor they one meant for it.
std::unique_lock<std::mutex> LockPrinter(const usb::Printer& printer);

struct Quality {
  uint8_t Speed = 0;
  uint8_t Darkness = 0;
};
Expected<Quality> GetQuality(const usb::Printer& printer, const std::string& uid);
Err SetQuality(const usb::Printer& printer, const std::string& uid, uint8_t speed,
               uint8_t darkness);

struct Dims {
  uint16_t DPI = 0;
  uint32_t HeadWidthDots = 0;
  uint32_t LabelLengthDots = 0;
};
// Never fails: values the printer does not give are 0.
Dims GetDims(const usb::Printer& printer, const std::string& uid);

}  // namespace orvn::printerops
