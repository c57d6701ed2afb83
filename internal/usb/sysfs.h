// The sysfs side of USB discovery: the attributes (vendor, product, serial
// ...) of one USB printer device file, found through the device's entry in
// /sys/class/usbmisc (or /sys/class/usb).
#pragma once

#include <string>

#include "internal/common/error.h"
#include "internal/usb/printer.h"

namespace orvn::usb {

// The USB printer behind `device_path` (its last element names the sysfs
// entry). Errors: "resolve sysfs for %s: ...", "idVendor missing for %s".
Expected<Printer> inspect(const std::string& device_path, const DiscoveryRoots& roots);

}  // namespace orvn::usb
