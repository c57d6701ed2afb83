// The save-file dialog of the pages: a modal chooser on the page's window
// (the toolkit's own dialog, or the desktop's through its portal), whose
// answer is handed to a completion on the main thread.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>

namespace orvn::ui {

struct SaveChoice {
  bool accepted = false;              // false: the user dismissed the dialog
  std::optional<std::string> path;    // the chosen file's local path, if it has one
};

// Opens the dialog titled `title` with `initial_name` suggested, parented to
// `widget`'s root when that is a window, and runs `done` once it ends.
void ChooseSaveFile(GtkWidget* widget, const char* title, const std::string& initial_name,
                    std::function<void(const SaveChoice&)> done);

}  // namespace orvn::ui
