// The route /__autostart: whether the agent starts at login. GET reads the
// state; POST, from the agent's own pages or a client that names no origin,
// switches it through package autostart.
#pragma once

#include <string>

#include "internal/server/http.h"

namespace orvn::server {

// The handler of /__autostart, registered for every method; it answers
// GET and POST and refuses the rest with 405. `self_origin` is the agent's
// own HTTPS origin, the one a POST must come from.
Handler autostartHandler(std::string self_origin);

}  // namespace orvn::server
