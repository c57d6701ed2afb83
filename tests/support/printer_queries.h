// For tests that stand in for a Zebra printer: the exact bytes the agent
// sends for the host configuration, the print quality and the label
// dimensions, written out here so that a test checks them against the text
// and not against the agent's own constants.
#pragma once

#include <string>

namespace orvn::testing {

inline const std::string kHostConfigQuery = "^XA^HH^XZ\r\n";
inline const std::string kQualityQuery =
    "! U1 getvar \"media.speed\"\r\n"
    "! U1 getvar \"print.darkness\"\r\n"
    "! U1 getvar \"media.darkness\"\r\n";
inline const std::string kDimsQuery =
    "! U1 getvar \"head.resolution.in_dpi\"\r\n"
    "! U1 getvar \"head.printhead.width\"\r\n"
    "! U1 getvar \"media.label_length\"\r\n";

}  // namespace orvn::testing
