// The agent's D-Bus object on the user's session bus, through which the
// settings application drives the agent: version and listener health,
// restart, the origin allowlist, autostart, and the printers (listing,
// printing, calibration, probes, offsets, quality, diagnostics). It also
// carries the signal OriginPendingApproval with which the origin gate
// announces an origin that waits for approval. Every method call runs in a task of its own; the bus
// connection itself belongs to one loop thread (bus_loop.h).
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/approval/notifier.h"
#include "internal/approval/store.h"
#include "internal/common/error.h"
#include "internal/common/keyed_mutex.h"
#include "internal/offsets/store.h"
#include "internal/printerinfo/store.h"
#include "internal/zpllog/logger.h"

namespace orvn::dbusapi {

inline constexpr std::string_view kBusName = "com.orvenna.BrowserAgent";
inline constexpr std::string_view kObjectPath = "/com/orvenna/BrowserAgent";
inline constexpr std::string_view kInterface = "com.orvenna.BrowserAgent1";
inline constexpr std::string_view kErrorPrefix = "com.orvenna.BrowserAgent.Error.";

// HTTP listener ok, HTTP address, HTTP error text, then the same for HTTPS.
using HealthTuple = std::tuple<bool, std::string, std::string, bool, std::string, std::string>;

class BusLoop;

class Service : public approval::PendingNotifier {
 public:
  // The stores are those the HTTP side uses; printer_info and zpl_log may be
  // null. Nothing is exported yet.
  static std::unique_ptr<Service> New(approval::Store& store, offsets::Store& offsets,
                                      printerinfo::Store* printer_info, zpllog::Logger* zpl_log,
                                      std::string version, std::string network_printers_path);
  // Closes the connection and waits for method calls still running.
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Both are installed before Export.
  void SetHealthFn(std::function<HealthTuple()> fn);
  void SetRestartFn(std::function<void()> fn);

  // Connects to the session bus, exports the object and claims the bus
  // name. Errors: "session bus: %w", "export %s: %w", "export
  // introspectable: %w", "request name: %w", "name %s already taken
  // (another agent running?)". After a failure nothing stays connected.
  // After a success, a connection that ends is logged and made again, with
  // back-off, until Close.
  Err Export();
  // Closes the connection of a successful Export and ends the reconnecting;
  // emits after it only log.
  void Close();

  // Emits OriginPendingApproval(origin, token) without waiting for the bus;
  // does nothing before a successful Export.
  void EmitOriginPending(const std::string& origin, const std::string& token) override;

  // Locks the mutex of this exact UID text (added on first use, never
  // removed) for one exchange with the printer.
  std::unique_lock<std::mutex> lockPrinter(const std::string& uid);

  Service(approval::Store& store, offsets::Store& offsets, printerinfo::Store* printer_info,
          zpllog::Logger* zpl_log, std::string version, std::string network_printers_path);

 private:
  struct Calls;   // the method handlers (calls.h)

  approval::Store& store_;
  // The printer methods' stores, kept from New until those methods use them.
  offsets::Store& offsets_;
  printerinfo::Store* printer_info_;
  zpllog::Logger* zpl_log_;
  std::string version_;
  std::string network_printers_path_;

  KeyedMutex printer_locks_;

  // The steps of Export up to the claimed name: a loop not started yet.
  Expected<std::shared_ptr<BusLoop>> Connect();
  // Starts `loop` as the service's connection (in place of a lost one).
  Err Serve(std::shared_ptr<BusLoop> loop);
  // The reconnecting thread: waits for a loss, then connects anew.
  void Reconnect();

  std::mutex mu_;                             // guards the next two
  std::function<HealthTuple()> health_fn_;
  std::function<void()> restart_fn_;

  std::mutex conn_mu_;                        // guards the next four
  std::condition_variable conn_changed_;
  std::optional<Error> lost_;                 // why the connection in use ended
  bool closing_ = false;
  std::shared_ptr<BusLoop> loop_;             // the connection in use
  // Lost connections whose call tasks may still run; dropped once idle.
  std::vector<std::shared_ptr<BusLoop>> retired_;
  std::thread reconnector_;
};

}  // namespace orvn::dbusapi
