// USB set-up without widgets: the detection report (what `lsusb` lists,
// which /dev/usb/lpN nodes exist and can be opened for writing, which vendor
// IDs sysfs shows) with its verdict, the choice of the command that
// refreshes USB permissions as administrator, and the toast for how it
// ended. Every program is started from an argument vector.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/src/error_chain.h"

namespace orvn::ui {

struct UsbReport {
  std::string verdict;
  std::string report;
  bool printer_ready = false;
  bool zebra_seen = false;
  bool needs_permission_fix = false;
};

// Where the report looks; tests point it at a tree of their own.
struct UsbProbeSources {
  std::vector<std::string> lsusb = {"lsusb"};
  std::string lp_prefix = "/dev/usb/lp";
  std::string usbmisc = "/sys/class/usbmisc";
  // How long one device node may take to open before it counts as refused.
  std::chrono::milliseconds open_bound{1500};
};

UsbReport build_usb_report(const UsbProbeSources& sources = {});

// "Printer ready", "Permission needed" or "No Zebra printer detected".
std::string usb_report_heading(const UsbReport& report);

// The lines that name a Zebra device: holding "0a5f:", or "zebra" in any
// letter case.
std::vector<std::string> zebra_lsusb_lines(const std::vector<std::string>& lines);

// The path of the next existing node "{prefix}{n}" for n from `next` up to
// `end` (excluded); `next` moves past it.
std::optional<std::string> next_usb_lp_node(unsigned& next, unsigned end,
                                            const std::string& prefix = "/dev/usb/lp");

// Opens `path` for writing without blocking and closes it again; false when
// it cannot be opened or the open takes longer than `bound`.
bool probe_writable(const std::string& path, std::chrono::milliseconds bound);

// Why `path` (symbolic links followed) may not be run as administrator:
// unless the file and its folder are owned by root and writable by nobody
// else. None when it may; `resolved` gets the canonical path.
std::optional<std::string> admin_run_refusal(const std::string& path, std::string* resolved);

inline const std::vector<std::string> kAgentExecutables = {"/usr/bin/orvn-browser-linux",
                                                           "/usr/local/bin/orvn-browser-linux"};

// The `pkexec` argument vector of the permission refresh: the first agent
// executable that exists with "--fix-perms", else the udev commands through
// `sh -c`. An error when the executable that exists is not safe to run as
// administrator.
Result<std::vector<std::string>> permission_refresh_command(
    const std::vector<std::string>& agent_paths = kAgentExecutables);

// The toast for a permission refresh that ended with `code` (-1 for a
// signal) and standard error `err`.
std::string pkexec_failure_toast(int code, std::string_view err);

// The first `n` characters (not bytes) of `text`.
std::string FirstChars(std::string_view text, size_t n);

// The Bluetooth settings programs, tried in order.
const std::vector<std::vector<std::string>>& bluetooth_settings_commands();

}  // namespace orvn::ui
