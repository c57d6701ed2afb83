/*
 * Finds Zebra printers over mDNS by running avahi-browse once in parseable, resolving, terminating
 * mode for the raw-printing service type. mdnsScan bounds the run by the smaller of 3 s and the
 * scan's remaining time. parseAvahiBrowse splits each resolved line on semicolons, unescapes the
 * service name, and keeps entries with an in-range port, a non-blank host and a Zebra-like name.
 */
#include "internal/discovery/avahi.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "internal/common/strings.h"
#include "internal/common/subprocess.h"
#include "internal/discovery/zebra_text.h"

namespace orvn::discovery {

namespace {

using namespace std::chrono_literals;

constexpr auto kBrowseLimit = 3s;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Splits `s` at every `sep`.
std::vector<std::string_view> SplitAll(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

std::string unescapeAvahi(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '\\' || i + 1 == name.size()) {
      out += name[i];
      continue;
    }
    // "\DDD" is one byte given in decimal; a value above 255 is not an
    // escape avahi writes, so its backslash stands for the next character.
    if (i + 3 < name.size() && IsDigit(name[i + 1]) && IsDigit(name[i + 2]) &&
        IsDigit(name[i + 3])) {
      int v = (name[i + 1] - '0') * 100 + (name[i + 2] - '0') * 10 + (name[i + 3] - '0');
      if (v <= 255) {
        out += static_cast<char>(v);
        i += 3;
        continue;
      }
    }
    out += name[i + 1];
    ++i;
  }
  return out;
}

std::vector<Found> parseAvahiBrowse(std::string_view output) {
  std::vector<Found> out;
  // Only resolved lines start with '='. A '+' announcement, an indented line or an error message
  // is skipped.
  for (std::string_view line : SplitAll(output, '\n')) {
    if (line.empty() || line[0] != '=') continue;
    std::vector<std::string_view> fields = SplitAll(line, ';');
    // In a resolved line, field 3 is the service name, field 7 the address and field 8 the port.
    if (fields.size() < 9) continue;
    std::string name = unescapeAvahi(fields[3]);
    std::string host(TrimSpace(fields[7]));
    std::optional<int64_t> port = ParseInt(TrimSpace(fields[8]));
    // A port that no TCP connection can use is not a printer's.
    if (!port || *port < 1 || *port > 65535) continue;
    if (host.empty() || !looksLikeZebraName(name)) continue;
    // The service name also fills Model, and Firmware is left empty.
    out.push_back(Found{name, host, *port, name, "", "mdns"});
  }
  return out;
}

std::vector<Found> mdnsScan(const ScanContext& ctx) {
  auto now = std::chrono::steady_clock::now();
  if (ctx.Ended()) return {};
  // A deadline already past makes the limit negative, so no program is started.
  auto limit = std::min<std::chrono::steady_clock::duration>(kBrowseLimit, ctx.deadline - now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  if (ms <= 0ms) return {};
  RunOptions options;
  options.timeout = ms;
  Expected<RunResult> r =
      Run({"avahi-browse", "-t", "-r", "-p", "_pdl-datastream._tcp"}, options);
  // Output from a run that timed out or exited non-zero is discarded, even when it holds printers.
  if (!r || r->timed_out || r->exit_status != 0) return {};
  return parseAvahiBrowse(r->out);
}

}  // namespace orvn::discovery
