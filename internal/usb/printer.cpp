/*
 * Converts between a transport and its connection name, and builds a printer's UID and its
 * api::Device form, filling defaults for an empty product name or connection text.
 */
#include "internal/usb/printer.h"

#include <ostream>
#include <utility>

#include "internal/common/strings.h"

namespace orvn::usb {

namespace {

std::string_view TransportName(Transport transport) {
  switch (transport) {
    case Transport::kUsb: return "usb";
    case Transport::kNetwork: return "network";
    case Transport::kIpp: return "ipp";
    case Transport::kBluetooth: return "bluetooth";
  }
  // Reached only for a value outside the named enumerators; such a value is named "usb".
  return "usb";
}

}  // namespace

ConnectionName::ConnectionName(Transport transport)
    : text_(TransportName(transport)), transport_(transport) {}

ConnectionName::ConnectionName(std::string text) : text_(std::move(text)) {
  // USB is left out of the loop because the default member value already means USB. Matching is
  // exact, so "Network" stays USB.
  for (Transport t : {Transport::kNetwork, Transport::kIpp, Transport::kBluetooth}) {
    if (text_ == TransportName(t)) transport_ = t;
  }
}

std::ostream& operator<<(std::ostream& out, const ConnectionName& c) { return out << c.text_; }

std::string Printer::UID() const {
  if (!Serial.empty()) return Serial;
  switch (Connection.transport()) {
    case Transport::kNetwork: return "net:" + Address;
    case Transport::kUsb:
    case Transport::kIpp:
    case Transport::kBluetooth: return DevicePath;
  }
  return DevicePath;
}

api::Device Printer::AsAPI() const {
  api::Device d;
  d.deviceType = "printer";
  d.uid = UID();
  d.name = std::string(TrimSpace(Product));
  if (d.name.empty()) d.name = "Zebra Printer";
  // An empty connection text already means USB, so it is reported with that name.
  d.connection = Connection.text().empty() ? "usb" : Connection.text();
  d.provider = "com.zebra.printer";
  d.manufacturer = std::string(TrimSpace(Manufacturer));
  return d;
}

}  // namespace orvn::usb
