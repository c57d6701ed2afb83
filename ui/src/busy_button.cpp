/*
 * Puts a GTK button into a busy state and back, keeping all the state on the button itself as
 * object data. On entry, copies of its label and icon name go under two keys, and a third key
 * marks it busy. Leaving reads those copies back, and the busy flag lets each direction take
 * effect only once.
 */
#include "ui/src/busy_button.h"

#include <string>

namespace orvn::ui {
namespace {

constexpr const char* kLabelKey = "orvn-busy-label";
constexpr const char* kIconKey = "orvn-busy-icon";
constexpr const char* kBusyKey = "orvn-busy";

// The copy is freed with g_free when the key is replaced or the button is finalized; a null text
// stores no copy under the key.
void KeepText(GtkWidget* button, const char* key, const char* text) {
  g_object_set_data_full(G_OBJECT(button), key, text != nullptr ? g_strdup(text) : nullptr,
                         g_free);
}

}  // namespace

bool ButtonBusy(GtkWidget* button) {
  return g_object_get_data(G_OBJECT(button), kBusyKey) != nullptr;
}

void SetButtonBusy(GtkWidget* button, bool busy) {
  // Non-buttons are ignored. A repeated call is a no-op, so a second busy call cannot save the
  // spinner box's missing label over the real one.
  if (!GTK_IS_BUTTON(button) || ButtonBusy(button) == busy) return;
  GtkButton* b = GTK_BUTTON(button);
  if (busy) {
    const char* label = gtk_button_get_label(b);
    const char* icon = gtk_button_get_icon_name(b);
    KeepText(button, kLabelKey, label);
    KeepText(button, kIconKey, icon);
    GtkWidget* spinner = gtk_spinner_new();
    gtk_spinner_start(GTK_SPINNER(spinner));
    GtkWidget* content = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_widget_set_halign(content, GTK_ALIGN_CENTER);
    gtk_box_append(GTK_BOX(content), spinner);
    if (label != nullptr) {
      gtk_box_append(GTK_BOX(content), gtk_label_new(label));
    }
    // Setting the child drops the button's own label or icon, which is why both were copied first.
    gtk_button_set_child(b, content);
    g_object_set_data(G_OBJECT(button), kBusyKey, GINT_TO_POINTER(1));
    gtk_widget_set_sensitive(button, FALSE);
    return;
  }
  auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(button), kLabelKey));
  auto* icon = static_cast<const char*>(g_object_get_data(G_OBJECT(button), kIconKey));
  // The label wins over the icon; with neither saved, the spinner box is simply removed.
  if (label != nullptr) {
    gtk_button_set_label(b, label);
  } else if (icon != nullptr) {
    gtk_button_set_icon_name(b, icon);
  } else {
    gtk_button_set_child(b, nullptr);
  }
  g_object_set_data(G_OBJECT(button), kBusyKey, nullptr);
  gtk_widget_set_sensitive(button, TRUE);
}

}  // namespace orvn::ui
