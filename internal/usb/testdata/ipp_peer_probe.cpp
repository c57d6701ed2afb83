// Test helper run inside the network namespace of the IPP peer test: prints
// one job to the IPP printer at argv[1] (with speed and darkness as job
// attributes when argv[3] is "attrs") and asks for its resolution, and
// writes the outcome of both as two lines.
#include <cstdio>
#include <string>

#include "internal/usb/ipp.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: ipp_peer_probe HOST:PORT DATA [attrs]\n");
    return 2;
  }
  orvn::usb::Printer p;
  p.Connection = "ipp";
  p.Address = argv[1];
  if (argc > 3 && std::string(argv[3]) == "attrs") p.Attrs = orvn::usb::JobAttrs{4, 15};
  orvn::Err err = p.Write(argv[2]);
  std::printf("write: %s\n", err ? err->message().c_str() : "ok");
  auto res = orvn::usb::QueryIPPResolution(p.Address);
  if (res) {
    std::printf("resolution: %ux%u\n", res->x, res->y);
  } else {
    std::printf("resolution: %s\n", res.error().message().c_str());
  }
  return 0;
}
