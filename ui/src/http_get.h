// The settings application's HTTP client for the agent's own routes on the
// loopback interface: one blocking GET with a bound on the whole exchange,
// never through a proxy, no redirects followed, replies over 4 MiB refused.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "ui/src/error_chain.h"

namespace orvn::ui {

// The agent's plain-HTTP listener, as every page reads it.
inline constexpr std::string_view kAgentHttpBase = "http://127.0.0.1:9100";
inline constexpr std::chrono::milliseconds kHttpBound{5000};
inline constexpr size_t kMaxReplyBytes = size_t{4} << 20;

// GETs `url` and returns the body. Errors (one text): "{url}: status code {n}" for a
// status of 400 or above (the body unread), the client's description of a
// failed exchange (no answer, time-out, broken connection), or
// "reply larger than 4 MiB" for a body over the limit.
Result<std::string> HttpGet(const std::string& url,
                            std::chrono::milliseconds bound = kHttpBound);

}  // namespace orvn::ui
