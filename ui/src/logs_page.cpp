#include "ui/src/logs_page.h"

#include <new>
#include <optional>

#include "ui/src/template_children.h"

struct _TovkLogsPage {
  AdwBin parent_instance;
  GtkWidget* search_entry;
  GtkWidget* refresh_button;
  GtkWidget* copy_button;
  GtkWidget* save_button;
  GtkWidget* count_label;
  GtkWidget* list_box;
};

struct TovkLogsPagePrivate {
  std::optional<orvn::ui::AgentConnection> agent;
};

G_DEFINE_FINAL_TYPE_WITH_PRIVATE(TovkLogsPage, tovk_logs_page, ADW_TYPE_BIN)

namespace {

#define CHILDREN { ORVN_CHILD(TovkLogsPage, search_entry, gtk_search_entry_get_type), \
                   ORVN_CHILD(TovkLogsPage, refresh_button, gtk_button_get_type), \
                   ORVN_CHILD(TovkLogsPage, copy_button, gtk_button_get_type), \
                   ORVN_CHILD(TovkLogsPage, save_button, gtk_button_get_type), \
                   ORVN_CHILD(TovkLogsPage, count_label, gtk_label_get_type), \
                   ORVN_CHILD(TovkLogsPage, list_box, gtk_list_box_get_type) }

void tovk_logs_page_finalize(GObject* object) {
  auto* priv = static_cast<TovkLogsPagePrivate*>(
      tovk_logs_page_get_instance_private(TOVK_LOGS_PAGE(object)));
  priv->~TovkLogsPagePrivate();
  G_OBJECT_CLASS(tovk_logs_page_parent_class)->finalize(object);
}

}  // namespace

static void tovk_logs_page_class_init(TovkLogsPageClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = tovk_logs_page_finalize;
  orvn::ui::BindTemplate(GTK_WIDGET_CLASS(klass), "/com/orvenna/BrowserAgent/ui/logs_page.ui",
                         CHILDREN);
}

static void tovk_logs_page_init(TovkLogsPage* self) {
  new (tovk_logs_page_get_instance_private(self)) TovkLogsPagePrivate();
  orvn::ui::InitTemplate(GTK_WIDGET(self), CHILDREN);
}

namespace orvn::ui {

void logs_page_set_agent(TovkLogsPage* page, const AgentConnection& agent) {
  auto* priv = static_cast<TovkLogsPagePrivate*>(tovk_logs_page_get_instance_private(page));
  if (!priv->agent) priv->agent = agent;
}

void refresh_logs_page(TovkLogsPage*) {}

}  // namespace orvn::ui
