#include "internal/server/autostart_route.h"

#include <string_view>
#include <utility>

#include "internal/autostart/autostart.h"
#include "internal/common/error.h"
#include "internal/common/json_reader.h"
#include "internal/common/json_writer.h"
#include "internal/jsonbody/body_reader.h"
#include "internal/server/reply.h"
#include "internal/server/same_origin.h"

namespace orvn::server {

namespace {

// The body of a POST.
struct AutostartUpdateBody {
  bool Enabled = false;
};

// Reads the first JSON value of the body; what follows it is not read.
// Keys other than "enabled" are ignored, and null or a missing key leaves
// Enabled false.
Expected<AutostartUpdateBody> decodeUpdateBody(const Request& r) {
  if (r.body_too_large) return Error("http: request body too large");
  Expected<Json> value = ParseFirstJsonValue(r.body);
  if (!value) return value.error();
  AutostartUpdateBody body;
  if (value->is_null()) return body;
  if (!value->is_object()) return JsonValueTypeError(*value, "server.AutostartUpdateBody");
  if (Err err = ReadBoolMember(*value, "enabled", "AutostartUpdateBody", body.Enabled)) {
    return *err;
  }
  return body;
}

// The reply of GET and of a successful POST: AutostartResponse, {"state":...}.
void writeState(Response& w) {
  JsonWriter j;
  j.BeginObject().Field("state", autostart::Status()).EndObject();
  writeJSON(w, 200, j.Take());
}

void change(const Request& r, Response& w, std::string_view self_origin) {
  if (!canonicalSameOrigin(r, self_origin)) {
    writePlainError(w, 403, "cross-origin autostart change rejected");
    return;
  }
  if (!BodyReady(r, w)) return;
  Expected<AutostartUpdateBody> body = decodeUpdateBody(r);
  if (!body) {
    writePlainError(w, 400, "invalid json: " + body.error().message());
    return;
  }
  Err err = body->Enabled ? autostart::Enable() : autostart::Disable();
  if (err) {
    writePlainError(w, 500, "autostart change failed: " + err->message());
    return;
  }
  writeState(w);
}

}  // namespace

Handler autostartHandler(std::string self_origin) {
  return [self_origin = std::move(self_origin)](const Request& r, Response& w) {
    if (r.method == "GET") return writeState(w);
    if (r.method == "POST") return change(r, w, self_origin);
    w.Set("Allow", "GET, POST");
    writePlainError(w, 405, "method not allowed");
  };
}

}  // namespace orvn::server
