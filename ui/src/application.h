// The single-instance application object. It keeps the agent connection
// that start-up hands it and builds the main window on its first
// activation; every later activation (a second launch, an approval request)
// presents the same window again.
#pragma once

#include <adwaita.h>

#include "ui/src/agent_client.h"
#include "ui/src/page_host.h"

G_BEGIN_DECLS
#define TOVK_TYPE_APPLICATION (tovk_application_get_type())
G_DECLARE_FINAL_TYPE(TovkApplication, tovk_application, TOVK, APPLICATION, AdwApplication)
G_END_DECLS

namespace orvn::ui {

inline constexpr const char* kApplicationId = "com.orvenna.BrowserAgent.UI";

TovkApplication* tovk_application_new();

// Fills the connection slot; a second store is ignored.
void application_set_agent(TovkApplication* app, const AgentConnection& agent);
// The stored connection, or null before start-up stored one.
const AgentConnection* application_agent(TovkApplication* app);
// The main window, or null before the first activation.
TovkPageHost* application_window(TovkApplication* app);

}  // namespace orvn::ui
