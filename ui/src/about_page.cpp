#include "ui/src/about_page.h"

#include <new>
#include <optional>

#include "ui/src/template_children.h"

struct _TovkAboutPage {
  AdwBin parent_instance;
  GtkWidget* agent_version_row;
  GtkWidget* ui_version_row;
  GtkWidget* downloads_row;
  GtkWidget* protocol_row;
  GtkWidget* download_logs_button;
};

struct TovkAboutPagePrivate {
  std::optional<orvn::ui::AgentConnection> agent;
};

G_DEFINE_FINAL_TYPE_WITH_PRIVATE(TovkAboutPage, tovk_about_page, ADW_TYPE_BIN)

namespace {

#define CHILDREN { ORVN_CHILD(TovkAboutPage, agent_version_row, adw_action_row_get_type), \
                   ORVN_CHILD(TovkAboutPage, ui_version_row, adw_action_row_get_type), \
                   ORVN_CHILD(TovkAboutPage, downloads_row, adw_action_row_get_type), \
                   ORVN_CHILD(TovkAboutPage, protocol_row, adw_action_row_get_type), \
                   ORVN_CHILD(TovkAboutPage, download_logs_button, gtk_button_get_type) }

void tovk_about_page_finalize(GObject* object) {
  auto* priv = static_cast<TovkAboutPagePrivate*>(
      tovk_about_page_get_instance_private(TOVK_ABOUT_PAGE(object)));
  priv->~TovkAboutPagePrivate();
  G_OBJECT_CLASS(tovk_about_page_parent_class)->finalize(object);
}

}  // namespace

static void tovk_about_page_class_init(TovkAboutPageClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = tovk_about_page_finalize;
  orvn::ui::BindTemplate(GTK_WIDGET_CLASS(klass), "/com/orvenna/BrowserAgent/ui/about_page.ui",
                         CHILDREN);
}

static void tovk_about_page_init(TovkAboutPage* self) {
  new (tovk_about_page_get_instance_private(self)) TovkAboutPagePrivate();
  orvn::ui::InitTemplate(GTK_WIDGET(self), CHILDREN);
}

namespace orvn::ui {

void about_page_set_agent(TovkAboutPage* page, const AgentConnection& agent) {
  auto* priv = static_cast<TovkAboutPagePrivate*>(tovk_about_page_get_instance_private(page));
  if (!priv->agent) priv->agent = agent;
}

void refresh_about_page(TovkAboutPage*) {}

}  // namespace orvn::ui
