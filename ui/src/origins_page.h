// The Domains page: the web origins the agent has approved, with their
// source and time, an entry to approve a typed origin and a revoke button
// per origin. Every call to the agent runs on a worker thread (the clicked
// button shows a spinner meanwhile) and reports its outcome as a toast on
// the main window.
#pragma once

#include <adwaita.h>

#include "ui/src/agent_client.h"

G_BEGIN_DECLS
#define TOVK_TYPE_ORIGINS_PAGE (tovk_origins_page_get_type())
G_DECLARE_FINAL_TYPE(TovkOriginsPage, tovk_origins_page, TOVK, ORIGINS_PAGE, AdwBin)
G_END_DECLS

namespace orvn::ui {

// Stores the page's connection to the agent; a page keeps the first one.
void origins_page_set_agent(TovkOriginsPage* page, const AgentConnection& agent);
// Connects the Approve button and the entry's Enter to the add handler.
void wire_origins_page(TovkOriginsPage* page);
// Rebuilds the list from the agent's ListOrigins, called on a worker thread;
// a reply older than the last one asked for is dropped.
void refresh_origins_page(TovkOriginsPage* page);
// Approves the origin typed into the entry.
void add_origin_from_entry(TovkOriginsPage* page);

}  // namespace orvn::ui
