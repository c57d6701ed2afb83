/*
 * Makes labels wrap at any character with Pango's hyphen insertion turned off, for one label or
 * for each label in a widget tree showing a given text.
 */
#include "ui/src/unbroken_text.h"

namespace orvn::ui {

PangoAttrList* NoHyphensAttributes() {
  PangoAttrList* attrs = pango_attr_list_new();
  pango_attr_list_insert(attrs, pango_attr_insert_hyphens_new(FALSE));
  return attrs;
}

void WrapUnbroken(GtkLabel* label) {
  gtk_label_set_wrap(label, TRUE);
  gtk_label_set_wrap_mode(label, PANGO_WRAP_WORD_CHAR);
  PangoAttrList* attrs = NoHyphensAttributes();
  gtk_label_set_attributes(label, attrs);
  // The label keeps its own reference to the list, so this drops only the one taken at creation.
  pango_attr_list_unref(attrs);
}

void WrapUnbrokenIn(GtkWidget* root, std::string_view text) {
  if (GTK_IS_LABEL(root) && text == gtk_label_get_text(GTK_LABEL(root))) {
    WrapUnbroken(GTK_LABEL(root));
  }
  for (GtkWidget* child = gtk_widget_get_first_child(root); child != nullptr;
       child = gtk_widget_get_next_sibling(child)) {
    WrapUnbrokenIn(child, text);
  }
}

}  // namespace orvn::ui
