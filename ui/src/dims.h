// One printer's resolution, dimensions and status as the agent reports
// them, and the short summary written under the printer's name. The Printers
// and Test Prints pages fetch the values on worker threads (each with a bus
// connection of its own) and format the summary on the main thread.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ui/src/agent_client.h"

namespace orvn::ui {

// 0 in a number means unknown; ok is unknown until the status call worked.
struct PrinterDims {
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  uint32_t dpi = 0;
  uint32_t head_width = 0;
  uint32_t print_width = 0;
  uint32_t label_length = 0;
  std::optional<bool> ok;
};

// Asks the agent for the resolution, the dimensions (with the media size as
// fall-back) and the status of `uid`, one call after another, on a
// connection that belongs to the calling thread. Never fails: what could not
// be had stays unknown and is logged.
PrinterDims fetch_printer_dims(GDBusConnection* connection, const std::string& uid);

// One to three lines: identity, dimensions, status. Without dims only the
// identity line.
std::string format_printer_summary(const PrinterListEntry& entry,
                                   const PrinterDims* dims = nullptr);

}  // namespace orvn::ui
