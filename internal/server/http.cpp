/*
 * Gives handlers their look-ups into a Request (headers, path values, query parameters) and their
 * edits of a Response's headers, plus BodyReady, which turns a pending body into a second handler
 * run by marking the Response. Header names match without regard to ASCII case, the first match
 * wins, and an absent name yields "".
 */
#include "internal/server/http.h"

#include "internal/common/strings.h"
#include "internal/common/url.h"

namespace orvn::server {

namespace {

// Decodes a query component: "+" is a blank, "%XX" a byte; a malformed
// escape is kept as it stands.
std::string DecodeQueryComponent(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A '%' needs two hex digits after it; for "%zz", or a '%' among the last two characters, the
    // '%' is copied as is and the loop goes on with the next character.
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 &&
               HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldAscii(k, name)) return v;
  }
  return "";
}

std::string Request::PathValue(const std::string& name) const {
  auto it = path_values.find(name);
  return it == path_values.end() ? "" : it->second;
}

std::string Request::Query(std::string_view name) const {
  std::string_view rest = raw_query;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    size_t eq = pair.find('=');
    std::string key = DecodeQueryComponent(pair.substr(0, eq));
    // The name is compared with the decoded key, so for raw_query "a=1&b=x+y" Query("b") gives "x
    // y"; a key without '=' gives "", and a later duplicate is never reached.
    if (key != name) continue;
    return eq == std::string_view::npos ? "" : DecodeQueryComponent(pair.substr(eq + 1));
  }
  return "";
}

bool BodyReady(const Request& r, Response& w, size_t limit) {
  if (!r.body_pending) return true;
  w.body_wanted = true;
  w.body_limit = limit;
  return false;
}

void Response::Set(std::string_view name, std::string value) {
  // Removing before appending leaves a single entry however many there were, and moves it to the
  // end of the list.
  std::erase_if(headers, [&](const auto& h) { return EqualFoldAscii(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

void Response::Add(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
}

std::string Response::Get(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldAscii(k, name)) return v;
  }
  return "";
}

}  // namespace orvn::server
