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
//
// And one check for single routes: those that make the agent send traffic
// to printers or the network serve only the agent's own origin, as the
// routes that change state do.
#pragma once

#include <string>
#include <string_view>

#include "internal/server/http.h"

namespace orvn::server {

// Wraps `next` in both checks. The two addresses are the configured HTTPS
// and HTTP listen addresses ("127.0.0.1:9101"); their host parts are
// accepted as `Host` besides localhost, 127.0.0.1 and [::1].
Handler GuardRequests(Handler next, std::string configured_https_host_port,
                      std::string configured_http_host_port);

// Wraps `next`, a route that sends traffic, in the same-origin test
// (canonicalSameOrigin against `self_origin`): a GET request that fails the
// test gets 403 "cross-origin <what> rejected". Other requests go to `next`
// as they are.
Handler SameOriginOnly(Handler next, std::string self_origin, std::string_view what);

}  // namespace orvn::server
