#include "ui/src/printers_page.h"

#include <new>
#include <optional>

#include "ui/src/template_children.h"
#include "ui/src/usb_setup.h"

struct _TovkPrintersPage {
  AdwBin parent_instance;
  GtkWidget* printers_group;
  GtkWidget* empty_group;
  GtkWidget* fix_permissions_button;
  GtkWidget* detect_button;
  GtkWidget* add_network_button;
  GtkWidget* pair_bluetooth_button;
  GtkWidget* refresh_status_button;
};

struct TovkPrintersPagePrivate {
  std::optional<orvn::ui::AgentConnection> agent;
};

G_DEFINE_FINAL_TYPE_WITH_PRIVATE(TovkPrintersPage, tovk_printers_page, ADW_TYPE_BIN)

namespace {

#define CHILDREN { ORVN_CHILD(TovkPrintersPage, printers_group, adw_preferences_group_get_type), \
                   ORVN_CHILD(TovkPrintersPage, empty_group, adw_preferences_group_get_type), \
                   ORVN_CHILD(TovkPrintersPage, fix_permissions_button, gtk_button_get_type), \
                   ORVN_CHILD(TovkPrintersPage, detect_button, gtk_button_get_type), \
                   ORVN_CHILD(TovkPrintersPage, add_network_button, gtk_button_get_type), \
                   ORVN_CHILD(TovkPrintersPage, pair_bluetooth_button, gtk_button_get_type), \
                   ORVN_CHILD(TovkPrintersPage, refresh_status_button, gtk_button_get_type) }

void tovk_printers_page_finalize(GObject* object) {
  auto* priv = static_cast<TovkPrintersPagePrivate*>(
      tovk_printers_page_get_instance_private(TOVK_PRINTERS_PAGE(object)));
  priv->~TovkPrintersPagePrivate();
  G_OBJECT_CLASS(tovk_printers_page_parent_class)->finalize(object);
}

}  // namespace

static void tovk_printers_page_class_init(TovkPrintersPageClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = tovk_printers_page_finalize;
  orvn::ui::BindTemplate(GTK_WIDGET_CLASS(klass), "/com/orvenna/BrowserAgent/ui/printers_page.ui",
                         CHILDREN);
}

static void tovk_printers_page_init(TovkPrintersPage* self) {
  new (tovk_printers_page_get_instance_private(self)) TovkPrintersPagePrivate();
  orvn::ui::InitTemplate(GTK_WIDGET(self), CHILDREN);
  orvn::ui::connect_usb_setup_buttons(
      GTK_WIDGET(self), self->detect_button, self->fix_permissions_button,
      self->pair_bluetooth_button,
      [](GtkWidget* page) { orvn::ui::refresh_printers_page(TOVK_PRINTERS_PAGE(page)); });
}

namespace orvn::ui {

void printers_page_set_agent(TovkPrintersPage* page, const AgentConnection& agent) {
  auto* priv = static_cast<TovkPrintersPagePrivate*>(tovk_printers_page_get_instance_private(page));
  if (!priv->agent) priv->agent = agent;
}

void refresh_printers_page(TovkPrintersPage*) {}

}  // namespace orvn::ui
