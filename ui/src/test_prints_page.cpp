#include "ui/src/test_prints_page.h"

#include <new>
#include <optional>

#include "ui/src/template_children.h"

struct _TovkTestPrintsPage {
  AdwBin parent_instance;
  GtkWidget* printers_group;
  GtkWidget* dpi_row;
  GtkWidget* demos_group;
};

struct TovkTestPrintsPagePrivate {
  std::optional<orvn::ui::AgentConnection> agent;
};

G_DEFINE_FINAL_TYPE_WITH_PRIVATE(TovkTestPrintsPage, tovk_test_prints_page, ADW_TYPE_BIN)

namespace {

#define CHILDREN { ORVN_CHILD(TovkTestPrintsPage, printers_group, adw_preferences_group_get_type), \
                   ORVN_CHILD(TovkTestPrintsPage, dpi_row, adw_combo_row_get_type), \
                   ORVN_CHILD(TovkTestPrintsPage, demos_group, adw_preferences_group_get_type) }

void tovk_test_prints_page_finalize(GObject* object) {
  auto* priv = static_cast<TovkTestPrintsPagePrivate*>(
      tovk_test_prints_page_get_instance_private(TOVK_TEST_PRINTS_PAGE(object)));
  priv->~TovkTestPrintsPagePrivate();
  G_OBJECT_CLASS(tovk_test_prints_page_parent_class)->finalize(object);
}

}  // namespace

static void tovk_test_prints_page_class_init(TovkTestPrintsPageClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = tovk_test_prints_page_finalize;
  orvn::ui::BindTemplate(GTK_WIDGET_CLASS(klass), "/com/orvenna/BrowserAgent/ui/test_prints_page.ui",
                         CHILDREN);
}

static void tovk_test_prints_page_init(TovkTestPrintsPage* self) {
  new (tovk_test_prints_page_get_instance_private(self)) TovkTestPrintsPagePrivate();
  orvn::ui::InitTemplate(GTK_WIDGET(self), CHILDREN);
}

namespace orvn::ui {

void test_prints_page_set_agent(TovkTestPrintsPage* page, const AgentConnection& agent) {
  auto* priv = static_cast<TovkTestPrintsPagePrivate*>(tovk_test_prints_page_get_instance_private(page));
  if (!priv->agent) priv->agent = agent;
}

void refresh_test_prints_page(TovkTestPrintsPage*) {}

}  // namespace orvn::ui
