/*
 * Builds two handler wrappers. GuardRequests accepts a Host only if it names a loopback host or a
 * configured listen host, and refuses cross-site fetches of "/__" routes. SameOriginOnly refuses
 * cross-origin GETs to one route. Each refusal is a plain-text 403; any other request goes to the
 * wrapped handler unchanged.
 */
#include "internal/server/request_guard.h"

#include <string_view>
#include <utility>
#include <vector>

#include "internal/common/strings.h"
#include "internal/server/reply.h"
#include "internal/server/same_origin.h"

namespace orvn::server {

namespace {

// The host of "host[:port]": "[::1]" keeps its brackets, the port is dropped.
std::string_view HostPart(std::string_view host_port) {
  if (StartsWith(host_port, "[")) {
    size_t close = host_port.find(']');
    // An unclosed bracket such as "[::1" yields the whole text, which then equals no allowed host.
    return close == std::string_view::npos ? host_port : host_port.substr(0, close + 1);
  }
  return host_port.substr(0, host_port.find(':'));
}

bool IsInternalRoute(std::string_view path) {
  return StartsWith(path, "/__") && path != "/__approve" && path != "/__info";
}

}  // namespace

Handler GuardRequests(Handler next, std::string configured_https_host_port,
                      std::string configured_http_host_port) {
  std::vector<std::string> hosts = {"localhost", "127.0.0.1", "[::1]"};
  for (const std::string& addr : {configured_https_host_port, configured_http_host_port}) {
    std::string_view host = HostPart(addr);
    // An address without a host (":9100") listens everywhere; it names no host.
    if (!host.empty()) hosts.emplace_back(host);
  }

  return [next = std::move(next), hosts = std::move(hosts)](Request& r, Response& w) {
    std::string host_header = r.Header("Host");
    // A request with no Host header skips this check and goes on to the internal-route check.
    if (!host_header.empty()) {
      std::string_view host = HostPart(host_header);
      bool known = false;
      // The comparison ignores ASCII case, so "LOCALHOST" and "[FE80::1]:9100" pass.
      for (const std::string& h : hosts) known = known || EqualFoldAscii(host, h);
      if (!known) {
        writePlainError(w, 403, "forbidden host");
        return;
      }
    }
    if (IsInternalRoute(r.path) && EqualFoldAscii(r.Header("Sec-Fetch-Site"), "cross-site")) {
      writePlainError(w, 403, "cross-site request to agent-internal route rejected");
      return;
    }
    next(r, w);
  };
}

Handler SameOriginOnly(Handler next, std::string self_origin, std::string_view what) {
  return [next = std::move(next), self = std::move(self_origin),
          refusal = "cross-origin " + std::string(what) + " rejected"](Request& r, Response& w) {
    if (r.method == "GET" && !canonicalSameOrigin(r, self)) {
      writePlainError(w, 403, refusal);
      return;
    }
    next(r, w);
  };
}

}  // namespace orvn::server
