/*
 * Registers the page-host interface, which only window types may implement, and forwards toasts
 * and page reloads through the implementing window's vtable.
 */
#include "ui/src/page_host.h"

G_DEFINE_INTERFACE(TovkPageHost, tovk_page_host, GTK_TYPE_WINDOW)

static void tovk_page_host_default_init(TovkPageHostInterface*) {}

namespace orvn::ui {

// Null for a widget not yet in a window, or one whose root is not a page host.
TovkPageHost* find_page_host(GtkWidget* widget) {
  GtkRoot* root = gtk_widget_get_root(widget);
  return root != nullptr && TOVK_IS_PAGE_HOST(root) ? TOVK_PAGE_HOST(root) : nullptr;
}

void show_toast(TovkPageHost* host, std::string_view message) {
  // The length is passed too, since a string_view need not end in a NUL.
  TOVK_PAGE_HOST_GET_IFACE(host)->show_toast(host, message.data(), message.size());
}

void show_toast_for(GtkWidget* widget, std::string_view message) {
  if (TovkPageHost* host = find_page_host(widget)) show_toast(host, message);
}

void refresh_all_pages(TovkPageHost* host) {
  TOVK_PAGE_HOST_GET_IFACE(host)->refresh_all_pages(host);
}

}  // namespace orvn::ui
