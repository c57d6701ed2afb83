/*
 * Builds the per-printer handlers for status, dimensions, quality, print offset, calibration and
 * diagnostics, each working on a {uid} path value. They check the method and the UID, answering
 * 405 or 400, and find the printer through usb::FindByUID before talking to it. The printerinfo
 * store caches dimensions and quality, so a GET answers from it without printer traffic unless
 * probe=true. Dimension and quality probes, quality and offset changes, and calibration must pass
 * canonicalSameOrigin; status and diagnostics do not check the origin. A calibration starts a
 * detached thread that probes the dimensions again after a delay and writes them to the store.
 */
#include "internal/server/printer_routes.h"

#include <initializer_list>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "internal/common/json_reader.h"
#include "internal/common/json_writer.h"
#include "internal/common/quote.h"
#include "internal/jsonbody/body_reader.h"
#include "internal/diagnostics/report.h"
#include "internal/diagnostics/status.h"
#include "internal/logging/log.h"
#include "internal/offsets/store.h"
#include "internal/printerinfo/store.h"
#include "internal/printerops/printerops.h"
#include "internal/server/reply.h"
#include "internal/server/same_origin.h"
#include "internal/usb/printer.h"

namespace orvn::server {

namespace {

// The host status query sent by serveStatus; its answer goes to diagnostics::DecodeHsStatus.
constexpr std::string_view kStatusQuery = "~HS\r\n";
// At most this many reads empty a USB printer of answers it still holds.
constexpr int kDrainReads = 8;

// Upper bounds that clampQuality applies before a quality is stored and returned.
constexpr uint8_t kMaxSpeed = 14;
constexpr uint8_t kMaxDarkness = 30;

// The method test of a handler: 405 "method not allowed" with `Allow` for
// any method not in `methods`.
bool methodServed(const Request& r, Response& w, std::initializer_list<std::string_view> methods,
                  const char* allow) {
  for (std::string_view m : methods) {
    if (r.method == m) return true;
  }
  w.Set("Allow", allow);
  writePlainError(w, 405, "method not allowed");
  return false;
}

// The {uid} of the path; answers 400 when it is empty.
bool uidGiven(const std::string& uid, Response& w) {
  if (!uid.empty()) return true;
  writePlainError(w, 400, "missing printer uid");
  return false;
}

// The printer of `uid`; answers 404 when it cannot be found.
std::optional<usb::Printer> findPrinter(const std::string& uid, const std::string& network_path,
                                        Response& w) {
  Expected<usb::Printer> printer = usb::FindByUID(uid, network_path);
  if (!printer) {
    // The lookup's own error message is appended to the 404 text.
    writePlainError(w, 404, "printer not found: " + printer.error().message());
    return std::nullopt;
  }
  return std::move(*printer);
}

// The first JSON value of a POST body, which must be an object or null
// (`go_type` names the record in errors).
Expected<Json> decodeRecord(const Request& r, std::string_view go_type) {
  // The size flag is checked before parsing, so an oversized body never reaches the JSON reader.
  if (r.body_too_large) return Error("http: request body too large");
  Expected<Json> value = ParseFirstJsonValue(r.body);
  if (!value) return value.error();
  // Both null and an object pass; any other value gets a type error that names go_type.
  if (!value->is_null() && !value->is_object()) return JsonValueTypeError(*value, go_type);
  return value;
}

// ---- status ----

void writeStatus(Response& w, bool ok, std::string_view state, std::string_view summary,
                 const diagnostics::Texts& errors = {}, const diagnostics::Texts& warnings = {}) {
  JsonWriter j;
  j.BeginObject().Field("ok", ok).Field("state", state).Field("summary", summary);
  // Each list is written as null when it is empty rather than as [], and the reply is always
  // status 200, even for an offline printer.
  for (auto [key, list] : {std::pair{"errors", &errors}, std::pair{"warnings", &warnings}}) {
    j.Key(key);
    if (list->empty()) {
      j.Null();
      continue;
    }
    j.BeginArray();
    for (const std::string& text : *list) j.String(text);
    j.EndArray();
  }
  j.EndObject();
  writeJSON(w, 200, j.Take());
}

void serveStatus(const Request& r, Response& w, const std::string& network_path) {
  if (!methodServed(r, w, {"GET"}, "GET")) return;
  std::string uid = r.PathValue("uid");
  if (!uidGiven(uid, w)) return;
  Expected<usb::Printer> printer = usb::FindByUID(uid, network_path);
  // A printer that is not found is reported as offline inside a 200 status reply, not as a 404.
  if (!printer) return writeStatus(w, false, "offline", "Printer not found");

  std::string answer;
  Err err;
  {
    // Under the printer's lock, so that neither the drain nor the query
    // takes an answer another exchange with the printer is waiting for.
    auto lock = printerops::LockPrinter(*printer);
    // Only USB printers are drained, with up to kDrainReads reads, stopping at the first empty
    // read or read error. This keeps stale answers from being taken as the reply to the status
    // query.
    if (printer->Connection.transport() == usb::Transport::kUsb) {
      for (int i = 0; i < kDrainReads; ++i) {
        Err read_err;
        if (printer->Read(read_err).empty() || read_err) break;
      }
    }
    answer = printer->Query(kStatusQuery, err);
  }
  if (err) {
    logging::Logf("status: query {}: {}", Quote(uid), err->message());
    return writeStatus(w, false, "offline", "Printer is unreachable");
  }
  if (answer.empty()) {
    logging::Logf("status: {} HS: no answer", Quote(uid));
    return writeStatus(w, false, "offline", diagnostics::kNoAnswer);
  }
  diagnostics::HsStatus status = diagnostics::DecodeHsStatus(answer);
  // An answer that cannot be decoded still counts as ok, with state "warning", because the printer
  // did respond.
  if (!status.OK) {
    logging::Logf("status: {} HS unparseable {}", Quote(uid), Quote(Excerpt(answer)));
    return writeStatus(w, true, "warning", "Printer responded but the status couldn't be decoded");
  }
  // Errors take precedence over warnings. The first entry becomes the summary, and both lists are
  // sent in full.
  if (!status.Errors.empty()) {
    return writeStatus(w, false, "error", status.Errors.front(), status.Errors, status.Warnings);
  }
  if (!status.Warnings.empty()) {
    return writeStatus(w, true, "warning", status.Warnings.front(), status.Errors,
                       status.Warnings);
  }
  writeStatus(w, true, "ready", "Ready");
}

// ---- dimensions ----

void writeDims(Response& w, uint64_t dpi, uint64_t head_width, uint64_t label_length) {
  JsonWriter j;
  j.BeginObject()
      .Key("dpi").Uint(dpi)
      .Key("headWidthDots").Uint(head_width)
      .Key("labelLengthDots").Uint(label_length)
      .EndObject();
  writeJSON(w, 200, j.Take());
}

void serveDims(const Request& r, Response& w, printerinfo::Store* store,
               const std::string& network_path, const std::string& self_origin) {
  if (!methodServed(r, w, {"GET"}, "GET")) return;
  std::string uid = r.PathValue("uid");
  if (!uidGiven(uid, w)) return;
  // The cache answers unless probe=true, the store is null, or dimensions were never probed for
  // this UID (LastDimsProbedAt is zero).
  if (r.Query("probe") != "true" && store != nullptr) {
    auto [info, found] = store->Get(uid);
    if (found && !info.LastDimsProbedAt.IsZero()) {
      return writeDims(w, info.DPI, info.HeadWidthDots, info.LabelLengthDots);
    }
  }
  // Probing sends traffic: only for the agent's own pages.
  if (!canonicalSameOrigin(r, self_origin)) {
    return writePlainError(w, 403, "cross-origin dimension probe rejected");
  }
  std::optional<usb::Printer> printer = findPrinter(uid, network_path, w);
  if (!printer) return;
  printerops::Dims d = printerops::GetDims(*printer, uid);
  if (store != nullptr) {
    // A failure to persist is only logged. The reply then uses the store's entry if one exists,
    // and otherwise the probed values.
    if (Err err = store->SetDims(uid, d.DPI, d.HeadWidthDots, d.LabelLengthDots)) {
      logging::Logf("http: GetDims({}) cache persist: {}", Quote(uid), err->message());
    }
    // Reading back makes the reply match what the store holds after SetDims.
    auto [info, found] = store->Get(uid);
    if (found) return writeDims(w, info.DPI, info.HeadWidthDots, info.LabelLengthDots);
  }
  writeDims(w, d.DPI, d.HeadWidthDots, d.LabelLengthDots);
}

// ---- quality ----

void writeQuality(Response& w, uint8_t speed, uint8_t darkness) {
  JsonWriter j;
  j.BeginObject().Key("speed").Uint(speed).Key("darkness").Uint(darkness).EndObject();
  writeJSON(w, 200, j.Take());
}

// A speed of 0 becomes 1 and a speed above 14 becomes 14; a darkness above 30 becomes 30, and a
// darkness of 0 stays 0. For example, speed 20 and darkness 40 give 14 and 30.
printerops::Quality clampQuality(printerops::Quality q) {
  if (q.Speed == 0) q.Speed = 1;
  if (q.Speed > kMaxSpeed) q.Speed = kMaxSpeed;
  if (q.Darkness > kMaxDarkness) q.Darkness = kMaxDarkness;
  return q;
}

Expected<printerops::Quality> decodeQualityBody(const Request& r) {
  Expected<Json> value = decodeRecord(r, "server.qualityBody");
  if (!value) return value.error();
  uint64_t speed = 0, darkness = 0;
  // Each member is bounded to 255 under the type name uint8, matching the casts below.
  if (Err err = ReadUintMember(*value, "speed", "qualityBody", speed, 255, "uint8")) return *err;
  if (Err err = ReadUintMember(*value, "darkness", "qualityBody", darkness, 255, "uint8")) {
    return *err;
  }
  return printerops::Quality{static_cast<uint8_t>(speed), static_cast<uint8_t>(darkness)};
}

void getQuality(const Request& r, Response& w, const std::string& uid, printerinfo::Store* store,
                const std::string& network_path, const std::string& self_origin) {
  // Same cache rule as for dimensions, but keyed on LastQualitySetAt.
  if (r.Query("probe") != "true" && store != nullptr) {
    auto [info, found] = store->Get(uid);
    if (found && !info.LastQualitySetAt.IsZero()) return writeQuality(w, info.Speed, info.Darkness);
  }
  // Probing sends traffic: only for the agent's own pages.
  if (!canonicalSameOrigin(r, self_origin)) {
    return writePlainError(w, 403, "cross-origin quality probe rejected");
  }
  std::optional<usb::Printer> printer = findPrinter(uid, network_path, w);
  if (!printer) return;
  // An IPP printer is not asked: its quality travels with each job.
  if (printer->Connection.transport() == usb::Transport::kIpp) return writeQuality(w, 0, 0);
  Expected<printerops::Quality> q = printerops::GetQuality(*printer, uid);
  // A failed probe answers 500 and leaves the store unchanged.
  if (!q) return writePlainError(w, 500, "get quality failed: " + q.error().message());
  if (store != nullptr) {
    if (Err err = store->SetQuality(uid, q->Speed, q->Darkness)) {
      logging::Logf("http: GetQuality({}) cache persist: {}", Quote(uid), err->message());
    }
  }
  writeQuality(w, q->Speed, q->Darkness);
}

void setQuality(const Request& r, Response& w, const std::string& uid, printerinfo::Store* store,
                const std::string& network_path, const std::string& self_origin) {
  if (!canonicalSameOrigin(r, self_origin)) {
    return writePlainError(w, 403, "cross-origin set-quality rejected");
  }
  // BodyReady runs after the origin check, so a cross-origin request is refused before its body is
  // considered.
  if (!BodyReady(r, w)) return;
  Expected<printerops::Quality> body = decodeQualityBody(r);
  if (!body) return writePlainError(w, 400, "bad JSON: " + body.error().message());
  std::optional<usb::Printer> printer = findPrinter(uid, network_path, w);
  if (!printer) return;
  // IPP printers are only recorded in the store. Other printers get the unclamped values from the
  // body, while the store and the reply get the clamped ones.
  if (printer->Connection.transport() != usb::Transport::kIpp) {
    if (Err err = printerops::SetQuality(*printer, uid, body->Speed, body->Darkness)) {
      return writePlainError(w, 500, "set quality failed: " + err->message());
    }
  }
  printerops::Quality q = clampQuality(*body);
  if (store != nullptr) {
    if (Err err = store->SetQuality(uid, q.Speed, q.Darkness)) {
      logging::Logf("http: SetQuality({}) cache persist: {}", Quote(uid), err->message());
    }
  }
  // The log shows the clamped values.
  logging::Logf("http: SetQuality({}) speed={} darkness={}", Quote(uid), q.Speed, q.Darkness);
  writeQuality(w, q.Speed, q.Darkness);
}

// ---- offset ----

void writeOffset(Response& w, offsets::Offset o) {
  JsonWriter j;
  j.BeginObject().Field("x_dots", o.XDots).Field("y_dots", o.YDots).EndObject();
  writeJSON(w, 200, j.Take());
}

Expected<offsets::Offset> decodeOffsetBody(const Request& r) {
  Expected<Json> value = decodeRecord(r, "server.offsetBody");
  if (!value) return value.error();
  offsets::Offset o;
  if (Err err = ReadIntMember(*value, "x_dots", "offsetBody", o.XDots)) return *err;
  if (Err err = ReadIntMember(*value, "y_dots", "offsetBody", o.YDots)) return *err;
  return o;
}

void serveOffset(const Request& r, Response& w, offsets::Store& store,
                 const std::string& self_origin) {
  // The UID is checked before the method here, so an empty uid answers 400 whatever the method.
  std::string uid = r.PathValue("uid");
  if (!uidGiven(uid, w)) return;
  if (!methodServed(r, w, {"GET", "POST"}, "GET, POST")) return;
  // GET answers from the store alone, with no origin check and no printer lookup.
  if (r.method == "GET") return writeOffset(w, store.Get(uid));

  if (!canonicalSameOrigin(r, self_origin)) {
    return writePlainError(w, 403, "cross-origin set-offset rejected");
  }
  if (!BodyReady(r, w)) return;
  Expected<offsets::Offset> body = decodeOffsetBody(r);
  if (!body) return writePlainError(w, 400, "bad JSON: " + body.error().message());
  // No printer lookup takes place, so an offset can be stored for any UID.
  if (Err err = store.Set(uid, *body)) {
    return writePlainError(w, 500, "set offset failed: " + err->message());
  }
  // Reads the stored value back for the log and the reply. The {:+d} format always shows a sign,
  // as in x=+10 y=-5.
  offsets::Offset stored = store.Get(uid);
  logging::Logf("http: SetOffset({}) x={:+d} y={:+d}", Quote(uid), stored.XDots, stored.YDots);
  writeOffset(w, stored);
}

// ---- calibration ----

// The dimension probe after a calibration: a task of its own, bound to no
// request; the agent's end simply cuts it short.
void startPostCalibrateProbe(std::string uid, std::string network_path,
                             printerinfo::Store* store) {
  // The thread is detached and captures store as a raw pointer, so the store must stay valid while
  // the thread sleeps and runs. serveCalibrate starts it only with a non-null store.
  std::thread([uid = std::move(uid), network_path = std::move(network_path), store] {
    std::this_thread::sleep_for(postCalibrateProbeDelay);
    // After the delay, the printer is looked up again by UID, because only the uid and the path
    // are captured.
    Expected<usb::Printer> printer = usb::FindByUID(uid, network_path);
    if (!printer) {
      logging::Logf("post-calibrate probe({}): find: {}", Quote(uid), printer.error().message());
      return;
    }
    printerops::Dims d = printerops::GetDims(*printer, uid);
    // Failures at either step are only logged; no request waits on this thread.
    if (Err err = store->SetDims(uid, d.DPI, d.HeadWidthDots, d.LabelLengthDots)) {
      logging::Logf("post-calibrate probe({}): SetDims: {}", Quote(uid), err->message());
      return;
    }
    logging::Logf("post-calibrate probe({}): dpi={} width={} length={}", Quote(uid), d.DPI,
                  d.HeadWidthDots, d.LabelLengthDots);
  }).detach();
}

void serveCalibrate(const Request& r, Response& w, const std::string& self_origin,
                    const std::string& network_path, printerinfo::Store* store) {
  // Checks the method, then the origin, then the UID, then looks the printer up. A cross-origin
  // POST is therefore refused before its UID is read.
  if (!methodServed(r, w, {"POST"}, "POST")) return;
  if (!canonicalSameOrigin(r, self_origin)) {
    return writePlainError(w, 403, "cross-origin calibrate rejected");
  }
  std::string uid = r.PathValue("uid");
  if (!uidGiven(uid, w)) return;
  std::optional<usb::Printer> printer = findPrinter(uid, network_path, w);
  if (!printer) return;

  // Learn the quality first when it was never stored: calibration can
  // leave the printer's own settings changed.
  if (store != nullptr) {
    auto [info, found] = store->Get(uid);
    // The pre-probe runs only when the store holds no quality yet. A reported Speed of 0 is not
    // stored, so the entry stays unset.
    if (!found || info.LastQualitySetAt.IsZero()) {
      Expected<printerops::Quality> q = printerops::GetQuality(*printer, uid);
      if (!q) {
        logging::Logf("http: Calibrate({}) pre-probe GetQuality: {}", Quote(uid),
                      q.error().message());
      } else if (q->Speed != 0) {
        if (Err err = store->SetQuality(uid, q->Speed, q->Darkness)) {
          logging::Logf("http: Calibrate({}) pre-probe SetQuality: {}", Quote(uid),
                        err->message());
        }
      }
    }
  }
  // A failed pre-probe never stops the calibration; only Calibrate's own error answers 500.
  if (Err err = printerops::Calibrate(*printer)) {
    return writePlainError(w, 500, "calibrate failed: " + err->message());
  }
  logging::Logf("http: Calibrate({}) sent ~JC", Quote(uid));
  // Without a store, nothing is marked and no post-calibrate probe starts.
  if (store != nullptr) {
    if (Err err = store->MarkCalibrated(uid)) {
      logging::Logf("http: Calibrate({}) store.MarkCalibrated: {}", Quote(uid), err->message());
    }
    startPostCalibrateProbe(uid, network_path, store);
  }
  // Success answers 204 with no body.
  w.status = 204;
}

// ---- diagnostics ----

void serveDiagnostics(const Request& r, Response& w, const std::string& network_path,
                      const std::string& version) {
  if (!methodServed(r, w, {"GET"}, "GET")) return;
  std::string uid = r.PathValue("uid");
  if (!uidGiven(uid, w)) return;
  std::optional<usb::Printer> printer = findPrinter(uid, network_path, w);
  if (!printer) return;
  // These headers are set only after the printer was found, so lookup errors keep
  // writePlainError's form. nosniff keeps a browser from reading the report as another content
  // type.
  w.Set("Content-Type", "text/plain; charset=utf-8");
  w.Set("X-Content-Type-Options", "nosniff");
  w.status = 200;
  w.body = diagnostics::Run(*printer, version, uid);
}

}  // namespace

Handler printerStatusHandler(std::string network_printers_path) {
  // Each factory moves its strings into the lambda, so the handler owns its own copies. Store
  // pointers are captured as given and must outlive the handler.
  return [path = std::move(network_printers_path)](const Request& r, Response& w) {
    serveStatus(r, w, path);
  };
}

Handler printerDimsHandler(printerinfo::Store* printer_info, std::string network_printers_path,
                           std::string self_origin) {
  return [printer_info, path = std::move(network_printers_path),
          self = std::move(self_origin)](const Request& r, Response& w) {
    serveDims(r, w, printer_info, path, self);
  };
}

Handler printerQualityHandler(printerinfo::Store* printer_info, std::string network_printers_path,
                              std::string self_origin) {
  return [printer_info, path = std::move(network_printers_path),
          self = std::move(self_origin)](const Request& r, Response& w) {
    // The quality handler checks the UID before the method, as the offset handler does.
    std::string uid = r.PathValue("uid");
    if (!uidGiven(uid, w)) return;
    if (!methodServed(r, w, {"GET", "POST"}, "GET, POST")) return;
    if (r.method == "GET") return getQuality(r, w, uid, printer_info, path, self);
    setQuality(r, w, uid, printer_info, path, self);
  };
}

Handler printerOffsetHandler(offsets::Store& offsets, std::string self_origin) {
  // offsets is captured by reference, so the store must outlive the handler.
  return [&offsets, self = std::move(self_origin)](const Request& r, Response& w) {
    serveOffset(r, w, offsets, self);
  };
}

Handler printerCalibrateHandler(std::string self_origin, std::string network_printers_path,
                                printerinfo::Store* printer_info) {
  return [self = std::move(self_origin), path = std::move(network_printers_path), printer_info](
             const Request& r, Response& w) { serveCalibrate(r, w, self, path, printer_info); };
}

Handler printerDiagnosticsHandler(std::string network_printers_path, std::string version) {
  return [path = std::move(network_printers_path), version = std::move(version)](
             const Request& r, Response& w) { serveDiagnostics(r, w, path, version); };
}

}  // namespace orvn::server
