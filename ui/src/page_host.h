// What a page or one of its dialogs may ask of the window that holds it: a
// toast, the reload of every page, and the window itself as the parent of a
// dialog. The main window implements this interface; pages and dialogs find
// it from any widget inside the window, so none of them depends on the
// window, which in turn holds every page.
#pragma once

#include <gtk/gtk.h>

#include <string_view>

G_BEGIN_DECLS
#define TOVK_TYPE_PAGE_HOST (tovk_page_host_get_type())
G_DECLARE_INTERFACE(TovkPageHost, tovk_page_host, TOVK, PAGE_HOST, GtkWindow)

struct _TovkPageHostInterface {
  GTypeInterface parent_iface;
  // Shows `message` (plain text, `length` bytes) as a toast.
  void (*show_toast)(TovkPageHost* host, const char* message, gsize length);
  // Reloads every page.
  void (*refresh_all_pages)(TovkPageHost* host);
};
G_END_DECLS

namespace orvn::ui {

// The window that holds `widget` when it is a page host, else null.
TovkPageHost* find_page_host(GtkWidget* widget);

// Shows `message` as a toast, as plain text.
void show_toast(TovkPageHost* host, std::string_view message);
// The same in the window that holds `widget`, when it is a page host.
void show_toast_for(GtkWidget* widget, std::string_view message);

// Reloads the host's pages, in the order it shows them.
void refresh_all_pages(TovkPageHost* host);

}  // namespace orvn::ui
