/*
 * Runs the Status page, which shows the agent's version, its connection state, the health of its
 * two listeners, a start-at-login switch and a Restart button. Every D-Bus call runs on a worker
 * thread. Its result comes back on the main thread through the second callback of RunInWorker,
 * which holds the page weakly and does nothing once the page is gone. The private state holds the
 * agent connection (only the first one set is kept), the updating flag that tells code-driven
 * switch changes from the user's, and a request counter so that only the newest reading is shown.
 * settings_page_set_agent must come before wiring or refreshing, because without an agent the
 * handlers and the refresh return at once.
 */
#include "ui/src/settings_page.h"

#include <new>
#include <optional>
#include <string>

#include "ui/src/busy_button.h"
#include "ui/src/logging.h"
#include "ui/src/page_host.h"
#include "ui/src/settings_text.h"
#include "ui/src/template_children.h"

// Widget fields filled by template binding through kChildren and checked to exist with the right
// class during init.
struct _TovkSettingsPage {
  AdwPreferencesPage parent_instance;
  GtkWidget* autostart_row;
  GtkWidget* autostart_switch;
  GtkWidget* version_row;
  GtkWidget* http_row;
  GtkWidget* http_status_icon;
  GtkWidget* https_row;
  GtkWidget* https_status_icon;
  GtkWidget* agent_status_row;
  GtkWidget* agent_status_icon;
  GtkWidget* restart_button;
};

// Lives in the GObject private area, which is raw memory, so init builds it with placement new and
// finalize runs its destructor by hand.
struct TovkSettingsPagePrivate {
  std::optional<orvn::ui::AgentConnection> agent;
  // Raised while the page's own code sets the switch, so that the change
  // does not go back to the agent.
  bool updating = false;
  // The rows show the reading of the last refresh asked for.
  uint64_t refresh_requests = 0;
};

G_DEFINE_FINAL_TYPE_WITH_PRIVATE(TovkSettingsPage, tovk_settings_page, ADW_TYPE_PREFERENCES_PAGE)

