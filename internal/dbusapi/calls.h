// Inside the D-Bus service: the handlers of the object's methods. sd-bus
// calls each on the connection's loop thread; a handler reads its
// arguments there and leaves the work, and the answer, to a task of its own
// (Defer). The agent and origin methods and the method table live in
// service.cpp, the printer methods in printer_methods.cpp.
#pragma once

#include <systemd/sd-bus.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/dbusapi/bus_loop.h"
#include "internal/dbusapi/service.h"
#include "internal/usb/printer.h"

namespace orvn::dbusapi {

// "com.orvenna.BrowserAgent.Error." + name.
inline std::string ErrorName(std::string_view name) {
  return std::string(kErrorPrefix) + std::string(name);
}

// One method of the interface: its arguments name the introspection data
// and make up its signatures; hidden ones answer but are not listed.
struct Arg {
  const char* name;
  const char* type;
};

struct Method {
  const char* name;
  std::vector<Arg> in;
  std::vector<Arg> out;
  bool hidden;
  sd_bus_message_handler_t handler;
  std::string in_sig;
  std::string out_sig;
};

struct Service::Calls {
  static Service& Self(void* userdata) { return *static_cast<Service*>(userdata); }

  // Handlers run on the loop thread of the connection the call came on.
  static int Defer(sd_bus_message* m, void* userdata, std::function<Reply(Service&)> work) {
    Service& self = Self(userdata);
    BusLoop::Current()->Defer(m, [&self, work = std::move(work)] { return work(self); });
    return 1;
  }

  // The printer that `uid` names, by a fresh discovery, given to `work`;
  // PrinterNotFound with the lookup's error when there is none. With
  // `locked`, the service's lock of the UID text is held from before the
  // lookup until `work` has answered.
  using PrinterWork = std::function<Reply(Service&, const std::string& uid, usb::Printer&)>;
  static Reply OnPrinter(Service& self, const std::string& uid, bool locked,
                         const PrinterWork& work);
  // Answers the call with OnPrinter in a task of its own. The UID is the
  // call's first argument, read here unless the handler has read it.
  static int PrinterCall(sd_bus_message* m, void* userdata, bool locked, PrinterWork work,
                         const char* uid = nullptr);

  // Agent and origin methods.
  static int GetVersion(sd_bus_message* m, void* userdata, sd_bus_error*);
  static int ListOrigins(sd_bus_message* m, void* userdata, sd_bus_error*);
  static int Approve(sd_bus_message* m, void* userdata, sd_bus_error*);
  static int Revoke(sd_bus_message* m, void* userdata, sd_bus_error*);
  static int GetAutostartState(sd_bus_message* m, void* userdata, sd_bus_error*);
  static int SetAutostart(sd_bus_message* m, void* userdata, sd_bus_error*);
  static int GetAgentHealth(sd_bus_message* m, void* userdata, sd_bus_error*);
  static int RequestRestart(sd_bus_message* m, void* userdata, sd_bus_error*);

  // Printer methods.
  static int ListPrinters(sd_bus_message* m, void* userdata, sd_bus_error*);
  static int Calibrate(sd_bus_message* m, void* userdata, sd_bus_error*);
  static int PrintZpl(sd_bus_message* m, void* userdata, sd_bus_error*);
  static int GetPrinterDpi(sd_bus_message* m, void* userdata, sd_bus_error*);
  static int GetMediaSize(sd_bus_message* m, void* userdata, sd_bus_error*);
  static int GetPrinterDimensions(sd_bus_message* m, void* userdata, sd_bus_error*);
  static int GetPrinterStatus(sd_bus_message* m, void* userdata, sd_bus_error*);
  static int GetPrintOffset(sd_bus_message* m, void* userdata, sd_bus_error*);
  static int SetPrintOffset(sd_bus_message* m, void* userdata, sd_bus_error*);
  static int GetDiagnostics(sd_bus_message* m, void* userdata, sd_bus_error*);
  static int GetPrintQuality(sd_bus_message* m, void* userdata, sd_bus_error*);
  static int SetPrintQuality(sd_bus_message* m, void* userdata, sd_bus_error*);
  static int GetZplLogPath(sd_bus_message* m, void* userdata, sd_bus_error*);

  // Network-printer methods (network_methods.cpp).
  static int AddNetworkPrinter(sd_bus_message* m, void* userdata, sd_bus_error*);
  static int RemoveNetworkPrinter(sd_bus_message* m, void* userdata, sd_bus_error*);
  static int ScanNetworkPrinters(sd_bus_message* m, void* userdata, sd_bus_error*);

  // The object's own introspection and its method table (service.cpp).
  static int Introspect(sd_bus_message* m, void*, sd_bus_error*);
  // The methods in the order of the introspection data.
  static const std::vector<Method>& Methods();
  static const sd_bus_vtable* Vtable();
  static const std::string& IntrospectionXml();
};

}  // namespace orvn::dbusapi
