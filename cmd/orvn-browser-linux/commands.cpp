/*
 * Implements the one-shot command-line commands declared in commands.h. Each command opens the
 * store it needs from a path in the loaded Config: the allowlist store for origins, or the
 * network-printer file for printers. It then makes one read or one change, prints its results
 * through Put and returns 0 or 1 as the exit status. parsePrinterSpec checks the --add-printer
 * text before any store is touched, and PadRight aligns the first column of both listings.
 */
#include "cmd/orvn-browser-linux/commands.h"

#include <fmt/format.h>

#include "internal/approval/store.h"
#include "internal/common/quote.h"
#include "internal/common/strings.h"
#include "internal/common/timefmt.h"
#include "internal/common/utf8.h"
#include "internal/usb/network_store.h"
#include "internal/usb/printer.h"

namespace orvn::cli {

namespace {

// Writes the bytes exactly as given and adds no newline, so every message below ends with its own
// "\n".
void Put(std::FILE* f, const std::string& text) { std::fwrite(text.data(), 1, text.size(), f); }

Expected<std::unique_ptr<approval::Store>> OpenAllowlist(const config::Config& cfg) {
  // The origins allowed from the environment are passed alongside the file path; when Config
  // leaves that list unset, an empty list is passed instead.
  return approval::Store::New(cfg.AllowlistPath,
                              cfg.EnvAllowed.value_or(std::vector<std::string>{}));
}

// "2006-01-02 15:04 MST" in the zone the time is held in.
std::string ShortTime(const Timestamp& t) {
  CivilTime c = ToCivil(t);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d} {}", c.year, c.month, c.day, c.hour,
                     c.minute, ZoneAbbrev(t));
}

}  // namespace

std::string PadRight(const std::string& text, size_t width) {
  size_t runes = 0;
  // Counts characters rather than bytes by stepping over the byte length that DecodeUtf8 reports
  // for each one. For example, "é" is two bytes but one character, so PadRight("é", 3) appends two
  // blanks.
  for (size_t i = 0; i < text.size(); i += DecodeUtf8(std::string_view(text).substr(i)).size) {
    ++runes;
  }
  std::string out = text;
  // A text already at or past the width comes back whole, so a long name pushes the later columns
  // right instead of being cut.
  if (runes < width) out.append(width - runes, ' ');
  return out;
}

int listPrinters(const config::Config& cfg, Streams io) {
  usb::Discovered found = usb::DiscoverAll(cfg.NetworkPrintersPath);
  // A discovery error is only a warning: any printers that were found are still listed, and the
  // status stays 0.
  if (found.err) Put(io.err, "warning: " + found.err->message() + "\n");
  if (found.printers.empty()) {
    Put(io.out, "no Zebra printers found\n");
    Put(io.out, "(USB: check the device is plugged in and you have read access to /dev/usb/lpN)\n");
    Put(io.out, "(Network: register one with --add-printer NAME=HOST[:PORT] — config at " +
                    cfg.NetworkPrintersPath + ")\n");
    return 0;
  }
  for (const usb::Printer& p : found.printers) {
    // Network printers are keyed by their UID and USB printers by their device path; both keys are
    // padded to 22 characters so the columns line up.
    if (p.Connection.transport() == usb::Transport::kNetwork) {
      Put(io.out, PadRight(p.AsAPI().uid, 22) + "  network  address=" + p.Address +
                      " name=" + Quote(p.Product) + "\n");
    } else {
      Put(io.out, PadRight(p.DevicePath, 22) + "  usb      vendor=" + p.VendorID +
                      " product=" + p.ProductID + " manufacturer=" + Quote(p.Manufacturer) +
                      " name=" + Quote(p.Product) + " serial=" + p.Serial + "\n");
    }
  }
  return 0;
}

int listOrigins(const config::Config& cfg, Streams io) {
  auto store = OpenAllowlist(cfg);
  if (!store) {
    Put(io.err, store.error().message() + "\n");
    return 1;
  }
  std::vector<approval::Entry> entries = (*store)->List();
  if (entries.empty()) {
    Put(io.out, "no origins approved\n");
    Put(io.out, "(allowlist file: " + cfg.AllowlistPath + ")\n");
    return 0;
  }
  for (const auto& e : entries) {
    // Origins are padded to 50 characters, and entries added by mutateOrigin show source=cli here.
    Put(io.out, PadRight(e.Origin, 50) + "  " + ShortTime(e.ApprovedAt) + "  source=" + e.Src +
                    "\n");
  }
  return 0;
}

