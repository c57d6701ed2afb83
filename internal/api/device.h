// Records of the web-page API: `Device`, the printer as web pages and the
// agent's own tools see it, and its JSON form.
#pragma once

#include <cstdint>
#include <string>

#include "internal/common/json_writer.h"

namespace orvn::api {

struct Device {
  std::string deviceType;     // always "printer"
  std::string uid;
  std::string name;
  std::string connection;
  int64_t version = 0;        // left out of JSON when 0
  std::string provider;       // left out when empty
  std::string manufacturer;   // left out when empty
};

// Writes the device as a JSON object, keys in declared order.
void WriteDevice(JsonWriter& w, const Device& d);

}  // namespace orvn::api
