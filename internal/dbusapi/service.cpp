/*
 * Exports one D-Bus object on the session bus, claims its well-known name and keeps serving it
 * across lost connections. Export runs Connect, which opens the bus, registers the vtable and
 * introspection and requests the name; then Serve, which starts the BusLoop and makes it current;
 * then a reconnector thread, which waits for the loop's lost callback and repeats Connect and
 * Serve with a growing delay. Handlers read their arguments in the bus callback and hand the rest
 * to Defer. conn_mu_ guards loop_, retired_, lost_ and closing_, and mu_ guards the health and
 * restart callbacks.
 */
#include "internal/dbusapi/service.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include "internal/autostart/autostart.h"
#include "internal/common/quote.h"
#include "internal/dbusapi/bus_loop.h"
#include "internal/dbusapi/calls.h"
#include "internal/logging/log.h"
#include "internal/sdbus/sdbus.h"

namespace orvn::dbusapi {

namespace {

// Registration, signal emission and the introspection XML all share these constants, so each of
// them names the same object.
constexpr const char* kPath = "/com/orvenna/BrowserAgent";
constexpr const char* kIface = "com.orvenna.BrowserAgent1";
constexpr const char* kName = "com.orvenna.BrowserAgent";
constexpr const char* kSignal = "OriginPendingApproval";

// RequestName flag and reply code of the bus daemon.
constexpr uint32_t kDoNotQueue = 4;
constexpr uint32_t kPrimaryOwner = 1;

// Concatenates the argument types. For example, uid s, x_dots i and y_dots i give "sii", and no
// arguments give "".
std::string Signature(const std::vector<Arg>& args) {
  std::string sig;
  for (const Arg& a : args) sig += a.type;
  return sig;
}

// Writes one <arg> element; signal arguments pass a null direction, and their elements carry none.
// Names and types are inserted without XML escaping, so they must not contain quotes or angle
// brackets.
void AppendArgXml(std::string& xml, const Arg& a, const char* direction) {
  xml += "   <arg name=\"";
  xml += a.name;
  xml += "\" type=\"";
  xml += a.type;
  xml += '"';
  if (direction != nullptr) {
    xml += " direction=\"";
    xml += direction;
    xml += '"';
  }
  xml += "/>\n";
}

}  // namespace

int Service::Calls::GetVersion(sd_bus_message* m, void* userdata, sd_bus_error*) {
  return Defer(m, userdata, [](Service& self) {
    // The version string is copied into the builder when the reply is made.
    return Reply::Ok([v = self.version_](sd_bus_message* r) { return AppendText(r, v); });
  });
}

// Answers every stored origin as (origin, source, approval time in seconds). Before each append,
// ChargeReply is called with the sizes of the two texts, and a negative result ends the array and
// is returned.
int Service::Calls::ListOrigins(sd_bus_message* m, void* userdata, sd_bus_error*) {
  return Defer(m, userdata, [](Service& self) {
    std::vector<approval::Entry> entries = self.store_.List();
    return Reply::Ok([entries = std::move(entries)](sd_bus_message* r) {
      int rc = sd_bus_message_open_container(r, 'a', "(sst)");
      for (const approval::Entry& e : entries) {
        if (rc < 0) return rc;
        std::string origin = BusText(e.Origin);
        std::string source = BusText(e.Src);
        rc = ChargeReply(origin.size() + source.size());
        if (rc < 0) return rc;
        // Times before 1970 keep their two's-complement bits.
        auto at = static_cast<uint64_t>(e.ApprovedAt.seconds);
        rc = sd_bus_message_append(r, "(sst)", origin.c_str(), source.c_str(), at);
      }
      if (rc < 0) return rc;
      return sd_bus_message_close_container(r);
    });
  });
}

int Service::Calls::Approve(sd_bus_message* m, void* userdata, sd_bus_error*) {
  const char* arg = nullptr;
  int r = sd_bus_message_read(m, "s", &arg);
  if (r < 0) return r;
  // The origin is stored as given, with the source "cli", and any store error becomes
  // ApproveFailed.
  return Defer(m, userdata, [origin = std::string(arg)](Service& self) {
    if (Err err = self.store_.Approve(origin, "cli")) {
      return Reply::Fail(ErrorName("ApproveFailed"), err->message());
    }
    logging::Logf("dbus: approved {} via UI", origin);
    return Reply::Ok();
  });
}

int Service::Calls::Revoke(sd_bus_message* m, void* userdata, sd_bus_error*) {
  const char* arg = nullptr;
  int r = sd_bus_message_read(m, "s", &arg);
  if (r < 0) return r;
  // The origin is passed to the store as given, and any store error becomes RevokeFailed.
  return Defer(m, userdata, [origin = std::string(arg)](Service& self) {
    if (Err err = self.store_.Revoke(origin)) {
      return Reply::Fail(ErrorName("RevokeFailed"), err->message());
    }
    logging::Logf("dbus: revoked {} via UI", origin);
    return Reply::Ok();
  });
}

int Service::Calls::GetAutostartState(sd_bus_message* m, void* userdata, sd_bus_error*) {
  return Defer(m, userdata, [](Service&) {
    // autostart::Status() runs on the deferred side, when the capture is made, and not later while
    // the reply is being built.
    return Reply::Ok([state = autostart::Status()](sd_bus_message* r) {
      return AppendText(r, state);
    });
  });
}

int Service::Calls::SetAutostart(sd_bus_message* m, void* userdata, sd_bus_error*) {
  int enabled = 0;
  // sd-bus reads 'b' into an int, and any value other than 0 counts as true.
  int r = sd_bus_message_read(m, "b", &enabled);
  if (r < 0) return r;
  return Defer(m, userdata, [on = enabled != 0](Service&) {
    Err err = on ? autostart::Enable() : autostart::Disable();
    if (err) return Reply::Fail(ErrorName("AutostartFailed"), err->message());
    logging::Logf("dbus: SetAutostart({}) ok", on ? "true" : "false");
    return Reply::Ok();
  });
}

// The callback is copied under mu_ and called outside it, so a slow probe never holds up
// SetHealthFn, SetRestartFn or RequestRestart. With no callback set, both endpoints are reported
// down with the same message.
int Service::Calls::GetAgentHealth(sd_bus_message* m, void* userdata, sd_bus_error*) {
  return Defer(m, userdata, [](Service& self) {
    std::function<HealthTuple()> fn;
    {
      std::lock_guard<std::mutex> lock(self.mu_);
      fn = self.health_fn_;
    }
    HealthTuple h = fn ? fn()
                       : HealthTuple{false, "", "health probe not wired",
                                     false, "", "health probe not wired"};
    return Reply::Ok([h = std::move(h)](sd_bus_message* r) {
      // The tuple order is HTTP ok, address and error, then the same three for HTTPS, matching the
      // "bssbss" signature.
      auto [http_ok, http_addr, http_err, https_ok, https_addr, https_err] = h;
      // The array keeps the BusText results alive while their c_str pointers are passed to
      // sd_bus_message_append.
      std::string s[4] = {BusText(http_addr), BusText(http_err), BusText(https_addr),
                          BusText(https_err)};
      return sd_bus_message_append(r, "bssbss", int(http_ok), s[0].c_str(), s[1].c_str(),
                                   int(https_ok), s[2].c_str(), s[3].c_str());
    });
  });
}

// The loop is taken in the handler itself and captured for the deferred work. The restart callback
// is swapped for null under mu_, so only the first request runs it, and later ones get
// RestartUnavailable until SetRestartFn sets a new one. The reply is Ok once the callback has been
// handed to loop->Go, which may be before it has run.
int Service::Calls::RequestRestart(sd_bus_message* m, void* userdata, sd_bus_error*) {
  BusLoop* loop = BusLoop::Current();
  return Defer(m, userdata, [loop](Service& self) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lock(self.mu_);
      fn = std::exchange(self.restart_fn_, nullptr);
    }
    if (!fn) {
      return Reply::Fail(ErrorName("RestartUnavailable"),
                         "restart not wired or already requested");
    }
    logging::Log("dbus: RequestRestart received — agent will exit shortly");
    loop->Go(std::move(fn));
    return Reply::Ok();
  });
}

