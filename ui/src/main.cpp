// orvn-browser-linux-ui: the settings application of the print agent.
//
// Start order: logging, translations, the built-in resource bundle, the
// toolkit, the session bus, the agent's liveness check (starting its
// systemd user unit when it does not answer), the single-instance
// application with the agent connection, the approval listener thread and
// its hand-over to the main thread; then the application runs until its
// window closes.
#include <adwaita.h>
#include <glib/gi18n.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "ui/src/agent_client.h"
#include "ui/src/application.h"
#include "ui/src/approval.h"
#include "ui/src/logging.h"

extern "C" {
GResource* orvn_ui_get_resource(void);
void orvn_ui_register_resource(void);
}

namespace orvn::ui {
namespace {

constexpr const char* kTextDomain = "orvn-browser-linux-ui";
constexpr std::string_view kDbusModule = "dbus";

void init_translations() {
  const char* dir = std::getenv("TOVK_LOCALE_DIR");
  std::string folder =
      dir != nullptr && g_utf8_validate(dir, -1, nullptr) ? dir : "/usr/share/locale";
  std::setlocale(LC_ALL, "");
  bindtextdomain(kTextDomain, folder.c_str());
  bind_textdomain_codeset(kTextDomain, "UTF-8");
  textdomain(kTextDomain);
}

Status register_resources() {
  orvn_ui_register_resource();
  if (orvn_ui_get_resource() == nullptr) {
    return ErrorChain("the built-in resource bundle is missing").Wrap("load resource bundle");
  }
  return Done{};
}

Result<GRef<GDBusConnection>> connect_session_bus() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    ErrorChain e = ErrorChain::FromGError(error);
    g_clear_error(&error);
    return std::move(e)
        .Wrap("connect to session D-Bus")
        .Wrap("connect to Orvenna Browser agent on session D-Bus");
  }
  return GRef<GDBusConnection>::Take(bus);
}

// How long the first liveness check waits for the agent's answer; a running
// agent answers in milliseconds.
constexpr std::chrono::milliseconds kFirstCheckBound{5000};
// The retries after the unit's start share this window: 20 tries after
// 200 ms pauses.
constexpr std::chrono::milliseconds kRetryWindow{4000};

int RemainingMs(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<int64_t>(1, left.count()));
}

void ensure_agent_running(GDBusConnection* bus) {
  if (get_version_within(bus, static_cast<int>(kFirstCheckBound.count()))) return;
  Log(Level::kInfo, kDbusModule, "agent not answering D-Bus — invoking systemctl --user start");
  auto started = start_agent_unit();
  if (!started) {
    LogF(Level::kWarn, kDbusModule, "auto-start failed (ignoring): {:?}", started.error());
    return;
  }
  // An agent that holds its name but never answers costs the window at most
  // the retry window, not twenty full call bounds.
  const auto deadline = std::chrono::steady_clock::now() + kRetryWindow;
  for (int i = 0; i < 20 && std::chrono::steady_clock::now() < deadline; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (get_version_within(bus, RemainingMs(deadline))) {
      Log(Level::kInfo, kDbusModule, "agent came up after systemctl start");
      return;
    }
  }
  Log(Level::kWarn, kDbusModule, "agent still not responding 4 s after systemctl start");
}

// Starts the listener thread, which hands what it hears to `app`.
Status spawn_signal_listener(GObject* app) {
  {
    auto probe = open_session_connection();
    if (!probe) return probe.error().Wrap("session bus");
    auto proxy = agent_proxy(probe->get());
    if (!proxy) return proxy.error().Wrap("agent signal proxy");
  }
  ApprovalSender sender = watch_approval_requests(app);
  try {
    std::thread listener(run_signal_listener, std::move(sender));
    // Thread names are cut to 15 bytes by the kernel.
    pthread_setname_np(listener.native_handle(),
                       std::string("tovk-dbus-signals").substr(0, 15).c_str());
    listener.detach();
  } catch (const std::system_error& e) {
    return ErrorChain::Os(e.code().value());
  }
  return Done{};
}

int fail(const ErrorChain& error) {
  fmt::print(stderr, "Error: {:?}\n", error);
  std::fflush(stderr);
  return 1;
}

int run(int argc, char** argv) {
  // A log reader that goes away must not end the program; children get the
  // default disposition back when they are started.
  std::signal(SIGPIPE, SIG_IGN);
  InitLogging();
  init_translations();
  if (auto loaded = register_resources(); !loaded) return fail(loaded.error());
  if (!gtk_init_check()) return fail(ErrorChain("Failed to initialize GTK").Wrap("adw::init"));
  adw_init();
  gtk_window_set_default_icon_name("com.orvenna.BrowserAgent");

  auto bus = connect_session_bus();
  if (!bus) return fail(bus.error());
  ensure_agent_running(bus->get());
  AgentConnection agent(std::move(*bus));

  TovkApplication* app = tovk_application_new();
  application_set_agent(app, agent);
  g_application_set_resource_base_path(G_APPLICATION(app), "/com/orvenna/BrowserAgent");

  if (auto listening = spawn_signal_listener(G_OBJECT(app)); !listening) {
    LogF(Level::kWarn, "", "dbus signal subscription failed (will retry on next launch): {:?}",
         listening.error());
  }

  int status = g_application_run(G_APPLICATION(app), argc, argv);
  if (status != 0) {
    std::fflush(stdout);
    _exit(status);
  }
  g_object_unref(app);
  // Worker threads may still wait on a call to the agent or a printer: end
  // without running static destructors under them.
  std::fflush(stdout);
  _exit(0);
}

}  // namespace
}  // namespace orvn::ui

int main(int argc, char** argv) { return orvn::ui::run(argc, argv); }
