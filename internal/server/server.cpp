/*
 * Builds the agent's HTTP side and runs it. New opens the stores and registers the agent-internal
 * routes on one router. It sends every other path through the origin gate to the page API, wraps
 * the router in the request guard and loads the certificate, binding nothing. Run gives each
 * listener a thread that binds and serves the shared root handler, then waits for the stop and
 * shuts both down. The listener threads write the health records under health_mu, and Health reads
 * them under a shared lock.
 */
#include "internal/server/server.h"

#include <condition_variable>
#include <thread>

#include "internal/logging/log.h"
#include "internal/server/approval_ui.h"
#include "internal/server/autostart_route.h"
#include "internal/server/demo_routes.h"
#include "internal/server/log_routes.h"
#include "internal/server/network_routes.h"
#include "internal/server/gate.h"
#include "internal/server/listener.h"
#include "internal/server/page_api.h"
#include "internal/server/printer_routes.h"
#include "internal/server/request_guard.h"
#include "internal/server/router.h"
#include "internal/server/same_origin.h"
#include "internal/tlscert/tlscert.h"

namespace orvn::server {

namespace {

// Paths that skip the origin gate: the agent-internal routes, except /__info.
bool BypassPath(std::string_view path) {
  // A prefix test: "/__approve" and "/__origins/revoke" bypass the gate, while "/__info" and
  // "/page" do not; substr clamps, so a path shorter than three bytes simply fails.
  return path.substr(0, 3) == "/__" && path != "/__info";
}

}  // namespace

// Members are destroyed in reverse order, so the servers, router, gate and approval UI, all built
// from the stores and the pending set declared above them, go before those.
struct Server::Impl {
  config::Config cfg;
  std::string version;
  std::unique_ptr<approval::Store> allowlist;
  std::unique_ptr<offsets::Store> offsets;
  std::unique_ptr<printerinfo::Store> printer_info;
  std::unique_ptr<zpllog::Logger> zpl_log;
  approval::Pending pending;
  std::string self_origin;
  std::unique_ptr<ApprovalUI> approval_ui;
  std::unique_ptr<CORSGate> gate;
  Router router;
  Handler root;
  std::unique_ptr<HttpServer> http;
  std::unique_ptr<HttpServer> https;

  // Guards both health records: the listener threads write them through SetHealth, and Health
  // reads them from any thread.
  mutable std::shared_mutex health_mu;
  ListenerHealth http_health;
  ListenerHealth https_health;

  void SetHealth(ListenerHealth& record, bool ok, const std::string& addr, std::string error) {
    std::unique_lock<std::shared_mutex> lock(health_mu);
    record = ListenerHealth{ok, addr, std::move(error)};
  }

