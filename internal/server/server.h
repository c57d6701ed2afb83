// The agent's HTTP side: one router served by two listeners, plain HTTP and
// HTTPS with the self-signed certificate, in front of the origin gate, the
// web-page API, the approval pages and the agent-internal routes. New opens
// the stores the routes share and binds nothing; Run binds and serves until
// the stop; Health reports both listeners.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "internal/approval/notifier.h"
#include "internal/approval/pending.h"
#include "internal/approval/store.h"
#include "internal/common/error.h"
#include "internal/config/config.h"
#include "internal/offsets/store.h"
#include "internal/printerinfo/store.h"
#include "internal/zpllog/logger.h"

namespace orvn::server {

struct ListenerHealth {
  bool OK = false;
  std::string Addr;    // as configured
  std::string Error;   // the bind or serve error; empty while OK or untried
};

class Server {
 public:
  // Opens the stores, builds the routes and loads or makes the certificate.
  // Errors: "allowlist: %w", "offsets: %w", "printer-info: %w", "tls cert: %w".
  static Expected<std::unique_ptr<Server>> New(std::string version, const config::Config& cfg);
  ~Server();

  // Binds both listeners, each on a thread of its own, serves until `stop`,
  // then shuts both down within one 5 s deadline.
  void Run(std::stop_token stop);

  // The HTTP listener's record, then the HTTPS listener's.
  std::pair<ListenerHealth, ListenerHealth> Health() const;
  // Makes the origin gate announce refused origins through `notifier`.
  void SetNotifier(approval::PendingNotifier* notifier);
  // "http://" + canonicaliseLoopback(HTTPAddr).
  std::string HTTPURL() const;
  // "https://" + canonicaliseLoopback(HTTPSAddr).
  const std::string& SelfOrigin() const;

  approval::Store& Allowlist();
  offsets::Store& Offsets();
  printerinfo::Store& PrinterInfo();
  zpllog::Logger& ZplLog();

  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvn::server
