// Reading what a scanned host answers: whether a raw "~HI" reply, a service
// name or a web page title looks like a Zebra printer, and the model,
// firmware and name in them. Inside the discovery package only.
#pragma once

#include <string>
#include <string_view>

namespace orvn::discovery {

// Removes leading and trailing blanks, tabs, CR, LF, STX (0x02) and ETX (0x03).
std::string_view TrimHIReply(std::string_view reply);

// Upper-cased, the reply begins with "Z" or contains "IMZ", "QLN", "ZEBRA"
// or "ZTC"; an empty reply is rejected.
bool looksLikeZebraHI(std::string_view reply);

struct HIReply {
  std::string model;
  std::string firmware;
};
// "ZD421-203dpi,V84.20.18Z,8,8192KB" (framed by STX/ETX) gives the model
// ZD421-203dpi and the firmware V84.20.18Z; no comma leaves the firmware empty.
HIReply parseHI(std::string_view reply);

// The text between the first "<title>" and the first "</title>" after it
// (ASCII case ignored), trimmed; empty when either is missing.
std::string extractHTMLTitle(std::string_view page);

// "Zebra Technologies ZTC ZD621-300dpi ZPL (ZD621)" -> "ZTC ZD621-300dpi ZPL".
std::string tidyZebraIPPName(std::string_view title);

// Upper-cased, the name contains "ZEBRA", "ZTC", "ZD", "ZT", "ZQ", "IMZ" or
// "QLN"; an empty name is rejected.
bool looksLikeZebraName(std::string_view name);

}  // namespace orvn::discovery
