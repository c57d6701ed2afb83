/*
 * Collects USB diagnostics into a three-section text and a verdict: lsusb lines naming the vendor,
 * the /dev/usb/lp nodes that exist with whether each opens for writing, and the vendor IDs behind
 * sysfs usbmisc entries. The verdict and flags depend only on whether a successful lsusb named the
 * vendor and on which nodes opened. Separately, it picks the pkexec argument vector of the
 * permission refresh after ownership checks, and maps how pkexec ended to a toast.
 */
#include "ui/src/usb_report.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <system_error>
#include <thread>

#include "internal/common/strings.h"
#include "internal/common/subprocess.h"
#include "internal/common/utf8.h"

namespace orvn::ui {
namespace {

// Run as one sh -c string, so each step starts only when the step before succeeded: reload rules,
// then replay add events for USB devices with idVendor 0a5f and for usbmisc devices.
constexpr const char* kUdevCommand =
    "udevadm control --reload-rules && udevadm trigger --subsystem-match=usb --action=add "
    "--attr-match=idVendor=0a5f && udevadm trigger --subsystem-match=usbmisc --action=add";

// Drops a \r only when a \n follows it; a final newline adds no empty line, inner empty lines
// stay. Example: "a\r\n\nb" gives {"a", "", "b"}.
std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// The count is of writable nodes, not of lsusb lines.
std::string V1(size_t count) {
  return "Found " + std::to_string(count) +
         " Zebra USB printer(s) and the agent has write access. You can ignore any \"no driver "
         "found\" message from your OS settings \u2014 Orvenna talks to the printer directly.";
}

constexpr const char* kV2 =
    "A Zebra printer is plugged in, but the agent doesn't have write permission on its USB "
    "device yet. Click \"Refresh permissions\" \u2014 you'll be asked for your admin password "
    "once.";
constexpr const char* kNoNode =
    "A Zebra device is visible on the USB bus but the kernel hasn't created /dev/usb/lpN for it. "
    "This usually means the printer is in a non-printing mode \u2014 try powering it off and on, "
    "or check that the cable is fully seated.";
constexpr const char* kNoZebra =
    "No Zebra printer detected on USB. Check the cable and that the printer is powered on; then "
    "click Detect again.";

// Each entry is resolved through its links, then idVendor is sought in that folder and up to five
// parents; the line gets the file's content as read, its newline included. A missing folder, a
// dangling link or an unreachable idVendor adds nothing. Example: .../1-1/usbmisc/lp3 finds
// 1-1/idVendor on the third try.
void AppendSysfsVendors(const std::string& dir, std::string& out) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
  if (!d) return;
  while (dirent* e = readdir(d.get())) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    char buf[PATH_MAX];
    if (realpath((dir + "/" + name).c_str(), buf) == nullptr) continue;
    std::string folder = buf;
    std::optional<std::string> found;
    for (int level = 0; level < 6; ++level) {
      struct stat st;
      std::string candidate = (folder == "/" ? "" : folder) + "/idVendor";
      if (stat(candidate.c_str(), &st) == 0) {
        found = candidate;
        break;
      }
      if (folder == "/") break;
      size_t slash = folder.rfind('/');
      folder = slash == 0 ? "/" : folder.substr(0, slash);
    }
    if (!found) continue;
    std::ifstream in(*found, std::ios::binary);
    if (!in) continue;
    std::stringstream content;
    content << in.rdbuf();
    if (in.bad()) continue;
    out += ValidUtf8(name) + ": idVendor=" + content.str();
  }
}

}  // namespace

// The hex match is case-sensitive, so "0A5F:" alone is not kept, while the name match ignores
// case; input order is kept.
std::vector<std::string> zebra_lsusb_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> kept;
  for (const auto& line : lines) {
    if (line.find("0a5f:") != std::string::npos ||
        AsciiLower(line).find("zebra") != std::string::npos) {
      kept.push_back(line);
    }
  }
  return kept;
}

// Gaps are skipped; `next` moves past the node returned, so repeated calls walk the range once.
// Example: with lp3 and lp5 present, next 0 returns lp3 and leaves next at 4.
std::optional<std::string> next_usb_lp_node(unsigned& next, unsigned end,
                                            const std::string& prefix) {
  while (next < end) {
    std::string path = prefix + std::to_string(next++);
    struct stat st;
    if (stat(path.c_str(), &st) == 0) return path;
  }
  return std::nullopt;
}

