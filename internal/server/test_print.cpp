/*
 * Builds the HTTP handler for the raw test print. A request passes the method, same-origin and
 * body checks, then gets a printer: the one the uid query names, or else the first one discovered.
 * Its body goes to printjob::printAndRecord together with the offset store, printer info store and
 * ZPL logger. The reply is a JSON report of the byte count and uid, plus the printer label or the
 * error. The settings sit in one const TestPrint that all copies of the returned Handler share.
 */
#include "internal/server/test_print.h"

#include <memory>
#include <utility>

#include "internal/common/json_writer.h"
#include "internal/logging/log.h"
#include "internal/printjob/print.h"
#include "internal/server/page_api.h"
#include "internal/server/reply.h"
#include "internal/server/same_origin.h"
#include "internal/usb/printer.h"

namespace orvn::server {

namespace {

struct TestPrint {
  std::string NetworkPrintersPath;
  offsets::Store* Offsets;
  printerinfo::Store* PrinterInfo;
  zpllog::Logger* ZplLog;
  std::string SelfOrigin;

  void operator()(const Request& r, Response& w) const {
    if (!methodAllowed(w, r, {"POST"})) return;
    // The origin check comes before any body handling, so a cross-origin request is refused
    // whatever its size.
    if (!canonicalSameOrigin(r, SelfOrigin)) {
      return writeError(w, 403, "cross-origin test print rejected");
    }
    if (!BodyReady(r, w, kTestPrintMaxBytes)) return;
    // Refused either when the reader flagged the body or when it runs over the cap: 4194304 bytes
    // pass, but 4194305 do not.
    if (r.body_too_large || r.body.size() > kTestPrintMaxBytes) {
      // The rest of an oversized body is not read: the connection ends.
      w.Set("Connection", "close");
      return writeError(w, 400, "http: request body too large");
    }
    // An empty body is refused before any printer lookup, so nothing is printed or recorded.
    if (r.body.empty()) return writeError(w, 400, "empty ZPL body");

    std::string uid = r.Query("uid");
    Expected<usb::Printer> found = Choose(uid);
    if (!found) return writeError(w, 404, found.error().message());
    usb::Printer& printer = *found;
    // When no uid was given, the chosen printer's uid is filled in, so the job record and the
    // reply both name it.
    if (uid.empty()) uid = printer.AsAPI().uid;

    // Counted from the received body, before any offset shift, so a 21-byte body reports 21 even
    // when the printed job is longer.
    const int64_t bytes = static_cast<int64_t>(r.body.size());
    Err err = printjob::printAndRecord(printer, printjob::PrintJob{uid, "/__test-print", r.body},
                                       Offsets, PrinterInfo, ZplLog);
    JsonWriter j;
    // Keys are written in alphabetical order (bytes, error or ok, printer, uid), which the tests
    // compare as exact strings.
    j.BeginObject().Field("bytes", bytes);
    if (err) {
      const std::string label = printerLabel(printer);
      logging::Logf("test-print to {} failed: {}", label, err->message());
      j.Field("error", err->message()).Field("ok", false).Field("uid", uid).EndObject();
      return writeJSON(w, 500, j.Take());
    }
    j.Field("ok", true).Field("printer", printerLabel(printer)).Field("uid", uid).EndObject();
    writeJSON(w, 200, j.Take());
  }

  // The printer named by `uid`, or without one the first printer found.
  Expected<usb::Printer> Choose(const std::string& uid) const {
    // With a uid given, a failed lookup's error passes through as the 404 message.
    if (!uid.empty()) return usb::FindByUID(uid, NetworkPrintersPath);
    usb::Discovered found = usb::DiscoverAll(NetworkPrintersPath);
    // A discovery error and an empty printer list both get the same message.
    if (found.err || found.printers.empty()) {
      return Error("no printer found and no uid= specified");
    }
    return std::move(found.printers.front());
  }
};

}  // namespace

Handler testPrintHandler(std::string network_printers_path, offsets::Store* offsets,
                         printerinfo::Store* printer_info, zpllog::Logger* zpl_log,
                         std::string self_origin) {
  // The pointers are only held, never owned, and may be null.
  auto h = std::make_shared<const TestPrint>(TestPrint{std::move(network_printers_path), offsets,
                                                       printer_info, zpl_log,
                                                       std::move(self_origin)});
  return [h](const Request& r, Response& w) { (*h)(r, w); };
}

}  // namespace orvn::server
