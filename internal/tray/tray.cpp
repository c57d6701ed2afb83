#include "internal/tray/tray.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

#include "internal/activity/activity.h"
#include "internal/common/unique_fd.h"
#include "internal/logging/log.h"
#include "internal/sdbus/sdbus.h"
#include "internal/tray/icons.h"
#include "internal/tray/item.h"
#include "internal/tray/menu.h"

namespace orvn::tray {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kTitle[] = "Orvenna Browser";
constexpr char kIdleToolTip[] = "Orvenna Browser (Linux) — agent running";
constexpr char kBusyToolTip[] = "Orvenna Browser (Linux) — printing";
constexpr char kItemPath[] = "/StatusNotifierItem";
constexpr char kMenuPath[] = "/MenuBar";
constexpr char kWatcher[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
constexpr char kWatcherMatch[] =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
    "arg0='org.kde.StatusNotifierWatcher'";
constexpr uint64_t kRegisterTimeoutUsec = 5'000'000;
constexpr auto kActivityPeriod = std::chrono::seconds(1);

enum MenuId : int32_t { kHeader = 1, kSeparator1, kOpenSettings, kOrigins, kSeparator2, kQuit };

std::vector<MenuItem> MenuItems() {
  return {
      {.id = kHeader, .label = "Orvenna Browser", .enabled = false},
      {.id = kSeparator1, .separator = true},
      {.id = kOpenSettings, .label = "Open settings…",
       .tooltip = "Configure auto-start and view status"},
      {.id = kOrigins, .label = "Approved origins…", .tooltip = "Audit which sites can print"},
      {.id = kSeparator2, .separator = true},
      {.id = kQuit, .label = "Quit", .tooltip = "Stop the agent"},
  };
}

// The quit request that Stop hands to the running loop through its eventfd.
struct QuitRequest {
  std::mutex mu;
  bool requested = false;
  int wake_fd = -1;  // the running loop's eventfd, -1 when none runs
};

constinit QuitRequest quit_request;

void Wake(int fd) {
  uint64_t one = 1;
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

Error BusFailure(std::string_view what, int r, const sdbus::BusError* bus_error = nullptr) {
  return sdbus::ToError(r, bus_error).Wrap(what);
}

// One shown tray: the bus connection and the two objects on it. Lives on
// the thread that runs Run.
class Tray {
 public:
  explicit Tray(const Options& options)
      : options_(options),
        item_({.id = "orvn-browser-linux", .title = kTitle, .menu_path = kMenuPath}, IdleIcon(),
              kIdleToolTip),
        menu_(MenuItems(), [this](int32_t id) { OnClick(id); }) {}

  // Connects, exports the item and its menu, and watches for the
  // StatusNotifierWatcher's name: every watcher that takes it (a panel that
  // starts after the agent, or restarts) gets the item.
  Err Show() {
    sd_bus* bus = nullptr;
    int r = sd_bus_open_user(&bus);
    if (r < 0) return BusFailure("session bus", r);
    bus_.reset(bus);
    static std::atomic<int> serial{0};
    name_ = fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), ++serial);
    r = sd_bus_request_name(bus, name_.c_str(), 0);
    if (r < 0) return BusFailure("session bus: request name " + name_, r);
    if (Err err = item_.Export(bus, kItemPath)) return err->Wrap("export item");
    if (Err err = menu_.Export(bus, kMenuPath)) return err->Wrap("export menu");
    sd_bus_slot* slot = nullptr;
    r = sd_bus_add_match(bus, &slot, kWatcherMatch, &Tray::OnWatcherOwner, this);
    if (r < 0) return BusFailure("session bus: watch for the StatusNotifierWatcher", r);
    watcher_match_.reset(slot);
    return std::nullopt;
  }

  // Registers the item with the watcher that is on the bus now, if any.
  Err Register() {
    const std::string what = std::string("register with ") + kWatcher;
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(bus_.get(), &raw, kWatcher, kWatcherPath, kWatcher,
                                           "RegisterStatusNotifierItem");
    if (r < 0) return BusFailure(what, r);
    sdbus::MessagePtr call(raw);
    r = sd_bus_message_append(raw, "s", name_.c_str());
    sdbus::BusError error;
    if (r >= 0) r = sd_bus_call(bus_.get(), raw, kRegisterTimeoutUsec, error.get(), nullptr);
    if (r < 0) return BusFailure(what, r, &error);
    return std::nullopt;
  }

  // Serves the bus and checks the print activity every second until the
  // eventfd `wake_fd` fires. Fails when the bus connection is lost.
  Err Serve(int wake_fd) {
    auto next_check = Clock::now() + kActivityPeriod;
    for (;;) {
      int r = 0;
      while ((r = sd_bus_process(bus_.get(), nullptr)) > 0) {
      }
      if (r < 0) return BusFailure("session bus", r);
      pollfd fds[2] = {
          {sd_bus_get_fd(bus_.get()), static_cast<short>(sd_bus_get_events(bus_.get())), 0},
          {wake_fd, POLLIN, 0},
      };
      if (::poll(fds, 2, MillisUntil(next_check)) < 0 && errno != EINTR) {
        return Error::Errno(errno).Wrap("poll");
      }
      if (fds[1].revents != 0) return std::nullopt;
      Clock::time_point now = Clock::now();
      if (now >= next_check) {
        CheckActivity();
        next_check += kActivityPeriod;
        if (next_check <= now) next_check = now + kActivityPeriod;
      }
    }
  }

 private:
  // A new owner of the watcher's name: register with it, without waiting.
  static int OnWatcherOwner(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& self = *static_cast<Tray*>(userdata);
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0 || *new_owner == '\0') {
      return 0;
    }
    sd_bus_slot* slot = nullptr;
    int r = sd_bus_call_method_async(self.bus_.get(), &slot, kWatcher, kWatcherPath, kWatcher,
                                     "RegisterStatusNotifierItem", &Tray::OnRegistered, &self,
                                     "s", self.name_.c_str());
    if (r < 0) {
      logging::Logf("tray: register with {}: {}", kWatcher, ErrnoText(-r));
      return 0;
    }
    self.register_call_.reset(slot);
    return 0;
  }

