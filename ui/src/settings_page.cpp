#include "ui/src/settings_page.h"

#include <new>
#include <optional>

#include "ui/src/template_children.h"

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
};

G_DEFINE_FINAL_TYPE_WITH_PRIVATE(TovkSettingsPage, tovk_settings_page, ADW_TYPE_PREFERENCES_PAGE)

namespace {

#define CHILDREN { ORVN_CHILD(TovkSettingsPage, autostart_row, adw_action_row_get_type), \
                   ORVN_CHILD(TovkSettingsPage, autostart_switch, gtk_switch_get_type), \
                   ORVN_CHILD(TovkSettingsPage, version_row, adw_action_row_get_type), \
                   ORVN_CHILD(TovkSettingsPage, http_row, adw_action_row_get_type), \
                   ORVN_CHILD(TovkSettingsPage, http_status_icon, gtk_image_get_type), \
                   ORVN_CHILD(TovkSettingsPage, https_row, adw_action_row_get_type), \
                   ORVN_CHILD(TovkSettingsPage, https_status_icon, gtk_image_get_type), \
                   ORVN_CHILD(TovkSettingsPage, agent_status_row, adw_action_row_get_type), \
                   ORVN_CHILD(TovkSettingsPage, agent_status_icon, gtk_image_get_type), \
                   ORVN_CHILD(TovkSettingsPage, restart_button, gtk_button_get_type) }

void tovk_settings_page_finalize(GObject* object) {
  auto* priv = static_cast<TovkSettingsPagePrivate*>(
      tovk_settings_page_get_instance_private(TOVK_SETTINGS_PAGE(object)));
  priv->~TovkSettingsPagePrivate();
  G_OBJECT_CLASS(tovk_settings_page_parent_class)->finalize(object);
}

}  // namespace

static void tovk_settings_page_class_init(TovkSettingsPageClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = tovk_settings_page_finalize;
  orvn::ui::BindTemplate(GTK_WIDGET_CLASS(klass), "/com/orvenna/BrowserAgent/ui/settings_page.ui",
                         CHILDREN);
}

static void tovk_settings_page_init(TovkSettingsPage* self) {
  new (tovk_settings_page_get_instance_private(self)) TovkSettingsPagePrivate();
  orvn::ui::InitTemplate(GTK_WIDGET(self), CHILDREN);
}

namespace orvn::ui {

void settings_page_set_agent(TovkSettingsPage* page, const AgentConnection& agent) {
  auto* priv = static_cast<TovkSettingsPagePrivate*>(tovk_settings_page_get_instance_private(page));
  if (!priv->agent) priv->agent = agent;
}

void refresh_settings_page(TovkSettingsPage*) {}

}  // namespace orvn::ui