int mutateOrigin(const std::string& origin, bool approve, const config::Config& cfg,
                 Streams io) {
  auto store = OpenAllowlist(cfg);
  if (!store) {
    Put(io.err, store.error().message() + "\n");
    return 1;
  }
  if (approve) {
    // The source text "cli" is stored with the entry, and listOrigins later prints it as the
    // source column.
    if (Err err = (*store)->Approve(origin, "cli")) {
      Put(io.err, "allow: " + err->message() + "\n");
      return 1;
    }
    Put(io.out, "approved " + origin + "\n");
  } else {
    if (Err err = (*store)->Revoke(origin)) {
      Put(io.err, "revoke: " + err->message() + "\n");
      return 1;
    }
    Put(io.out, "revoked " + origin + "\n");
  }
  return 0;
}

Expected<PrinterSpec> parsePrinterSpec(const std::string& spec) {
  // Splits at the first "=", so "a=b=c" gives the name "a" and the host "b=c".
  size_t eq = spec.find('=');
  // Built once and returned for each of the three shape errors; a bad port gets its own message
  // instead.
  Error malformed("expected NAME=HOST[:PORT], got " + Quote(spec));
  if (eq == std::string::npos) return malformed;
  PrinterSpec out;
  out.name = std::string(TrimSpace(std::string_view(spec).substr(0, eq)));
  std::string rest(TrimSpace(std::string_view(spec).substr(eq + 1)));
  // Both sides are trimmed first, so "lab=  " is refused here. An empty host before a colon, as in
  // "lab=:9100", still passes this check.
  if (out.name.empty() || rest.empty()) return malformed;
  // Splits at the first colon, so "lab=::1" gives an empty host and the port text ":1", which the
  // port check then refuses.
  size_t colon = rest.find(':');
  if (colon == std::string::npos) {
    out.host = rest;
    out.port = 9100;
    return out;
  }
  out.host = rest.substr(0, colon);
  std::string port_text = rest.substr(colon + 1);
  std::optional<int64_t> port = ParseInt(port_text);
  // Only ports 1 to 65535 pass: "0", "70000", "x" and the empty text after a trailing colon are
  // all refused. The accepted "+9101" shows that ParseInt takes a leading plus.
  if (!port || *port < 1 || *port > 65535) return Error("invalid port " + Quote(port_text));
  out.port = *port;
  return out;
}

int addNetworkPrinter(const std::string& spec, const config::Config& cfg, Streams io) {
  Expected<PrinterSpec> parsed = parsePrinterSpec(spec);
  if (!parsed) {
    Put(io.err, "add-printer: " + parsed.error().message() + "\n");
    return 1;
  }
  usb::NetworkChange change =
      usb::AddNetwork(cfg.NetworkPrintersPath, parsed->name, parsed->host, parsed->port, "");
  if (change.err) {
    Put(io.err, "add-printer: " + change.err->message() + "\n");
    return 1;
  }
  // The UID under which the entry is now stored: the store decides the
  // protocol (port 631 makes it an IPP printer).
  std::string uid;
  // Matches on host and port only. If no stored entry matches, uid stays empty and the message
  // prints an empty UID.
  for (const auto& p : change.list) {
    if (p.Host == parsed->host && p.Port == parsed->port) {
      uid = p.UID();
      break;
    }
  }
  Put(io.out, fmt::format("registered {} ({}) — {} total network printer(s)\n", uid,
                          parsed->name, change.list.size()));
  return 0;
}

int removeNetworkPrinter(const std::string& uid, const config::Config& cfg, Streams io) {
  usb::NetworkChange change = usb::RemoveNetwork(cfg.NetworkPrintersPath, uid);
  if (change.err) {
    Put(io.err, "remove-printer: " + change.err->message() + "\n");
    return 1;
  }
  // An unknown UID is reported on the standard output and still exits with 0, because the file is
  // left unchanged.
  if (change.removed) {
    Put(io.out, fmt::format("removed {} — {} remaining network printer(s)\n", uid,
                            change.list.size()));
  } else {
    Put(io.out, "no printer with UID " + Quote(uid) + " (nothing changed)\n");
  }
  return 0;
}

}  // namespace orvn::cli
