// The Printers page: one card per printer the agent sees, its status and
// dimensions filled in from a worker thread, the per-printer actions, and
// the set-up groups for USB, network and Bluetooth printers.
#pragma once

#include <adwaita.h>

#include <optional>

#include "ui/src/agent_client.h"

G_BEGIN_DECLS
#define TOVK_TYPE_PRINTERS_PAGE (tovk_printers_page_get_type())
G_DECLARE_FINAL_TYPE(TovkPrintersPage, tovk_printers_page, TOVK, PRINTERS_PAGE, AdwBin)
G_END_DECLS

namespace orvn::ui {

// Stores the page's connection to the agent; a page keeps the first one.
void printers_page_set_agent(TovkPrintersPage* page, const AgentConnection& agent);
// The page's connection, none before the window stored one.
std::optional<AgentConnection> printers_page_agent(TovkPrintersPage* page);
// Connects the page's own buttons (Refresh, Add…) to their handlers.
void wire_printers_page(TovkPrintersPage* page);
// Reads a fresh printer list on a worker thread; once it is in (and no
// later refresh was asked for meanwhile) rebuilds the cards from it and
// starts the status fetch.
void refresh_printers_page(TovkPrintersPage* page);
// After a printer was added, removed or calibrated: every page of the main
// window, or this page alone when it is not inside one.
void refresh_after_printer_change(TovkPrintersPage* page);

}  // namespace orvn::ui
