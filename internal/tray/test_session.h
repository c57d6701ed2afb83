// Test helpers of the tray: a stand-in StatusNotifierWatcher on the session
// bus (a python3-dbus script) and a bus client that reads the tray's objects
// the way a notification area does. The private bus itself, the captured log
// and the environment come from tests/support.
#pragma once

#include <sys/types.h>
#include <systemd/sd-bus.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/common/error.h"
#include "internal/sdbus/sdbus.h"
#include "tests/support/child.h"
#include "tests/support/temp_dir.h"

namespace orvn::tray::testing {

using orvn::testing::Child;
using orvn::testing::TempDir;

// Whether a settings application lies in /usr/bin or /usr/local/bin, where
// tests cannot hide it.
bool SettingsAppInstalled();

// The stand-in StatusNotifierWatcher, on the session bus of the environment.
class StandInWatcher {
 public:
  struct Registration {
    std::string sender;   // the unique name that called
    std::string service;  // the name it passed
  };
  // Empty when it could not start; `error` says why.
  static std::optional<StandInWatcher> Start(std::string& error);
  std::vector<Registration> Registrations() const;
  void Kill() { script_.Kill(); }

 private:
  StandInWatcher() = default;
  std::unique_ptr<TempDir> dir_;
  Child script_;
};

// A menu node as GetLayout returns it; booleans as "true"/"false".
struct MenuNode {
  int32_t id = 0;
  std::map<std::string, std::string> props;
  std::vector<MenuNode> children;
};

// A client connection to the session bus of the environment.
class BusClient {
 public:
  BusClient();
  bool ok() const { return bus_ != nullptr; }
  sd_bus* get() const { return bus_.get(); }

  Expected<std::string> StringProperty(const std::string& dest, const char* path,
                                       const char* iface, const char* name);
  // The first picture of an a(iiay) property.
  Expected<std::pair<std::pair<int, int>, std::vector<uint8_t>>> IconPixmap(
      const std::string& dest);
  // The text (title) of the item's ToolTip.
  Expected<std::string> ToolTipText(const std::string& dest);
  Expected<MenuNode> Layout(const std::string& dest, int32_t parent, int32_t depth,
                            const std::vector<std::string>& names = {});
  Err Click(const std::string& dest, int32_t id);
  // Whether `name` has an owner, and which.
  std::string OwnerOf(const std::string& name);
  // Handles the messages that have arrived (signals for matches).
  void Dispatch();

 private:
  sdbus::BusPtr bus_;
};

}  // namespace orvn::tray::testing
