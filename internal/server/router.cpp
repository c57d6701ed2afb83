/*
 * Routes requests by method and path. Handle parses each "[METHOD ]PATH" pattern into literal,
 * wildcard and rest-of-path segments, and refuses malformed or conflicting patterns. The call
 * operator first redirects an unclean path with a 301, then splits the escaped path and asks
 * Match. Match tries the request's method, then GET for HEAD, then method-less routes, each search
 * going through the recursive MatchPath. Wildcard values gathered on the way are stored by name in
 * path_values before the handler runs. Without a match, the methods whose routes take the path
 * decide between 405 and 404.
 */
#include "internal/server/router.h"

#include <algorithm>
#include <set>
#include <utility>

#include "internal/common/quote.h"
#include "internal/common/strings.h"
#include "internal/common/url.h"
#include "internal/server/reply.h"

namespace orvn::server {

namespace {

// The element of a split request path that stands for a trailing slash:
// escaped segments never hold a raw "/".
constexpr std::string_view kTrailingSlash = "/";

// Decodes %XX escapes; a text with a malformed escape stays as it is.
std::string Unescape(std::string_view s) {
  return PercentDecode(s).value_or(std::string(s));
}

// The clean form of a path: rooted, no empty, "." or ".." elements, and a
// trailing slash kept.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> parts;
  size_t pos = 0;
  // The loop runs while pos <= size so that the text after the last slash, even when empty, is
  // seen: "/a/../b/" leaves parts {"b"} and gives "/b/".
  while (pos <= p.size()) {
    size_t slash = p.find('/', pos);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view part = p.substr(pos, slash - pos);
    if (part == "..") {
      // A ".." at the root has nothing to cancel and is dropped, so "/../x" cleans to "/x".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    pos = slash + 1;
  }
  std::string out;
  for (std::string_view part : parts) out.append("/").append(part);
  // When every element cancels, as in "/a/..", the result is the bare root and no trailing slash
  // is added.
  if (out.empty()) return "/";
  if (p.back() == '/') out += '/';
  return out;
}

// Splits a clean escaped path into its segments, a trailing slash (and the
// root path) becoming kTrailingSlash.
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> segments;
  // The root becomes a single kTrailingSlash, which only a rest segment can take; the "/" pattern
  // is stored as exactly that.
  if (path == "/") {
    segments.emplace_back(kTrailingSlash);
    return segments;
  }
  // "/a/b/" splits into "a", "b", "/" and "/a/b" into "a", "b"; segments stay escaped until
  // matching.
  size_t pos = 1;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) {
      segments.emplace_back(path.substr(pos));
      break;
    }
    segments.emplace_back(path.substr(pos, slash - pos));
    if (slash + 1 == path.size()) {
      segments.emplace_back(kTrailingSlash);
      break;
    }
    pos = slash + 1;
  }
  return segments;
}

// The characters allowed in an HTTP method token; "G(T" fails on '('.
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A wildcard name has only letters, digits and underscores and does not start with a digit, so
// "x..." is refused.
bool IsIdentifier(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Only bytes of 0x80 and above become %xx with lowercase hex; ASCII bytes, '%' included, pass
// unchanged.
std::string HexEscapeNonAscii(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    }
  }
  return out;
}

// The Location header carries the address with non-ASCII bytes escaped, the GET body carries it
// HTML-escaped; HEAD gets the type without a body, and other methods get neither.
void Redirect(const Request& r, Response& w, const std::string& url) {
  w.Set("Location", HexEscapeNonAscii(url));
  if (r.method == "GET" || r.method == "HEAD") w.Set("Content-Type", "text/html; charset=utf-8");
  w.status = 301;
  if (r.method == "GET") w.body = "<a href=\"" + HtmlEscape(url) + "\">Moved Permanently</a>.\n\n";
}

}  // namespace