// The object's own introspection: sd-bus would add interfaces the object
// does not offer, so Introspect is answered here before it.
int Service::Calls::Introspect(sd_bus_message* m, void*, sd_bus_error*) {
  // Registered as an object callback for the path, so it sees every message sent there. It returns
  // 0 for anything but Introspect, which leaves the message to sd-bus's other handlers. A call
  // that names no interface is still accepted.
  const char* iface = sd_bus_message_get_interface(m);
  const char* member = sd_bus_message_get_member(m);
  if (member == nullptr || std::string_view(member) != "Introspect") return 0;
  if (iface != nullptr && std::string_view(iface) != "org.freedesktop.DBus.Introspectable") {
    return 0;
  }
  // A non-empty full signature means arguments were sent, and these are refused with InvalidArgs.
  if (!std::string_view(sd_bus_message_get_signature(m, 1)).empty()) {
    return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_INVALID_ARGS, "Expected no arguments.");
  }
  return sd_bus_reply_method_return(m, "s", IntrospectionXml().c_str());
}

// Built once, on first use, and never changed afterwards, so the c_str pointers that Vtable takes
// from in_sig and out_sig stay valid for the rest of the process. This one table drives both the
// vtable and the introspection XML, so a method added here appears in both.
const std::vector<Method>& Service::Calls::Methods() {
  static const std::vector<Method> methods = [] {
    std::vector<Method> v = {
        {"GetVersion", {}, {{"version", "s"}}, false, &GetVersion, "", ""},
        {"ListOrigins", {}, {{"origins", "a(sst)"}}, false, &ListOrigins, "", ""},
        {"Approve", {{"origin", "s"}}, {}, false, &Approve, "", ""},
        {"Revoke", {{"origin", "s"}}, {}, false, &Revoke, "", ""},
        {"ListPrinters", {}, {{"printers", "a(ssss)"}}, false, &ListPrinters, "", ""},
        {"GetAutostartState", {}, {{"state", "s"}}, false, &GetAutostartState, "", ""},
        {"SetAutostart", {{"enabled", "b"}}, {}, false, &SetAutostart, "", ""},
        {"Calibrate", {{"uid", "s"}}, {}, false, &Calibrate, "", ""},
        {"PrintZpl", {{"uid", "s"}, {"data", "ay"}}, {}, false, &PrintZpl, "", ""},
        {"GetPrinterDpi", {{"uid", "s"}}, {{"dpi", "q"}}, false, &GetPrinterDpi, "", ""},
        {"GetMediaSize",
         {{"uid", "s"}},
         {{"head_width_dots", "u"}, {"label_length_dots", "u"}},
         false,
         &GetMediaSize,
         "",
         ""},
        {"GetPrinterDimensions",
         {{"uid", "s"}},
         {{"physical_head_dots", "u"}, {"stored_print_width_dots", "u"}, {"label_length_dots", "u"}},
         false,
         &GetPrinterDimensions,
         "",
         ""},
        {"GetPrinterStatus",
         {{"uid", "s"}},
         {{"ok", "b"}, {"errors", "as"}, {"warnings", "as"}},
         false,
         &GetPrinterStatus,
         "",
         ""},
        {"GetPrintOffset",
         {{"uid", "s"}},
         {{"x_dots", "i"}, {"y_dots", "i"}},
         false,
         &GetPrintOffset,
         "",
         ""},
        {"SetPrintOffset",
         {{"uid", "s"}, {"x_dots", "i"}, {"y_dots", "i"}},
         {},
         false,
         &SetPrintOffset,
         "",
         ""},
        {"GetDiagnostics", {{"uid", "s"}}, {{"report", "s"}}, false, &GetDiagnostics, "", ""},
        {"GetPrintQuality",
         {{"uid", "s"}},
         {{"speed_ips", "y"}, {"darkness", "y"}},
         false,
         &GetPrintQuality,
         "",
         ""},
        {"SetPrintQuality",
         {{"uid", "s"}, {"speed_ips", "y"}, {"darkness", "y"}},
         {},
         false,
         &SetPrintQuality,
         "",
         ""},
        {"GetZplLogPath", {}, {{"path", "s"}}, false, &GetZplLogPath, "", ""},
        {"AddNetworkPrinter",
         {{"name", "s"}, {"host", "s"}, {"port", "q"}},
         {{"uid", "s"}},
         false,
         &AddNetworkPrinter,
         "",
         ""},
        {"RemoveNetworkPrinter", {{"uid", "s"}}, {}, false, &RemoveNetworkPrinter, "", ""},
        {"ScanNetworkPrinters",
         {{"extra_subnets", "as"}},
         {{"results", "a(ssqsss)"}},
         false,
         &ScanNetworkPrinters,
         "",
         ""},
        {"GetAgentHealth",
         {},
         {{"", "b"}, {"", "s"}, {"", "s"}, {"", "b"}, {"", "s"}, {"", "s"}},
         true,
         &GetAgentHealth,
         "",
         ""},
        {"RequestRestart", {}, {}, true, &RequestRestart, "", ""},
    };
    // The signatures are derived from the argument lists, so they never drift from the names and
    // types in the introspection XML.
    for (Method& m : v) {
      m.in_sig = Signature(m.in);
      m.out_sig = Signature(m.out);
    }
    return v;
  }();
  return methods;
}

