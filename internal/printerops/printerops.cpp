// Calibration, print quality and the dimension probe, each run under the
// printer's lock of this package so that its commands and answers do not
// interleave with another operation's on the same printer.
#include "internal/printerops/printerops.h"

#include <fmt/format.h>

#include <map>
#include <optional>

#include "internal/common/keyed_mutex.h"
#include "internal/common/quote.h"
#include "internal/common/strings.h"
#include "internal/printerops/ops_internal.h"

namespace orvn::printerops {

namespace {

constexpr std::string_view kHostConfigQuery = "^XA^HH^XZ\r\n";
constexpr std::string_view kCalibrateCommand = "^XA~JC^XZ\r\n";
constexpr std::string_view kQualityQuery =
    "! U1 getvar \"media.speed\"\r\n"
    "! U1 getvar \"print.darkness\"\r\n"
    "! U1 getvar \"media.darkness\"\r\n";
constexpr std::string_view kDimsQuery =
    "! U1 getvar \"head.resolution.in_dpi\"\r\n"
    "! U1 getvar \"head.printhead.width\"\r\n"
    "! U1 getvar \"media.label_length\"\r\n";

constexpr uint8_t kMaxDarkness = 30;
constexpr uint8_t kMaxSpeed = 14;

// One mutex per printer key, kept for the agent's life.
KeyedMutex& Locks() {
  static KeyedMutex table;
  return table;
}

// The last quality written per UID.
struct QualityCache {
  std::mutex mu;
  std::map<std::string, Quality> entries;
};

QualityCache& Cache() {
  static QualityCache cache;
  return cache;
}

std::optional<Quality> CachedQuality(const std::string& uid) {
  QualityCache& cache = Cache();
  std::lock_guard<std::mutex> guard(cache.mu);
  auto it = cache.entries.find(uid);
  if (it == cache.entries.end()) return std::nullopt;
  return it->second;
}

void RememberQuality(const std::string& uid, Quality q) {
  QualityCache& cache = Cache();
  std::lock_guard<std::mutex> guard(cache.mu);
  cache.entries[uid] = q;
}

// A speed or darkness answer: "4.0" gives 4, "20.0" gives 20; the part
// before the first "." must be a whole number from 0 to 255.
std::optional<uint8_t> QualityValue(std::string_view line) {
  std::string_view text = sgdText(line);
  text = text.substr(0, text.find('.'));
  auto n = ParseInt(text);
  if (!n || *n < 0 || *n > 255) return std::nullopt;
  return static_cast<uint8_t>(*n);
}

}  // namespace

std::string printerKey(const usb::Printer& printer) { return printer.UID(); }

std::unique_lock<std::mutex> lockPrinter(const std::string& key) { return Locks().Lock(key); }

std::unique_lock<std::mutex> LockPrinter(const usb::Printer& printer) {
  return lockPrinter(printerKey(printer));
}

uint32_t readPhysicalHeadWidth(const usb::Printer& printer) {
  Err err;
  std::string listing = printer.Query(kHostConfigQuery, err);
  if (err) return 0;
  return headWidthFromHostConfig(listing);
}

Err Calibrate(const usb::Printer& printer) {
  auto lock = lockPrinter(printerKey(printer));
  uint32_t width = readPhysicalHeadWidth(printer);
  std::string block = "^XA^MNW^LT0^LH0,0^FWN";
  if (width != 0) block += fmt::format("^PW{}", width);
  block += "^JUS^XZ\r\n";
  if (Err err = printer.Write(block)) return err->Wrap("write reset block");
  if (Err err = printer.Write(kCalibrateCommand)) return err->Wrap("write ~JC");
  return std::nullopt;
}

Expected<Quality> GetQuality(const usb::Printer& printer, const std::string& uid) {
  auto lock = lockPrinter(printerKey(printer));
  Err err;
  std::string reply = printer.Query(kQualityQuery, err);
  if (err) return err->Wrap("read quality response");

  // The speed is the first answer; the darkness the first later answer that
  // reads, so "media.darkness" stands in when "print.darkness" does not.
  std::vector<std::string_view> lines = sgdAnswerLines(reply);
  Quality q;
  if (!lines.empty()) q.Speed = QualityValue(lines[0]).value_or(0);
  for (size_t i = 1; i < lines.size(); ++i) {
    if (auto v = QualityValue(lines[i])) {
      q.Darkness = *v;
      break;
    }
  }
  if (auto cached = CachedQuality(uid)) {
    if (q.Speed == 0) q.Speed = cached->Speed;
    if (q.Darkness == 0) q.Darkness = cached->Darkness;
  }
  if (q.Speed != 0 || q.Darkness != 0) return q;
  return Error("unparseable response " + Quote(Excerpt(reply)));
}

Err SetQuality(const usb::Printer& printer, const std::string& uid, uint8_t speed,
               uint8_t darkness) {
  auto lock = lockPrinter(printerKey(printer));
  Quality q{.Speed = speed, .Darkness = darkness};
  if (q.Darkness > kMaxDarkness) q.Darkness = kMaxDarkness;
  if (q.Speed == 0) q.Speed = 1;
  if (q.Speed > kMaxSpeed) q.Speed = kMaxSpeed;
  // ^JUS keeps the setting across power cycles.
  unsigned s = q.Speed;
  std::string command =
      fmt::format("~SD{:02d}\r\n^XA^PR{},{},{}^JUS^XZ\r\n", unsigned{q.Darkness}, s, s, s);
  if (Err err = printer.Write(command)) return err->Wrap("write quality");
  RememberQuality(uid, q);
  return std::nullopt;
}

Dims getDimsOnce(const usb::Printer& printer) {
  auto lock = lockPrinter(printerKey(printer));
  Dims d;
  Err err;
  std::string reply = printer.Query(kDimsQuery, err);
  if (!err) {
    // Each of the first three answers fills its own variable.
    std::vector<uint32_t> values = parseAllSgdUints(reply);
    values.resize(3, 0);
    d.DPI = values[0] <= 65535 ? static_cast<uint16_t>(values[0]) : 0;
    d.HeadWidthDots = values[1];
    d.LabelLengthDots = values[2];
  }
  if (d.HeadWidthDots != 0 && d.LabelLengthDots != 0) return d;

  std::string listing = printer.Query(kHostConfigQuery, err);
  if (err || TrimSpace(listing).empty()) return d;
  HostConfigDims hc = parseHostConfigDims(listing);
  if (hc.found) {
    if (d.HeadWidthDots == 0) d.HeadWidthDots = hc.printWidth;
    if (d.LabelLengthDots == 0) d.LabelLengthDots = hc.labelLength;
  }
  return d;
}

// The lock follows the printer itself, whatever UID text the caller used.
Dims GetDims(const usb::Printer& printer, const std::string& /*uid*/) {
  Dims d = getDimsOnce(printer);
  if (d.DPI == 0 || d.HeadWidthDots == 0 || d.LabelLengthDots == 0) {
    // A second attempt, under a fresh hold of the lock, fills what is missing.
    Dims again = getDimsOnce(printer);
    if (d.DPI == 0) d.DPI = again.DPI;
    if (d.HeadWidthDots == 0) d.HeadWidthDots = again.HeadWidthDots;
    if (d.LabelLengthDots == 0) d.LabelLengthDots = again.LabelLengthDots;
  }
  return d;
}

}  // namespace orvn::printerops
