// The agent-internal printer routes under /__printers/{uid}/: one printer's
// status, dimensions, print quality, print offset, calibration and
// diagnostics report. They sit outside the origin gate: a GET answers any
// caller (no CORS headers, so a foreign page cannot read the reply), and
// every POST must come from the agent's own origin or name no origin.
#pragma once

#include <chrono>
#include <string>

#include "internal/server/http.h"

namespace orvn::offsets {
class Store;
}
namespace orvn::printerinfo {
class Store;
}

namespace orvn::server {

// The wait between a calibration through these routes and the dimension
// probe that follows it.
inline constexpr std::chrono::seconds postCalibrateProbeDelay{8};

// Each constructor returns the handler of its route(s). `printer_info` may
// be null (answers then come from the printer alone); the stores must
// outlive the handlers and any probe a calibration starts.

// GET /__printers/{uid}/status: PrinterStatusResponse from the printer's ~HS
// answer, always 200 ("offline" when the printer is absent or unreachable).
Handler printerStatusHandler(std::string network_printers_path);
// GET /__printers/{uid}/dims[?probe=true]: dpi and head width and label
// length in dots, from the store unless probing; only `self_origin`'s pages
// (or clients that name no page) may make it probe.
Handler printerDimsHandler(printerinfo::Store* printer_info, std::string network_printers_path,
                           std::string self_origin);
// GET and POST /__printers/{uid}/quality: print speed and darkness; only
// `self_origin`'s pages (or clients that name no page) may make it probe
// or set them.
Handler printerQualityHandler(printerinfo::Store* printer_info, std::string network_printers_path,
                              std::string self_origin);
// GET and POST /__printers/{uid}/offset: the stored print offset in dots.
Handler printerOffsetHandler(offsets::Store& offsets, std::string self_origin);
// POST /__printers/{uid}/calibrate: media calibration, 204; with the store,
// a dimension probe postCalibrateProbeDelay later.
Handler printerCalibrateHandler(std::string self_origin, std::string network_printers_path,
                                printerinfo::Store* printer_info);
// GET /__printers/{uid}/diagnostics: the diagnostics report as plain text.
Handler printerDiagnosticsHandler(std::string network_printers_path, std::string version);

}  // namespace orvn::server
