#include "internal/usb/network_store.h"

#include <arpa/inet.h>

#include <string_view>

#include "internal/common/fileutil.h"
#include "internal/common/json_reader.h"
#include "internal/common/json_writer.h"
#include "internal/common/quote.h"
#include "internal/common/strings.h"

namespace orvn::usb {

namespace {

constexpr int64_t kIPPPort = 631;
constexpr int64_t kRawPort = 9100;
constexpr std::string_view kRecord = "NetworkPrinter";

int64_t DefaultPort(std::string_view protocol) { return protocol == "ipp" ? kIPPPort : kRawPort; }

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A host name of letters, digits and hyphens in dot-separated labels (RFC
// 1123; an IPv4 address is one too), with an optional final dot.
bool IsHostName(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  size_t start = 0;
  while (start <= host.size()) {
    size_t dot = host.find('.', start);
    if (dot == std::string_view::npos) dot = host.size();
    std::string_view label = host.substr(start, dot - start);
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!IsAlnum(c) && c != '-') return false;
    }
    start = dot + 1;
  }
  return true;
}

// An IPv6 address, optionally with a zone ("fe80::1%eth0").
bool IsIPv6Literal(std::string_view host) {
  std::string_view zone;
  if (size_t pct = host.find('%'); pct != std::string_view::npos) {
    zone = host.substr(pct + 1);
    host = host.substr(0, pct);
    if (zone.empty()) return false;
    for (char c : zone) {
      if (!IsAlnum(c) && c != '-' && c != '_' && c != '.') return false;
    }
  }
  in6_addr addr{};
  return inet_pton(AF_INET6, std::string(host).c_str(), &addr) == 1;
}

bool IsValidHost(std::string_view host) { return IsHostName(host) || IsIPv6Literal(host); }

Expected<NetworkPrinter> ParseEntry(const Json& value) {
  NetworkPrinter np;
  if (value.is_null()) return np;
  if (!value.is_object()) return JsonValueTypeError(value, "usb.NetworkPrinter");
  if (Err err = ReadStringMember(value, "name", kRecord, np.Name)) return *err;
  if (Err err = ReadStringMember(value, "host", kRecord, np.Host)) return *err;
  if (Err err = ReadIntMember(value, "port", kRecord, np.Port)) return *err;
  if (Err err = ReadStringMember(value, "protocol", kRecord, np.Protocol)) return *err;
  return np;
}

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
    if (!np.Protocol.empty()) w.Field("protocol", np.Protocol);
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

}  // namespace

std::string NetworkPrinter::UID() const {
  return (IsIPP() ? "ipp:" : "net:") + Host + ":" + std::to_string(Port);
}

Printer NetworkPrinter::AsPrinter() const {
  int64_t port = Port != 0 ? Port : DefaultPort(Protocol);
  Printer p;
  p.Connection = IsIPP() ? "ipp" : "network";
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
  if (content->empty()) return std::vector<NetworkPrinter>{};
  auto list = ParseList(*content);
  if (!list) return list.error().Wrap("parse " + path);
  for (size_t i = 0; i < list->size(); ++i) {
    NetworkPrinter& np = (*list)[i];
    if (np.Port == 0) np.Port = DefaultPort(np.Protocol);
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
  if (TrimSpace(host).empty()) {
    change.err = Error("host is required");
    return change;
  }
  if (!IsValidHost(host)) {
    change.err = Error("invalid host " + Quote(host));
    return change;
  }
  NetworkPrinter added{name, host, port, protocol};
  if (added.Protocol.empty() && added.Port == kIPPPort) added.Protocol = "ipp";
  if (added.Port == 0) added.Port = DefaultPort(added.Protocol);

  // The lock file lives beside the store, so the folder must exist before
  // the lock can hold other processes off. When it cannot be made, the save
  // below reports why.
  (void)MakeDirs(DirName(path), 0700);
  StoreLock lock(path);
  auto loaded = LoadNetwork(path);
  if (!loaded) {
    change.err = loaded.error();
    return change;
  }
  change.list = std::move(*loaded);
  const std::string uid = added.UID();
  bool replaced = false;
  for (auto& np : change.list) {
    if (np.UID() == uid) {
      np = added;
      replaced = true;
      break;
    }
  }
  if (!replaced) change.list.push_back(added);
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
