// The tray's menu as a com.canonical.dbusmenu object: a flat list of items
// under the root (id 0), read by the notification area's host through
// GetLayout and GetGroupProperties, clicked through Event. The menu does not
// change once exported, so its layout revision stays 1.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/common/error.h"
#include "internal/sdbus/sdbus.h"

namespace orvn::tray {

struct MenuItem {
  int32_t id = 0;          // > 0, unique
  std::string label;       // unused for a separator
  std::string tooltip;     // empty: none
  bool enabled = true;
  bool separator = false;
};

class DbusMenu {
 public:
  // `on_click` gets the id of each clicked item that is enabled and not a
  // separator; it runs on the thread that processes the bus.
  DbusMenu(std::vector<MenuItem> items, std::function<void(int32_t)> on_click);
  DbusMenu(const DbusMenu&) = delete;
  DbusMenu& operator=(const DbusMenu&) = delete;

  // Serves the menu at `path` on `bus` until this object is destroyed.
  Err Export(sd_bus* bus, const char* path);

 private:
  struct Glue;  // the sd-bus method handlers
  friend struct Glue;

  const MenuItem* Find(int32_t id) const;

  std::vector<MenuItem> items_;
  std::function<void(int32_t)> on_click_;
  sdbus::SlotPtr slot_;
};

}  // namespace orvn::tray
