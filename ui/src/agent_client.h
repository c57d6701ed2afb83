// The settings application's client of the agent's D-Bus service.
//
// `AgentConnection` is the main thread's handle on the session bus; the
// application, the window and every page hold copies of it, and all copies
// reach the same connection. Worker threads open connections of their own.
// Every call of an agent member follows one shape: a fresh proxy (context
// "agent proxy" when it cannot be made), a blocking call within its time
// bound whose reply must have the expected types (context: the member, or
// the member with its arguments), nothing retried and nothing logged here.
// The calls block their thread: the pages make them on worker threads
// (RunInWorker, main_channel.h), never on the GTK main thread.
#pragma once

#include <gio/gio.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/src/error_chain.h"
#include "ui/src/gobject_ptr.h"
#include "ui/src/main_channel.h"

namespace orvn::ui {

inline constexpr const char* kAgentBusName = "com.orvenna.BrowserAgent";
inline constexpr const char* kAgentObjectPath = "/com/orvenna/BrowserAgent";
inline constexpr const char* kAgentInterface = "com.orvenna.BrowserAgent1";
inline constexpr const char* kAgentUnit = "orvn-browser-linux.service";

class AgentConnection {
 public:
  explicit AgentConnection(GRef<GDBusConnection> connection) : conn_(std::move(connection)) {}
  GDBusConnection* get() const { return conn_.get(); }
  // Another handle on the same connection, for a worker thread (the
  // connection itself may be used from any thread).
  GRef<GDBusConnection> shared() const { return conn_; }

 private:
  GRef<GDBusConnection> conn_;
};

// How long a call of `member` may wait for its reply before it fails with
// the library's time-out error: 30 s; 120 s for GetDiagnostics and 60 s for
// ScanNetworkPrinters, above the bounds the agent sets itself for that
// work. TOVK_UI_DBUS_TIMEOUT_MS, read once, sets every bound (for tests).
int CallBoundMs(std::string_view member);
// The bound that TOVK_UI_DBUS_TIMEOUT_MS's text sets: a whole number of
// milliseconds from 1 to 2^31-1, else none.
std::optional<int> ParseCallBound(const char* text);

// A proxy for the agent's object on one connection. Making one sends
// nothing on the bus; it lives for one call.
class AgentProxy {
 public:
  // Calls `member` with `args` (a tuple, or null for none) and waits for
  // the reply, at most CallBoundMs(member), which must have the type
  // `reply_type` (a tuple type). A failure carries the library's error
  // (its time-out included) or the agent's error reply.
  Result<VariantRef> Call(const char* member, GVariant* args, const char* reply_type) const;
  // The same with a bound of its own, in milliseconds.
  Result<VariantRef> Call(const char* member, GVariant* args, const char* reply_type,
                          int bound_ms) const;

 private:
  friend Result<AgentProxy> agent_proxy(GDBusConnection* connection);
  explicit AgentProxy(GDBusConnection* connection) : conn_(connection) {}
  GDBusConnection* conn_;
};

// A fresh proxy on the given connection; callers wrap a failure with
// "agent proxy".
Result<AgentProxy> agent_proxy(GDBusConnection* connection);

// Calls one member in the common shape: proxy (context "agent proxy"), call
// and reply decoding (context `context`).
Result<VariantRef> call_agent(GDBusConnection* connection, const char* member, GVariant* args,
                              const char* reply_type, std::string context);

// call_agent on a worker thread of its own; `done` gets the reply on the
// main thread (RunInWorker). `member` and `reply_type` are literals.
template <class Done>
void call_agent_in_worker(const AgentConnection& agent, const char* member, GVariant* args,
                          const char* reply_type, std::string context, Done done) {
  RunInWorker(
      [conn = agent.shared(), member, owned = VariantRef(args), reply_type,
       context = std::move(context)]() -> Result<VariantRef> {
        return call_agent(conn.get(), member, owned.get(), reply_type, context);
      },
      std::move(done));
}

struct PrinterListEntry {
  std::string uid;
  std::string name;
  std::string manufacturer;
  std::string serial;
};

// A new connection to the session bus of this thread's own (not the
// process-wide shared one).
Result<GRef<GDBusConnection>> open_session_connection();

Result<std::string> get_version(GDBusConnection* connection);
// GetVersion waiting at most `bound_ms` (and never longer than CallBoundMs
// allows): the start-up's liveness check, which must not hold the window
// back for long behind an agent that holds its name but does not answer.
Result<std::string> get_version_within(GDBusConnection* connection, int bound_ms);
Result<std::vector<PrinterListEntry>> list_printers(GDBusConnection* connection);
Status approve(GDBusConnection* connection, std::string_view origin);
// The agent's ZPL history file ("" when it keeps none).
Result<std::string> get_zpl_log_path(GDBusConnection* connection);

// Runs `systemctl --user start --no-block orvn-browser-linux.service` and
// waits for systemctl to exit: "invoke systemctl" over the system's error
// when it cannot be run, "systemctl exited with {}" when it fails.
Status start_agent_unit();

// "exit status: N", "signal: N (SIGNAME)" or "signal: N (SIGNAME) (core
// dumped)" for a wait status.
std::string DescribeWaitStatus(int wait_status);

}  // namespace orvn::ui
