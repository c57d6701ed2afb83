// The Logs page: the agent's print history and its log, merged into one
// timeline, searched, copied and saved.
#pragma once

#include <adwaita.h>

#include "ui/src/agent_client.h"

G_BEGIN_DECLS
#define TOVK_TYPE_LOGS_PAGE (tovk_logs_page_get_type())
G_DECLARE_FINAL_TYPE(TovkLogsPage, tovk_logs_page, TOVK, LOGS_PAGE, AdwBin)
G_END_DECLS

namespace orvn::ui {

// Stores the page's connection to the agent (a page keeps the first one),
// connects its widgets, starts its result delivery and its 3 s self-refresh,
// and starts the first fetch.
void wire_logs_page(TovkLogsPage* page, const AgentConnection& agent);
// Starts a fetch on a worker thread unless one is under way or the page was
// never wired.
void refresh_logs_page(TovkLogsPage* page);

}  // namespace orvn::ui
