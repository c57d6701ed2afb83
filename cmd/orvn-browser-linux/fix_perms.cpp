#include "cmd/orvn-browser-linux/fix_perms.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/common/strings.h"
#include "internal/common/subprocess.h"

namespace orvn::cli {

namespace {

constexpr std::string_view kDeviceFolder = "/dev/usb";

void Put(std::FILE* f, const std::string& text) { std::fwrite(text.data(), 1, text.size(), f); }

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// A user name as the account tools make them: 1 to 32 characters; a letter
// or "_" first, then letters, digits, "_", "-" and "."; an optional final
// "$". Anything else (",", ":", blanks) could change the meaning of the
// access-control entry it goes into.
bool ValidUserName(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  if (name.back() == '$') name.remove_suffix(1);
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    bool later = (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!letter && (i == 0 || !later)) return false;
  }
  return true;
}

bool KnownUser(const std::string& name) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  return ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The second white-space-separated field of a line; none when the line
// has fewer than two.
std::optional<std::string> SecondField(std::string_view line) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  auto skip = [&](size_t i, bool blank) {
    while (i < line.size() && space(line[i]) == blank) ++i;
    return i;
  };
  size_t second = skip(skip(skip(0, true), false), true);
  if (second == line.size()) return std::nullopt;
  return std::string(line.substr(second, skip(second, false) - second));
}

// Standard output of a command that ran to its end with status 0; none when
// it could not start or failed.
std::optional<std::string> OutputOf(const std::vector<std::string>& argv) {
  Expected<RunResult> r = Run(argv);
  if (!r || ExitError(*r)) return std::nullopt;
  return std::move(r->out);
}

// The user whose desktop the printers serve: SUDO_USER (a valid name the
// password database knows), else the name of PKEXEC_UID (all digits) by
// getent, else the first user that loginctl lists; "" when none.
std::string DesktopUser() {
  std::string sudo_user = Env("SUDO_USER");
  if (ValidUserName(sudo_user) && KnownUser(sudo_user)) return sudo_user;

  std::string pkexec_uid = Env("PKEXEC_UID");
  if (AllDigits(pkexec_uid)) {
    if (std::optional<std::string> entry = OutputOf({"getent", "passwd", pkexec_uid})) {
      size_t colon = entry->find(':');
      if (colon != std::string::npos && colon > 0) return entry->substr(0, colon);
    }
  }

  if (std::optional<std::string> users = OutputOf({"loginctl", "list-users", "--no-legend"})) {
    std::string_view rest = *users;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (std::optional<std::string> name = SecondField(line)) return *name;
    }
  }
  return "";
}

// Runs a command to its end with both outputs together; reports a command
// that cannot start or fails as "fix-perms: LABEL failed: ERR\nOUTPUT".
bool RunStep(const std::vector<std::string>& argv, const std::string& label, Streams io) {
  RunOptions options;
  options.merge_stderr = true;
  Expected<RunResult> r = Run(argv, options);
  Err err = r ? ExitError(*r) : Err(r.error());
  if (!err) return true;
  Put(io.err, fmt::format("fix-perms: {} failed: {}\n{}", label, err->message(),
                          r ? r->out : std::string()));
  return false;
}

// The character devices among /dev/usb/lp*, in byte order of their names.
// setfacl follows symbolic links, so each entry is looked at without
// following one; any other kind of entry is named on `io.err` and skipped.
std::vector<std::string> PrinterDeviceFiles(Streams io) {
  std::vector<std::string> paths;
  DIR* dir = ::opendir(std::string(kDeviceFolder).c_str());
  if (dir == nullptr) return paths;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (StartsWith(name, "lp")) paths.push_back(fmt::format("{}/{}", kDeviceFolder, name));
  }
  ::closedir(dir);
  std::sort(paths.begin(), paths.end());
  std::erase_if(paths, [io](const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) return false;
    Put(io.err, fmt::format("fix-perms: skipped {}: not a character device\n", path));
    return true;
  });
  return paths;
}

}  // namespace

int fixPrinterPermissions(Streams io) {
  if (::geteuid() != 0) {
    Put(io.err, "fix-perms: must run as root (try: sudo tovkline --fix-perms)\n");
    return 1;
  }
  std::string user = DesktopUser();
  if (user.empty()) {
    Put(io.err,
        "fix-perms: could not identify the desktop user (set SUDO_USER or run via sudo from a "
        "logged-in shell)\n");
    return 1;
  }

  const std::vector<std::string> steps[] = {
      {"udevadm", "control", "--reload-rules"},
      {"udevadm", "trigger", "--subsystem-match=usb", "--action=add", "--attr-match=idVendor=0a5f"},
      {"udevadm", "trigger", "--subsystem-match=usbmisc", "--action=add"},
  };
  for (const std::vector<std::string>& argv : steps) {
    if (!RunStep(argv, fmt::format("{}", fmt::join(argv, " ")), io)) return 1;
  }

  std::vector<std::string> devices = PrinterDeviceFiles(io);
  if (devices.empty()) {
    Put(io.out,
        "udev rules refreshed. No /dev/usb/lp* devices found — plug your Zebra printer in and "
        "the rule will apply automatically.\n");
    return 0;
  }
  for (const std::string& path : devices) {
    if (!RunStep({"setfacl", "-m", "user:" + user + ":rw", path}, "setfacl " + path, io)) return 1;
    Put(io.out, fmt::format("granted {} read/write on {}\n", user, path));
  }
  Put(io.out, "done — try printing again, no replug needed\n");
  return 0;
}

}  // namespace orvn::cli