// Built once from Methods() and kept in static storage for the life of the process, as
// sd_bus_add_object_vtable needs. A hidden method still gets an entry, flagged
// SD_BUS_VTABLE_HIDDEN, so it can be called but does not show in introspection. The single signal
// comes after every method, and the END marker closes the table.
const sd_bus_vtable* Service::Calls::Vtable() {
  static const std::vector<sd_bus_vtable> vtable = [] {
    std::vector<sd_bus_vtable> v;
    v.push_back(SD_BUS_VTABLE_START(0));
    for (const Method& m : Methods()) {
      const uint64_t flags = m.hidden ? uint64_t(SD_BUS_VTABLE_HIDDEN) : 0;
      v.push_back(SD_BUS_METHOD(m.name, m.in_sig.c_str(), m.out_sig.c_str(), m.handler, flags));
    }
    v.push_back(
        SD_BUS_SIGNAL_WITH_NAMES(kSignal, "ss", SD_BUS_PARAM(origin) SD_BUS_PARAM(token), 0));
    v.push_back(SD_BUS_VTABLE_END);
    return v;
  }();
  return vtable.data();
}

// Lists only the Introspectable interface and this object's own interface, leaving out hidden
// methods. The signal's arguments carry no direction.
const std::string& Service::Calls::IntrospectionXml() {
  static const std::string xml = [] {
    std::string x =
        "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n";
    x += "<node name=\"";
    x += kPath;
    x += "\">\n";
    x += " <interface name=\"org.freedesktop.DBus.Introspectable\">\n";
    x += "  <method name=\"Introspect\">\n";
    AppendArgXml(x, {"out", "s"}, "out");
    x += "  </method>\n";
    x += " </interface>\n";
    x += " <interface name=\"";
    x += kIface;
    x += "\">\n";
    for (const Method& m : Methods()) {
      if (m.hidden) continue;
      x += "  <method name=\"";
      x += m.name;
      x += "\">\n";
      for (const Arg& a : m.in) AppendArgXml(x, a, "in");
      for (const Arg& a : m.out) AppendArgXml(x, a, "out");
      x += "  </method>\n";
    }
    x += "  <signal name=\"";
    x += kSignal;
    x += "\">\n";
    AppendArgXml(x, {"origin", "s"}, nullptr);
    AppendArgXml(x, {"token", "s"}, nullptr);
    x += "  </signal>\n";
    x += " </interface>\n";
    x += "</node>\n";
    return x;
  }();
  return xml;
}

