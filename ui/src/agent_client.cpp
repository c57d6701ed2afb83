/*
 * Thin synchronous D-Bus client for the agent. An AgentProxy wraps a live connection and calls the
 * agent's fixed bus name, object path and interface, with a timeout chosen per method or set by an
 * environment variable. Each typed helper goes through call_agent, which checks the connection,
 * wraps errors with context and unpacks the reply into C++ values. Also starts the agent's systemd
 * user unit and describes wait statuses for messages.
 */
#include "ui/src/agent_client.h"

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "internal/common/strings.h"
#include "internal/common/subprocess.h"

namespace orvn::ui {

namespace {

// Default timeouts: 30 s for most calls, 120 s for GetDiagnostics and 60 s for
// ScanNetworkPrinters.
constexpr int kCallBoundMs = 30'000;
constexpr int kDiagnosticsBoundMs = 120'000;
constexpr int kScanBoundMs = 60'000;

}  // namespace

std::optional<int> ParseCallBound(const char* text) {
  if (text == nullptr) return std::nullopt;
  auto ms = ParseInt(text, /*allow_sign=*/false);
  // Only a plain positive number is accepted: "1500" gives 1500, while "0", "-5" and values above
  // INT_MAX give nothing.
  if (!ms || *ms < 1 || *ms > INT_MAX) return std::nullopt;
  return static_cast<int>(*ms);
}

int CallBoundMs(std::string_view member) {
  // Read once per process, so later changes to the environment have no effect. When set, it
  // overrides the default of every method, including the two longer ones.
  static const std::optional<int> set = ParseCallBound(std::getenv("TOVK_UI_DBUS_TIMEOUT_MS"));
  if (set) return *set;
  if (member == "GetDiagnostics") return kDiagnosticsBoundMs;
  if (member == "ScanNetworkPrinters") return kScanBoundMs;
  return kCallBoundMs;
}

Result<AgentProxy> agent_proxy(GDBusConnection* connection) {
  if (connection == nullptr) return ErrorChain("no session-bus connection");
  if (g_dbus_connection_is_closed(connection)) return ErrorChain("the connection is closed");
  return AgentProxy(connection);
}

Result<VariantRef> AgentProxy::Call(const char* member, GVariant* args,
                                    const char* reply_type) const {
  return Call(member, args, reply_type, CallBoundMs(member));
}

// bound_ms is the call's timeout. Passing reply_type makes GDBus turn a reply of any other type
// into an error.
Result<VariantRef> AgentProxy::Call(const char* member, GVariant* args, const char* reply_type,
                                    int bound_ms) const {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      conn_, kAgentBusName, kAgentObjectPath, kAgentInterface, member, args,
      G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, bound_ms, nullptr, &error);
  if (reply == nullptr) {
    ErrorChain e = ErrorChain::FromGError(error);
    g_clear_error(&error);
    return e;
  }
  return VariantRef(reply);
}

Result<VariantRef> call_agent(GDBusConnection* connection, const char* member, GVariant* args,
                              const char* reply_type, std::string context) {
  // Because of this, a caller must not release args itself after passing them in.
  VariantRef owned_args(args);  // released on every path, also when no call is made
  auto proxy = agent_proxy(connection);
  if (!proxy) return proxy.error().Wrap("agent proxy");
  auto reply = proxy->Call(member, owned_args.get(), reply_type);
  if (!reply) return reply.error().Wrap(std::move(context));
  return reply;
}

Result<GRef<GDBusConnection>> open_session_connection() {
  GError* error = nullptr;
  char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  GDBusConnection* conn = nullptr;
  if (address != nullptr) {
    // Opens a new connection of its own rather than the process's shared session-bus connection.
    // The message-bus flag makes it register on the bus, which gives it a unique name.
    conn = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
  }
  // Also covers the case where the address lookup failed: error was set there and conn stayed
  // null.
  if (conn == nullptr) {
    ErrorChain e = ErrorChain::FromGError(error);
    g_clear_error(&error);
    return e;
  }
  return GRef<GDBusConnection>::Take(conn);
}

