#include "ui/src/approval.h"

#include <adwaita.h>

#include <set>

#include "ui/src/agent_client.h"
#include "ui/src/application.h"
#include "ui/src/logging.h"

namespace orvn::ui {
namespace {

constexpr std::string_view kListenerModule = "dbus_signals";
constexpr std::string_view kAppModule = "application";

// Origins whose dialog is open now (main thread only).
std::set<std::string>& OpenDialogs() {
  static std::set<std::string> open;
  return open;
}

// The dialog's handler data, released with the dialog.
struct DialogData {
  std::string origin;
  AgentConnection agent;
  GRef<TovkWindow> window;
};

void on_approval_response(AdwMessageDialog*, const char* response, gpointer user_data) {
  auto* data = static_cast<DialogData*>(user_data);
  if (std::string_view(response) != "approve") return;
  // The agent is asked on a worker; the pages are refreshed once it answered.
  RunInWorker([conn = data->agent.shared(), origin = data->origin] {
    return approve(conn.get(), origin);
  }, [origin = data->origin, window = GWeak<TovkWindow>(data->window.get())](Status& done) {
    if (!done) LogF(Level::kError, kAppModule, "approve({}) via dialog: {:?}", origin, done.error());
    if (GRef<TovkWindow> held = window.Get()) refresh_all_pages(held.get());
  });
}

void ShowApprovalDialog(TovkWindow* window, const AgentConnection& agent,
                        const std::string& origin) {
  GtkWidget* dialog = adw_message_dialog_new(GTK_WINDOW(window), "Authorise printing?", nullptr);
  // The body is plain text; the origin shows exactly as announced.
  adw_message_dialog_set_body_use_markup(ADW_MESSAGE_DIALOG(dialog), FALSE);
  std::string body = fmt::format(
      "{} is asking to print to your local Zebra printer. Approve to add this site to your "
      "allowlist; you can revoke any time from the Approved sites page.",
      origin);
  adw_message_dialog_set_body(ADW_MESSAGE_DIALOG(dialog), body.c_str());
  adw_message_dialog_add_responses(ADW_MESSAGE_DIALOG(dialog), "deny", "Deny", "approve", "Approve",
                                   nullptr);
  adw_message_dialog_set_response_appearance(ADW_MESSAGE_DIALOG(dialog), "approve",
                                             ADW_RESPONSE_SUGGESTED);
  adw_message_dialog_set_default_response(ADW_MESSAGE_DIALOG(dialog), "approve");
  adw_message_dialog_set_close_response(ADW_MESSAGE_DIALOG(dialog), "deny");
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);

  OpenDialogs().insert(origin);
  auto data =
      std::make_unique<DialogData>(DialogData{origin, agent, GRef<TovkWindow>::Share(window)});
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(on_approval_response), data.release(),
      [](gpointer d, GClosure*) {
        std::unique_ptr<DialogData> owned(static_cast<DialogData*>(d));
        OpenDialogs().erase(owned->origin);
      },
      GConnectFlags(0));
  gtk_window_present(GTK_WINDOW(dialog));
}

struct PollState {
  ApprovalChannel::Receiver receiver;
  GWeakRef app;
};

gboolean poll_approval_requests(gpointer user_data) {
  auto* state = static_cast<PollState*>(user_data);
  auto* app = static_cast<TovkApplication*>(g_weak_ref_get(&state->app));
  if (app == nullptr) return G_SOURCE_REMOVE;
  while (auto request = state->receiver.TryReceive()) {
    g_application_activate(G_APPLICATION(app));
    const AgentConnection* agent = application_agent(app);
    TovkWindow* window = application_window(app);
    if (agent == nullptr || window == nullptr) continue;
    if (OpenDialogs().count(request->origin) != 0) {
      LogF(Level::kInfo, kAppModule,
           "approval dialog for {} already open; repeated request dropped", request->origin);
      continue;
    }
    ShowApprovalDialog(window, *agent, request->origin);
  }
  g_object_unref(app);
  return G_SOURCE_CONTINUE;
}

