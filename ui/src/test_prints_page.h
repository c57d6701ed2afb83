// The Test Prints page: the agent's demo labels, sent to a chosen printer at
// a detected or chosen resolution.
#pragma once

#include <adwaita.h>

#include "ui/src/agent_client.h"

G_BEGIN_DECLS
#define TOVK_TYPE_TEST_PRINTS_PAGE (tovk_test_prints_page_get_type())
G_DECLARE_FINAL_TYPE(TovkTestPrintsPage, tovk_test_prints_page, TOVK, TEST_PRINTS_PAGE, AdwBin)
G_END_DECLS

namespace orvn::ui {

// Stores the page's connection to the agent; a page keeps the first one.
void test_prints_page_set_agent(TovkTestPrintsPage* page, const AgentConnection& agent);

// The window's wiring, once per page: the connection, the resolution row's
// handler, the demo rows (built once, from the agent's demo list fetched
// on a worker thread, up to 5 s) and the first refresh. A demo is sent
// (its ZPL read, then PrintZpl) on a worker while its Send button spins.
void wire_test_prints_page(TovkTestPrintsPage* page, const AgentConnection& agent);

// Lists the printers again on a worker thread and then starts probing their
// resolution and size on another; results of an older refresh are dropped.
void refresh_test_prints_page(TovkTestPrintsPage* page);

}  // namespace orvn::ui
