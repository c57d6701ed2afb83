#include "internal/usb/printer.h"

#include "internal/common/strings.h"

namespace orvn::usb {

std::string Printer::UID() const {
  if (!Serial.empty()) return Serial;
  if (Connection == "network") return "net:" + Address;
  return DevicePath;
}

api::Device Printer::AsAPI() const {
  api::Device d;
  d.deviceType = "printer";
  d.uid = UID();
  d.name = std::string(TrimSpace(Product));
  if (d.name.empty()) d.name = "Zebra Printer";
  d.connection = Connection.empty() ? "usb" : Connection;
  d.provider = "com.zebra.printer";
  d.manufacturer = std::string(TrimSpace(Manufacturer));
  return d;
}

}  // namespace orvn::usb
