// Texts that must never change when they wrap: an origin (a web site's
// scheme, host and port) shown in a narrow place. A hyphen is a legal host
// character, so a hyphen put in at a line break would show another site;
// such a text wraps between any two characters and nothing is inserted.
#pragma once

#include <gtk/gtk.h>

#include <string_view>

namespace orvn::ui {

// Attributes that keep Pango from inserting hyphens where it breaks a line.
PangoAttrList* NoHyphensAttributes();

// Makes `label` wrap its text between any characters, without hyphens.
void WrapUnbroken(GtkLabel* label);

// WrapUnbroken for every label below `root` (itself included) that shows
// exactly `text`: for the title of a row whose label the toolkit makes.
void WrapUnbrokenIn(GtkWidget* root, std::string_view text);

}  // namespace orvn::ui
