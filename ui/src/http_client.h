// Blocking HTTP GET to the agent's loopback listener, for the demo labels
// and the logs. Each request is bounded to 5 s, goes to the address as
// given (never through a proxy) and refuses a reply over 4 MiB. A reply of
// status 400 or above is a failure "{url}: status code {n}".
#pragma once

#include <string>

#include "ui/src/error_chain.h"

namespace orvn::ui {

// The agent's default plain-HTTP listener, where the settings application
// reads the demo labels and the logs.
inline constexpr const char* kAgentHttpBase = "http://127.0.0.1:9100";

// The body of a GET of `url`; the error holds the client's own text.
Result<std::string> http_get(const std::string& url);

}  // namespace orvn::ui