namespace orvn::ui {
namespace {

constexpr std::string_view kModule = "settings";

// Each field's name is also its template id. A child that is missing or of another class stops the
// program in InitTemplate.
constexpr orvn::ui::TemplateChild kChildren[] = {
    ORVN_CHILD(TovkSettingsPage, autostart_row, adw_action_row_get_type),
    ORVN_CHILD(TovkSettingsPage, autostart_switch, gtk_switch_get_type),
    ORVN_CHILD(TovkSettingsPage, version_row, adw_action_row_get_type),
    ORVN_CHILD(TovkSettingsPage, http_row, adw_action_row_get_type),
    ORVN_CHILD(TovkSettingsPage, http_status_icon, gtk_image_get_type),
    ORVN_CHILD(TovkSettingsPage, https_row, adw_action_row_get_type),
    ORVN_CHILD(TovkSettingsPage, https_status_icon, gtk_image_get_type),
    ORVN_CHILD(TovkSettingsPage, agent_status_row, adw_action_row_get_type),
    ORVN_CHILD(TovkSettingsPage, agent_status_icon, gtk_image_get_type),
    ORVN_CHILD(TovkSettingsPage, restart_button, gtk_button_get_type),
};

// Addresses shown when the health report has an empty address or cannot be read at all.
constexpr const char* kDefaultHttp = "127.0.0.1:9100";
constexpr const char* kDefaultHttps = "127.0.0.1:9101";

TovkSettingsPagePrivate* Priv(TovkSettingsPage* page) {
  return static_cast<TovkSettingsPagePrivate*>(tovk_settings_page_get_instance_private(page));
}

void SetSubtitle(GtkWidget* row, const std::string& text) {
  adw_action_row_set_subtitle(ADW_ACTION_ROW(row), text.c_str());
}

void SetIcon(GtkWidget* image, const char* icon) {
  gtk_image_set_from_icon_name(GTK_IMAGE(image), icon);
}

// Sets the switch from code without the change reaching the agent.
void SetSwitch(TovkSettingsPage* page, bool sensitive, bool active) {
  TovkSettingsPagePrivate* priv = Priv(page);
  // The flag must stay up across gtk_switch_set_active, because notify::active fires synchronously
  // inside that call; on_autostart_toggled sees the flag and returns without calling the agent.
  priv->updating = true;
  gtk_widget_set_sensitive(page->autostart_row, sensitive);
  gtk_switch_set_active(GTK_SWITCH(page->autostart_switch), active);
  priv->updating = false;
}

void on_autostart_toggled(GObject*, GParamSpec*, gpointer user_data) {
  auto* page = TOVK_SETTINGS_PAGE(user_data);
  TovkSettingsPagePrivate* priv = Priv(page);
  // Returns for changes made by SetSwitch, and when no agent has been set yet.
  if (priv->updating || !priv->agent) return;
  bool active = gtk_switch_get_active(GTK_SWITCH(page->autostart_switch));
  // The row waits for the agent's answer.
  gtk_widget_set_sensitive(page->autostart_row, FALSE);
  // The switch already shows the new value. On success only the row is re-enabled. On failure
  // SetSwitch puts the switch back and re-enables the row: for example, the user turns it on, the
  // agent fails, and the switch is set to off while updating is up, so no second SetAutostart goes
  // out.
  call_agent_in_worker(
      *priv->agent, "SetAutostart", g_variant_new("(b)", active), "()", "SetAutostart",
      [weak = GWeak<TovkSettingsPage>(page), active](Result<VariantRef>& reply) {
        GRef<TovkSettingsPage> held = weak.Get();
        // The failure is logged even when the page has since been destroyed; only the toast and
        // the revert need the page.
        if (!reply) {
          LogF(Level::kError, kModule, "set_autostart({}): {:?}", active, reply.error());
        }
        if (!held) return;
        TovkSettingsPage* page = held.get();
        if (reply) {
          gtk_widget_set_sensitive(page->autostart_row, TRUE);
          show_toast_for(GTK_WIDGET(page), active ? "Auto-start enabled" : "Auto-start disabled");
          return;
        }
        show_toast_for(GTK_WIDGET(page),
                       fmt::format("Could not change auto-start: {}", reply.error()));
        SetSwitch(page, true, !active);
      });
}

// A one-shot timer holds its object weakly (GWeak<GObject>): it may go away
// before the timer fires.
gboolean reenable_restart_button(gpointer data) {
  // Get yields an empty ref once the button is finalized, and then nothing is done.
  if (GRef<GObject> button = static_cast<GWeak<GObject>*>(data)->Get()) {
    gtk_widget_set_sensitive(GTK_WIDGET(button.get()), TRUE);
  }
  // Makes the timer fire once; GLib then calls DropHold, which deletes the GWeak passed as data.
  return G_SOURCE_REMOVE;
}

gboolean refresh_status_after_restart(gpointer data) {
  if (GRef<GObject> page = static_cast<GWeak<GObject>*>(data)->Get()) {
    refresh_settings_page(TOVK_SETTINGS_PAGE(page.get()));
  }
  return G_SOURCE_REMOVE;
}

// Destroy notify for both restart timers; each timer owns its own GWeak.
void DropHold(gpointer data) { delete static_cast<GWeak<GObject>*>(data); }

// The worker first asks the agent itself through RequestRestart. Only if that call fails does it
// start the agent's unit, so an error comes back only when both fail or the proxy cannot be made.
// The main-thread side clears the busy state, shows a toast and schedules two timers.
void restart_agent(GtkButton*, gpointer user_data) {
  auto* page = TOVK_SETTINGS_PAGE(user_data);
  TovkSettingsPagePrivate* priv = Priv(page);
  if (!priv->agent) return;
  SetButtonBusy(page->restart_button, true);
  RunInWorker(
      [conn = priv->agent->shared()]() -> Status {
        auto proxy = agent_proxy(conn.get());
        // Without a proxy the service-manager fallback is not tried.
        if (!proxy) return proxy.error().Wrap("agent proxy");
        if (auto reply = proxy->Call("RequestRestart", nullptr, "()"); reply) return Done{};
        // The agent could not restart itself: ask the service manager instead.
        if (auto started = start_agent_unit(); !started) {
          return started.error().Wrap("RequestRestart fell through to systemctl start");
        }
        return Done{};
      },
      [weak = GWeak<TovkSettingsPage>(page)](Status& outcome) {
        if (!outcome) LogF(Level::kError, kModule, "request_restart: {:?}", outcome.error());
        GRef<TovkSettingsPage> held = weak.Get();
        if (!held) return;
        TovkSettingsPage* page = held.get();
        SetButtonBusy(page->restart_button, false);
        // The button stays insensitive until the agent has had time to come back.
        gtk_widget_set_sensitive(page->restart_button, FALSE);
        if (outcome) {
          show_toast_for(GTK_WIDGET(page), "Restarting agent…");
        } else {
          show_toast_for(GTK_WIDGET(page),
                         fmt::format("Could not restart agent: {}", outcome.error()));
        }
        // The status is re-read after 2 seconds, and the button becomes sensitive again after 3
        // seconds, whatever the outcome.
        g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, 3, reenable_restart_button,
                                   new GWeak<GObject>(G_OBJECT(page->restart_button)), DropHold);
        g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, 2, refresh_status_after_restart,
                                   new GWeak<GObject>(G_OBJECT(page)), DropHold);
      });
}

