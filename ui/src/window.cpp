/*
 * Defines the main window type: a template-built application window that stores the agent
 * connection, hands it to each page, and acts as the pages' page host. Template children are bound
 * to struct fields through one table that is used at both class and instance setup. The C++
 * private data is constructed by hand in init and destroyed in finalize. The window also watches
 * the toast overlay's children so that each toast's icon-only close button gets an accessible
 * label.
 */
#include "ui/src/window.h"

#include <glib/gi18n.h>

#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "ui/src/about_page.h"
#include "ui/src/logs_page.h"
#include "ui/src/origins_page.h"
#include "ui/src/page_host.h"
#include "ui/src/printers_page.h"
#include "ui/src/settings_page.h"
#include "ui/src/template_children.h"
#include "ui/src/test_prints_page.h"

// The widget fields are filled by the template from kChildren when the instance is initialized.
struct _TovkWindow {
  AdwApplicationWindow parent_instance;
  GtkWidget* toast_overlay;
  GtkWidget* settings_page;
  GtkWidget* origins_page;
  GtkWidget* printers_page;
  GtkWidget* test_prints_page;
  GtkWidget* logs_page;
  GtkWidget* about_page;
  GtkWidget* header;
  GtkWidget* switcher_title;
  GtkWidget* switcher_bar;
};

// Lives in GObject's raw private memory, so it is constructed with placement new in init and its
// destructor is called in finalize.
struct TovkWindowPrivate {
  std::optional<orvn::ui::AgentConnection> agent;
  // The overlay's children, watched for new toasts.
  orvn::ui::GRef<GListModel> overlay_children;
};

static void tovk_window_page_host_init(TovkPageHostInterface* iface);

G_DEFINE_FINAL_TYPE_WITH_CODE(TovkWindow, tovk_window, ADW_TYPE_APPLICATION_WINDOW,
                              G_ADD_PRIVATE(TovkWindow)
                                  G_IMPLEMENT_INTERFACE(TOVK_TYPE_PAGE_HOST,
                                                        tovk_window_page_host_init))

