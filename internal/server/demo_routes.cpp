/*
 * Serves the built-in demo labels: a JSON list of the catalogue, and one label's ZPL for a chosen
 * resolution. Both handlers first pass through getOnly. The label handler checks the id, then the
 * dpi, and only then calls demos::Build, so that a request with bad input never reaches the
 * builder.
 */
#include "internal/server/demo_routes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "internal/common/json_writer.h"
#include "internal/common/strings.h"
#include "internal/demos/demos.h"
#include "internal/server/reply.h"

namespace orvn::server {

namespace {

constexpr int kDefaultDpi = 203;
constexpr int kMinDpi = 100;
constexpr int kMaxDpi = 600;

// Both routes take GET only; anything else (HEAD included) gets 405.
bool getOnly(const Request& r, Response& w) {
  // Only the exact upper-case "GET" passes; HEAD and "get" are refused.
  if (r.method == "GET") return true;
  w.Set("Allow", "GET");
  writePlainError(w, 405, "method not allowed");
  return false;
}

// The resolution from the query value: 203 when empty, otherwise a decimal
// integer from 100 to 600; nothing when the value is not acceptable.
std::optional<int> parseDpi(const std::string& value) {
  if (value.empty()) return kDefaultDpi;
  // The range is checked on the 64-bit value, so the cast below never loses information: for
  // example "300" becomes 300, while "601" or an out-of-range number yields nothing.
  const std::optional<int64_t> dpi = ParseInt(value);
  if (!dpi || *dpi < kMinDpi || *dpi > kMaxDpi) return std::nullopt;
  return static_cast<int>(*dpi);
}

std::string catalogJSON() {
  JsonWriter j;
  j.BeginObject().Key("demos").BeginArray();
  // Entries follow the order of demos::Catalog.
  for (const demos::Demo& d : demos::Catalog) {
    j.BeginObject()
        .Field("id", d.ID)
        .Field("title", d.Title)
        .Field("description", d.Description)
        .Field("labelSize", d.LabelSize)
        .EndObject();
  }
  j.EndArray().EndObject();
  return j.Take();
}

}  // namespace

Handler demosListHandler() {
  return [](const Request& r, Response& w) {
    if (!getOnly(r, w)) return;
    w.Set("Content-Type", "application/json; charset=utf-8");
    w.status = 200;
    w.body = catalogJSON();
    w.body += '\n';
  };
}

Handler demoZPLHandler() {
  return [](const Request& r, Response& w) {
    if (!getOnly(r, w)) return;
    const std::string id = r.PathValue("id");
    if (id.empty()) {
      writePlainError(w, 400, "missing demo id");
      return;
    }
    const std::optional<int> dpi = parseDpi(r.Query("dpi"));
    if (!dpi) {
      writePlainError(w, 400, "dpi must be an integer between 100 and 600");
      return;
    }
    // Any failure from Build is answered as 404, with its message passed through.
    Expected<std::string> zpl = demos::Build(id, *dpi);
    if (!zpl) {
      writePlainError(w, 404, zpl.error().message());
      return;
    }
    w.Set("Content-Type", "text/plain; charset=utf-8");
    w.status = 200;
    // The ZPL is sent as built, with no newline appended, unlike the list reply.
    w.body = std::move(zpl).value();
  };
}

}  // namespace orvn::server
