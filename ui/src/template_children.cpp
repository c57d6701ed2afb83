/*
 * Binds template children by id to instance-struct offsets, then after instantiation checks each
 * field holds an object of the expected class.
 */
#include "ui/src/template_children.h"

namespace orvn::ui {

void BindTemplate(GtkWidgetClass* klass, const char* resource,
                  std::initializer_list<TemplateChild> children) {
  gtk_widget_class_set_template_from_resource(klass, resource);
  for (const TemplateChild& c : children) {
    gtk_widget_class_bind_template_child_full(klass, c.id, FALSE, c.offset);
  }
}

void InitTemplate(GtkWidget* widget, std::initializer_list<TemplateChild> children) {
  gtk_widget_init_template(widget);
  for (const TemplateChild& c : children) {
    auto* field = G_STRUCT_MEMBER_P(widget, c.offset);
    GObject* child = *static_cast<GObject**>(field);
    // g_error is fatal, so a bad template stops the program here.
    if (child == nullptr || !G_TYPE_CHECK_INSTANCE_TYPE(child, c.type())) {
      g_error("%s: template child %s is missing or not a %s", G_OBJECT_TYPE_NAME(widget), c.id,
              g_type_name(c.type()));
    }
  }
}

}  // namespace orvn::ui