std::unique_ptr<Service> Service::New(approval::Store& store, offsets::Store& offsets,
                                      printerinfo::Store* printer_info, zpllog::Logger* zpl_log,
                                      std::string version, std::string network_printers_path) {
  return std::make_unique<Service>(store, offsets, printer_info, zpl_log, std::move(version),
                                   std::move(network_printers_path));
}

// printer_info and zpl_log may be null; GetPrintQuality, SetPrintQuality and GetZplLogPath each
// check for that.
Service::Service(approval::Store& store, offsets::Store& offsets, printerinfo::Store* printer_info,
                 zpllog::Logger* zpl_log, std::string version, std::string network_printers_path)
    : store_(store),
      offsets_(offsets),
      printer_info_(printer_info),
      zpl_log_(zpl_log),
      version_(std::move(version)),
      network_printers_path_(std::move(network_printers_path)) {}

// Close runs first, so that no reconnect can install a new loop while the loops are being dropped.
Service::~Service() {
  Close();
  // Waits for the call tasks, which use this service.
  std::vector<std::shared_ptr<BusLoop>> loops = std::move(retired_);
  loops.push_back(std::move(loop_));
  loops.clear();
}

// Taken under mu_ because GetAgentHealth copies the callback on the deferred side.
void Service::SetHealthFn(std::function<HealthTuple()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  health_fn_ = std::move(fn);
}

