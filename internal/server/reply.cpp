/*
 * Fills a Response in place with the shared reply forms: the method check with its 405, JSON
 * bodies, JSON errors and plain-text errors.
 */
#include "internal/server/reply.h"

#include "internal/common/json_writer.h"

namespace orvn::server {

bool methodAllowed(Response& w, const Request& r, std::initializer_list<std::string_view> allowed) {
  std::string joined;
  // Each allowed method is compared before it is appended to the Allow text, so a match returns
  // with the response untouched; a miss against "GET", "POST" leaves "GET, POST".
  for (std::string_view m : allowed) {
    if (r.method == m) return true;
    if (!joined.empty()) joined += ", ";
    joined.append(m);
  }
  w.Set("Allow", joined);
  w.status = 405;
  w.body.clear();
  return false;
}

void writeJSON(Response& w, int status, std::string json) {
  w.Set("Content-Type", "application/json");
  w.status = status;
  w.body = std::move(json);
  w.body += '\n';
}

void writeError(Response& w, int status, std::string_view message) {
  JsonWriter j;
  j.BeginObject().Field("error", message).EndObject();
  writeJSON(w, status, j.Take());
}

void writePlainError(Response& w, int status, std::string_view message) {
  w.Set("Content-Type", "text/plain; charset=utf-8");
  w.Set("X-Content-Type-Options", "nosniff");
  w.status = status;
  w.body = std::string(message) + "\n";
}

}  // namespace orvn::server