namespace {

Result<std::string> VersionOf(Result<VariantRef> reply) {
  if (!reply) return reply.error();
  const char* version = nullptr;
  // &s borrows the string from the reply, so it is copied before the reply is released.
  g_variant_get(reply->get(), "(&s)", &version);
  return std::string(version);
}

}  // namespace

Result<std::string> get_version(GDBusConnection* connection) {
  return VersionOf(call_agent(connection, "GetVersion", nullptr, "(s)", "GetVersion"));
}

Result<std::string> get_version_within(GDBusConnection* connection, int bound_ms) {
  auto proxy = agent_proxy(connection);
  if (!proxy) return proxy.error().Wrap("agent proxy");
  // Clamped between 1 and the normal GetVersion bound. With the 30 s default, 500 stays 500, 0
  // becomes 1 and 100000 becomes 30000.
  auto reply = proxy->Call("GetVersion", nullptr, "(s)",
                           std::max(1, std::min(bound_ms, CallBoundMs("GetVersion"))));
  if (!reply) return reply.error().Wrap("GetVersion");
  return VersionOf(std::move(reply));
}

Result<std::vector<PrinterListEntry>> list_printers(GDBusConnection* connection) {
  auto reply = call_agent(connection, "ListPrinters", nullptr, "(a(ssss))", "ListPrinters");
  if (!reply) return reply.error();
  std::vector<PrinterListEntry> out;
  GVariantIter* iter = nullptr;
  g_variant_get(reply->get(), "(a(ssss))", &iter);
  const char *uid, *name, *manufacturer, *serial;
  // With &s, the four pointers borrow from the reply and are only valid until the next loop step,
  // so each entry is built from them right away.
  while (g_variant_iter_loop(iter, "(&s&s&s&s)", &uid, &name, &manufacturer, &serial)) {
    out.push_back({uid, name, manufacturer, serial});
  }
  g_variant_iter_free(iter);
  return out;
}

Status approve(GDBusConnection* connection, std::string_view origin) {
  std::string text(origin);
  // The new argument tuple is handed over to call_agent, which releases it. The error context
  // names the origin.
  auto reply = call_agent(connection, "Approve", g_variant_new("(s)", text.c_str()), "()",
                          fmt::format("Approve({})", text));
  if (!reply) return reply.error();
  return Done{};
}

Result<std::string> get_zpl_log_path(GDBusConnection* connection) {
  auto reply = call_agent(connection, "GetZplLogPath", nullptr, "(s)", "GetZplLogPath");
  if (!reply) return reply.error();
  const char* path = nullptr;
  g_variant_get(reply->get(), "(&s)", &path);
  return std::string(path);
}

std::string DescribeWaitStatus(int wait_status) {
  // Any status that did not exit is treated as a signal. For example, exit 3 gives "exit status:
  // 3" and signal 9 gives "signal: 9 (SIGKILL)".
  if (WIFEXITED(wait_status)) return fmt::format("exit status: {}", WEXITSTATUS(wait_status));
  int sig = WTERMSIG(wait_status);
  // sigabbrev_np returns null for an unknown signal number, and the name is then left out.
  const char* abbrev = sigabbrev_np(sig);
  std::string name = abbrev != nullptr ? fmt::format(" (SIG{})", abbrev) : "";
  return fmt::format("signal: {}{}{}", sig, name, WCOREDUMP(wait_status) ? " (core dumped)" : "");
}

Status start_agent_unit() {
  // --no-block makes systemctl return once the start is queued, without waiting for the agent's
  // unit to finish starting.
  auto pid = Spawn({"systemctl", "--user", "start", "--no-block", kAgentUnit});
  if (!pid) {
    int err = pid.error().sys_errno();
    ErrorChain cause = err != 0 ? ErrorChain::Os(err) : ErrorChain(pid.error().message());
    return cause.Wrap("invoke systemctl");
  }
  int status = 0;
  // Waits for systemctl itself, retrying when a signal interrupts the wait.
  while (waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return ErrorChain::Os(errno).Wrap("invoke systemctl");
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Done{};
  return ErrorChain(fmt::format("systemctl exited with {}", DescribeWaitStatus(status)));
}

}  // namespace orvn::ui
