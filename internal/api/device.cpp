/*
 * Writes a Device as one JSON object: four keys always, version only when nonzero, provider and
 * manufacturer only when non-empty.
 */
#include "internal/api/device.h"

namespace orvn::api {

void WriteDevice(JsonWriter& w, const Device& d) {
  w.BeginObject();
  w.Field("deviceType", d.deviceType);
  w.Field("uid", d.uid);
  w.Field("name", d.name);
  w.Field("connection", d.connection);
  if (d.version != 0) w.Field("version", d.version);
  if (!d.provider.empty()) w.Field("provider", d.provider);
  if (!d.manufacturer.empty()) w.Field("manufacturer", d.manufacturer);
  w.EndObject();
}

}  // namespace orvn::api