// What the signal callback on the listener thread needs.
struct ListenerState {
  ApprovalChannel::Sender* sender;
  GMainLoop* loop;
};

void OnSignal(GDBusConnection*, const char*, const char*, const char*, const char*,
              GVariant* parameters, gpointer user_data) {
  auto* state = static_cast<ListenerState*>(user_data);
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ss)"))) {
    ErrorChain e(fmt::format("IncorrectSignature {{ expected: \"(ss)\", found: \"{}\" }}",
                             g_variant_get_type_string(parameters)));
    LogF(Level::kWarn, kListenerModule, "decode OriginPendingApproval body: {:?}", e);
    return;
  }
  const char* origin = nullptr;
  const char* token = nullptr;
  g_variant_get(parameters, "(&s&s)", &origin, &token);
  LogF(Level::kInfo, kListenerModule, "agent signalled OriginPendingApproval origin={}", origin);
  if (!state->sender->Send({origin, token})) g_main_loop_quit(state->loop);
}

void OnClosed(GDBusConnection*, gboolean, GError*, gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
}

}  // namespace

std::pair<ApprovalChannel::Sender, ApprovalChannel::Receiver> ApprovalChannel::Make() {
  auto state = std::make_shared<State>();
  return {Sender(state), Receiver(state)};
}

ApprovalChannel::Sender::~Sender() {
  if (!s_) return;
  std::lock_guard lock(s_->mu);
  s_->sender_alive = false;
}

bool ApprovalChannel::Sender::Send(ApprovalRequest request) {
  std::lock_guard lock(s_->mu);
  if (!s_->receiver_alive) return false;
  s_->queue.push_back(std::move(request));
  return true;
}

ApprovalChannel::Receiver::~Receiver() {
  if (!s_) return;
  std::lock_guard lock(s_->mu);
  s_->receiver_alive = false;
  s_->queue.clear();
}

std::optional<ApprovalRequest> ApprovalChannel::Receiver::TryReceive() {
  std::lock_guard lock(s_->mu);
  if (s_->queue.empty()) return std::nullopt;
  ApprovalRequest r = std::move(s_->queue.front());
  s_->queue.pop_front();
  return r;
}

void run_signal_listener(ApprovalChannel::Sender sender) {
  auto conn = open_session_connection();
  if (!conn) {
    LogF(Level::kError, kListenerModule, "dbus signal thread exited: {:?}",
         conn.error().Wrap("session bus (worker)"));
    return;
  }
  auto proxy = agent_proxy(conn->get());
  if (!proxy) {
    LogF(Level::kError, kListenerModule, "dbus signal thread exited: {:?}",
         proxy.error().Wrap("agent signal proxy (worker)"));
    return;
  }
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  ListenerState state{&sender, loop};
  guint subscription = g_dbus_connection_signal_subscribe(
      conn->get(), kAgentBusName, kAgentInterface, "OriginPendingApproval", kAgentObjectPath,
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE, OnSignal, &state, nullptr);
  gulong closed = g_signal_connect(conn->get(), "closed", G_CALLBACK(OnClosed), loop);
  if (!g_dbus_connection_is_closed(conn->get())) g_main_loop_run(loop);
  g_signal_handler_disconnect(conn->get(), closed);
  g_dbus_connection_signal_unsubscribe(conn->get(), subscription);
  g_main_loop_unref(loop);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

void watch_approval_requests(ApprovalChannel::Receiver receiver, GObject* app) {
  auto state = std::make_unique<PollState>(PollState{std::move(receiver), {}});
  g_weak_ref_init(&state->app, app);
  g_timeout_add_full(G_PRIORITY_DEFAULT, 100, poll_approval_requests, state.release(),
                     [](gpointer p) {
                       std::unique_ptr<PollState> owned(static_cast<PollState*>(p));
                       g_weak_ref_clear(&owned->app);
                     });
}

}  // namespace orvn::ui
