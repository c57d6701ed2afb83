/*
 * Builds the alert dialogs used by the page actions, and reads a spin button's value after
 * committing any text typed into it.
 */
#include "ui/src/message_dialog.h"

namespace orvn::ui {

GtkWidget* NewMessageDialog(GtkWindow* window, const std::string& heading,
                            const std::string& body, GtkWidget* extra_child,
                            std::initializer_list<DialogResponse> responses,
                            const char* default_response, const char* close_response) {
  GtkWidget* dialog = adw_message_dialog_new(window, heading.c_str(), body.c_str());
  auto* message = ADW_MESSAGE_DIALOG(dialog);
  // Markup is off, so an error text holding "<" or "&" is shown as written rather than parsed as
  // Pango markup.
  adw_message_dialog_set_heading_use_markup(message, FALSE);
  adw_message_dialog_set_body_use_markup(message, FALSE);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  if (extra_child != nullptr) adw_message_dialog_set_extra_child(message, extra_child);
  // Responses are added in the order given, and each gets its own appearance.
  for (const DialogResponse& r : responses) {
    adw_message_dialog_add_response(message, r.id, r.label);
    adw_message_dialog_set_response_appearance(message, r.id, r.appearance);
  }
  if (default_response != nullptr) adw_message_dialog_set_default_response(message, default_response);
  if (close_response != nullptr) adw_message_dialog_set_close_response(message, close_response);
  return dialog;
}

double SpinValue(GtkWidget* spin_button) {
  // Without this update, typing 9200 over 9100 and not pressing Enter would still read 9100.
  gtk_spin_button_update(GTK_SPIN_BUTTON(spin_button));
  return gtk_spin_button_get_value(GTK_SPIN_BUTTON(spin_button));
}

}  // namespace orvn::ui
