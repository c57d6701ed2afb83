#include "internal/tray/test_session.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "internal/common/subprocess.h"
#include "tests/support/eventually.h"

namespace orvn::tray::testing {

// Checks only that a file exists (F_OK), not that it can be executed. Any one of the four paths
// makes the launcher tests skip.
bool SettingsAppInstalled() {
  for (const char* p : {"/usr/bin/orvn-browser-linux-ui", "/usr/local/bin/orvn-browser-linux-ui",
                        "/usr/bin/tovkline-ui", "/usr/local/bin/tovkline-ui"}) {
    if (::access(p, F_OK) == 0) return true;
  }
  return false;
}

// Makes the temporary folder, starts the script with the path of its registrations file, then
// polls the bus until the watcher name has an owner. If either step fails, `error` is set and
// nullopt is returned.
std::optional<StandInWatcher> StandInWatcher::Start(std::string& error) {
  StandInWatcher w;
  // The folder is held through a pointer, so the watcher can be returned by value while the folder
  // itself stays where it is.
  w.dir_ = std::make_unique<TempDir>();
  Expected<pid_t> pid =
      Spawn({"/usr/bin/python3", ORVN_TRAY_WATCHER_SCRIPT, w.dir_->Path("registrations")});
  if (!pid) {
    error = pid.error().message();
    return std::nullopt;
  }
  w.script_ = Child(*pid);
  BusClient client;
  if (!orvn::testing::Eventually(
          [&] { return !client.OwnerOf("org.kde.StatusNotifierWatcher").empty(); })) {
    error = "the stand-in StatusNotifierWatcher (python3-dbus, python3-gi) did not start";
    return std::nullopt;
  }
  return w;
}

std::vector<StandInWatcher::Registration> StandInWatcher::Registrations() const {
  std::istringstream in(dir_->Read("registrations"));
  std::vector<Registration> out;
  // Reads whitespace-separated (sender, service) pairs, one registration per pair. A final word
  // without a partner is dropped.
  for (std::string sender, service; in >> sender >> service;) out.push_back({sender, service});
  return out;
}

BusClient::BusClient() {
  sd_bus* bus = nullptr;
  // Any failure leaves bus_ null, so ok() is false.
  if (sd_bus_open_user(&bus) < 0) return;
  bus_.reset(bus);
  // Make sure the connection is up (Hello answered).
  const char* unique = nullptr;
  if (sd_bus_get_unique_name(bus, &unique) < 0) bus_.reset();
}

Expected<std::string> BusClient::StringProperty(const std::string& dest, const char* path,
                                                const char* iface, const char* name) {
  sdbus::BusError error;
  char* value = nullptr;
  // sd-bus hands back a malloc'd string. It is copied into `out` and then freed.
  int r = sd_bus_get_property_string(bus_.get(), dest.c_str(), path, iface, name, error.get(),
                                     &value);
  if (r < 0) return sdbus::ToError(r, &error);
  std::string out = value;
  free(value);
  return out;
}

namespace {

// Fetches a property while checking it has type `type`. The returned reply is positioned at the
// value inside the variant.
Expected<sdbus::MessagePtr> GetProperty(sd_bus* bus, const std::string& dest, const char* path,
                                        const char* iface, const char* name, const char* type) {
  sdbus::BusError error;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_get_property(bus, dest.c_str(), path, iface, name, error.get(), &reply, type);
  if (r < 0) return sdbus::ToError(r, &error);
  return sdbus::MessagePtr(reply);
}

// Every parse failure in a reply is wrapped as "read reply" around the sd-bus code.
Error Bad(int r) { return sdbus::ToError(r).Wrap("read reply"); }

// Reads one (ia{sv}av) node and its children. Strings are kept as they are, booleans become "true"
// or "false", and any other type becomes its signature in angle brackets, so an int32 value
// becomes "<i>". A repeated key keeps its last value.
Expected<MenuNode> ReadNode(sd_bus_message* m) {
  MenuNode node;
  int r = sd_bus_message_enter_container(m, 'r', "ia{sv}av");
  if (r >= 0) r = sd_bus_message_read(m, "i", &node.id);
  if (r >= 0) r = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r < 0) return Bad(r);
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    const char* type = nullptr;
    r = sd_bus_message_read(m, "s", &key);
    // With a variant next, peek_type reports the variant's contents signature, for example "s" or
    // "b".
    if (r >= 0) r = sd_bus_message_peek_type(m, nullptr, &type);
    if (r < 0) return Bad(r);
    if (std::string(type) == "s") {
      const char* s = nullptr;
      r = sd_bus_message_read(m, "v", "s", &s);
      if (r >= 0) node.props[key] = s;
    } else if (std::string(type) == "b") {
      int b = 0;
      r = sd_bus_message_read(m, "v", "b", &b);
      if (r >= 0) node.props[key] = b ? "true" : "false";
    } else {
      r = sd_bus_message_skip(m, "v");
      if (r >= 0) node.props[key] = std::string("<") + type + ">";
    }
    if (r >= 0) r = sd_bus_message_exit_container(m);
    if (r < 0) return Bad(r);
  }
  if (r >= 0) r = sd_bus_message_exit_container(m);
  if (r >= 0) r = sd_bus_message_enter_container(m, 'a', "v");
  if (r < 0) return Bad(r);
  // Each child lies inside its own variant. A variant holding any other type makes the enter fail,
  // and Bad is returned.
  while ((r = sd_bus_message_enter_container(m, 'v', "(ia{sv}av)")) > 0) {
    Expected<MenuNode> child = ReadNode(m);
    if (!child) return child.error();
    node.children.push_back(std::move(*child));
    r = sd_bus_message_exit_container(m);
    if (r < 0) return Bad(r);
  }
  if (r >= 0) r = sd_bus_message_exit_container(m);
  if (r >= 0) r = sd_bus_message_exit_container(m);
  if (r < 0) return Bad(r);
  return node;
}

}  // namespace

