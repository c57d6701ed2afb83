// The actions on one printer card and the network printers dialog: the
// handlers the Printers page connects to its buttons. Everything here runs
// on the GTK main thread with blocking calls to the agent; outcomes are
// shown as toasts on the main window.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <optional>
#include <string>

#include "ui/src/agent_client.h"
#include "ui/src/gobject_ptr.h"
#include "ui/src/printers_page.h"

namespace orvn::ui {

// What a card's button handler holds, copied when the card is built.
struct CardAction {
  std::string uid;
  std::string name;
  GRef<TovkPrintersPage> page;
};

// "clicked" handlers; `data` is a CardAction.
void on_calibrate_clicked(GtkButton* button, gpointer data);
void show_offset_dialog(GtkButton* button, gpointer data);
void show_quality_dialog(GtkButton* button, gpointer data);
void show_diagnostics_dialog(GtkButton* button, gpointer data);
void confirm_remove_printer(GtkButton* button, gpointer data);

// "clicked" handler of the page's Add… button; `page` is the page.
void show_add_network_printer_dialog(GtkButton* button, gpointer page);

// The resolution the offset dialog's millimetre hint uses for every printer.
inline constexpr uint32_t kOffsetHintDpi = 203;

}  // namespace orvn::ui