  // One listener's life: bind, serve until shut down; failures are logged
  // and recorded, never retried.
  void Listen(HttpServer& server, ListenerHealth& record, const std::string& addr,
              const char* name, const char* scheme) {
    // A failed bind ends this listener's thread; the other listener runs on, and Run still waits
    // for the stop.
    if (Err err = server.Bind(addr)) {
      logging::Logf("{} bind failed on {}: {}", name, addr, err->message());
      SetHealth(record, false, addr, err->message());
      return;
    }
    SetHealth(record, true, addr, "");
    logging::Logf("{} listening on {}://{}", name, scheme, addr);
    // Serve blocks until the server stops; only an error return marks the record failed, so a
    // clean stop leaves it OK.
    if (Err err = server.Serve()) {
      logging::Logf("{} serve: {}", scheme, err->message());
      SetHealth(record, false, addr, err->message());
    }
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

// Each store is opened in turn, and the first failure returns its wrapped error, dropping whatever
// impl holds so far.
Expected<std::unique_ptr<Server>> Server::New(std::string version, const config::Config& cfg) {
  auto impl = std::make_unique<Impl>();
  impl->cfg = cfg;
  impl->version = std::move(version);

  auto allowlist = approval::Store::New(cfg.AllowlistPath,
                                        cfg.EnvAllowed.value_or(std::vector<std::string>{}));
  if (!allowlist) return allowlist.error().Wrap("allowlist");
  impl->allowlist = std::move(*allowlist);
  auto offsets = offsets::Store::New(cfg.OffsetsPath);
  if (!offsets) return offsets.error().Wrap("offsets");
  impl->offsets = std::move(*offsets);
  auto printer_info = printerinfo::Store::New(cfg.PrinterInfoPath);
  if (!printer_info) return printer_info.error().Wrap("printer-info");
  impl->printer_info = std::move(*printer_info);
  impl->zpl_log = std::make_unique<zpllog::Logger>(cfg.ZplLogPath);

  impl->self_origin = "https://" + canonicaliseLoopback(cfg.HTTPSAddr);
  impl->approval_ui =
      std::make_unique<ApprovalUI>(*impl->allowlist, impl->pending, impl->self_origin);

  // The agent-internal routes; every other path goes to "/" below.
  const ApprovalUI& ui = *impl->approval_ui;
  printerinfo::Store* info = impl->printer_info.get();
  // References and pointers into *impl stay valid after impl moves into the Server, because only
  // the owning pointer moves, not the Impl object.
  const std::string& self_origin = impl->self_origin;
  LogsHandlers logs = logsRoutes(LogsHandlerPaths{cfg.ZplLogPath, cfg.LogPath});
  const std::pair<const char*, Handler> routes[] = {
      {"/__approve", ui.approvalHandler()},
      {"/__origins", ui.approvalListHandler()},
      {"/__origins/approve", ui.approvalAddHandler()},
      {"/__origins/revoke", ui.approvalRevokeHandler()},
      {"GET /__demos", demosListHandler()},
      {"GET /__demos/{id}", demoZPLHandler()},
      {"GET /__printers/{uid}/diagnostics",
       SameOriginOnly(printerDiagnosticsHandler(cfg.NetworkPrintersPath, impl->version),
                      self_origin, "diagnostics")},
      {"GET /__printers/{uid}/status",
       SameOriginOnly(printerStatusHandler(cfg.NetworkPrintersPath), self_origin,
                      "status query")},
      {"GET /__printers/{uid}/dims", printerDimsHandler(info, cfg.NetworkPrintersPath, self_origin)},
      {"POST /__printers/{uid}/calibrate",
       printerCalibrateHandler(self_origin, cfg.NetworkPrintersPath, info)},
      {"GET /__printers/{uid}/quality",
       printerQualityHandler(info, cfg.NetworkPrintersPath, self_origin)},
      {"POST /__printers/{uid}/quality",
       printerQualityHandler(info, cfg.NetworkPrintersPath, self_origin)},
      {"GET /__printers/{uid}/offset", printerOffsetHandler(*impl->offsets, self_origin)},
      {"POST /__printers/{uid}/offset", printerOffsetHandler(*impl->offsets, self_origin)},
      {"/__network-printers", networkPrintersHandler(cfg.NetworkPrintersPath, self_origin)},
      {"DELETE /__network-printers/{uid}",
       networkPrinterDeleteHandler(self_origin, cfg.NetworkPrintersPath)},
      {"GET /__network-printers/scan",
       SameOriginOnly(networkPrintersScanHandler(), self_origin, "scan")},
      {"/__autostart", autostartHandler(impl->self_origin)},
      {"GET /__logs/zpl", std::move(logs.ZPL)},
      {"GET /__logs/agent", std::move(logs.Agent)},
      {"GET /__logs/zpl/download", std::move(logs.ZPLDownload)},
      {"GET /__logs/agent/download", std::move(logs.AgentDownload)},
  };
  Router& router = impl->router;
  for (const auto& [pattern, handler] : routes) {
    if (Err err = router.Handle(pattern, handler)) return err->Wrap("routes");
  }

  // The gate is given the raw configured HTTPSAddr rather than self_origin, and BypassPath decides
  // which paths skip it.
  impl->gate = std::make_unique<CORSGate>(*impl->allowlist, impl->pending, cfg.HTTPSAddr,
                                          BypassPath);
  Handler pages = Routes(cfg.NetworkPrintersPath, impl->version, impl->offsets.get(),
                         impl->printer_info.get(), impl->zpl_log.get(), impl->self_origin);
  // As the "/" catch-all, this handler serves the paths that no internal pattern matched, and each
  // of them passes the gate before it reaches the page API.
  if (Err err = router.Handle("/", impl->gate->Wrap(std::move(pages)))) return err->Wrap("routes");
  // The guard calls the router through a pointer to impl->router, whose address stays fixed for
  // the Server's life; both listeners get this one root.
  impl->root = GuardRequests(
      [r = &impl->router](Request& req, Response& w) { (*r)(req, w); }, cfg.HTTPSAddr,
      cfg.HTTPAddr);

  Expected<tlscert::Pair> pair = tlscert::LoadOrCreate(cfg.CertPath, cfg.KeyPath);
  if (!pair) return pair.error().Wrap("tls cert");

  // Both listeners draw on one allowance for request bodies in flight.
  HttpServerOptions options;
  options.body_budget = std::make_shared<BodyBudget>(kMaxBodiesInFlight);
  // "/" answers the banner (or the gate's 403) at once.
  options.answers_at_once = [](const Request& r) { return r.path == "/"; };
  // The plain listener gets no certificate and the TLS listener gets the loaded pair; both share
  // root and options, and so the one body budget.
  impl->http = std::make_unique<HttpServer>(impl->root, std::nullopt, options);
  impl->https = std::make_unique<HttpServer>(impl->root, std::move(*pair), options);
  // Until Run's threads report, each record is not OK and has an empty error, which means untried.
  impl->http_health = ListenerHealth{false, cfg.HTTPAddr, ""};
  impl->https_health = ListenerHealth{false, cfg.HTTPSAddr, ""};
  return std::make_unique<Server>(std::move(impl));
}

void Server::Run(std::stop_token stop) {
  Impl& s = *impl_;
  // Impl outlives both threads because Run joins them before it returns.
  std::thread http([&s] { s.Listen(*s.http, s.http_health, s.cfg.HTTPAddr, "HTTP", "http"); });
  std::thread https(
      [&s] { s.Listen(*s.https, s.https_health, s.cfg.HTTPSAddr, "HTTPS", "https"); });

  std::mutex mu;
  std::condition_variable_any cv;
  {
    std::unique_lock<std::mutex> lock(mu);
    // The predicate is never true and nothing notifies cv, so this wait returns only once stop is
    // requested.
    cv.wait(lock, stop, [] { return false; });
  }

  // One deadline for both servers.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  s.http->Shutdown(deadline);
  s.https->Shutdown(deadline);
  // The joins come after Shutdown: each thread ends when its Serve returns, or at once if its bind
  // failed.
  http.join();
  https.join();
}

std::pair<ListenerHealth, ListenerHealth> Server::Health() const {
  std::shared_lock<std::shared_mutex> lock(impl_->health_mu);
  return {impl_->http_health, impl_->https_health};
}

void Server::SetNotifier(PendingNotifier* notifier) {
  if (impl_->gate) impl_->gate->SetNotifier(notifier);
}

std::string Server::HTTPURL() const { return "http://" + canonicaliseLoopback(impl_->cfg.HTTPAddr); }
const std::string& Server::SelfOrigin() const { return impl_->self_origin; }
approval::Store& Server::Allowlist() { return *impl_->allowlist; }
offsets::Store& Server::Offsets() { return *impl_->offsets; }
printerinfo::Store& Server::PrinterInfo() { return *impl_->printer_info; }
zpllog::Logger& Server::ZplLog() { return *impl_->zpl_log; }

}  // namespace orvn::server
