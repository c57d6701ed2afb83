// The alert dialogs of the page actions: a message dialog on the main
// window (modal, transient for it) with a heading, a body shown as plain
// text, an optional extra child and its responses. It closes after its
// first response, whichever it is.
#pragma once

#include <adwaita.h>

#include <initializer_list>
#include <string>

namespace orvn::ui {

struct DialogResponse {
  const char* id;
  const char* label;
  AdwResponseAppearance appearance = ADW_RESPONSE_DEFAULT;
};

GtkWidget* NewMessageDialog(GtkWindow* window, const std::string& heading,
                            const std::string& body, GtkWidget* extra_child,
                            std::initializer_list<DialogResponse> responses,
                            const char* default_response, const char* close_response);

// A spin button's value after it has taken what was typed into it, so a
// number typed without Enter counts.
double SpinValue(GtkWidget* spin_button);

}  // namespace orvn::ui
