/*
 * Formats the Printers page's texts and turns spin-button values into the integers sent to the
 * agent, with no widget involved. Each function is pure; the clamping ones share Clamped.
 */
#include "ui/src/printer_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "internal/common/strings.h"

namespace orvn::ui {
namespace {

// The spin buttons' value as an integer, held to [lo, hi].
long Clamped(double value, long lo, long hi) {
  // NaN becomes the lower bound; other values are truncated toward zero before the bounds apply,
  // so 14.9 held to 1..14 gives 14 and 99 gives 14.
  if (std::isnan(value)) return lo;
  double t = std::trunc(value);
  if (t < static_cast<double>(lo)) return lo;
  if (t > static_cast<double>(hi)) return hi;
  return static_cast<long>(t);
}

}  // namespace

Transport TransportOfUid(std::string_view uid) {
  if (uid.size() >= 4 && (StartsWith(uid, "net:") || StartsWith(uid, "ipp:"))) {
    return Transport::kNetwork;
  }
  if (StartsWith(uid, "bt:")) return Transport::kBluetooth;
  return Transport::kUsb;
}

std::string MmHint(int32_t dots, uint32_t dpi) {
  if (dpi == 0) return "";
  // E.g. 10 dots at 203 dpi: 10 × 25.4 / 203 ≈ 1.251, shown as "≈ +1.25 mm"; the sign is always
  // printed.
  float mm = static_cast<float>(dots) * 25.4f / static_cast<float>(dpi);
  return fmt::format("≈ {:+.2f} mm", mm);
}

std::string OffsetSavedToast(std::string_view name, int32_t x, int32_t y) {
  if (x == 0 && y == 0) return fmt::format("Offset cleared for {}", name);
  return fmt::format("Offset for {}: {:+}, {:+} dots", name, x, y);
}

std::string CalibrateFailedToast(std::string_view error_text) {
  // Matching ignores ASCII case. "permission denied" or "eacces" anywhere counts, and so does
  // "denied" only together with "/dev/usb/lp"; every other error is quoted whole.
  std::string lower = AsciiLower(error_text);
  bool denied = lower.find("permission denied") != std::string::npos ||
                lower.find("eacces") != std::string::npos ||
                (lower.find("/dev/usb/lp") != std::string::npos &&
                 lower.find("denied") != std::string::npos);
  if (denied) {
    return "Calibrate failed: permission denied on /dev/usb/lp*. Click Refresh above to fix.";
  }
  return fmt::format("Calibrate failed: {}", error_text);
}

Quality QualityShown(uint8_t speed, uint8_t darkness) {
  // Zero means no value and is replaced per field, so (0, 22) shows as speed 4, darkness 22.
  return {speed != 0 ? speed : uint8_t{4}, darkness != 0 ? darkness : uint8_t{15}};
}

Quality QualityToSend(double speed, double darkness) {
  return {static_cast<uint8_t>(Clamped(speed, 1, 14)),
          static_cast<uint8_t>(Clamped(darkness, 0, 30))};
}

// E.g. 0 and -3 become 1, 70000 becomes 65535, 631.9 becomes 631.
uint16_t PortToSend(double value) { return static_cast<uint16_t>(Clamped(value, 1, 65535)); }

std::string AddedPrinterToast(std::string_view name, std::string_view host, uint16_t port) {
  // A name of only spaces counts as blank, so the host is shown in its place.
  std::string shown(orvn::TrimSpace(name));
  if (shown.empty()) shown = std::string(host);
  return fmt::format("Added {} ({}:{})", shown, host, port);
}

std::string ScanDetailText(const ScanEntry& entry) {
  std::string out = entry.firmware.empty()
                        ? fmt::format("{}:{}", entry.host, entry.port)
                        : fmt::format("{}:{}  ·  firmware {}", entry.host, entry.port,
                                      entry.firmware);
  // The source is compared exactly: "IPP" gets no note and an accent badge.
  if (entry.source == "ipp") out += "  ·  IPP transport (no live status probes)";
  return out;
}

const char* ScanBadgeClass(std::string_view source) {
  if (source == "ipp") return "warning";
  if (source == "mdns") return "success";
  return "accent";
}

std::string ScanFoundText(size_t count) {
  return fmt::format("Found {} printer{}. Click one to fill the fields below.", count,
                     count == 1 ? "" : "s");
}

// At most one subnet is sent, and the trimmed text goes out unchecked.
std::vector<std::string> ScanExtraSubnets(std::string_view typed) {
  std::string trimmed(orvn::TrimSpace(typed));
  if (trimmed.empty()) return {};
  return {trimmed};
}

}  // namespace orvn::ui
