// Request and reply records of the web-page API: the bodies that pages post
// to /write, /read and /calibrate, and the /available reply.
//
// A body is read as one JSON value; whatever follows it is never looked at.
// Keys match the record's keys without regard to letter case, unknown keys
// are ignored and a missing key (or null) leaves its field empty. An empty
// body fails with "EOF"; other failures carry the decoder's message
// ("unexpected EOF", "invalid character 'x' looking for beginning of value",
// "json: cannot unmarshal number into Go struct field WriteRequest.data of
// type string").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/device.h"
#include "internal/common/error.h"
#include "internal/jsonbody/json_fast.h"
#include "internal/common/json_writer.h"

namespace orvn::api {

// Body of /write; /calibrate reads it too and uses only device.uid.
struct WriteRequest {
  Device device;
  std::string data;   // the ZPL
};

// Body of /read.
struct ReadRequest {
  Device device;
};

Expected<WriteRequest> DecodeWriteRequest(std::string_view body);
// The same, for a body the request may take the memory of: the job is
// decoded inside it (going on from `stream`, which read the body while it
// arrived). What is left in `body` is unspecified.
Expected<WriteRequest> DecodeWriteRequestInPlace(std::string& body,
                                                 JsonBodyStream* stream = nullptr);
Expected<ReadRequest> DecodeReadRequest(std::string_view body);

// The printer UID a /write body names, read from the body's first bytes
// while the rest still arrives: only when the body opens with its "device"
// member and that object is whole in `head`; it is read as the decoder
// reads it. Otherwise none. A hint only, to get ahead with the job's
// printer: the whole body has the last word.
std::optional<std::string> PeekWriteRequestUID(std::string_view head);

// Reply of /available: both lists hold the same printers in discovery order.
struct AvailableResponse {
  std::vector<Device> printer;      // written as [] when empty
  std::vector<Device> deviceList;   // left out when empty
};

void WriteAvailableResponse(JsonWriter& w, const AvailableResponse& r);

}  // namespace orvn::api
