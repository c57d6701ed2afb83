// Bluetooth printers: the paired Zebra printers BlueZ knows, and the RFCOMM
// forms of Write, Read and Query.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/common/error.h"
#include "internal/usb/printer.h"

namespace orvn::usb {

// The paired Bluetooth printers. DiscoverAll drops its error.
Expected<std::vector<Printer>> DiscoverBluetooth();

Err writeBluetooth(const Printer& p, std::string_view data);
std::string readBluetooth(const Printer& p, Err& err);
std::string queryBluetooth(const Printer& p, std::string_view data, Err& err);

}  // namespace orvn::usb
