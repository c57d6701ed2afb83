// A thin RAII layer over sd-bus (libsystemd), shared by the D-Bus service,
// the tray icon and the Bluetooth discovery: owned bus, slot and message
// handles, an sd_bus_error that frees itself, and the conversion of sd-bus
// failures into the agent's error values. An sd_bus connection is not
// thread-safe: each is used by the one thread that owns it.
#pragma once

#include <systemd/sd-bus.h>

#include <memory>
#include <string>
#include <string_view>

#include "internal/common/error.h"

namespace orvn::sdbus {

struct BusUnref {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
struct SlotUnref {
  void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};

using BusPtr = std::unique_ptr<sd_bus, BusUnref>;
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

// An sd_bus_error that frees itself.
class BusError {
 public:
  BusError() = default;
  ~BusError() { sd_bus_error_free(&e_); }
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;

  sd_bus_error* get() { return &e_; }
  bool is_set() const { return sd_bus_error_is_set(&e_) != 0; }
  std::string name() const { return e_.name ? e_.name : ""; }
  std::string message() const { return e_.message ? e_.message : ""; }

 private:
  sd_bus_error e_ = SD_BUS_ERROR_NULL;
};

// An sd-bus failure (a negative errno `r`) as an error value: the bus
// error's message when one is set, else the errno's text.
inline Error ToError(int r, const BusError* bus_error = nullptr) {
  if (bus_error != nullptr && bus_error->is_set() && !bus_error->message().empty()) {
    return Error(bus_error->message(), r < 0 ? -r : r);
  }
  return Error::Errno(r < 0 ? -r : r);
}

}  // namespace orvn::sdbus
