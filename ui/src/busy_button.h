// A button whose action runs off the main loop: from the click until the
// result is in it is insensitive and shows a spinner before its label or
// icon, so the user sees that the work goes on while the window answers.
#pragma once

#include <gtk/gtk.h>

namespace orvn::ui {

// Marks `button` busy (insensitive, spinner shown) or idle again (its
// label or icon as before, sensitive). Marking a busy button busy again, or
// an idle one idle, changes nothing.
void SetButtonBusy(GtkWidget* button, bool busy);

// Whether the button is marked busy now.
bool ButtonBusy(GtkWidget* button);

}  // namespace orvn::ui
