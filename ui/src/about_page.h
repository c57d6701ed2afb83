// The About page: the versions of the agent and of this application, the
// project's links and the download of the print history.
#pragma once

#include <adwaita.h>

#include "ui/src/agent_client.h"

G_BEGIN_DECLS
#define TOVK_TYPE_ABOUT_PAGE (tovk_about_page_get_type())
G_DECLARE_FINAL_TYPE(TovkAboutPage, tovk_about_page, TOVK, ABOUT_PAGE, AdwBin)
G_END_DECLS

namespace orvn::ui {

// Stores the page's connection to the agent; a page keeps the first one.
void about_page_set_agent(TovkAboutPage* page, const AgentConnection& agent);
// Reloads what the page shows from the agent.
void refresh_about_page(TovkAboutPage* page);

}  // namespace orvn::ui
