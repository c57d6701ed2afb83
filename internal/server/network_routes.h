// The agent-internal network-printer routes: list, add and remove the stored
// network printers (network-printers.json) and scan the local network for
// label printers. They sit outside the origin gate; the two that change the
// stored list accept only the agent's own origin or clients that send no
// origin at all.
#pragma once

#include <chrono>
#include <string>

#include "internal/server/http.h"

namespace orvn::server {

// How long a scan through the route may run.
inline constexpr std::chrono::seconds networkScanTimeout{10};

// "/__network-printers": GET lists the stored printers, POST adds one
// ({"name","host","port"}); both answer {"printers":[...]}.
Handler networkPrintersHandler(std::string network_printers_path, std::string self_origin);
// "DELETE /__network-printers/{uid}": removes the stored printer(s) with the
// UID and answers the remaining list.
Handler networkPrinterDeleteHandler(std::string self_origin, std::string network_printers_path);
// "GET /__network-printers/scan[?extra_subnets=a,b]": the printers found on
// the local network within networkScanTimeout; nothing is stored.
Handler networkPrintersScanHandler();

}  // namespace orvn::server
