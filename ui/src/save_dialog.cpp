/*
 * Opens a modal save chooser and hands its answer to a completion exactly once. ChooseSaveFile
 * creates the chooser, parents it to the widget's window when it has one, and puts the completion
 * in a heap Pending that OnResponse takes over. OnResponse turns the answer into a SaveChoice,
 * disconnects itself, destroys the chooser, frees the Pending, runs the completion and only then
 * drops the chooser's last reference.
 */
#include "ui/src/save_dialog.h"

#include <memory>

namespace orvn::ui {
namespace {

// Created by ChooseSaveFile, freed by OnResponse, so a chooser that never answers keeps it alive.
struct Pending {
  GtkFileChooserNative* dialog;  // one reference, held until the answer
  std::function<void(const SaveChoice&)> done;
};

void OnResponse(GtkNativeDialog* dialog, int response, gpointer data) {
  // Takes ownership, so the Pending is freed on every path through the handler.
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  SaveChoice choice;
  choice.accepted = response == GTK_RESPONSE_ACCEPT;
  if (choice.accepted) {
    GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
    if (file != nullptr) {
      // A chosen file with no local path leaves choice.path empty even though accepted is true.
      if (char* path = g_file_get_path(file)) {
        choice.path = path;
        g_free(path);
      }
      g_object_unref(file);
    }
  }
  // Disconnected before the destroy, so any response emitted while destroying cannot reach this
  // handler and free the Pending twice.
  g_signal_handlers_disconnect_by_data(dialog, data);
  gtk_native_dialog_destroy(dialog);
  // The completion may show toasts or open more dialogs; the chooser is done.
  auto done = std::move(pending->done);
  GtkFileChooserNative* owned = pending->dialog;
  pending.reset();
  done(choice);
  // Released only after done returns, so the chooser object outlives the completion.
  g_object_unref(owned);
}

}  // namespace

void ChooseSaveFile(GtkWidget* widget, const char* title, const std::string& initial_name,
                    std::function<void(const SaveChoice&)> done) {
  GtkRoot* root = gtk_widget_get_root(widget);
  GtkWindow* parent = root != nullptr && GTK_IS_WINDOW(root) ? GTK_WINDOW(root) : nullptr;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title, parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), initial_name.c_str());
  auto* pending = new Pending{dialog, std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(OnResponse), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace orvn::ui
