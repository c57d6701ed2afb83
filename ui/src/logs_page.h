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

// Stores the page's connection to the agent; a page keeps the first one.
void logs_page_set_agent(TovkLogsPage* page, const AgentConnection& agent);
// Reloads what the page shows from the agent.
void refresh_logs_page(TovkLogsPage* page);

}  // namespace orvn::ui
