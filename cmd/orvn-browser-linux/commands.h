// The one-shot commands of the agent's command line: list printers, list,
// approve and revoke origins, add and remove network printers. Each writes
// to the given streams and returns the process's exit status (0 or 1). They
// work on the same files as a running service and never set up the log.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "internal/common/error.h"
#include "internal/config/config.h"

namespace orvn::cli {

struct Streams {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

int listPrinters(const config::Config& cfg, Streams io = {});
int listOrigins(const config::Config& cfg, Streams io = {});
// approve = true for --allow, false for --revoke.
int mutateOrigin(const std::string& origin, bool approve, const config::Config& cfg,
                 Streams io = {});
int addNetworkPrinter(const std::string& spec, const config::Config& cfg, Streams io = {});
int removeNetworkPrinter(const std::string& uid, const config::Config& cfg, Streams io = {});

struct PrinterSpec {
  std::string name;
  std::string host;
  int64_t port = 0;
};
// Reads NAME=HOST[:PORT] (port 9100 when none is given).
Expected<PrinterSpec> parsePrinterSpec(const std::string& spec);

// Pads a text with blanks on the right to `width` characters; never cuts.
std::string PadRight(const std::string& text, size_t width);

}  // namespace orvn::cli