  static int OnRegistered(sd_bus_message* m, void*, sd_bus_error*) {
    if (const sd_bus_error* e = sd_bus_message_get_error(m)) {
      logging::Logf("tray: register with {}: {}", kWatcher, e->message ? e->message : e->name);
    }
    return 0;
  }

  int MillisUntil(Clock::time_point deadline) const {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    uint64_t bus_usec = 0;
    if (sd_bus_get_timeout(bus_.get(), &bus_usec) > 0 && bus_usec != UINT64_MAX) {
      timespec ts{};
      clock_gettime(CLOCK_MONOTONIC, &ts);
      uint64_t now_usec = static_cast<uint64_t>(ts.tv_sec) * 1'000'000 +
                          static_cast<uint64_t>(ts.tv_nsec) / 1000;
      int64_t bus_left =
          bus_usec > now_usec ? static_cast<int64_t>((bus_usec - now_usec + 999) / 1000) : 0;
      if (bus_left < left) left = bus_left;
    }
    return left < 0 ? 0 : static_cast<int>(left);
  }

  void CheckActivity() {
    bool active = activity::Active();
    if (active == busy_) return;
    busy_ = active;
    item_.SetIcon(active ? BusyIcon() : IdleIcon());
    item_.SetToolTip(active ? kBusyToolTip : kIdleToolTip);
  }

  void OnClick(int32_t id) {
    if (quit_picked_) return;
    switch (id) {
      case kOpenSettings: OpenSettings("settings"); break;
      case kOrigins: OpenSettings("origins"); break;
      case kQuit:
        quit_picked_ = true;
        if (options_.OnQuit) options_.OnQuit();
        Stop();
        break;
      default: break;
    }
  }

  static void OpenSettings(std::string_view page) {
    if (!OpenSettingsUI(page)) {
      logging::Log("tray: orvn-browser-linux-ui not found; reinstall the package");
    }
  }

  const Options& options_;
  sdbus::BusPtr bus_;  // declared first: closed after everything that uses it
  std::string name_;
  StatusNotifierItem item_;
  DbusMenu menu_;
  sdbus::SlotPtr watcher_match_;
  sdbus::SlotPtr register_call_;
  bool busy_ = false;
  bool quit_picked_ = false;
};

}  // namespace

Err Run(const Options& options) {
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  Err err;
  if (!wake) err = Error::Errno(errno).Wrap("eventfd");
  if (!err) {
    {
      std::lock_guard<std::mutex> lock(quit_request.mu);
      quit_request.wake_fd = wake.get();
      if (quit_request.requested) Wake(wake.get());
    }
    Tray tray(options);
    err = tray.Show();
    if (!err) {
      // Without a watcher yet (at login the agent often starts before the
      // panel) the failure is logged and the tray waits for one to appear.
      if (Err failed = tray.Register()) logging::Logf("{}", failed->Wrap("tray").message());
      err = tray.Serve(wake.get());
    }
    if (!err) logging::Log("tray: exit");
    // The tray goes here: replies still queued (the answer to a Quit click)
    // are flushed before the connection closes.
  }
  {
    std::lock_guard<std::mutex> lock(quit_request.mu);
    quit_request.wake_fd = -1;
    quit_request.requested = false;
  }
  if (!err) return std::nullopt;
  Error e = err->Wrap("tray");
  logging::Logf("{}", e.message());
  return e;
}

void Stop() {
  std::lock_guard<std::mutex> lock(quit_request.mu);
  if (quit_request.requested) return;
  quit_request.requested = true;
  if (quit_request.wake_fd >= 0) Wake(quit_request.wake_fd);
}

}  // namespace orvn::tray
