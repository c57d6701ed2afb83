#include "internal/usb/ipp.h"

namespace orvn::usb {

Err writeIPP(const Printer&, std::string_view) { return Error("ipp transport not built yet"); }

Expected<IPPResolution> QueryIPPResolution(const std::string&) {
  return Error("ipp transport not built yet");
}

}  // namespace orvn::usb