// Setting it again re-arms RequestRestart after an earlier request has consumed the callback.
void Service::SetRestartFn(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  restart_fn_ = std::move(fn);
}

// Each step returns early on failure, and the local loop is released with that return. Nothing
// becomes current until Serve runs. Both registrations pass this as userdata, which is what the
// handlers receive.
Expected<std::shared_ptr<BusLoop>> Service::Connect() {
  // 1. The session bus.
  sd_bus* raw = nullptr;
  int r = sd_bus_open_user(&raw);
  if (r < 0) return sdbus::ToError(r).Wrap("session bus");
  Expected<std::unique_ptr<BusLoop>> made = BusLoop::New(sdbus::BusPtr(raw));
  if (!made) return made.error().Wrap("session bus");
  std::shared_ptr<BusLoop> loop = std::move(*made);
  sd_bus* bus = loop->bus();

  // 2. The methods and the signal.
  r = sd_bus_add_object_vtable(bus, nullptr, kPath, kIface, Calls::Vtable(), this);
  if (r < 0) return sdbus::ToError(r).Wrap(fmt::format("export {}", kPath));

  // 3. The introspection data.
  r = sd_bus_add_object(bus, nullptr, kPath, &Calls::Introspect, this);
  if (r < 0) return sdbus::ToError(r).Wrap("export introspectable");

  // 4. The bus name, never queued for and never handed over.
  sdbus::BusError call_error;
  sd_bus_message* reply_raw = nullptr;
  // A synchronous call made before the loop is started.
  r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "RequestName", call_error.get(), &reply_raw, "su",
                         kName, kDoNotQueue);
  if (r < 0) return sdbus::ToError(r, &call_error).Wrap("request name");
  sdbus::MessagePtr reply(reply_raw);
  uint32_t code = 0;
  r = sd_bus_message_read(reply.get(), "u", &code);
  if (r < 0) return sdbus::ToError(r).Wrap("request name");
  // Any other reply code, including the one for a name this connection already owns, fails
  // Connect.
  if (code != kPrimaryOwner) {
    return Error(fmt::format("name {} already taken (another agent running?)", kName));
  }
  return loop;
}

// The lost callback is installed before Start, and it compares against started, so a loss reported
// by a loop that has since been replaced is ignored. The previous loop is not dropped but moved to
// retired_. A retired loop is released only once nothing else holds it and it is idle.
Err Service::Serve(std::shared_ptr<BusLoop> loop) {
  BusLoop* started = loop.get();
  loop->SetOnLost([this, started](const Error& why) {
    std::lock_guard<std::mutex> lock(conn_mu_);
    if (loop_.get() != started) return;
    lost_ = why;
    conn_changed_.notify_all();
  });
  std::vector<std::shared_ptr<BusLoop>> idle;   // dropped after the lock
  {
    std::lock_guard<std::mutex> lock(conn_mu_);
    // Once Close has run, a reconnect that raced it is refused here, and its loop is dropped
    // without being started.
    if (closing_) return Error("closed");
    // 5. Serve, and let the gate's signals through.
    if (Err err = loop->Start()) return err->Wrap("session bus");
    if (loop_) retired_.push_back(std::move(loop_));
    loop_ = loop;
    // A loss already recorded for the replaced loop is cleared, so the reconnector does not
    // reconnect a second time for it.
    lost_.reset();
    // A lost connection goes once its calls have ended and no emit holds it.
    for (auto it = retired_.begin(); it != retired_.end();) {
      // A use_count of 1 means retired_ holds the only reference, so no EmitOriginPending copy
      // still holds the loop.
      if (it->use_count() == 1 && (*it)->Idle()) {
        idle.push_back(std::move(*it));
        it = retired_.erase(it);
      } else {
        ++it;
      }
    }
  }
  logging::Logf("dbus: claimed {} on session bus, exported {}", kName, kPath);
  return std::nullopt;
}

