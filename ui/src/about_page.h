// The About page: the versions of the agent and of this application, the
// project's links and the download of the print history.
#pragma once

#include <adwaita.h>

#include <cstdint>
#include <string>

#include "ui/src/agent_client.h"

G_BEGIN_DECLS
#define TOVK_TYPE_ABOUT_PAGE (tovk_about_page_get_type())
G_DECLARE_FINAL_TYPE(TovkAboutPage, tovk_about_page, TOVK, ABOUT_PAGE, AdwBin)
G_END_DECLS

namespace orvn::ui {

// Stores the page's connection to the agent (a page keeps the first one),
// connects the links and the download button, and fills the versions.
void wire_about_page(TovkAboutPage* page, const AgentConnection& agent);
// Fills the two version rows.
void refresh_about_page(TovkAboutPage* page);
// The suggested file name of a saved history at `unix_seconds` (UTC; a
// time before 1970 gives 1 January 1970, 00:00).
std::string ZplHistoryFileName(int64_t unix_seconds);

}  // namespace orvn::ui
