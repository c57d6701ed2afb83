// The raw test print, POST /__test-print[?uid=UID]: the request body, as
// raw bytes whatever its content type, is printed to one printer (the one
// named, else the first one found) like a web page's job, and the reply is
// a small JSON report. Meant for command-line HTTP clients; it passes the
// origin gate unguarded and so refuses requests from any origin but the
// agent's own.
#pragma once

#include <string>

#include "internal/server/http.h"
#include "internal/server/page_api.h"

namespace orvn::server {

// Bodies above this many bytes are refused.
inline constexpr size_t kTestPrintMaxBytes = 4u << 20;

// The handler; the stores and the logger may be null, as for the page API,
// and those given must outlive it.
Handler testPrintHandler(std::string network_printers_path, offsets::Store* offsets,
                         printerinfo::Store* printer_info, zpllog::Logger* zpl_log,
                         std::string self_origin);

}  // namespace orvn::server
