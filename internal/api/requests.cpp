#include "internal/api/requests.h"

#include <fmt/format.h>

#include "internal/common/json_reader.h"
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

// A left-to-right reader of the simple JSON that PeekWriteRequestUID
// accepts; every step fails (false, or none) on anything else.
class Peeker {
 public:
  explicit Peeker(std::string_view text) : text_(text) {}

  bool Take(char c) {
    SkipSpace();
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool Next(char c) {
    SkipSpace();
    return pos_ < text_.size() && text_[pos_] == c;
  }
  // A string without escapes.
  std::optional<std::string_view> String() {
    if (!Take('"')) return std::nullopt;
    const size_t end = text_.find_first_of("\\\"", pos_);
    if (end == std::string_view::npos || text_[end] != '"') return std::nullopt;
    std::string_view s = text_.substr(pos_, end - pos_);
    pos_ = end + 1;
    return s;
  }
  // A string, number, true, false or null.
  bool SkipScalar() {
    if (Next('"')) return String().has_value();
    const size_t end = text_.find_first_of(",}] \t\r\n", pos_);
    if (end == std::string_view::npos || end == pos_) return false;
    pos_ = end;
    return true;
  }

 private:
  void SkipSpace() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

std::optional<std::string> PeekWriteRequestUID(std::string_view head) {
  Peeker p(head);
  if (!p.Take('{') || p.String() != "device" || !p.Take(':') || !p.Take('{')) return std::nullopt;
  std::optional<std::string> uid;
  for (bool first = true; !p.Take('}'); first = false) {
    if (!first && !p.Take(',')) return std::nullopt;
    std::optional<std::string_view> key = p.String();
    if (!key || !p.Take(':')) return std::nullopt;
    if (*key == "uid") {
      std::optional<std::string_view> value = p.String();
      if (!value) return std::nullopt;
      uid = std::string(*value);
    } else if (!p.SkipScalar()) {
      return std::nullopt;
    }
  }
  return uid;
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
