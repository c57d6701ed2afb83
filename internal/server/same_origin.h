// The same-origin test of the agent's state-changing internal routes, and
// the check that keeps the approval page's return address on the asking
// page's own origin.
//
// A request passes when its `Origin` (or, without one, its `Referer`) names
// the agent's own HTTPS origin, with 127.0.0.1, [::1] and 0.0.0.0 counted as
// localhost; a request that carries neither header (a command-line client)
// passes too. "null" and every other origin fail.
#pragma once

#include <string>
#include <string_view>

#include "internal/server/http.h"

namespace orvn::server {

// True when the request comes from `self_origin` (see above).
bool canonicalSameOrigin(const Request& r, std::string_view self_origin);

// Replaces the first "127.0.0.1", then the first "[::1]", then the first
// "0.0.0.0" by "localhost".
std::string canonicaliseLoopback(std::string_view s);

// True when `return_url` parses as an absolute URL whose scheme and host
// (with port) equal `origin`, ignoring case. Path and query may be anything.
bool isSafeReturn(std::string_view return_url, std::string_view origin);

}  // namespace orvn::server
