#include "internal/api/requests.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/common/json_reader.h"
#include "internal/common/strings.h"
#include "internal/jsonbody/body_reader.h"

namespace orvn::api {

namespace {

// Reads the `device` member of a request into `d`; `record` names the
// request record in type errors.
Err ReadDeviceMember(const Json& obj, std::string_view record, Device& d) {
  const Json* v = FindMember(obj, "device");
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_object()) {
    return Error(fmt::format("json: cannot unmarshal {} into Go struct field {}.device of type "
                             "api.Device",
                             JsonKindName(*v), record));
  }
  const std::string path = std::string(record) + ".device";
  Err first;
  auto keep = [&first](Err err) {
    if (err && !first) first = std::move(err);
  };
  keep(ReadStringMember(*v, "deviceType", path, d.deviceType));
  keep(ReadStringMember(*v, "uid", path, d.uid));
  keep(ReadStringMember(*v, "name", path, d.name));
  keep(ReadStringMember(*v, "connection", path, d.connection));
  keep(ReadIntMember(*v, "version", path, d.version));
  keep(ReadStringMember(*v, "provider", path, d.provider));
  keep(ReadStringMember(*v, "manufacturer", path, d.manufacturer));
  return first;
}

// Decodes a body into `Record` (named `name` in type errors): JSON null
// leaves every field empty, any other value must be an object, whose
// members `fill` reads (and may move out).
template <class Record, class Fill>
Expected<Record> Decode(Expected<Json> value, std::string_view name, Fill fill) {
  if (!value) return value.error();
  Record rec;
  if (value->is_null()) return rec;
  if (!value->is_object()) return JsonValueTypeError(*value, "api." + std::string(name));
  if (Err err = fill(*value, rec)) return *err;
  return rec;
}

Err FillWriteRequest(Json& obj, WriteRequest& req) {
  if (Err err = ReadDeviceMember(obj, "WriteRequest", req.device)) return err;
  // The job: moved, not copied.
  return TakeStringMember(obj, "data", "WriteRequest", req.data);
}

}  // namespace

std::optional<std::string> PeekWriteRequestUID(std::string_view head) {
  // The opening `{ "device" :`, then the device object read as the
  // decoder reads it (what follows it is not looked at).
  auto skip_space = [head](size_t at) {
    return std::min(head.find_first_not_of(" \t\r\n", at), head.size());
  };
  size_t at = skip_space(0);
  if (!head.substr(at).starts_with('{')) return std::nullopt;
  at = skip_space(at + 1);
  if (!head.substr(at).starts_with('"')) return std::nullopt;
  const size_t key_end = head.find('"', at + 1);
  if (key_end == std::string_view::npos ||
      !EqualFoldAscii(head.substr(at + 1, key_end - at - 1), "device")) {
    return std::nullopt;
  }
  at = skip_space(key_end + 1);
  if (!head.substr(at).starts_with(':')) return std::nullopt;
  Expected<Json> device = ParseFirstJsonValue(head.substr(at + 1));
  if (!device || !device->is_object()) return std::nullopt;
  const Json* uid = FindMember(*device, "uid");
  if (uid == nullptr || !uid->is_string()) return std::nullopt;
  return uid->get<std::string>();
}

Expected<WriteRequest> DecodeWriteRequest(std::string_view body) {
  return Decode<WriteRequest>(ParseFirstJsonValue(body), "WriteRequest", FillWriteRequest);
}

Expected<WriteRequest> DecodeWriteRequestInPlace(std::string& body, JsonBodyStream* stream) {
  return Decode<WriteRequest>(ParseFirstJsonValueInPlace(body, stream), "WriteRequest",
                              FillWriteRequest);
}

Expected<ReadRequest> DecodeReadRequest(std::string_view body) {
  return Decode<ReadRequest>(ParseFirstJsonValue(body), "ReadRequest",
                             [](Json& obj, ReadRequest& req) {
                               return ReadDeviceMember(obj, "ReadRequest", req.device);
                             });
}

void WriteAvailableResponse(JsonWriter& w, const AvailableResponse& r) {
  w.BeginObject();
  w.Key("printer").BeginArray();
  for (const Device& d : r.printer) WriteDevice(w, d);
  w.EndArray();
  if (!r.deviceList.empty()) {
    w.Key("deviceList").BeginArray();
    for (const Device& d : r.deviceList) WriteDevice(w, d);
    w.EndArray();
  }
  w.EndObject();
}

}  // namespace orvn::api
