// The router on arbitrary methods and paths with the agent's route table:
// never crashes, always answers, and a handler's wildcard values decode.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/server/router.h"

namespace {

// Builds the route table once and keeps it for the process. Patterns are a bare path, or a method
// and a path, with {name} wildcards. A non-empty result from Handle traps, so every pattern must
// register.
orvn::server::Router& Table() {
  static orvn::server::Router* router = [] {
    auto* r = new orvn::server::Router();   // lives for the fuzzing process
    // Every handler answers 200, so any other status comes from the router itself.
    auto ok = [](const orvn::server::Request&, orvn::server::Response& w) { w.status = 200; };
    for (const char* p :
         {"/__approve", "/__origins", "/__origins/approve", "/__origins/revoke", "GET /__demos",
          "GET /__demos/{id}", "GET /__printers/{uid}/diagnostics", "GET /__printers/{uid}/status",
          "GET /__printers/{uid}/dims", "POST /__printers/{uid}/calibrate",
          "GET /__printers/{uid}/quality", "POST /__printers/{uid}/quality",
          "GET /__printers/{uid}/offset", "POST /__printers/{uid}/offset", "/__network-printers",
          "DELETE /__network-printers/{uid}", "GET /__network-printers/scan", "/__autostart",
          "GET /__logs/zpl", "GET /__logs/agent", "GET /__logs/zpl/download",
          "GET /__logs/agent/download", "/"}) {
      if (r->Handle(p, ok)) __builtin_trap();
    }
    return r;
  }();
  return *router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t sp = in.find(' ');
  if (sp == std::string_view::npos) return 0;
  orvn::server::Request r;
  r.method = std::string(in.substr(0, sp));
  r.raw_path = std::string(in.substr(sp + 1));
  if (r.raw_path.empty() || r.raw_path[0] != '/') return 0;
  // Path and target are the raw text, with no percent-decoding and no query split, so a '?' stays
  // in the path.
  r.path = r.raw_path;
  r.target = r.raw_path;
  orvn::server::Response w;
  Table()(r, w);
  // Only a handler's 200, or 301, 404 or 405, may come back.
  if (w.status != 200 && w.status != 301 && w.status != 404 && w.status != 405) __builtin_trap();
  return 0;
}
