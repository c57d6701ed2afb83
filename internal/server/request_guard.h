// Two checks in front of every route of the agent:
//
// - DNS rebinding: a page on a foreign name that resolves to 127.0.0.1 would
//   otherwise reach the agent as its own origin. Only requests whose `Host`
//   names a loopback host or the host of one of the agent's own listen
//   addresses are served; others get 403 "forbidden host".
// - Cross-site calls to agent-internal routes: a browser request that its
//   `Sec-Fetch-Site` header marks "cross-site" may not reach a "/__" route
//   other than the approval page and /__info; it gets 403 "cross-site
//   request to agent-internal route rejected".
#pragma once

#include <string>

#include "internal/server/http.h"

namespace orvn::server {

// Wraps `next` in both checks. The two addresses are the configured HTTPS
// and HTTP listen addresses ("127.0.0.1:9101"); their host parts are
// accepted as `Host` besides localhost, 127.0.0.1 and [::1].
Handler GuardRequests(Handler next, std::string configured_https_host_port,
                      std::string configured_http_host_port);

}  // namespace orvn::server
