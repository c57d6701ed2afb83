// The log routes: four agent-internal GET routes that let the settings
// application (and a user's browser) read the last entries of the ZPL
// history and the last lines of the agent log as JSON, or download either
// file whole. They only read: neither file is ever changed, rotated or
// locked here, and the history's ".1" generation is never looked at.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/error.h"
#include "internal/server/http.h"
#include "internal/zpllog/logger.h"

namespace orvn::server {

// The two files the routes serve, fixed at start.
struct LogsHandlerPaths {
  std::string ZPLLogPath;     // the ZPL history file
  std::string AgentLogPath;   // the agent log; empty when it goes to stderr only
};

// The four handlers, in the order they are registered.
struct LogsHandlers {
  Handler ZPL;             // GET /__logs/zpl
  Handler Agent;           // GET /__logs/agent
  Handler ZPLDownload;     // GET /__logs/zpl/download
  Handler AgentDownload;   // GET /__logs/agent/download
};

LogsHandlers logsRoutes(LogsHandlerPaths paths);

// The `limit` query parameter: a decimal integer (optional sign) from 1 up,
// capped at 5000; `fallback` when absent, empty, not a number or below 1.
int parseLimit(const Request& r, int fallback);

// The last `limit` entries of the history at `path`, oldest first. A missing
// file (or no path) gives none; lines that do not decode as an entry, a line
// over 1 MiB among them, are skipped. Fails on an open or read error.
Expected<std::vector<zpllog::Entry>> readZPLEntries(const std::string& path, int limit);

// How far back the agent log is read at a time.
inline constexpr size_t kTailBlockSize = 64 * 1024;

// The last `limit` lines of the text file at `path`, oldest first, without
// their line ends (a CR before the LF goes too; a last line without LF
// counts). A missing file (or no path) gives none. The file is read from its
// end in blocks of `block_size` bytes, so its size does not matter. A line
// over 1 MiB (line end included) comes back cut, as Excerpt cuts a text: its
// first 1 MiB less one byte, then "…" and its full length.
Expected<std::vector<std::string>> readLastLines(const std::string& path, int limit,
                                                 size_t block_size = kTailBlockSize);

// Answers a download of the file at `path` as an attachment named
// `filename`: 404 when there is no such file, 500 with the error's text when it
// cannot be opened or read (a folder, say).
void streamFile(Response& w, const Request& r, const std::string& path,
                std::string_view filename, std::string_view content_type);

// `name` without carriage returns, line feeds and double quotes.
std::string sanitiseFilename(std::string_view name);

}  // namespace orvn::server
