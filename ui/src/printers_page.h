// The Printers page: one card per printer the agent sees, and the set-up
// actions for USB, network and Bluetooth printers.
#pragma once

#include <adwaita.h>

#include "ui/src/agent_client.h"

G_BEGIN_DECLS
#define TOVK_TYPE_PRINTERS_PAGE (tovk_printers_page_get_type())
G_DECLARE_FINAL_TYPE(TovkPrintersPage, tovk_printers_page, TOVK, PRINTERS_PAGE, AdwBin)
G_END_DECLS

namespace orvn::ui {

// Stores the page's connection to the agent; a page keeps the first one.
void printers_page_set_agent(TovkPrintersPage* page, const AgentConnection& agent);
// Reloads what the page shows from the agent.
void refresh_printers_page(TovkPrintersPage* page);

}  // namespace orvn::ui
