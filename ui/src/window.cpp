#include "ui/src/window.h"

#include <glib/gi18n.h>

#include <new>
#include <optional>
#include <string>

#include "ui/src/about_page.h"
#include "ui/src/logs_page.h"
#include "ui/src/origins_page.h"
#include "ui/src/printers_page.h"
#include "ui/src/settings_page.h"
#include "ui/src/template_children.h"
#include "ui/src/test_prints_page.h"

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

struct TovkWindowPrivate {
  std::optional<orvn::ui::AgentConnection> agent;
  // The two title widgets the header swaps between at narrow widths; both
  // are kept here while the other one is shown.
  orvn::ui::GRef<GtkWidget> switcher_title;
  orvn::ui::GRef<GtkWidget> title_label;
  bool narrow = false;
  guint layout_idle = 0;
};

G_DEFINE_FINAL_TYPE_WITH_PRIVATE(TovkWindow, tovk_window, ADW_TYPE_APPLICATION_WINDOW)

namespace orvn::ui {
namespace {

constexpr orvn::ui::TemplateChild kChildren[] = {
    ORVN_CHILD(TovkWindow, toast_overlay, adw_toast_overlay_get_type),
    ORVN_CHILD(TovkWindow, settings_page, tovk_settings_page_get_type),
    ORVN_CHILD(TovkWindow, origins_page, tovk_origins_page_get_type),
    ORVN_CHILD(TovkWindow, printers_page, tovk_printers_page_get_type),
    ORVN_CHILD(TovkWindow, test_prints_page, tovk_test_prints_page_get_type),
    ORVN_CHILD(TovkWindow, logs_page, tovk_logs_page_get_type),
    ORVN_CHILD(TovkWindow, about_page, tovk_about_page_get_type),
    ORVN_CHILD(TovkWindow, header, adw_header_bar_get_type),
    ORVN_CHILD(TovkWindow, switcher_title, adw_view_switcher_get_type),
    ORVN_CHILD(TovkWindow, switcher_bar, adw_view_switcher_bar_get_type),
};

TovkWindowPrivate* Priv(TovkWindow* window) {
  return static_cast<TovkWindowPrivate*>(tovk_window_get_instance_private(window));
}

double TextScale(GtkWidget* widget) {
  int dpi = 0;
  g_object_get(gtk_widget_get_settings(widget), "gtk-xft-dpi", &dpi, nullptr);
  return dpi > 0 ? dpi / 1024.0 / 96.0 : 1.0;
}

// Below 540sp the header shows the plain title and the switcher bar at the
// bottom takes over the page switching.
void UpdateLayout(TovkWindow* window) {
  TovkWindowPrivate* priv = Priv(window);
  int width = gtk_widget_get_width(GTK_WIDGET(window));
  if (width <= 0) gtk_window_get_default_size(GTK_WINDOW(window), &width, nullptr);
  if (width <= 0) return;
  bool narrow = IsNarrow(width, TextScale(GTK_WIDGET(window)));
  if (narrow == priv->narrow) return;
  priv->narrow = narrow;
  adw_view_switcher_bar_set_reveal(ADW_VIEW_SWITCHER_BAR(window->switcher_bar), narrow);
  adw_header_bar_set_title_widget(ADW_HEADER_BAR(window->header),
                                  narrow ? priv->title_label.get() : priv->switcher_title.get());
}

gboolean LayoutIdle(gpointer data) {
  auto* window = TOVK_WINDOW(data);
  Priv(window)->layout_idle = 0;
  UpdateLayout(window);
  return G_SOURCE_REMOVE;
}

void OnSizeChanged(GObject* object, GParamSpec*, gpointer) {
  auto* window = TOVK_WINDOW(object);
  TovkWindowPrivate* priv = Priv(window);
  if (priv->layout_idle == 0) priv->layout_idle = g_idle_add(LayoutIdle, window);
}

void tovk_window_dispose(GObject* object) {
  TovkWindowPrivate* priv = Priv(TOVK_WINDOW(object));
  if (priv->layout_idle != 0) {
    g_source_remove(priv->layout_idle);
    priv->layout_idle = 0;
  }
  G_OBJECT_CLASS(tovk_window_parent_class)->dispose(object);
}

void tovk_window_finalize(GObject* object) {
  Priv(TOVK_WINDOW(object))->~TovkWindowPrivate();
  G_OBJECT_CLASS(tovk_window_parent_class)->finalize(object);
}

}  // namespace

bool IsNarrow(int width_px, double text_scale) { return width_px <= 540.0 * text_scale; }

TovkWindow* create_window(GtkApplication* app, const AgentConnection& agent) {
  auto* window = TOVK_WINDOW(g_object_new(TOVK_TYPE_WINDOW, "application", app, nullptr));
  Priv(window)->agent = agent;

  auto* status = TOVK_SETTINGS_PAGE(window->settings_page);
  settings_page_set_agent(status, agent);
  wire_settings_page(status);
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

void refresh_all_pages(TovkWindow* window) {
  refresh_settings_page(TOVK_SETTINGS_PAGE(window->settings_page));
  refresh_origins_page(TOVK_ORIGINS_PAGE(window->origins_page));
  refresh_printers_page(TOVK_PRINTERS_PAGE(window->printers_page));
  refresh_test_prints_page(TOVK_TEST_PRINTS_PAGE(window->test_prints_page));
  refresh_logs_page(TOVK_LOGS_PAGE(window->logs_page));
  refresh_about_page(TOVK_ABOUT_PAGE(window->about_page));
}

void show_toast(TovkWindow* window, std::string_view message) {
  // Toast titles are read as markup: escape, so the message shows as typed.
  char* escaped = g_markup_escape_text(message.data(), static_cast<gssize>(message.size()));
  adw_toast_overlay_add_toast(ADW_TOAST_OVERLAY(window->toast_overlay), adw_toast_new(escaped));
  g_free(escaped);
}

TovkWindow* find_window(GtkWidget* widget) {
  GtkRoot* root = gtk_widget_get_root(widget);
  return root != nullptr && TOVK_IS_WINDOW(root) ? TOVK_WINDOW(root) : nullptr;
}

}  // namespace orvn::ui

static void tovk_window_class_init(TovkWindowClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = orvn::ui::tovk_window_dispose;
  G_OBJECT_CLASS(klass)->finalize = orvn::ui::tovk_window_finalize;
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
  auto* priv = new (tovk_window_get_instance_private(self)) TovkWindowPrivate();
  orvn::ui::InitTemplate(GTK_WIDGET(self), orvn::ui::kChildren);

  priv->switcher_title = orvn::ui::GRef<GtkWidget>::Share(self->switcher_title);
  GtkWidget* title_label = gtk_label_new(_("Orvenna Quillet"));
  gtk_widget_add_css_class(title_label, "heading");
  priv->title_label = orvn::ui::GRef<GtkWidget>::Take(GTK_WIDGET(g_object_ref_sink(title_label)));

  g_signal_connect(self, "notify::default-width", G_CALLBACK(orvn::ui::OnSizeChanged), nullptr);
  g_signal_connect(self, "notify::maximized", G_CALLBACK(orvn::ui::OnSizeChanged), nullptr);
  g_signal_connect(self, "notify::fullscreened", G_CALLBACK(orvn::ui::OnSizeChanged), nullptr);
  g_signal_connect(self, "map", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                     orvn::ui::OnSizeChanged(G_OBJECT(w), nullptr, nullptr);
                   }),
                   nullptr);
}
