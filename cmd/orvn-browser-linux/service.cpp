#include "cmd/orvn-browser-linux/service.h"

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "internal/common/version.h"
#include "internal/dbusapi/service.h"
#include "internal/logging/log.h"
#include "internal/server/server.h"
#include "internal/tray/tray.h"

namespace orvn::cli {

namespace {

// The stop context: ends on the first SIGINT or SIGTERM. The two signals are
// blocked in every thread (the mask is set before any thread starts and
// inherited by all of them) and taken by one waiting thread.
class StopOnSignal {
 public:
  StopOnSignal() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    waiter_ = std::thread([this] {
      int sig = 0;
      while (sigwait(&set_, &sig) != 0) {
      }
      stop_.request_stop();
    });
    waiter_.detach();   // ends with the process
  }
  std::stop_token token() const { return stop_.get_token(); }
  // Ends the stop context (no effect when it has ended already).
  void Cancel() { stop_.request_stop(); }

  // Blocks until the stop context has ended.
  void Wait() const {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> lock(mu);
    std::stop_token t = token();
    cv.wait(lock, t, [] { return false; });
  }

 private:
  sigset_t set_;
  std::stop_source stop_;
  std::thread waiter_;
};

[[noreturn]] void End(int status) {
  // Worker threads may still run: leave without static destructors.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

}  // namespace

void RunService(config::Config cfg, bool log_json, bool no_tray) {
  // Every request runs on a thread of its own; two malloc arenas keep the
  // memory of a busy agent small without making the threads wait on one.
  mallopt(M_ARENA_MAX, 2);
  // Buffers of a megabyte and more (request bodies, print jobs) are mapped
  // on their own and go back to the system as soon as they are freed; left
  // to itself, malloc raises this threshold to the size of the last large
  // buffer freed and keeps later ones of up to that size in its heap.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);

  // Before any thread exists: SIGINT and SIGTERM go to the stop context only.
  StopOnSignal stop;

  // The log (a failure ends the process with status 1).
  logging::Setup(cfg, log_json);
  logging::Logf("tovkline {} starting", kVersion);

  // The HTTP side and its stores; binds nothing yet.
  Expected<std::unique_ptr<server::Server>> srv = server::Server::New(std::string(kVersion), cfg);
  if (!srv) {
    logging::Logf("init: {}", srv.error().message());
    End(1);
  }

  // The D-Bus service over the same stores, with the health and restart
  // functions installed before it is exported.
  server::Server& http = **srv;
  std::unique_ptr<dbusapi::Service> bus = dbusapi::Service::New(
      http.Allowlist(), http.Offsets(), &http.PrinterInfo(), &http.ZplLog(),
      std::string(kVersion), cfg.NetworkPrintersPath);
  bus->SetHealthFn([&http] {
    auto [plain, tls] = http.Health();
    return dbusapi::HealthTuple{plain.OK, plain.Addr, plain.Error, tls.OK, tls.Addr, tls.Error};
  });
  bus->SetRestartFn([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    logging::Log("RequestRestart honoured — exiting so systemd respawns the unit");
    End(1);
  });
  // Without a session bus, or with the name taken, the agent runs on
  // without D-Bus and the origin gate announces nothing.
  bool exported = false;
  if (Err err = bus->Export()) {
    logging::Logf("dbus: not exported ({}) — UI will fall back to HTTP", err->message());
  } else {
    exported = true;
    http.SetNotifier(bus.get());
  }

  // The tray runs in a graphical session unless --no-tray was given.
  const bool tray_mode = !no_tray && tray::SupportedEnv();

  // The allowlist watcher (every 2 s).
  (*srv)->Allowlist().WatchForChanges(std::chrono::milliseconds(0));

  // The server task: binds both listeners and serves until the stop.
  std::thread server_task([&srv, &stop] { (*srv)->Run(stop.token()); });

  // Tray mode: the tray loop runs on this thread until Quit or a signal.
  // A tray that cannot start (no session bus) is logged and the agent runs
  // on headless; one without a StatusNotifierWatcher yet waits for one.
  bool headless = !tray_mode;
  std::thread signal_watcher;
  if (tray_mode) {
    logging::Log("tray: starting (DISPLAY/WAYLAND detected)");
    signal_watcher = std::thread([&stop] {
      stop.Wait();
      logging::Log("tray: signal received, stopping main loop");
      tray::Stop();
    });
    tray::Options options{std::string(kVersion), http.HTTPURL(), [&stop] {
                            logging::Log("tray: user picked Quit");
                            stop.Cancel();
                          }};
    headless = tray::Run(options).has_value();
    if (!headless) stop.Cancel();
  } else {
    logging::Log("running headless (no graphical session, or --no-tray)");
  }
  if (headless) stop.Wait();
  if (signal_watcher.joinable()) signal_watcher.join();

  // Both servers have shut down once the server task ends.
  server_task.join();
  (*srv)->Allowlist().StopWatching();
  logging::Log("shutdown clean");

  if (exported) bus->Close();
  End(0);
}

}  // namespace orvn::cli
