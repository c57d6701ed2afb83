// Binding and checking of template children, shared by every widget class
// built from a template: each child is bound by its id into a field of the
// instance and, once the template is instantiated, checked to have the
// class the code expects. A missing or mistyped child is a programming
// error and stops the program.
#pragma once

#include <gtk/gtk.h>

#include <cstddef>
#include <initializer_list>

namespace orvn::ui {

struct TemplateChild {
  const char* id;
  ptrdiff_t offset;  // of the field in the instance struct
  GType (*type)();   // the class the child must have
};

// Sets the template from `resource` and binds each child.
void BindTemplate(GtkWidgetClass* klass, const char* resource,
                  std::initializer_list<TemplateChild> children);

// Instantiates the template and checks each child.
void InitTemplate(GtkWidget* widget, std::initializer_list<TemplateChild> children);

}  // namespace orvn::ui

// One TemplateChild entry: instance struct, field (= template id), class.
#define ORVN_CHILD(Struct, field, type_fn) \
  ::orvn::ui::TemplateChild { #field, G_STRUCT_OFFSET(Struct, field), type_fn }
