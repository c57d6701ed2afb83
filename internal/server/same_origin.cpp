// URLs here come from browsers' Referer headers and from the approval
// page's query; they are split by the agent's one URL splitter.
#include "internal/server/same_origin.h"

#include <optional>

#include "internal/common/strings.h"
#include "internal/common/url.h"

namespace orvn::server {

std::string canonicaliseLoopback(std::string_view s) {
  std::string out(s);
  ReplaceFirst(out, "127.0.0.1", "localhost");
  ReplaceFirst(out, "[::1]", "localhost");
  ReplaceFirst(out, "0.0.0.0", "localhost");
  return out;
}

bool canonicalSameOrigin(const Request& r, std::string_view self_origin) {
  std::string candidate = r.Header("Origin");
  if (candidate.empty()) {
    std::string referer = r.Header("Referer");
    if (referer.empty()) return true;
    std::optional<UrlParts> parts = ParseUrl(referer);
    // A Referer that names no host tells nothing about the sender.
    if (!parts || parts->host.empty()) return true;
    candidate = parts->scheme + "://" + parts->host;
  }
  return EqualFoldAscii(canonicaliseLoopback(candidate), canonicaliseLoopback(self_origin));
}

bool isSafeReturn(std::string_view return_url, std::string_view origin) {
  if (return_url.empty()) return false;
  std::optional<UrlParts> parts = ParseUrl(return_url);
  if (!parts || parts->scheme.empty() || parts->host.empty()) return false;
  return AsciiLower(parts->scheme + "://" + parts->host) == AsciiLower(origin);
}

}  // namespace orvn::server