Err Router::Handle(std::string_view pattern, Handler handler) {
  // Every parse error reads: parsing, the quoted pattern, a colon and the reason.
  auto bad = [&](std::string_view why) {
    return Error("parsing " + Quote(pattern) + ": " + std::string(why));
  };
  if (pattern.empty()) return bad("empty pattern");

  Route route;
  route.pattern = std::string(pattern);
  std::string_view rest = pattern;
  // The method is whatever precedes the first space or tab, and blanks after it are skipped; a
  // pattern that starts with a blank has an empty method and is refused.
  if (size_t blank = pattern.find_first_of(" \t"); blank != std::string_view::npos) {
    route.method = std::string(pattern.substr(0, blank));
    rest = pattern.substr(blank + 1);
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
    if (route.method.empty() || !std::all_of(route.method.begin(), route.method.end(), IsTokenChar)) {
      return bad("invalid method " + Quote(route.method));
    }
  }
  // A rest with no slash at all, like "GET", is reported as missing its path; one with a later
  // slash, like "example.com/a", as a host pattern.
  if (rest.empty() || rest[0] != '/') {
    return bad(rest.find('/') == std::string_view::npos ? "host/path missing /"
                                                        : "host patterns are not supported");
  }

  std::set<std::string, std::less<>> names;
  // A bare "/" becomes one kRest segment, which matches every path that no more specific route
  // takes.
  if (rest == "/") {
    route.segments.push_back({Segment::kRest, ""});
  } else {
    for (std::string_view path = rest.substr(1);;) {
      size_t slash = path.find('/');
      std::string_view part = path.substr(0, slash);
      bool last = slash == std::string_view::npos;
      // Requests are cleaned before matching, so a pattern with an empty, "." or ".." segment
      // could never match and is refused.
      if (part.empty() || part == "." || part == "..") {
        return bad("unclean path can never match");
      } else if (part.front() == '{') {
        std::string_view name =
            part.size() >= 2 && part.back() == '}' ? part.substr(1, part.size() - 2) : "";
        if (!IsIdentifier(name)) return bad("bad wildcard segment " + Quote(part));
        if (!names.emplace(name).second) {
          return bad("duplicate wildcard name " + Quote(name));
        }
        route.segments.push_back({Segment::kWildcard, std::string(name)});
        route.has_names = true;
      } else if (part.find_first_of("{}") != std::string_view::npos) {
        return bad("bad wildcard segment " + Quote(part));
      } else {
        // Literals are stored decoded because MatchPath compares them with the decoded request
        // segment, so a %-escaped request segment can match a plain literal.
        route.segments.push_back({Segment::kLiteral, Unescape(part)});
      }
      if (last) break;
      path = path.substr(slash + 1);
      // A trailing slash adds a kRest segment: "/files/" matches "/files/" and everything below
      // it, but not "/files".
      if (path.empty()) {
        route.segments.push_back({Segment::kRest, ""});
        break;
      }
    }
  }

  // Two patterns conflict when the method, the segment count and each segment's kind agree and
  // their literals are equal; wildcard names are ignored, so "GET /a/{y}" conflicts with "GET
  // /a/{x}".
  for (const Route& other : routes_) {
    if (other.method != route.method || other.segments.size() != route.segments.size()) continue;
    bool same = std::equal(
        other.segments.begin(), other.segments.end(), route.segments.begin(),
        [](const Segment& a, const Segment& b) {
          return a.kind == b.kind && (a.kind != Segment::kLiteral || a.text == b.text);
        });
    if (same) {
      return Error("pattern " + Quote(route.pattern) + " conflicts with pattern " +
                   Quote(other.pattern));
    }
  }
  route.handler = std::move(handler);
  routes_.push_back(std::move(route));
  return std::nullopt;
}

const Router::Route* Router::MatchPath(const std::vector<const Route*>& candidates,
                                       const std::vector<std::string>& segments, size_t i,
                                       std::vector<std::string>* values) {
  // With every segment consumed, only a candidate of exactly that many segments matches; a longer
  // pattern, such as one ending in a rest segment, still needs a segment.
  if (i == segments.size()) {
    for (const Route* r : candidates) {
      if (r->segments.size() == i) return r;
    }
    return nullptr;
  }
  // A kTrailingSlash segment can meet only a kRest, never a literal or wildcard, which is why
  // "/__demos/" does not reach "GET /__demos/{id}".
  const bool trailing = segments[i] == kTrailingSlash;
  const std::string decoded = trailing ? std::string() : Unescape(segments[i]);
  auto at = [&](Segment::Kind kind) {
    std::vector<const Route*> out;
    for (const Route* r : candidates) {
      if (r->segments.size() > i && r->segments[i].kind == kind) out.push_back(r);
    }
    return out;
  };

  // A literal segment beats a wildcard, which beats the rest of the path;
  // a wildcard takes only a non-empty segment.
  if (!trailing) {
    std::vector<const Route*> literal = at(Segment::kLiteral);
    // Literals must equal the decoded segment exactly, case included.
    std::erase_if(literal, [&](const Route* r) { return r->segments[i].text != decoded; });
    if (!literal.empty()) {
      if (const Route* m = MatchPath(literal, segments, i + 1, values)) return m;
    }
    std::vector<const Route*> wildcard = at(Segment::kWildcard);
    if (!wildcard.empty()) {
      // The value is pushed before recursing and popped when the deeper match fails, so on success
      // values holds the winning route's wildcards in path order.
      values->push_back(decoded);
      if (const Route* m = MatchPath(wildcard, segments, i + 1, values)) return m;
      values->pop_back();
    }
  }
  std::vector<const Route*> rest = at(Segment::kRest);
  // The rest of the path is taken whatever it holds, by the first candidate with a rest segment
  // here.
  return rest.empty() ? nullptr : rest.front();
}

