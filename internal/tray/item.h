// The tray icon as an org.kde.StatusNotifierItem object: the properties the
// notification area's host reads (title, icon pixels, tooltip, the path of
// the menu object) and the New* signals that tell it to read them again.
// Clicks on the icon itself do nothing: the item is a menu.
#pragma once

#include <systemd/sd-bus.h>

#include <string>

#include "internal/common/error.h"
#include "internal/sdbus/sdbus.h"
#include "internal/tray/icons.h"

namespace orvn::tray {

struct ItemLook {
  std::string id;          // the Id property: the application's name
  std::string title;       // fixed for the item's life
  std::string menu_path;   // the com.canonical.dbusmenu object
};

class StatusNotifierItem {
 public:
  StatusNotifierItem(ItemLook look, const Pixmap& icon, std::string tooltip);
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  // Serves the item at `path` on `bus` until this object is destroyed; the
  // bus must outlive it.
  Err Export(sd_bus* bus, const char* path);

  // Change the picture or the tooltip and, once exported, tell the host.
  // Only the thread that owns the bus may call them.
  void SetIcon(const Pixmap& icon);
  void SetToolTip(std::string text);

 private:
  struct Glue;  // the sd-bus property and method handlers
  friend struct Glue;

  void Emit(const char* signal);

  ItemLook look_;
  const Pixmap* icon_;
  std::string tooltip_;
  sd_bus* bus_ = nullptr;  // borrowed once exported
  std::string path_;
  sdbus::SlotPtr slot_;
};

}  // namespace orvn::tray
