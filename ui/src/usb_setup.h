// The Printers page's set-up buttons for USB and Bluetooth: "Detect" shows
// the USB detection report in a dialog, "Refresh" refreshes the USB
// permissions through `pkexec`, "Pair…" opens the desktop's Bluetooth
// settings. `lsusb` and the whole `pkexec` run (its password prompt
// included) run on worker threads while the clicked button shows a spinner.
#pragma once

#include <gtk/gtk.h>

namespace orvn::ui {

// Connects the three buttons of `page`. `refresh` reloads the page's
// printer list (before a report, and after a successful refresh).
void connect_usb_setup_buttons(GtkWidget* page, GtkWidget* detect_button,
                               GtkWidget* fix_permissions_button, GtkWidget* pair_bluetooth_button,
                               void (*refresh)(GtkWidget* page));

}  // namespace orvn::ui