const Router::Route* Router::MatchIn(std::string_view method,
                                     const std::vector<std::string>& segments,
                                     std::vector<std::string>* values) const {
  std::vector<const Route*> candidates;
  for (const Route& r : routes_) {
    if (r.method == method) candidates.push_back(&r);
  }
  // values is cleared for each search, so a failed search under one method leaves nothing behind
  // for the next.
  values->clear();
  return candidates.empty() ? nullptr : MatchPath(candidates, segments, 0, values);
}

const Router::Route* Router::Match(std::string_view method,
                                   const std::vector<std::string>& segments,
                                   std::vector<std::string>* values) const {
  // The request's method is searched over all paths before method-less routes are tried, so a
  // method's wildcard or rest route beats a method-less literal; "GET /x" beats "/x" for GET and
  // HEAD, while POST falls to "/x".
  if (!method.empty()) {
    if (const Route* r = MatchIn(method, segments, values)) return r;
  }
  if (method == "HEAD") {
    if (const Route* r = MatchIn("GET", segments, values)) return r;
  }
  return MatchIn("", segments, values);
}

void Router::operator()(const Request& r, Response& w) const {
  // Routing writes path_values, so the const overload routes a copy.
  Request copy = r;
  (*this)(copy, w);
}

void Router::operator()(Request& r, Response& w) const {
  // The escaped path is used so that %2F stays inside one segment; a request with no raw path
  // falls back to the decoded path.
  const std::string& escaped = r.raw_path.empty() ? r.path : r.raw_path;
  std::string clean = CleanPath(escaped);
  // "/__demos/./fnsku" with query "a=1&b=2" redirects to "/__demos/fnsku?a=1&b=2"; a clean path
  // passes on unchanged.
  if (clean != escaped) {
    if (!r.raw_query.empty()) clean += "?" + r.raw_query;
    Redirect(r, w, clean);
    return;
  }

  std::vector<std::string> segments = SplitPath(clean);
  std::vector<std::string> values;
  if (const Route* route = Match(r.method, segments, &values)) {
    if (!route->has_names) {
      route->handler(r, w);
      return;
    }
    // values are in path order, so walking the route's segments and taking the next value at each
    // wildcard pairs every name with its value.
    r.path_values.clear();
    size_t next = 0;
    for (const Segment& s : route->segments) {
      if (s.kind == Segment::kWildcard) r.path_values[s.text] = values[next++];
    }
    route->handler(r, w);
    return;
  }

  // Method-less routes are skipped because a match among them would already have been served;
  // values is reused only as scratch. The sorted set gives an Allow such as "DELETE, GET, HEAD,
  // POST".
  std::set<std::string> allowed;
  for (const Route& route : routes_) {
    if (route.method.empty() || allowed.contains(route.method)) continue;
    if (MatchIn(route.method, segments, &values)) allowed.insert(route.method);
  }
  if (allowed.empty()) {
    writePlainError(w, 404, "404 page not found");
    return;
  }
  // HEAD is listed whenever GET is, because Match serves HEAD through GET routes.
  if (allowed.contains("GET")) allowed.insert("HEAD");
  std::string allow;
  for (const std::string& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
  w.Set("Allow", allow);
  writePlainError(w, 405, "Method Not Allowed");
}

}  // namespace orvn::server