// What one refresh reads from the agent, on a worker thread.
struct StatusReading {
  // Copies the same error into all three results.
  explicit StatusReading(const ErrorChain& e) : version(e), health(e), autostart(e) {}
  StatusReading(Result<std::string> v, Result<VariantRef> h, Result<VariantRef> a)
      : version(std::move(v)), health(std::move(h)), autostart(std::move(a)) {}
  Result<std::string> version;
  Result<VariantRef> health;
  Result<VariantRef> autostart;
};

// The three calls run in sequence on one connection; a failure in one does not stop the others.
StatusReading read_status(GDBusConnection* conn) {
  return StatusReading(
      get_version(conn), call_agent(conn, "GetAgentHealth", nullptr, "(bssbss)", "GetAgentHealth"),
      call_agent(conn, "GetAutostartState", nullptr, "(s)", "GetAutostartState"));
}

void show_status(TovkSettingsPage* page, StatusReading& reading) {
  // A readable version is what marks the agent as connected.
  if (auto& version = reading.version) {
    SetSubtitle(page->version_row, *version);
    SetSubtitle(page->agent_status_row, "Connected");
    SetIcon(page->agent_status_icon, "emblem-ok-symbolic");
  } else {
    LogF(Level::kWarn, kModule, "agent unreachable: {:?}", version.error());
    SetSubtitle(page->version_row, "—");
    SetSubtitle(page->agent_status_row,
                "Agent not running. Start: systemctl --user start orvn-browser-linux");
    SetIcon(page->agent_status_icon, "dialog-warning-symbolic");
  }

  if (auto& health = reading.health) {
    gboolean http_ok = FALSE, https_ok = FALSE;
    const char *http_addr, *http_err, *https_addr, *https_err;
    // The &s formats borrow strings from the variant, which stays valid while health holds it;
    // DescribeListener copies them into its subtitle.
    g_variant_get(health->get(), "(b&s&sb&s&s)", &http_ok, &http_addr, &http_err, &https_ok,
                  &https_addr, &https_err);
    ListenerView http = DescribeListener("http", http_ok, http_addr, http_err, kDefaultHttp);
    ListenerView https =
        DescribeListener("https", https_ok, https_addr, https_err, kDefaultHttps);
    SetSubtitle(page->http_row, http.subtitle);
    SetIcon(page->http_status_icon, http.icon);
    SetSubtitle(page->https_row, https.subtitle);
    SetIcon(page->https_status_icon, https.icon);
  } else {
    // Without a health report, the rows show the default addresses with a loading icon rather than
    // an error.
    SetSubtitle(page->http_row, fmt::format("http://{}", kDefaultHttp));
    SetSubtitle(page->https_row, fmt::format("https://{}", kDefaultHttps));
    SetIcon(page->http_status_icon, "content-loading-symbolic");
    SetIcon(page->https_status_icon, "content-loading-symbolic");
  }

  // If the autostart state could not be read, the switch keeps its current state.
  if (auto& state = reading.autostart) {
    const char* text = nullptr;
    g_variant_get(state->get(), "(&s)", &text);
    std::string_view s = text;
    // "unsupported" makes the row insensitive, and only "enabled" turns the switch on; "disabled",
    // for example, gives a sensitive switch that is off.
    SetSwitch(page, s != "unsupported", s == "enabled");
  }
}

