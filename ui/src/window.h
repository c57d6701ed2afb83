// The main window: a header bar with a view switcher over the six pages
// (Status, Domains, Printers, Test Prints, Logs, About) that gives way to
// the title when the window is too narrow for it, a switcher bar at the
// bottom shown while it does, all inside a toast overlay. The window gives
// the pages a clone of the agent connection, wires their handlers, loads
// each once, and is their page host: a toast and the reload of every page.
#pragma once

#include <adwaita.h>

#include "ui/src/agent_client.h"

G_BEGIN_DECLS
#define TOVK_TYPE_WINDOW (tovk_window_get_type())
G_DECLARE_FINAL_TYPE(TovkWindow, tovk_window, TOVK, WINDOW, AdwApplicationWindow)
G_END_DECLS

namespace orvn::ui {

// Builds the window for `app`, wires and loads every page.
TovkWindow* create_window(GtkApplication* app, const AgentConnection& agent);

}  // namespace orvn::ui
