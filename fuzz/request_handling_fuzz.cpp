// Request handling on arbitrary requests: the request guard, the router with
// the approval routes, the origin gate and the web-page API, put together as
// the agent puts them together, with stores on temporary files. Input:
// "METHOD TARGET\n", header lines "Name: value\n", a blank line, the body.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/approval/pending.h"
#include "internal/approval/store.h"
#include "internal/offsets/store.h"
#include "internal/printerinfo/store.h"
#include "internal/server/approval_ui.h"
#include "internal/server/gate.h"
#include "internal/server/page_api.h"
#include "internal/server/request_guard.h"
#include "internal/server/router.h"
#include "internal/zpllog/logger.h"

namespace {

using namespace orvn;

// One agent wired as the service wires it, built once per fuzzing process: stores on files in a
// fresh temporary directory, the approval routes, the origin gate in front of the web-page API,
// and the request guard as the entry point.
struct Agent {
  std::string dir;
  std::unique_ptr<approval::Store> allowlist;
  std::unique_ptr<offsets::Store> offsets;
  std::unique_ptr<printerinfo::Store> info;
  std::unique_ptr<zpllog::Logger> zpl;
  approval::Pending pending;
  std::unique_ptr<server::ApprovalUI> ui;
  std::unique_ptr<server::CORSGate> gate;
  server::Router router;
  server::Handler root;

  Agent() {
    // mkdtemp replaces the six X's in place and returns the new directory's path, under which
    // every store file below is placed.
    char tmpl[] = "/tmp/orvn-fuzz-XXXXXX";
    dir = mkdtemp(tmpl);
    // The allowlist starts with one approved origin, so inputs can name an approved origin as well
    // as unknown ones.
    allowlist = approval::Store::New(dir + "/allowed_origins.json", {"https://ok.example"}).value();
    offsets = offsets::Store::New(dir + "/print-offsets.json").value();
    info = printerinfo::Store::New(dir + "/printer-info.json").value();
    zpl = std::make_unique<zpllog::Logger>(dir + "/zpl-history.jsonl");
    const std::string self = "https://localhost:9101";
    ui = std::make_unique<server::ApprovalUI>(*allowlist, pending, self);
    router.Handle("/__approve", ui->approvalHandler());
    router.Handle("/__origins", ui->approvalListHandler());
    router.Handle("/__origins/approve", ui->approvalAddHandler());
    router.Handle("/__origins/revoke", ui->approvalRevokeHandler());
    // The gate gets a predicate that picks paths starting with /__, except /__info.
    gate = std::make_unique<server::CORSGate>(
        *allowlist, pending, "127.0.0.1:9101",
        [](std::string_view p) { return p.substr(0, 3) == "/__" && p != "/__info"; });
    router.Handle("/", gate->Wrap(server::Routes(dir + "/network-printers.json", "fuzz",
                                                 offsets.get(), info.get(), zpl.get(), self)));
    root = server::GuardRequests(router, "127.0.0.1:9101", "127.0.0.1:9100");
  }
};

// Value of one hexadecimal digit in either case, e.g. 'B' gives 11; -1 for any other character.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Static, so stores, pending approvals and log files carry over from one input to the next.
  static Agent agent;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Takes the text up to the next newline, without the newline, and moves past it. A last line
  // with no newline takes the rest and empties the input.
  auto line = [&in]() {
    size_t nl = in.find('\n');
    std::string_view l = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    return l;
  };
  server::Request r;
  std::string_view first = line();
  size_t sp = first.find(' ');
  if (sp == std::string_view::npos) return 0;
  r.method = std::string(first.substr(0, sp));
  r.target = std::string(first.substr(sp + 1));
  // The first space splits the method from the target, so later spaces stay in the target. A
  // target not starting with '/' is skipped.
  if (r.target.empty() || r.target[0] != '/') return 0;
  size_t q = r.target.find('?');
  r.raw_path = r.target.substr(0, q);
  if (q != std::string::npos) r.raw_query = r.target.substr(q + 1);
  // Percent-decodes the path only, e.g. "/a%2fb" gives "/a/b"; each % needs two hex digits after
  // it.
  for (size_t i = 0; i < r.raw_path.size(); ++i) {
    if (r.raw_path[i] == '%') {
      if (i + 2 >= r.raw_path.size() || Hex(r.raw_path[i + 1]) < 0 || Hex(r.raw_path[i + 2]) < 0) {
        return 0;   // the listener answers 400 before routing
      }
      r.path += static_cast<char>(Hex(r.raw_path[i + 1]) * 16 + Hex(r.raw_path[i + 2]));
      i += 2;
    } else {
      r.path += r.raw_path[i];
    }
  }
  // Headers run until the first empty line or the end of input. Lines without a colon are dropped,
  // and only leading spaces of a value are trimmed, so a trailing \r stays.
  for (std::string_view h; !(h = line()).empty();) {
    size_t colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = h.substr(colon + 1);
    while (!value.empty() && value[0] == ' ') value.remove_prefix(1);
    r.headers.emplace_back(std::string(h.substr(0, colon)), std::string(value));
  }
  r.body = std::string(in);
  server::Response w;
  agent.root(r, w);
  // Whatever the route, the answer must carry a status in the range 100 to 599.
  if (w.status < 100 || w.status > 599) __builtin_trap();
  return 0;
}
