#include "ui/src/settings_page.h"

#include <new>
#include <optional>
#include <string>

#include "ui/src/logging.h"
#include "ui/src/settings_text.h"
#include "ui/src/template_children.h"
#include "ui/src/window.h"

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

struct TovkSettingsPagePrivate {
  std::optional<orvn::ui::AgentConnection> agent;
  // Raised while the page's own code sets the switch, so that the change
  // does not go back to the agent.
  bool updating = false;
};

G_DEFINE_FINAL_TYPE_WITH_PRIVATE(TovkSettingsPage, tovk_settings_page, ADW_TYPE_PREFERENCES_PAGE)

namespace orvn::ui {
namespace {

constexpr std::string_view kModule = "settings";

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

void ShowToast(TovkSettingsPage* page, const std::string& message) {
  if (TovkWindow* window = find_window(GTK_WIDGET(page))) show_toast(window, message);
}

// Sets the switch from code without the change reaching the agent.
void SetSwitch(TovkSettingsPage* page, bool sensitive, bool active) {
  TovkSettingsPagePrivate* priv = Priv(page);
  priv->updating = true;
  gtk_widget_set_sensitive(page->autostart_row, sensitive);
  gtk_switch_set_active(GTK_SWITCH(page->autostart_switch), active);
  priv->updating = false;
}

void on_autostart_toggled(GObject*, GParamSpec*, gpointer user_data) {
  auto* page = TOVK_SETTINGS_PAGE(user_data);
  TovkSettingsPagePrivate* priv = Priv(page);
  if (priv->updating || !priv->agent) return;
  bool active = gtk_switch_get_active(GTK_SWITCH(page->autostart_switch));
  auto reply = call_agent(priv->agent->get(), "SetAutostart", g_variant_new("(b)", active), "()",
                          "SetAutostart");
  if (reply) {
    ShowToast(page, active ? "Auto-start enabled" : "Auto-start disabled");
    return;
  }
  LogF(Level::kError, kModule, "set_autostart({}): {:?}", active, reply.error());
  ShowToast(page, fmt::format("Could not change auto-start: {}", reply.error()));
  // The switch holds back its change notification until its own toggle has
  // finished: move it back once that is over, so the move is known as ours.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* page = TOVK_SETTINGS_PAGE(p);
        bool on = gtk_switch_get_active(GTK_SWITCH(page->autostart_switch));
        SetSwitch(page, gtk_widget_get_sensitive(page->autostart_row), !on);
        return G_SOURCE_REMOVE;
      },
      g_object_ref(page), g_object_unref);
}

// A one-shot timer's hold on an object that may go away before it fires.
struct WeakHold {
  explicit WeakHold(gpointer object) { g_weak_ref_init(&ref, object); }
  ~WeakHold() { g_weak_ref_clear(&ref); }
  WeakHold(const WeakHold&) = delete;
  WeakHold& operator=(const WeakHold&) = delete;
  GWeakRef ref;
};

gboolean reenable_restart_button(gpointer data) {
  if (GObject* button = static_cast<GObject*>(g_weak_ref_get(&static_cast<WeakHold*>(data)->ref))) {
    gtk_widget_set_sensitive(GTK_WIDGET(button), TRUE);
    g_object_unref(button);
  }
  return G_SOURCE_REMOVE;
}

gboolean refresh_status_after_restart(gpointer data) {
  if (GObject* page = static_cast<GObject*>(g_weak_ref_get(&static_cast<WeakHold*>(data)->ref))) {
    refresh_settings_page(TOVK_SETTINGS_PAGE(page));
    g_object_unref(page);
  }
  return G_SOURCE_REMOVE;
}

void DropHold(gpointer data) { delete static_cast<WeakHold*>(data); }

void restart_agent(GtkButton*, gpointer user_data) {
  auto* page = TOVK_SETTINGS_PAGE(user_data);
  TovkSettingsPagePrivate* priv = Priv(page);
  if (!priv->agent) return;
  gtk_widget_set_sensitive(page->restart_button, FALSE);

  Status outcome = Done{};
  if (auto proxy = agent_proxy(priv->agent->get()); !proxy) {
    outcome = proxy.error().Wrap("agent proxy");
  } else if (auto reply = proxy->Call("RequestRestart", nullptr, "()"); !reply) {
    // The agent could not restart itself: ask the service manager instead.
    if (auto started = start_agent_unit(); !started) {
      outcome = started.error().Wrap("RequestRestart fell through to systemctl start");
    }
  }
  if (outcome) {
    ShowToast(page, "Restarting agent…");
  } else {
    LogF(Level::kError, kModule, "request_restart: {:?}", outcome.error());
    ShowToast(page, fmt::format("Could not restart agent: {}", outcome.error()));
  }

  g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, 3, reenable_restart_button,
                             new WeakHold(page->restart_button), DropHold);
  g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, 2, refresh_status_after_restart,
                             new WeakHold(page), DropHold);
}

void tovk_settings_page_finalize(GObject* object) {
  Priv(TOVK_SETTINGS_PAGE(object))->~TovkSettingsPagePrivate();
  G_OBJECT_CLASS(tovk_settings_page_parent_class)->finalize(object);
}

}  // namespace

void settings_page_set_agent(TovkSettingsPage* page, const AgentConnection& agent) {
  if (!Priv(page)->agent) Priv(page)->agent = agent;
}

void wire_settings_page(TovkSettingsPage* page) {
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
  GDBusConnection* conn = priv->agent->get();

  if (auto version = get_version(conn)) {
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

  if (auto health = call_agent(conn, "GetAgentHealth", nullptr, "(bssbss)", "GetAgentHealth")) {
    gboolean http_ok = FALSE, https_ok = FALSE;
    const char *http_addr, *http_err, *https_addr, *https_err;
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
    SetSubtitle(page->http_row, fmt::format("http://{}", kDefaultHttp));
    SetSubtitle(page->https_row, fmt::format("https://{}", kDefaultHttps));
    SetIcon(page->http_status_icon, "content-loading-symbolic");
    SetIcon(page->https_status_icon, "content-loading-symbolic");
  }

  if (auto state = call_agent(conn, "GetAutostartState", nullptr, "(s)", "GetAutostartState")) {
    const char* text = nullptr;
    g_variant_get(state->get(), "(&s)", &text);
    std::string_view s = text;
    SetSwitch(page, s != "unsupported", s == "enabled");
  }
}

}  // namespace orvn::ui

static void tovk_settings_page_class_init(TovkSettingsPageClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = orvn::ui::tovk_settings_page_finalize;
  orvn::ui::BindTemplate(GTK_WIDGET_CLASS(klass), "/com/orvenna/BrowserAgent/ui/settings_page.ui",
                         orvn::ui::kChildren);
}

static void tovk_settings_page_init(TovkSettingsPage* self) {
  new (tovk_settings_page_get_instance_private(self)) TovkSettingsPagePrivate();
  orvn::ui::InitTemplate(GTK_WIDGET(self), orvn::ui::kChildren);
  // Rows filled from the agent's texts show them as they are, never as markup.
  for (GtkWidget* row : {self->version_row, self->http_row, self->https_row,
                         self->agent_status_row}) {
    adw_preferences_row_set_use_markup(ADW_PREFERENCES_ROW(row), FALSE);
  }
}