// A first failure is returned and no reconnector is started. After a success, every later loss is
// handled by the thread.
Err Service::Export() {
  Expected<std::shared_ptr<BusLoop>> loop = Connect();
  if (!loop) return loop.error();
  if (Err err = Serve(std::move(*loop))) return err;
  reconnector_ = std::thread([this] { Reconnect(); });
  return std::nullopt;
}

// Sleeps until a loss or until Close. After a loss it waits 250 ms before the first attempt and
// doubles the wait after each failure, up to 30 s: 250, 500, 1000, and so on to 16000, then 30000
// ms from then on. Every wait is on conn_changed_, so Close wakes it at once.
void Service::Reconnect() {
  using namespace std::chrono_literals;
  constexpr std::chrono::milliseconds kFirstDelay = 250ms;
  constexpr std::chrono::milliseconds kLongestDelay = 30s;
  std::unique_lock<std::mutex> lock(conn_mu_);
  for (;;) {
    conn_changed_.wait(lock, [this] { return closing_ || lost_.has_value(); });
    if (closing_) return;
    // Taking the error out clears lost_, so the next outer wait sleeps until a later loss.
    Error why = *std::exchange(lost_, std::nullopt);
    // The lock is released before connecting because Serve takes conn_mu_ itself.
    lock.unlock();
    logging::Logf("dbus: session bus connection lost ({}) — reconnecting", why.message());

    bool reported = false;
    for (std::chrono::milliseconds delay = kFirstDelay;; delay = std::min(2 * delay, kLongestDelay)) {
      lock.lock();
      // With the predicate, wait_for returns true only when closing_ is set, so a timeout goes on
      // to the next attempt.
      if (conn_changed_.wait_for(lock, delay, [this] { return closing_; })) return;
      lock.unlock();
      Expected<std::shared_ptr<BusLoop>> loop = Connect();
      Err err = loop ? Serve(std::move(*loop)) : Err(loop.error());
      if (!err) break;
      // Said once per loss: a session without a bus retries quietly.
      if (!reported) logging::Logf("dbus: reconnect failed ({}) — retrying", err->message());
      reported = true;
    }
    // Relocked for the outer wait, which requires conn_mu_ to be held.
    lock.lock();
  }
}

// Sets closing_ and wakes the reconnector, then joins it outside conn_mu_, since it needs that
// lock to see closing_. Loops are stopped only after the join. Any Serve that runs after closing_
// is set refuses its loop, so the copied set is complete.
void Service::Close() {
  std::vector<std::shared_ptr<BusLoop>> loops;
  {
    std::lock_guard<std::mutex> lock(conn_mu_);
    closing_ = true;
    conn_changed_.notify_all();
    // These are copies, not moves: loop_ and retired_ stay in place for the destructor to drop.
    loops = retired_;
    loops.push_back(loop_);
  }
  if (reconnector_.joinable()) reconnector_.join();
  for (const std::shared_ptr<BusLoop>& loop : loops) {
    if (loop) loop->Stop();
  }
}

// Copies the current loop under conn_mu_ and posts the emission onto it. The copy keeps use_count
// above 1, so Serve will not release the loop as idle while the post is in progress. With no
// connection yet, the signal is dropped without a log line; a post that fails only logs.
void Service::EmitOriginPending(const std::string& origin, const std::string& token) {
  std::shared_ptr<BusLoop> conn;
  {
    std::lock_guard<std::mutex> lock(conn_mu_);
    conn = loop_;
  }
  if (conn == nullptr) return;
  bool posted = conn->Post([origin, token](sd_bus* bus) {
    std::string o = BusText(origin);
    std::string t = BusText(token);
    int r = sd_bus_emit_signal(bus, kPath, kIface, kSignal, "ss", o.c_str(), t.c_str());
    if (r < 0) {
      logging::Logf("dbus: emit OriginPendingApproval({}): {}", Quote(origin),
                    sdbus::ToError(r).message());
    }
  });
  if (!posted) {
    logging::Logf("dbus: emit OriginPendingApproval({}): {}", Quote(origin), "connection closed");
  }
}

// Returns a held lock for this UID from printer_locks_. The caller keeps it until the unique_lock
// goes out of scope, as OnPrinter does.
std::unique_lock<std::mutex> Service::lockPrinter(const std::string& uid) {
  return printer_locks_.Lock(uid);
}

}  // namespace orvn::dbusapi
