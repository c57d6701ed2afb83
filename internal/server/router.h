// The request router of the HTTP side. Patterns are "[METHOD ]PATH": a
// method-less pattern takes every method, a GET pattern also takes HEAD, a
// `{name}` segment matches one non-empty path segment and a PATH ending in
// "/" matches every path below it. Of the patterns that match a request,
// the most specific wins. Paths not in clean form are redirected (301) to
// their clean form first.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/common/error.h"
#include "internal/server/http.h"

namespace orvn::server {

class Router {
 public:
  // Registers `handler` for `pattern`. Fails on a malformed pattern and on a
  // pattern that matches exactly the requests of one registered before.
  // Register every route before the first request arrives.
  Err Handle(std::string_view pattern, Handler handler);

  // Routes one request: by its escaped path (wildcards keep %2F inside one
  // segment) and its method. The handler sees the request with its decoded
  // wildcard values in `path_values`. Without a matching pattern: 405 with
  // `Allow` when patterns of the path take other methods, else 404.
  void operator()(Request& r, Response& w) const;
  // The same for a request that must stay as it is: a copy is routed.
  void operator()(const Request& r, Response& w) const;

 private:
  struct Segment {
    enum Kind { kLiteral, kWildcard, kRest } kind;
    std::string text;   // the literal (decoded) or the wildcard's name
  };
  struct Route {
    std::string pattern;
    std::string method;   // "" for every method
    std::vector<Segment> segments;
    bool has_names = false;
    Handler handler;
  };

  // Tries the candidates against segments[i...]: literal, then wildcard, then
  // rest-of-path patterns; `values` collects the wildcards' decoded segments.
  static const Route* MatchPath(const std::vector<const Route*>& candidates,
                                const std::vector<std::string>& segments, size_t i,
                                std::vector<std::string>* values);
  const Route* Match(std::string_view method, const std::vector<std::string>& segments,
                     std::vector<std::string>* values) const;
  const Route* MatchIn(std::string_view method, const std::vector<std::string>& segments,
                       std::vector<std::string>* values) const;

  std::vector<Route> routes_;
};

}  // namespace orvn::server
