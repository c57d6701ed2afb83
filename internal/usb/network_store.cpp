/*
 * Keeps the user's network printers in a JSON file and turns them into Printer values. LoadNetwork
 * parses the whole array, then checks each entry's port range and host and fills in default ports;
 * SaveNetwork rewrites the file whole. AddNetwork validates its input before touching disk. Both
 * AddNetwork and RemoveNetwork hold a StoreLock across load, change and save, so concurrent
 * writers do not drop each other's entries. An entry's identity is its UID, built from protocol,
 * host and port.
 */
#include "internal/usb/network_store.h"

#include <arpa/inet.h>

#include <string_view>

#include "internal/common/fileutil.h"
#include "internal/common/json_reader.h"
#include "internal/common/json_writer.h"
#include "internal/common/quote.h"
#include "internal/common/strings.h"
#include "internal/common/utf8.h"

namespace orvn::usb {

namespace {

constexpr int64_t kIPPPort = 631;
constexpr int64_t kRawPort = 9100;
constexpr std::string_view kRecord = "NetworkPrinter";

// Only the exact string "ipp" picks 631; "IPP", "raw" or empty all give 9100.
int64_t DefaultPort(std::string_view protocol) { return protocol == "ipp" ? kIPPPort : kRawPort; }

// A TCP port, or 0 for the protocol's default.
bool IsValidPort(int64_t port) { return port >= 0 && port <= 65535; }

Error InvalidPort(int64_t port) { return Error("invalid port " + Quote(std::to_string(port))); }

// White space and control characters, Unicode's included.
bool IsSpaceOrControl(uint32_t c) {
  // ASCII space and the C0 controls, DEL, the C1 controls and the no-break space U+00A0.
  if (c <= 0x20 || (c >= 0x7F && c <= 0xA0)) return true;
  // The remaining Unicode space separators, the line and paragraph separators, and U+FEFF.
  return c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

// An IPv6 address, optionally with a zone ("fe80::1%eth0").
bool IsIPv6Literal(std::string_view host) {
  // A zone, if present, must be non-empty and free of colons, so "fe80::1%" and "fe80::1%eth0:1"
  // fail. It is cut off before parsing because inet_pton takes bare addresses only.
  if (size_t pct = host.find('%'); pct != std::string_view::npos) {
    std::string_view zone = host.substr(pct + 1);
    if (zone.empty() || zone.find(':') != std::string_view::npos) return false;
    host = host.substr(0, pct);
  }
  in6_addr addr{};
  return inet_pton(AF_INET6, std::string(host).c_str(), &addr) == 1;
}

// A host keeps its meaning when it becomes part of a URL, a request line or
// a host:port address: no white space or control characters, none of
// / ? # @ \, and no [ ] or : outside an IPv6 address (which is stored
// without brackets). Anything else may be a name that the local resolver
// knows, such as my_printer from /etc/hosts.
bool IsValidHost(std::string_view host) {
  for (size_t i = 0; i < host.size();) {
    Utf8Rune r = DecodeUtf8(host.substr(i));
    if (!r.invalid && IsSpaceOrControl(r.code)) return false;
    // Checks the byte at the rune's start against the forbidden ASCII punctuation.
    if (std::string_view("/?#@\\[]").find(host[i]) != std::string_view::npos) return false;
    i += r.size;
  }
  if (host.find(':') != std::string_view::npos) return IsIPv6Literal(host);
  return true;
}

Expected<NetworkPrinter> ParseEntry(const Json& value) {
  NetworkPrinter np;
  // A JSON null entry yields an empty printer, which LoadNetwork then rejects for its empty host.
  if (value.is_null()) return np;
  if (!value.is_object()) return JsonValueTypeError(value, "usb.NetworkPrinter");
  if (Err err = ReadStringMember(value, "name", kRecord, np.Name)) return *err;
  if (Err err = ReadStringMember(value, "host", kRecord, np.Host)) return *err;
  if (Err err = ReadIntMember(value, "port", kRecord, np.Port)) return *err;
  if (Err err = ReadStringMember(value, "protocol", kRecord, np.Protocol)) return *err;
  return np;
}

// A top-level null is an empty list, anything but an array is a type error, and the first bad
// entry fails the whole parse.
Expected<std::vector<NetworkPrinter>> ParseList(std::string_view content) {
  auto doc = ParseJson(content);
  if (!doc) return doc.error();
  std::vector<NetworkPrinter> list;
  if (doc->is_null()) return list;
  if (!doc->is_array()) return JsonValueTypeError(*doc, "[]usb.NetworkPrinter");
  for (const Json& value : *doc) {
    auto np = ParseEntry(value);
    if (!np) return np.error();
    list.push_back(std::move(*np));
  }
  return list;
}

std::string Serialise(const std::vector<NetworkPrinter>& list) {
  JsonWriter w(JsonOptions{.indent = true});
  w.BeginArray();
  for (const auto& np : list) {
    w.BeginObject();
    w.Field("name", np.Name);
    w.Field("host", np.Host);
    w.Field("port", np.Port);
    // The protocol key is left out when empty, so entries stored without one keep that form when
    // rewritten.
    if (!np.Protocol.empty()) w.Field("protocol", np.Protocol);
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

}  // namespace

std::string NetworkPrinter::UID() const {
  // Uses the host as stored, without brackets, and the port as stored, so an entry with port 0
  // gets ":0" while AsPrinter connects on the default.
  return (IsIPP() ? "ipp:" : "net:") + Host + ":" + std::to_string(Port);
}

Printer NetworkPrinter::AsPrinter() const {
  int64_t port = Port != 0 ? Port : DefaultPort(Protocol);
  Printer p;
  p.Connection = IsIPP() ? Transport::kIpp : Transport::kNetwork;
  // A colon in the host is taken as IPv6, which needs brackets: fe80::1 on 631 becomes
  // "[fe80::1]:631".
  if (Host.find(':') != std::string::npos) {
    p.Address = "[" + Host + "]:" + std::to_string(port);
  } else {
    p.Address = Host + ":" + std::to_string(port);
  }
  p.Product = Name;
  p.Serial = UID();
  return p;
}

Expected<std::vector<NetworkPrinter>> LoadNetwork(const std::string& path) {
  auto content = ReadStoreFile(path);
  if (!content) return content.error();
  // Zero bytes count as an empty store; a file holding only a line break is still parsed and
  // fails.
  if (content->empty()) return std::vector<NetworkPrinter>{};
  auto list = ParseList(*content);
  if (!list) return list.error().Wrap("parse " + path);
  for (size_t i = 0; i < list->size(); ++i) {
    NetworkPrinter& np = (*list)[i];
    // The range is checked before defaulting, so a stored -1 or 65536 is reported rather than
    // replaced.
    if (!IsValidPort(np.Port)) {
      return InvalidPort(np.Port).Wrap("entry " + std::to_string(i) + " in " + path);
    }
    // Callers and the next save see the real port, so a rewrite stores 9100 where the file had 0.
    if (np.Port == 0) np.Port = DefaultPort(np.Protocol);
    // A host of only white space counts as empty. Errors name the entry's index in the array.
    if (TrimSpace(np.Host).empty()) {
      return Error("entry " + std::to_string(i) + " in " + path + " has empty host");
    }
  }
  return list;
}

Err SaveNetwork(const std::string& path, const std::vector<NetworkPrinter>& list) {
  if (Err err = MakeDirs(DirName(path), 0700)) return err;
  return ReplaceFile(path, Serialise(list), 0600);
}

NetworkChange AddNetwork(const std::string& path, const std::string& name,
                         const std::string& host, int64_t port, const std::string& protocol) {
  NetworkChange change;
  // All validation comes before the folder, lock or file is touched, so a refused add writes
  // nothing.
  if (TrimSpace(host).empty()) {
    change.err = Error("host is required");
    return change;
  }
  if (!IsValidHost(host)) {
    change.err = Error("invalid host " + Quote(Excerpt(host)));
    return change;
  }
  if (!IsValidPort(port)) {
    change.err = InvalidPort(port);
    return change;
  }
  NetworkPrinter added{name, host, port, protocol};
  // Port 631 with no protocol is taken as IPP; an explicit protocol such as "raw" is kept.
  if (added.Protocol.empty() && added.Port == kIPPPort) added.Protocol = "ipp";
  // Defaulting follows the protocol choice: ("", 0) gives 9100 and ("ipp", 0) gives 631.
  if (added.Port == 0) added.Port = DefaultPort(added.Protocol);

  // The lock file lives beside the store, so the folder must exist before
  // the lock can hold other processes off. When it cannot be made, the save
  // below reports why.
  (void)MakeDirs(DirName(path), 0700);
  // The lock spans load, change and save, so two adds cannot both load the old list and lose one
  // entry.
  StoreLock lock(path);
  auto loaded = LoadNetwork(path);
  if (!loaded) {
    change.err = loaded.error();
    return change;
  }
  change.list = std::move(*loaded);
  const std::string uid = added.UID();
  bool replaced = false;
  // Only the first entry with the same UID is overwritten, in place; without a match the printer
  // goes last.
  for (auto& np : change.list) {
    if (np.UID() == uid) {
      np = added;
      replaced = true;
      break;
    }
  }
  if (!replaced) change.list.push_back(added);
  // The changed list is returned even when saving fails.
  change.err = SaveNetwork(path, change.list);
  return change;
}

NetworkChange RemoveNetwork(const std::string& path, const std::string& uid) {
  NetworkChange change;
  StoreLock lock(path);
  auto loaded = LoadNetwork(path);
  if (!loaded) {
    change.err = loaded.error();
    return change;
  }
  for (const auto& np : *loaded) {
    // Matching is exact and case-sensitive, and every entry with the UID is dropped, not only the
    // first.
    if (np.UID() == uid) {
      change.removed = true;
    } else {
      change.list.push_back(np);
    }
  }
  if (!change.removed) {
    // Nothing matched: the loaded list, and the file stays as it is.
    change.list = std::move(*loaded);
    return change;
  }
  change.err = SaveNetwork(path, change.list);
  return change;
}

}  // namespace orvn::usb
