// Origin normalisation: the text is split by the agent's URL splitter and
// everything but the scheme and the host with its port is dropped.
#include <set>

#include "internal/approval/store.h"
#include "internal/common/strings.h"
#include "internal/common/url.h"

namespace orvn::approval {

namespace {

std::string NormaliseOnce(std::string_view origin) {
  std::string_view s = TrimSpace(origin);
  // A control byte fails even in the fragment, where the splitter allows it.
  if (s.empty() || s == "null" || HasControlByte(s)) return "";
  std::optional<UrlParts> parts = ParseUrl(s);
  if (!parts || parts->host.empty()) return "";
  const std::string& scheme = parts->scheme;
  if (scheme != "http" && scheme != "https" && scheme != "file") return "";
  return scheme + "://" + AsciiLower(parts->host);
}

}  // namespace

std::string normalise(std::string_view origin) {
  std::string once = NormaliseOnce(origin);
  // The host comes back percent-decoded. A decoded host that is no longer a
  // valid host (an escaped "%" or "/", say) would be stored as an origin that
  // no request can ever match again: such an origin is not valid.
  if (once.empty() || NormaliseOnce(once) != once) return "";
  return once;
}

std::vector<std::string> dedupe(const std::vector<std::string>& origins) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& raw : origins) {
    std::string o = normalise(raw);
    if (o.empty() || !seen.insert(o).second) continue;
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace orvn::approval
