// The demo routes, agent-internal and outside the origin gate: GET
// /__demos lists the built-in demo labels, GET /__demos/{id} answers one
// label's ZPL for the resolution in the query `dpi` (203 when none is
// given). The agent never prints from here; the settings application
// fetches the ZPL and prints it itself.
#pragma once

#include "internal/server/http.h"

namespace orvn::server {

// GET /__demos: {"demos":[{"id":..,"title":..,"description":..,"labelSize":..},...]}
// in catalogue order.
Handler demosListHandler();

// GET /__demos/{id}?dpi=N: the label's ZPL as text/plain. A dpi outside 100
// to 600 or an empty id answers 400, an unknown id 404.
Handler demoZPLHandler();

}  // namespace orvn::server