void tovk_settings_page_finalize(GObject* object) {
  // The destructor is called explicitly because the struct was built with placement new in init.
  Priv(TOVK_SETTINGS_PAGE(object))->~TovkSettingsPagePrivate();
  G_OBJECT_CLASS(tovk_settings_page_parent_class)->finalize(object);
}

}  // namespace

void settings_page_set_agent(TovkSettingsPage* page, const AgentConnection& agent) {
  // Later calls are ignored once an agent is stored.
  if (!Priv(page)->agent) Priv(page)->agent = agent;
}

void wire_settings_page(TovkSettingsPage* page) {
  // Each handler holds its own reference to the page, which is released when that handler is
  // destroyed.
  auto release = [](gpointer p, GClosure*) { g_object_unref(p); };
  g_signal_connect_data(page->autostart_switch, "notify::active",
                        G_CALLBACK(on_autostart_toggled), g_object_ref(page), release,
                        GConnectFlags(0));
  g_signal_connect_data(page->restart_button, "clicked", G_CALLBACK(restart_agent),
                        g_object_ref(page), release, GConnectFlags(0));
}

void refresh_settings_page(TovkSettingsPage* page) {
  TovkSettingsPagePrivate* priv = Priv(page);
  if (!priv->agent) return;
  // For example, if refreshes 1 and 2 are in flight, the counter is 2, so reading 1 is dropped
  // whenever it arrives and only reading 2 is shown.
  const uint64_t request = ++priv->refresh_requests;
  RunInWorker([conn = priv->agent->shared()] { return read_status(conn.get()); },
              [weak = GWeak<TovkSettingsPage>(page), request](StatusReading& reading) {
                GRef<TovkSettingsPage> held = weak.Get();
                if (!held || Priv(held.get())->refresh_requests != request) return;
                show_status(held.get(), reading);
              });
}

}  // namespace orvn::ui

static void tovk_settings_page_class_init(TovkSettingsPageClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = orvn::ui::tovk_settings_page_finalize;
  orvn::ui::BindTemplate(GTK_WIDGET_CLASS(klass), "/com/orvenna/BrowserAgent/ui/settings_page.ui",
                         orvn::ui::kChildren);
}

static void tovk_settings_page_init(TovkSettingsPage* self) {
  // Constructs the private part before InitTemplate, so that it exists before any other code
  // touches it.
  new (tovk_settings_page_get_instance_private(self)) TovkSettingsPagePrivate();
  orvn::ui::InitTemplate(GTK_WIDGET(self), orvn::ui::kChildren);
  // Rows filled from the agent's texts show them as they are, never as markup.
  for (GtkWidget* row : {self->version_row, self->http_row, self->https_row,
                         self->agent_status_row}) {
    adw_preferences_row_set_use_markup(ADW_PREFERENCES_ROW(row), FALSE);
  }
}
