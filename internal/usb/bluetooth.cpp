#include "internal/usb/bluetooth.h"

namespace orvn::usb {

namespace {
constexpr const char* kNotBuilt = "bluetooth transport not built yet";
}  // namespace

Expected<std::vector<Printer>> DiscoverBluetooth() { return Error(kNotBuilt); }

Err writeBluetooth(const Printer&, std::string_view) { return Error(kNotBuilt); }

std::string readBluetooth(const Printer&, Err& err) {
  err = Error(kNotBuilt);
  return {};
}

std::string queryBluetooth(const Printer&, std::string_view, Err& err) {
  err = Error(kNotBuilt);
  return {};
}

}  // namespace orvn::usb
