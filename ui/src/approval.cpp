#include "ui/src/approval.h"

#include <adwaita.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>

#include "internal/common/quote.h"
#include "ui/src/agent_client.h"
#include "ui/src/application.h"
#include "ui/src/logging.h"
#include "ui/src/page_host.h"
#include "ui/src/unbroken_text.h"

namespace orvn::ui {
namespace {

constexpr std::string_view kListenerModule = "dbus_signals";
constexpr std::string_view kAppModule = "application";

// The prompts of this run (main thread only): the origin on screen and the
// ones waiting behind it, in arrival order.
struct Prompts {
  std::optional<std::string> shown;
  std::deque<std::string> waiting;
};

Prompts& ThePrompts() {
  static Prompts prompts;
  return prompts;
}

// The dialog's handler data, released with the dialog.
struct DialogData {
  std::string origin;
  AgentConnection agent;
  GRef<TovkPageHost> window;
};

void ShowApprovalDialog(TovkPageHost* window, const AgentConnection& agent,
                        const std::string& origin);

void on_approval_response(AdwMessageDialog*, const char* response, gpointer user_data) {
  auto* data = static_cast<DialogData*>(user_data);
  if (std::string_view(response) != "approve") return;
  // The agent is asked on a worker; the pages are refreshed once it answered.
  RunInWorker([conn = data->agent.shared(), origin = data->origin] {
    return approve(conn.get(), origin);
  }, [origin = data->origin, host = GWeak<TovkPageHost>(data->window.get())](Status& done) {
    if (!done) LogF(Level::kError, kAppModule, "approve({}) via dialog: {:?}", origin, done.error());
    if (GRef<TovkPageHost> held = host.Get()) refresh_all_pages(held.get());
  });
}

// The dialog of `data` is gone: the next waiting origin comes up.
void ShowNextPrompt(std::unique_ptr<DialogData> data) {
  Prompts& prompts = ThePrompts();
  if (prompts.shown == data->origin) prompts.shown.reset();
  if (prompts.shown || prompts.waiting.empty()) return;
  std::string next = std::move(prompts.waiting.front());
  prompts.waiting.pop_front();
  gtk_window_present(GTK_WINDOW(data->window.get()));
  ShowApprovalDialog(data->window.get(), data->agent, next);
}

GtkWidget* PromptLabel(const std::string& text) {
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 40);
  return label;
}

void ShowApprovalDialog(TovkPageHost* window, const AgentConnection& agent,
                        const std::string& origin) {
  GtkWidget* dialog = adw_message_dialog_new(GTK_WINDOW(window), "Authorise printing?", nullptr);
  // The origin on a line of its own, exactly as announced: wrapped between
  // any two characters with nothing put in (a hyphen would show another
  // site), then the question.
  GtkWidget* origin_label = PromptLabel(origin);
  WrapUnbroken(GTK_LABEL(origin_label));
  gtk_widget_add_css_class(origin_label, "heading");
  GtkWidget* text = PromptLabel(
      "is asking to print to your local Zebra printer. Approve to add this site to your "
      "allowlist; you can revoke any time from the Approved sites page.");
  GtkWidget* body = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  gtk_box_append(GTK_BOX(body), origin_label);
  gtk_box_append(GTK_BOX(body), text);
  adw_message_dialog_set_extra_child(ADW_MESSAGE_DIALOG(dialog), body);
  adw_message_dialog_add_responses(ADW_MESSAGE_DIALOG(dialog), "deny", "Deny", "approve", "Approve",
                                   nullptr);
  adw_message_dialog_set_response_appearance(ADW_MESSAGE_DIALOG(dialog), "approve",
                                             ADW_RESPONSE_SUGGESTED);
  // No default response: Return typed into the desktop must not approve.
  // Escape (or closing the dialog) denies.
  adw_message_dialog_set_close_response(ADW_MESSAGE_DIALOG(dialog), "deny");
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);

  ThePrompts().shown = origin;
  auto data =
      std::make_unique<DialogData>(DialogData{origin, agent, GRef<TovkPageHost>::Share(window)});
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(on_approval_response), data.release(),
      [](gpointer d, GClosure*) {
        // Runs while the dialog is destroyed: the next one comes up after.
        g_idle_add_full(
            G_PRIORITY_DEFAULT_IDLE,
            [](gpointer p) {
              ShowNextPrompt(std::unique_ptr<DialogData>(static_cast<DialogData*>(p)));
              return G_SOURCE_REMOVE;
            },
            d, nullptr);
      },
      GConnectFlags(0));
  gtk_window_present(GTK_WINDOW(dialog));
  // Nothing in the dialog has the focus at first, so no key typed for
  // another window answers it; Tab reaches the buttons.
  gtk_window_set_focus(GTK_WINDOW(dialog), nullptr);
}

// One request from the listener, on the main thread.
void TakeApprovalRequest(GObject* object, const ApprovalRequest& request) {
  auto* app = TOVK_APPLICATION(object);
  g_application_activate(G_APPLICATION(app));
  const AgentConnection* agent = application_agent(app);
  TovkPageHost* window = application_window(app);
  if (agent == nullptr || window == nullptr) return;
  Prompts& prompts = ThePrompts();
  const std::string& origin = request.origin;
  if (prompts.shown == origin) {
    LogF(Level::kInfo, kAppModule, "approval dialog for {} already open; repeated request dropped",
         Excerpt(origin));
    return;
  }
  if (std::find(prompts.waiting.begin(), prompts.waiting.end(), origin) != prompts.waiting.end()) {
    LogF(Level::kInfo, kAppModule, "approval for {} already waiting; repeated request dropped",
         Excerpt(origin));
    return;
  }
  if (!prompts.shown) {
    ShowApprovalDialog(window, *agent, origin);
    return;
  }
  if (prompts.waiting.size() >= kMaxWaitingApprovals) {
    LogF(Level::kWarn, kAppModule, "{} approval requests already waiting; request for {} dropped",
         kMaxWaitingApprovals, Excerpt(origin));
    return;
  }
  prompts.waiting.push_back(origin);
}

// What the signal callback on the listener thread needs.
struct ListenerState {
  ApprovalSender* sender;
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
  state->sender->Send({origin, token});
}

void OnClosed(GDBusConnection*, gboolean, GError*, gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
}

}  // namespace

void run_signal_listener(ApprovalSender sender) {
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
  ListenerState state{&sender};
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

ApprovalSender watch_approval_requests(GObject* app) {
  // Held weakly: a request that comes after the application is dropped.
  auto weak = std::make_shared<GWeak<GObject>>(app);
  return MainChannel<ApprovalRequest>::Open(
      [weak](ApprovalRequest& request) {
        if (GRef<GObject> object = weak->Get()) TakeApprovalRequest(object.get(), request);
      },
      [] {});
}

}  // namespace orvn::ui
