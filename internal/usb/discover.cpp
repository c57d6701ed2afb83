/*
 * Finds Zebra USB printers by listing the lp* device files, resolving each to its sysfs class
 * entry and reading the USB device's attributes, keeping those with Zebra's vendor ID. DiscoverAll
 * lists the USB printers first, then the paired Bluetooth printers, then any stored network
 * printers, and FindByUID runs that whole discovery each time and picks one printer from it.
 */
#include "internal/usb/bluetooth.h"
#include "internal/usb/network_store.h"
#include "internal/usb/printer.h"
#include "internal/usb/sysfs.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "internal/common/fileutil.h"
#include "internal/common/quote.h"
#include "internal/common/strings.h"

namespace orvn::usb {

namespace {

// Compared without regard to ASCII case.
constexpr std::string_view kZebraVendorID = "0a5f";

// The device files `dir`/lp*, in byte order; none when the folder cannot be read.
std::vector<std::string> ListDeviceFiles(const std::string& dir) {
  // Sorted because readdir gives no set order; any name starting with "lp" is taken.
  std::vector<std::string> paths;
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
  if (!d) return paths;
  while (dirent* e = readdir(d.get())) {
    std::string_view name = e->d_name;
    if (StartsWith(name, "lp")) paths.push_back(JoinPath(dir, name));
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// The real path of `path`, every symbolic link followed.
Expected<std::string> Resolve(const std::string& path) {
  // With a null buffer realpath allocates the result, freed here by free.
  std::unique_ptr<char, void (*)(void*)> real(realpath(path.c_str(), nullptr), free);
  if (!real) return Error::Sys("lstat", path, errno);
  return std::string(real.get());
}

bool Exists(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0;
}

// An attribute file's content without surrounding white space; empty when
// it is missing or unreadable.
std::string Attribute(const std::string& dir, std::string_view name) {
  auto content = ReadFile(JoinPath(dir, name));
  if (!content) return {};
  return std::string(TrimSpace(*content));
}

}  // namespace

Expected<Printer> inspect(const std::string& device_path, const DiscoveryRoots& roots) {
  std::string name = BaseName(device_path);
  // The class entry is looked for under usbmisc first, then under usb; only the second failure is
  // reported.
  auto resolved = Resolve(JoinPath(JoinPath(roots.sys_class, "usbmisc"), name));
  if (!resolved) resolved = Resolve(JoinPath(JoinPath(roots.sys_class, "usb"), name));
  if (!resolved) return resolved.error().Wrap("resolve sysfs for " + device_path);

  // The attributes live in the USB device folder, a few levels above the
  // class entry (.../<usb device>/<interface>/usbmisc/lpN). Walk up lexically
  // from <entry>/device: four tests, and the fourth parent is taken untested.
  std::string folder = *resolved + "/device";
  // For .../1-1/1-1:1.0/usbmisc/lp0 the tests cover .../lp0/device, .../lp0, .../usbmisc and
  // .../1-1:1.0, and .../1-1 is taken untested.
  for (int i = 0; i < 4; ++i) {
    if (Exists(folder + "/idVendor")) break;
    folder = DirName(folder);
  }

  Printer p;
  p.VendorID = Attribute(folder, "idVendor");
  // No idVendor means no USB device folder was found, so the device is rejected.
  if (p.VendorID.empty()) return Error("idVendor missing for " + device_path);
  p.Connection = Transport::kUsb;
  p.DevicePath = device_path;
  p.SysPath = folder;
  p.ProductID = Attribute(folder, "idProduct");
  p.Manufacturer = Attribute(folder, "manufacturer");
  p.Product = Attribute(folder, "product");
  p.Serial = Attribute(folder, "serial");
  return p;
}

std::vector<Printer> Discover(const DiscoveryRoots& roots) {
  std::vector<Printer> printers;
  for (const std::string& path : ListDeviceFiles(roots.dev_usb)) {
    auto p = inspect(path, roots);
    // Devices that cannot be inspected are skipped without error.
    if (p && EqualFoldAscii(p->VendorID, kZebraVendorID)) printers.push_back(std::move(*p));
  }
  return printers;
}

Discovered DiscoverAll(const std::string& network_path, const DiscoveryRoots& roots) {
  Discovered out;
  out.printers = Discover(roots);
  // Bluetooth errors are dropped, leaving the USB printers.
  if (auto bt = DiscoverBluetooth()) {
    for (auto& p : *bt) out.printers.push_back(std::move(p));
  }
  if (network_path.empty()) return out;
  auto stored = LoadNetwork(network_path);
  if (!stored) {
    // A store that cannot be loaded keeps the printers found so far but sets the error.
    out.err = stored.error().Wrap("load network printers");
    return out;
  }
  for (const auto& np : *stored) out.printers.push_back(np.AsPrinter());
  return out;
}

Expected<Printer> FindByUID(const std::string& uid, const std::string& network_path,
                            const DiscoveryRoots& roots) {
  Discovered all = DiscoverAll(network_path, roots);
  // A network store error fails the lookup even when printers were found.
  if (all.err) return *all.err;
  if (all.printers.empty()) return Error("no Zebra printers connected");
  // An empty UID picks the first printer, which is a USB one whenever any is connected.
  if (uid.empty()) return all.printers.front();
  for (const auto& p : all.printers) {
    if (p.AsAPI().uid == uid) return p;
  }
  return Error("no printer with UID " + Quote(Excerpt(uid)));
}

}  // namespace orvn::usb
