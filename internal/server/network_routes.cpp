/*
 * Serves the stored network-printer list and the local network scan over HTTP. Each factory
 * returns a lambda that owns its own copies of the store path and origin and routes by method to
 * list, add, remove or scan. Add and remove check the origin first, then change the file through
 * the usb network store, and answer with the list that the change produced. List answers the
 * loaded list, and it re-reads the file only to tell an empty array from a file that holds no
 * array. Scan stores nothing and only reports what discovery found before its deadline.
 */
#include "internal/server/network_routes.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/common/fileutil.h"
#include "internal/common/json_reader.h"
#include "internal/common/json_writer.h"
#include "internal/common/quote.h"
#include "internal/common/strings.h"
#include "internal/jsonbody/body_reader.h"
#include "internal/discovery/scan.h"
#include "internal/logging/log.h"
#include "internal/server/reply.h"
#include "internal/server/same_origin.h"
#include "internal/usb/network_store.h"

namespace orvn::server {

namespace {

// The body of a POST.
struct networkPrinterBody {
  std::string Name;
  std::string Host;
  // Stays 0 when "port" is missing or null, and goes to AddNetwork unchanged; the tests show such
  // an entry listed with port 9100.
  int64_t Port = 0;
};

// Reads the first JSON value of the body; what follows it is not read.
// Unknown keys are ignored; null or a missing key leaves a field empty.
Expected<networkPrinterBody> decodeBody(const Request& r) {
  // A body the listener refused to read fully fails here instead of being parsed as a partial
  // body.
  if (r.body_too_large) return Error("http: request body too large");
  Expected<Json> value = ParseFirstJsonValue(r.body);
  if (!value) return value.error();
  networkPrinterBody body;
  // A null body leaves every field empty, so add answers "host is required".
  if (value->is_null()) return body;
  // The record name appears in the error text, e.g. a body of "[1]" reports that an array cannot
  // go into server.networkPrinterBody.
  if (!value->is_object()) return JsonValueTypeError(*value, "server.networkPrinterBody");
  constexpr std::string_view kRecord = "networkPrinterBody";
  // The tests show keys matched regardless of case ("Name", "HOST"); a wrongly typed member such
  // as "port":"9100" fails with kRecord and the key in the message.
  if (Err err = ReadStringMember(*value, "name", kRecord, body.Name)) return *err;
  if (Err err = ReadStringMember(*value, "host", kRecord, body.Host)) return *err;
  if (Err err = ReadIntMember(*value, "port", kRecord, body.Port)) return *err;
  return body;
}

// {"printers":[...]} with each stored printer's name, host, port and (when
// set) protocol; `printers` is null for a list that never existed.
void writeList(Response& w, const std::vector<usb::NetworkPrinter>& list, bool null_when_empty) {
  JsonWriter j;
  j.BeginObject().Key("printers");
  // Only list passes true, and only for a file that holds no array, so an add or a remove that
  // empties the list still answers [].
  if (list.empty() && null_when_empty) {
    j.Null();
  } else {
    j.BeginArray();
    for (const usb::NetworkPrinter& np : list) {
      j.BeginObject().Field("name", np.Name).Field("host", np.Host).Field("port", np.Port);
      if (!np.Protocol.empty()) j.Field("protocol", np.Protocol);
      j.EndObject();
    }
    j.EndArray();
  }
  j.EndObject();
  writeJSON(w, 200, j.Take());
}

// Whether the stored file holds a JSON array (possibly empty), as opposed to
// being missing, empty or null.
bool fileHoldsArray(const std::string& path) {
  // A missing or unreadable file counts as no array.
  Expected<std::string> content = ReadStoreFile(path);
  if (!content) return false;
  Expected<Json> doc = ParseJson(*content);
  return doc && doc->is_array();
}

void list(Response& w, const std::string& path) {
  Expected<std::vector<usb::NetworkPrinter>> loaded = usb::LoadNetwork(path);
  // A file that cannot be parsed, for example one holding only "\n", answers 500 rather than an
  // empty list.
  if (!loaded) return writePlainError(w, 500, "load failed: " + loaded.error().message());
  // The file is re-read only when the list is empty: "[]" gives [], while a missing file, "" or
  // "null" gives null.
  writeList(w, *loaded, loaded->empty() && !fileHoldsArray(path));
}

void add(const Request& r, Response& w, const std::string& path, const std::string& self_origin) {
  // Checked before the body is read, so a foreign Origin, an Origin of "null" or a foreign Referer
  // never reaches the store.
  if (!canonicalSameOrigin(r, self_origin)) {
    return writePlainError(w, 403, "cross-origin add rejected");
  }
  // When this returns false, BodyReady has already answered or will answer.
  if (!BodyReady(r, w)) return;
  Expected<networkPrinterBody> body = decodeBody(r);
  if (!body) return writePlainError(w, 400, "bad JSON: " + body.error().message());
  // Only an empty host is caught here; a host of spaces reaches AddNetwork, which rejects it as
  // "add failed: host is required".
  if (body->Host.empty()) return writePlainError(w, 400, "host is required");
  // The protocol is passed empty; in the tests, the "ipp" stored for port 631 comes from
  // AddNetwork.
  usb::NetworkChange change = usb::AddNetwork(path, body->Name, body->Host, body->Port, "");
  // Every store refusal on add is a 400, unlike remove, whose store errors are 500.
  if (change.err) return writePlainError(w, 400, "add failed: " + change.err->message());
  // The port logged is the one requested, so a missing port logs as 0.
  logging::Logf("http: add network printer {}:{} ({})", Excerpt(body->Host), body->Port,
                Excerpt(body->Name));
  writeList(w, change.list, false);
}

void remove(const Request& r, Response& w, const std::string& path,
            const std::string& self_origin) {
  if (!canonicalSameOrigin(r, self_origin)) {
    return writePlainError(w, 403, "cross-origin delete rejected");
  }
  std::string uid = r.PathValue("uid");
  // An empty path value answers 400 before the store is touched.
  if (uid.empty()) return writePlainError(w, 400, "missing uid");
  usb::NetworkChange change = usb::RemoveNetwork(path, uid);
  if (change.err) return writePlainError(w, 500, "remove failed: " + change.err->message());
  // A uid that matches nothing answers 404, and the tests show the file is not rewritten.
  if (!change.removed) return writePlainError(w, 404, "no network printer with that uid");
  logging::Logf("http: remove network printer {}", Excerpt(uid));
  writeList(w, change.list, false);
}

// The query's comma-separated subnets, trimmed, empty pieces dropped.
std::vector<std::string> splitSubnets(std::string_view query) {
  std::vector<std::string> out;
  while (true) {
    // Trace for " a, ,b": the pieces "a", "" and "b" are cut, and the empty one is dropped. An
    // empty query gives one empty piece, then npos ends the loop with no entries.
    size_t comma = query.find(',');
    std::string_view piece = TrimSpace(query.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    query.remove_prefix(comma + 1);
  }
  return out;
}

void scan(const Request& r, Response& w) {
  std::vector<std::string> extra = splitSubnets(r.Query("extra_subnets"));
  discovery::ScanContext ctx;
  // The deadline is fixed when the request starts, networkScanTimeout (10 s) from now.
  ctx.deadline = std::chrono::steady_clock::now() + networkScanTimeout;
  // The scan's stop signal is the request's client_gone, whatever that flag reports.
  ctx.stop = r.client_gone;
  std::vector<discovery::Found> found = discovery::Scan(ctx, extra);

  JsonWriter j;
  j.BeginObject().Key("printers").BeginArray();
  for (const discovery::Found& f : found) {
    j.BeginObject().Field("name", f.Name).Field("host", f.Host).Field("port", f.Port);
    // Model is always written; firmware is written only when it is non-empty.
    j.Field("model", f.Model);
    if (!f.Firmware.empty()) j.Field("firmware", f.Firmware);
    j.Field("source", f.Source).EndObject();
  }
  j.EndArray().EndObject();
  logging::Logf("http: network scan: {} printer(s) found (extra subnets=[{}])", found.size(),
                fmt::join(extra, " "));
  writeJSON(w, 200, j.Take());
}

}  // namespace

Handler networkPrintersHandler(std::string network_printers_path, std::string self_origin) {
  // The lambda owns its copies, so the strings passed in may go away after this returns.
  return [path = std::move(network_printers_path), self_origin = std::move(self_origin)](
             const Request& r, Response& w) {
    if (r.method == "GET") return list(w, path);
    if (r.method == "POST") return add(r, w, path, self_origin);
    // Every other method gets 405 with Allow, including HEAD (tested).
    w.Set("Allow", "GET, POST");
    writePlainError(w, 405, "method not allowed");
  };
}

// Takes self_origin first, in the reverse order of networkPrintersHandler.
Handler networkPrinterDeleteHandler(std::string self_origin, std::string network_printers_path) {
  return [path = std::move(network_printers_path), self_origin = std::move(self_origin)](
             const Request& r, Response& w) {
    if (r.method == "DELETE") return remove(r, w, path, self_origin);
    w.Set("Allow", "DELETE");
    writePlainError(w, 405, "method not allowed");
  };
}

Handler networkPrintersScanHandler() {
  return [](const Request& r, Response& w) {
    if (r.method == "GET") return scan(r, w);
    w.Set("Allow", "GET");
    writePlainError(w, 405, "method not allowed");
  };
}

}  // namespace orvn::server