namespace orvn::ui {
namespace {

// Read by BindTemplate in class_init and by InitTemplate in init, so both use the same set of
// children.
constexpr orvn::ui::TemplateChild kChildren[] = {
    ORVN_CHILD(TovkWindow, toast_overlay, adw_toast_overlay_get_type),
    ORVN_CHILD(TovkWindow, settings_page, tovk_settings_page_get_type),
    ORVN_CHILD(TovkWindow, origins_page, tovk_origins_page_get_type),
    ORVN_CHILD(TovkWindow, printers_page, tovk_printers_page_get_type),
    ORVN_CHILD(TovkWindow, test_prints_page, tovk_test_prints_page_get_type),
    ORVN_CHILD(TovkWindow, logs_page, tovk_logs_page_get_type),
    ORVN_CHILD(TovkWindow, about_page, tovk_about_page_get_type),
    ORVN_CHILD(TovkWindow, header, adw_header_bar_get_type),
    ORVN_CHILD(TovkWindow, switcher_title, adw_view_switcher_title_get_type),
    ORVN_CHILD(TovkWindow, switcher_bar, adw_view_switcher_bar_get_type),
};

TovkWindowPrivate* Priv(TovkWindow* window) {
  return static_cast<TovkWindowPrivate*>(tovk_window_get_instance_private(window));
}

// A toast's close button shows only an icon: give it a name a screen reader
// can say. The overlay makes the toast's widget when the toast comes up,
// which may be well after it was added.
void NameToastButtons(GtkWidget* widget) {
  if (GTK_IS_BUTTON(widget)) {
    const char* icon = gtk_button_get_icon_name(GTK_BUTTON(widget));
    if (icon != nullptr && std::string_view(icon) == "window-close-symbolic") {
      gtk_accessible_update_property(GTK_ACCESSIBLE(widget), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                     "Dismiss", -1);
    }
  }
  for (GtkWidget* child = gtk_widget_get_first_child(widget); child != nullptr;
       child = gtk_widget_get_next_sibling(child)) {
    NameToastButtons(child);
  }
}

void on_overlay_children_changed(GListModel* children, guint position, guint, guint added,
                                  gpointer) {
  // Visits only the newly added range [position, position + added); removals need no action.
  for (guint i = position; i < position + added; ++i) {
    // g_list_model_get_item returns a new reference, which is released after the walk.
    auto* child = static_cast<GtkWidget*>(g_list_model_get_item(children, i));
    if (child == nullptr) continue;
    NameToastButtons(child);
    g_object_unref(child);
  }
}

// The pages in the order Status, Domains, Printers, Test Prints, Logs,
// About.
void window_refresh_all_pages(TovkPageHost* host) {
  TovkWindow* window = TOVK_WINDOW(host);
  refresh_settings_page(TOVK_SETTINGS_PAGE(window->settings_page));
  refresh_origins_page(TOVK_ORIGINS_PAGE(window->origins_page));
  refresh_printers_page(TOVK_PRINTERS_PAGE(window->printers_page));
  refresh_test_prints_page(TOVK_TEST_PRINTS_PAGE(window->test_prints_page));
  refresh_logs_page(TOVK_LOGS_PAGE(window->logs_page));
  refresh_about_page(TOVK_ABOUT_PAGE(window->about_page));
}

void window_show_toast(TovkPageHost* host, const char* message, gsize length) {
  // Toast titles are read as markup: escape, so the message shows as typed.
  char* escaped = g_markup_escape_text(message, static_cast<gssize>(length));
  adw_toast_overlay_add_toast(ADW_TOAST_OVERLAY(TOVK_WINDOW(host)->toast_overlay),
                              adw_toast_new(escaped));
  g_free(escaped);
}

void tovk_window_finalize(GObject* object) {
  // Runs the C++ destructor, releasing the optional agent and the observed children model, before
  // the parent class frees the instance.
  Priv(TOVK_WINDOW(object))->~TovkWindowPrivate();
  G_OBJECT_CLASS(tovk_window_parent_class)->finalize(object);
}

}  // namespace

TovkWindow* create_window(GtkApplication* app, const AgentConnection& agent) {
  auto* window = TOVK_WINDOW(g_object_new(TOVK_TYPE_WINDOW, "application", app, nullptr));
  // Stores a copy of the connection in the window's private data, separate from the copies handed
  // to the pages below.
  Priv(window)->agent = agent;

  auto* status = TOVK_SETTINGS_PAGE(window->settings_page);
  settings_page_set_agent(status, agent);
  wire_settings_page(status);
  // The first three pages are loaded here; the last three are only wired, each receiving the agent
  // directly.
  refresh_settings_page(status);

  auto* domains = TOVK_ORIGINS_PAGE(window->origins_page);
  origins_page_set_agent(domains, agent);
  wire_origins_page(domains);
  refresh_origins_page(domains);

  auto* printers = TOVK_PRINTERS_PAGE(window->printers_page);
  printers_page_set_agent(printers, agent);
  wire_printers_page(printers);
  refresh_printers_page(printers);

  auto* test_prints = TOVK_TEST_PRINTS_PAGE(window->test_prints_page);
  wire_test_prints_page(test_prints, agent);

  auto* logs = TOVK_LOGS_PAGE(window->logs_page);
  wire_logs_page(logs, agent);

  auto* about = TOVK_ABOUT_PAGE(window->about_page);
  wire_about_page(about, agent);
  return window;
}

}  // namespace orvn::ui

static void tovk_window_page_host_init(TovkPageHostInterface* iface) {
  iface->show_toast = orvn::ui::window_show_toast;
  iface->refresh_all_pages = orvn::ui::window_refresh_all_pages;
}

static void tovk_window_class_init(TovkWindowClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = orvn::ui::tovk_window_finalize;
  // The template is loaded from the application's GResource bundle at this path.
  orvn::ui::BindTemplate(GTK_WIDGET_CLASS(klass), "/com/orvenna/BrowserAgent/ui/window.ui",
                         orvn::ui::kChildren);
}

static void tovk_window_init(TovkWindow* self) {
  // The template names the page classes; they must be registered first.
  g_type_ensure(TOVK_TYPE_SETTINGS_PAGE);
  g_type_ensure(TOVK_TYPE_ORIGINS_PAGE);
  g_type_ensure(TOVK_TYPE_PRINTERS_PAGE);
  g_type_ensure(TOVK_TYPE_TEST_PRINTS_PAGE);
  g_type_ensure(TOVK_TYPE_LOGS_PAGE);
  g_type_ensure(TOVK_TYPE_ABOUT_PAGE);
  // Private data must exist before anything can use it, and it is constructed before the template
  // is initialized.
  auto* priv = new (tovk_window_get_instance_private(self)) TovkWindowPrivate();
  orvn::ui::InitTemplate(GTK_WIDGET(self), orvn::ui::kChildren);

  // This runs after InitTemplate, because toast_overlay is set only by the template; the new
  // reference returned by gtk_widget_observe_children is passed to GRef through Take.
  priv->overlay_children =
      orvn::ui::GRef<GListModel>::Take(gtk_widget_observe_children(self->toast_overlay));
  g_signal_connect(priv->overlay_children.get(), "items-changed",
                   G_CALLBACK(orvn::ui::on_overlay_children_changed), nullptr);
}
