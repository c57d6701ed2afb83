// The Status page: the agent's version, listeners and connection, start at
// login and the agent's restart.
#pragma once

#include <adwaita.h>

#include "ui/src/agent_client.h"

G_BEGIN_DECLS
#define TOVK_TYPE_SETTINGS_PAGE (tovk_settings_page_get_type())
G_DECLARE_FINAL_TYPE(TovkSettingsPage, tovk_settings_page, TOVK, SETTINGS_PAGE, AdwPreferencesPage)
G_END_DECLS

namespace orvn::ui {

// Stores the page's connection to the agent; a page keeps the first one.
void settings_page_set_agent(TovkSettingsPage* page, const AgentConnection& agent);
// Connects the start-at-login switch and the Restart button to their
// handlers, each holding the page.
void wire_settings_page(TovkSettingsPage* page);
// Reloads what the page shows from the agent, read on a worker thread; a
// reading older than the last one asked for is dropped.
void refresh_settings_page(TovkSettingsPage* page);

}  // namespace orvn::ui
