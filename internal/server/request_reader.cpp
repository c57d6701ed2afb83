#include "internal/server/request_reader.h"

#include <optional>

#include "internal/common/strings.h"
#include "internal/common/url.h"

namespace orvn::server::detail {

// True when the comma-separated header value lists `token` (any case).
bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    if (EqualFoldAscii(TrimSpace(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// Splits a request target into the escaped path, the query and the decoded
// path. Origin form ("/p?q"), absolute form ("http://host/p?q") and "*" are
// taken; a malformed %-escape in the path is not.
bool ParseTarget(std::string_view target, Request& r) {
  std::string_view rest = target;
  if (target != "*" && (target.empty() || target[0] != '/')) {
    size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return false;
    rest = target.substr(scheme_end + 3);
    rest.remove_prefix(std::min(rest.find_first_of("/?"), rest.size()));
  }
  size_t q = rest.find('?');
  r.raw_path = std::string(rest.substr(0, q));
  r.raw_query = q == std::string_view::npos ? "" : std::string(rest.substr(q + 1));
  std::optional<std::string> path = PercentDecode(r.raw_path);
  if (!path) return false;
  r.path = std::move(*path);
  return true;
}

bool IsMalformed(const error_code& ec) {
  static const boost::system::error_category& parse_errors =
      http::make_error_code(http::error::end_of_stream).category();
  return ec.category() == parse_errors && ec != http::error::end_of_stream &&
         ec != http::error::partial_message;
}

}  // namespace orvn::server::detail