bool probe_writable(const std::string& path, std::chrono::milliseconds bound) {
  // A device that does not answer its open must not hold up the window: the
  // open runs on a thread of its own, and one that overruns its bound is
  // left to finish there (closing what it opened).
  auto try_open = [](const std::string& node) {
    // O_NONBLOCK stops a node that waits for a peer, such as a FIFO with no reader, from hanging
    // the open; only the open is tested, so the descriptor is closed at once.
    int fd = open(node.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) close(fd);
    return fd >= 0;
  };
  // Shared promise and copied path: a detached thread that outlives a timed-out call still owns
  // both, and its late result goes nowhere.
  auto result = std::make_shared<std::promise<bool>>();
  std::future<bool> opened = result->get_future();
  try {
    std::thread([path, result, try_open] { result->set_value(try_open(path)); }).detach();
  } catch (const std::system_error&) {
    return try_open(path);  // no thread to spare: the open still does not block
  }
  if (opened.wait_for(bound) != std::future_status::ready) return false;
  return opened.get();
}

// zebra_seen is set only when lsusb exits 0, so a failing lsusb reads as no vendor whatever it
// printed.
UsbReport build_usb_report(const UsbProbeSources& sources) {
  UsbReport r;
  std::string& out = r.report;
  out += "=== USB enumeration (lsusb) ===\n";
  RunOptions options;
  options.timeout = std::chrono::seconds(10);
  auto run = Run(sources.lsusb, options);
  if (!run) {
    out += "lsusb not found: " + ErrorChain::Os(run.error().sys_errno()).Short() +
           " \u2014 install `usbutils`\n";
  } else if (run->exit_status != 0) {
    // Shows a wait-status number: the exit code shifted left by eight, or the signal number when
    // exit_status is negative. Example: exit 1 gives 256.
    int raw = run->exit_status >= 0 ? (run->exit_status & 0xff) << 8 : run->term_signal;
    out += "lsusb exited with status ExitStatus(unix_wait_status(" + std::to_string(raw) +
           ")) \u2014 install `usbutils` if missing\n";
  } else {
    auto lines = zebra_lsusb_lines(SplitLines(ValidUtf8(run->out)));
    r.zebra_seen = !lines.empty();
    for (const auto& line : lines) out += line + "\n";
    if (lines.empty()) out += "(no Zebra Technologies devices found)\n";
  }

  out += "\n=== Kernel device nodes (/dev/usb/lp*) ===\n";
  std::vector<std::string> writable, refused;
  unsigned next = 0;
  // Only lp0 to lp15 are examined; any node that does not open in time is listed as permission
  // denied, whatever the cause.
  while (auto node = next_usb_lp_node(next, 16, sources.lp_prefix)) {
    if (probe_writable(*node, sources.open_bound)) {
      out += *node + "  WRITABLE\n";
      writable.push_back(*node);
    } else {
      out += *node + "  permission denied\n";
      refused.push_back(*node);
    }
  }
  if (writable.empty() && refused.empty()) {
    out +=
        "(none \u2014 kernel hasn't created a usblp device for this printer)\n"
        "Possible causes:\n"
        "  - Printer not powered on / cable not seated\n"
        "  - USBGuard or similar policy blocking the device\n"
        "  - usblp kernel module missing (try `sudo modprobe usblp`)\n";
  }

  out += "\n=== Sysfs vendor IDs ===\n";
  AppendSysfsVendors(sources.usbmisc, out);

  // Priority: a writable node, then a refused node, then a seen vendor with no node at all.
  if (r.zebra_seen && !writable.empty()) {
    r.verdict = V1(writable.size());
    r.printer_ready = true;
  } else if (r.zebra_seen && !refused.empty()) {
    r.verdict = kV2;
    r.needs_permission_fix = true;
  } else if (r.zebra_seen) {
    r.verdict = kNoNode;
  } else {
    r.verdict = kNoZebra;
  }
  return r;
}

