// The IPP reply walker on arbitrary printer replies: never reads past the
// reply, and a value it finds lies inside the reply.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/usb/ipp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view reply(reinterpret_cast<const char*>(data), size);
  auto attr = orvn::usb::findIPPAttribute(reply, "printer-resolution-default");
  if (attr.ok() && attr->found && (attr->value.size() > size || attr->value_tag < 0x10)) {
    __builtin_trap();
  }
  auto res = orvn::usb::parseIPPResolution(reply, "printer-resolution-default");
  if (res.ok() && !(attr.ok() && attr->found && attr->value.size() == 9)) __builtin_trap();
  return 0;
}
