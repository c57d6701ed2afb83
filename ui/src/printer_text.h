// The texts and small rules of the Printers page's cards and dialogs that
// need no widget: the transport told from a UID, the offset hint, the
// quality values, the calibration failure toast and the network dialog's
// scan results.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvn::ui {

enum class Transport { kUsb, kNetwork, kBluetooth };

// "net:" or "ipp:" (at least four bytes) is a network printer, "bt:" a
// Bluetooth printer, anything else a USB printer.
Transport TransportOfUid(std::string_view uid);

// "≈ +1.25 mm" for 10 dots at 203 dpi; empty for 0 dpi.
std::string MmHint(int32_t dots, uint32_t dpi);

// The toast after a stored offset: cleared for 0, 0, else the signed pair.
std::string OffsetSavedToast(std::string_view name, int32_t x, int32_t y);

// The toast after a failed calibration, given the full error text.
std::string CalibrateFailedToast(std::string_view error_text);

struct Quality {
  uint8_t speed;
  uint8_t darkness;
};
struct QualityPreset {
  const char* label;
  Quality quality;
};
inline constexpr QualityPreset kQualityPresets[] = {
    {"Speed", {14, 15}}, {"Default", {6, 20}}, {"Quality", {1, 30}}, {"Barcodes", {4, 20}}};

// What the dialog shows for the agent's reply: 0 means no value (speed 4,
// darkness 15).
Quality QualityShown(uint8_t speed, uint8_t darkness);
// The spin buttons' values as sent: speed 1..14, darkness 0..30.
Quality QualityToSend(double speed, double darkness);

// A value of the port field as sent: truncated, then held to 1..65535.
uint16_t PortToSend(double value);
// "Added NAME (HOST:PORT)", the host standing in for a blank name.
std::string AddedPrinterToast(std::string_view name, std::string_view host, uint16_t port);

struct ScanEntry {
  std::string name;
  std::string host;
  uint16_t port = 0;
  std::string model;
  std::string firmware;
  std::string source;
};

// The detail line of a scan result: "host:port", the firmware and the IPP
// note when they apply.
std::string ScanDetailText(const ScanEntry& entry);
// The style class of a scan result's source badge.
const char* ScanBadgeClass(std::string_view source);
// The status line after a scan that found `count` printers.
std::string ScanFoundText(size_t count);
// The extra-subnet list sent for the segment field's text.
std::vector<std::string> ScanExtraSubnets(std::string_view typed);

inline constexpr const char* kScanNothingFound =
    "No Zebra printers on this LAN. If your printer is on a different subnet (e.g. "
    "10.20.30.0/24), type it in the \"Other subnet\" field above and click Scan again.";
inline constexpr const char* kIppResultTooltip =
    "Zebra IPP-only printer (ZSB series). The agent sends ZPL inside an IPP Print-Job request "
    "— printing works, but live status / dimensions aren't available because IPP doesn't "
    "tunnel SGD host-commands.";

}  // namespace orvn::ui