// A seen vendor without a writable node reads as permission needed even when no node exists.
std::string usb_report_heading(const UsbReport& report) {
  if (report.printer_ready) return "Printer ready";
  if (report.zebra_seen) return "Permission needed";
  return "No Zebra printer detected";
}

// realpath runs first, so the checks apply to the link target and its parent folder. The first
// failing check is returned: the file exists, is regular, is root-owned and has no group or other
// write bit, then the same for the folder. `resolved` is filled even when the path is refused.
std::optional<std::string> admin_run_refusal(const std::string& path, std::string* resolved) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf) == nullptr) {
    return path + ": " + ErrorChain::Os(errno).Short();
  }
  std::string file = buf;
  if (resolved != nullptr) *resolved = file;
  size_t slash = file.rfind('/');
  std::string folder = slash == 0 ? "/" : file.substr(0, slash);
  struct stat st;
  if (stat(file.c_str(), &st) != 0) return file + ": " + ErrorChain::Os(errno).Short();
  if (!S_ISREG(st.st_mode)) return file + " is not a regular file";
  if (st.st_uid != 0) return file + " is not owned by root";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return file + " is writable by others than root";
  if (stat(folder.c_str(), &st) != 0) return folder + ": " + ErrorChain::Os(errno).Short();
  if (st.st_uid != 0) return folder + " is not owned by root";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return folder + " is writable by others than root";
  }
  return std::nullopt;
}

// Only the first path that stat finds decides: a refusal returns an error at once without trying
// later paths. The vector names the resolved path, so the file that was checked is the one pkexec
// runs.
Result<std::vector<std::string>> permission_refresh_command(
    const std::vector<std::string>& agent_paths) {
  for (const auto& path : agent_paths) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) continue;
    std::string resolved;
    if (auto why = admin_run_refusal(path, &resolved)) {
      return ErrorChain(*why).Wrap("will not run " + path + " as administrator");
    }
    return std::vector<std::string>{"pkexec", resolved, "--fix-perms"};
  }
  return std::vector<std::string>{"pkexec", "sh", "-c", kUdevCommand};
}

// Steps by the length a UTF-8 lead byte announces, clamped to the text's end so a cut sequence
// cannot run past it. Example: "äöü" with n 2 takes four bytes, "äö".
std::string FirstChars(std::string_view text, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < text.size() && count < n; ++count) {
    auto c = static_cast<unsigned char>(text[i]);
    size_t len = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    i = std::min(text.size(), i + len);
  }
  return std::string(text.substr(0, i));
}

// 126 with an empty first line means a cancelled prompt; 127 is split by "setuid" in the first
// line. Other codes, -1 included, quote the first line cut to 160 characters, or name the code
// when the output is only whitespace.
std::string pkexec_failure_toast(int code, std::string_view err_raw) {
  std::string err = ValidUtf8(err_raw);
  std::string trimmed(TrimSpace(err));
  std::string first_line = trimmed.substr(0, trimmed.find('\n'));
  if (!first_line.empty() && first_line.back() == '\r') first_line.pop_back();
  // "first": the first line of the error output, trimmed, at most 200
  // characters.
  std::string first = FirstChars(TrimSpace(first_line), 200);
  if (code == 126) {
    if (first.empty()) {
      return "Permission refresh cancelled. Click Refresh again and authenticate when prompted.";
    }
    return "Permission refresh failed: " + first;
  }
  if (code == 127) {
    if (first.find("setuid") != std::string::npos) {
      return "Permission refresh blocked: the agent inherited a no-setuid policy. Quit + restart "
             "the tray icon, then try again.";
    }
    return "Authentication failed. Try Refresh again with the correct password.";
  }
  if (trimmed.empty()) {
    return "Refresh failed (exit " + std::to_string(code) +
           "). See journalctl --user -u orvn-browser-linux for details.";
  }
  return "Refresh failed: " + FirstChars(first_line, 160);
}

const std::vector<std::vector<std::string>>& bluetooth_settings_commands() {
  // Built once, on the first call.
  static const std::vector<std::vector<std::string>> commands = {
      {"gnome-control-center", "bluetooth"},
      {"kcmshell6", "kcm_bluetooth"},
      {"systemsettings5", "bluetooth"},
      {"blueman-manager"},
      {"gnome-control-center"},
  };
  return commands;
}

}  // namespace orvn::ui