// Reads only the first (iiay) entry; later pictures are ignored. An empty array makes the struct
// enter return 0, which gives "no picture". The width, height and bytes are returned as received.
Expected<std::pair<std::pair<int, int>, std::vector<uint8_t>>> BusClient::IconPixmap(
    const std::string& dest) {
  auto reply = GetProperty(bus_.get(), dest, "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                           "IconPixmap", "a(iiay)");
  if (!reply) return reply.error();
  sd_bus_message* m = reply->get();
  int w = 0, h = 0;
  const void* data = nullptr;
  size_t size = 0;
  int r = sd_bus_message_enter_container(m, 'a', "(iiay)");
  if (r >= 0) r = sd_bus_message_enter_container(m, 'r', "iiay");
  if (r == 0) return Error("no picture");
  if (r >= 0) r = sd_bus_message_read(m, "ii", &w, &h);
  if (r >= 0) r = sd_bus_message_read_array(m, 'y', &data, &size);
  if (r < 0) return Bad(r);
  const auto* bytes = static_cast<const uint8_t*>(data);
  return std::pair{std::pair{w, h}, std::vector<uint8_t>(bytes, bytes + size)};
}

// The icon name is read but not returned, the pixmaps are skipped and the description is dropped.
// Only the title comes back.
Expected<std::string> BusClient::ToolTipText(const std::string& dest) {
  auto reply = GetProperty(bus_.get(), dest, "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                           "ToolTip", "(sa(iiay)ss)");
  if (!reply) return reply.error();
  sd_bus_message* m = reply->get();
  const char *icon = nullptr, *title = nullptr, *description = nullptr;
  int r = sd_bus_message_enter_container(m, 'r', "sa(iiay)ss");
  if (r >= 0) r = sd_bus_message_read(m, "s", &icon);
  if (r >= 0) r = sd_bus_message_skip(m, "a(iiay)");
  if (r >= 0) r = sd_bus_message_read(m, "ss", &title, &description);
  if (r < 0) return Bad(r);
  return std::string(title);
}

// Calls GetLayout on /MenuBar with `names` as the property filter; an empty list asks the server
// for every property. A timeout of 0 means the sd-bus default.
Expected<MenuNode> BusClient::Layout(const std::string& dest, int32_t parent, int32_t depth,
                                     const std::vector<std::string>& names) {
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus_.get(), &raw, dest.c_str(), "/MenuBar",
                                         "com.canonical.dbusmenu", "GetLayout");
  if (r < 0) return Bad(r);
  sdbus::MessagePtr call(raw);
  r = sd_bus_message_append(raw, "ii", parent, depth);
  if (r >= 0) r = sd_bus_message_open_container(raw, 'a', "s");
  for (const auto& n : names) {
    if (r >= 0) r = sd_bus_message_append(raw, "s", n.c_str());
  }
  if (r >= 0) r = sd_bus_message_close_container(raw);
  if (r < 0) return Bad(r);
  sdbus::BusError error;
  sd_bus_message* reply_raw = nullptr;
  r = sd_bus_call(bus_.get(), raw, 0, error.get(), &reply_raw);
  if (r < 0) return sdbus::ToError(r, &error);
  sdbus::MessagePtr reply(reply_raw);
  uint32_t revision = 0;
  // The revision is read only to move past it to the layout.
  r = sd_bus_message_read(reply_raw, "u", &revision);
  if (r < 0) return Bad(r);
  return ReadNode(reply_raw);
}

// Sends a "clicked" Event with an empty string as data and timestamp 0. The server replies before
// it acts on the click, so a successful return does not mean the click's effect has happened yet.
Err BusClient::Click(const std::string& dest, int32_t id) {
  sdbus::BusError error;
  int r = sd_bus_call_method(bus_.get(), dest.c_str(), "/MenuBar", "com.canonical.dbusmenu",
                             "Event", error.get(), nullptr, "isvu", id, "clicked", "s", "",
                             uint32_t{0});
  if (r < 0) return sdbus::ToError(r, &error);
  return std::nullopt;
}

// Returns the owner's unique name. It returns an empty string both when the name has no owner and
// when the call or the read fails.
std::string BusClient::OwnerOf(const std::string& name) {
  sdbus::BusError error;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "GetNameOwner", error.get(), &reply, "s",
                             name.c_str());
  if (r < 0) return "";
  sdbus::MessagePtr owned(reply);
  const char* owner = nullptr;
  if (sd_bus_message_read(reply, "s", &owner) < 0) return "";
  // The owner string is copied into the returned std::string before `owned` releases the reply.
  return owner;
}

// Processes messages until sd_bus_process reports nothing left. It also stops on an error, which
// is discarded.
void BusClient::Dispatch() {
  while (sd_bus_process(bus_.get(), nullptr) > 0) {
  }
}

}  // namespace orvn::tray::testing
