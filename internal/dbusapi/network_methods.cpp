// The network-printer methods of the D-Bus object: add a printer to the
// stored list (network-printers.json), remove one by UID, and scan the local
// network for candidates (nothing stored). They take none of the service's
// locks; the store serialises its own read-change-write.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "internal/common/quote.h"
#include "internal/common/strings.h"
#include "internal/dbusapi/calls.h"
#include "internal/discovery/scan.h"
#include "internal/logging/log.h"
#include "internal/usb/network_store.h"

namespace orvn::dbusapi {

namespace {

// How long ScanNetworkPrinters may scan.
constexpr std::chrono::seconds kScanTimeout{8};
// Adding a printer on this port stores it with the ipp protocol.
constexpr uint16_t kIPPPort = 631;
// The port the reported UID uses when the caller passes 0.
constexpr uint16_t kRawPort = 9100;

// Reads an "as" argument.
int ReadTexts(sd_bus_message* m, std::vector<std::string>& out) {
  // sd_bus_message_read_strv returns a malloc'd, NULL-terminated array of malloc'd strings; each
  // one is copied into out and freed, and then the array itself is freed.
  char** strv = nullptr;
  int r = sd_bus_message_read_strv(m, &strv);
  if (r < 0) return r;
  for (char** s = strv; s != nullptr && *s != nullptr; ++s) {
    out.emplace_back(*s);
    free(*s);
  }
  free(strv);
  return r;
}

}  // namespace

// Arguments are read and trimmed on the loop thread, and the store write happens in the task. An
// empty host after trimming fails before anything is stored.
int Service::Calls::AddNetworkPrinter(sd_bus_message* m, void* userdata, sd_bus_error*) {
  const char* name = nullptr;
  const char* host = nullptr;
  uint16_t port = 0;
  if (int r = sd_bus_message_read(m, "ssq", &name, &host, &port); r < 0) return r;
  // The pointers that sd_bus_message_read gives point into the message, so name and host are
  // copied into the capture before the handler returns.
  return Defer(m, userdata, [name = std::string(TrimSpace(name)),
                             host = std::string(TrimSpace(host)), port](Service& self) {
    if (host.empty()) return Reply::Fail(ErrorName("InvalidInput"), "host is required");
    // Only port 631 gets "ipp"; any other port, 0 included, is given an empty protocol.
    const std::string protocol = port == kIPPPort ? "ipp" : "";
    usb::NetworkChange change =
        usb::AddNetwork(self.network_printers_path_, name, host, port, protocol);
    if (change.err) return Reply::Fail(ErrorName("IOError"), change.err->message());
    // The reported UID comes from an entry built here, with port 0 taken as 9100.
    const usb::NetworkPrinter stored{name, host, port == 0 ? kRawPort : port, protocol};
    std::string uid = stored.UID();
    logging::Logf("dbus: AddNetworkPrinter {} @ {}:{} → {}", Quote(name), host, port, uid);
    return Reply::Ok([uid = std::move(uid)](sd_bus_message* r) { return AppendText(r, uid); });
  });
}

int Service::Calls::RemoveNetworkPrinter(sd_bus_message* m, void* userdata, sd_bus_error*) {
  const char* arg = nullptr;
  if (int r = sd_bus_message_read(m, "s", &arg); r < 0) return r;
  return Defer(m, userdata, [uid = std::string(arg)](Service& self) {
    usb::NetworkChange change = usb::RemoveNetwork(self.network_printers_path_, uid);
    if (change.err) return Reply::Fail(ErrorName("IOError"), change.err->message());
    // A store change that succeeded but removed nothing is answered with NotFound.
    if (!change.removed) {
      return Reply::Fail(ErrorName("NotFound"), "no network printer with UID " + Quote(uid));
    }
    logging::Logf("dbus: RemoveNetworkPrinter {} ok", uid);
    return Reply::Ok();
  });
}

int Service::Calls::ScanNetworkPrinters(sd_bus_message* m, void* userdata, sd_bus_error*) {
  std::vector<std::string> extra;
  if (int r = ReadTexts(m, extra); r < 0) return r;
  // The scan runs in the task with an 8-second deadline, so the loop keeps serving other calls
  // while it lasts.
  return Defer(m, userdata, [extra = std::move(extra)](Service&) {
    discovery::ScanContext ctx;
    ctx.deadline = std::chrono::steady_clock::now() + kScanTimeout;
    std::vector<discovery::Found> found = discovery::Scan(ctx, extra);
    logging::Logf("dbus: ScanNetworkPrinters(extra=[{}]) → {} result(s)", fmt::join(extra, " "),
                  found.size());
    return Reply::Ok([found = std::move(found)](sd_bus_message* r) {
      // Each result's five texts pass through BusText and are charged together. Once the reply's
      // text passes the bound, append stops with -EMSGSIZE, so the caller gets LimitsExceeded
      // instead of a list.
      int rc = sd_bus_message_open_container(r, 'a', "(ssqsss)");
      for (const discovery::Found& f : found) {
        // Checked at the top of each pass, so a failed open or a failed earlier append ends the
        // loop.
        if (rc < 0) return rc;
        std::string name = BusText(f.Name), host = BusText(f.Host), model = BusText(f.Model),
                    firmware = BusText(f.Firmware), source = BusText(f.Source);
        rc = ChargeReply(name.size() + host.size() + model.size() + firmware.size() +
                         source.size());
        if (rc < 0) return rc;
        // The port is narrowed to uint16_t for the q field.
        rc = sd_bus_message_append(r, "(ssqsss)", name.c_str(), host.c_str(),
                                   static_cast<uint16_t>(f.Port), model.c_str(),
                                   firmware.c_str(), source.c_str());
      }
      if (rc < 0) return rc;
      return sd_bus_message_close_container(r);
    });
  });
}

}  // namespace orvn::dbusapi
