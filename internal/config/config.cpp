/*
 * Loads the agent's settings. Load first resolves the configuration folder (XDG_CONFIG_HOME, then
 * HOME or the password database, then a /tmp folder that must pass CheckSharedDir), then runs the
 * one-time legacy copy, then fills Config from TOVK_ variables with defaults joined to that
 * folder. The copy runs only when the new folder is missing and the legacy one exists: it creates
 * the new folder, lists the legacy names in byte order and copies each top-level plain file with
 * copyEntry, logging failures and going on.
 */
#include "internal/config/config.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "internal/common/fileutil.h"
#include "internal/common/strings.h"
#include "internal/common/unique_fd.h"
#include "internal/logging/log.h"

namespace orvn::config {

namespace {

constexpr std::string_view kDirName = "orvn-browser-linux";
constexpr std::string_view kLegacyDirName = "tovkline";

// Unset and set-but-empty both give "", so every caller treats an empty variable as absent.
std::string Getenv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The real user's home folder from the password database, "" when unknown.
std::string PasswdHome() {
  // sysconf gives -1 when it knows no limit, hence the 4096 start; on ERANGE the buffer doubles up
  // to 1 MiB, after which the lookup yields "".
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(hint > 0 ? static_cast<size_t>(hint) : 4096, '\0');
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    // getuid, the real user, not the effective one.
    int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || pw.pw_dir == nullptr) return "";
    return pw.pw_dir;
  }
}

// /tmp is shared with every user: a folder there is used only while it is
// missing or is a real folder of ours that nobody else can write into.
Err CheckSharedDir(const std::string& dir) {
  struct stat st{};
  // lstat, so a symbolic link to a folder counts as "not a folder" and is refused; a missing
  // folder is accepted as there is nothing yet to check.
  if (lstat(dir.c_str(), &st) != 0) {
    int e = errno;
    if (e == ENOENT) return std::nullopt;
    return Error::Sys("lstat", dir, e).Wrap("config: refusing " + dir);
  }
  std::string refusal = "config: refusing " + dir + ": ";
  if (!S_ISDIR(st.st_mode)) return Error(refusal + "not a folder");
  if (st.st_uid != geteuid()) return Error(refusal + "owned by another user");
  // Mode 0755 passes; 0770 or 0777 is refused.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Error(refusal + "writable by group or others");
  return std::nullopt;
}

// The folder named `name` under $XDG_CONFIG_HOME, else under ~/.config, else
// under /tmp.
Expected<std::string> ConfigFolder(std::string_view name) {
  // Only the /tmp fallback is checked; a non-empty XDG_CONFIG_HOME or home is taken as is,
  // relative paths included.
  if (std::string xdg = Getenv("XDG_CONFIG_HOME"); !xdg.empty()) return JoinPath(xdg, name);
  std::string home = Getenv("HOME");
  if (home.empty()) home = PasswdHome();
  if (!home.empty()) return JoinPath(JoinPath(home, ".config"), name);
  std::string dir = JoinPath("/tmp", name);
  if (Err err = CheckSharedDir(dir)) return *err;
  return dir;
}

// The names in a folder except "." and "..", in byte order.
Expected<std::vector<std::string>> ReadDirNames(const std::string& dir) {
  // Opening with O_RDONLY also succeeds on a plain file; fdopendir then fails with ENOTDIR,
  // reported as "readdirent".
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Error::Sys("open", dir, errno);
  std::unique_ptr<DIR, int (*)(DIR*)> stream(fdopendir(fd.get()), &closedir);
  if (!stream) return Error::Sys("readdirent", dir, errno);
  // Released only after fdopendir succeeded: until then UniqueFd closes the descriptor, afterwards
  // closedir does, so it is closed once.
  fd.release();  // owned by the stream now
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only a reset errno tells them apart.
    errno = 0;
    dirent* entry = readdir(stream.get());
    if (entry == nullptr) {
      if (errno != 0) return Error::Sys("readdirent", dir, errno);
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  // Sorting makes the copy order and its log lines independent of how the file system lists the
  // folder.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

Expected<std::string> configDir() { return ConfigFolder(kDirName); }

Expected<std::string> legacyConfigDir() { return ConfigFolder(kLegacyDirName); }

std::string envOr(const char* name, const std::string& def) {
  std::string value = Getenv(name);
  return value.empty() ? def : value;
}

std::optional<std::vector<std::string>> splitOrigins(const std::string& text) {
  // An empty text means "absent"; a text of separators only, such as " , ", gives an empty list
  // instead.
  if (text.empty()) return std::nullopt;
  std::vector<std::string> origins;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t end = rest.find_first_of(" \t,\n");
    // Each field is trimmed; the tests show this also drops a trailing "\r" and a no-break space,
    // while a "\v" inside a field stays.
    std::string_view field = TrimSpace(rest.substr(0, end));
    if (!field.empty()) origins.emplace_back(field);
    if (end == std::string_view::npos) break;
    // Skips exactly one separator, so ",," leaves an empty field, which the check above drops.
    rest.remove_prefix(end + 1);
  }
  return origins;
}

Err copyEntry(const std::string& src, const std::string& dst) {
  // open follows links, so a dangling link fails here with ENOENT; fstat on the opened descriptor
  // checks the very file that is read.
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return Error::Sys("open", src, errno);
  struct stat st{};
  if (fstat(in.get(), &st) != 0) return Error::Sys("stat", src, errno);
  // A folder (or link to one) opens fine and returns success before any destination is created.
  if (S_ISDIR(st.st_mode)) return std::nullopt;
  // Declared after `in`, so the destination is closed before the source.
  UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777));
  if (!out) return Error::Sys("open", dst, errno);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Sys("read", src, errno);
    }
    // End of file is the only successful exit of the loop.
    if (n == 0) return std::nullopt;
    std::string_view chunk(buf, static_cast<size_t>(n));
    // write may take less than asked; the remainder is written again until the chunk is used up.
    while (!chunk.empty()) {
      ssize_t w = ::write(out.get(), chunk.data(), chunk.size());
      if (w < 0) {
        if (errno == EINTR) continue;
        return Error::Sys("write", dst, errno);
      }
      chunk.remove_prefix(static_cast<size_t>(w));
    }
  }
}

void migrateLegacyConfigDir(const std::string& new_dir) {
  struct stat st{};
  // Any existing entry under the new name, even a file, stops the copy; this is what makes it
  // happen only once.
  if (stat(new_dir.c_str(), &st) == 0) return;
  Expected<std::string> legacy = legacyConfigDir();
  // A legacy folder that legacyConfigDir refuses, or that does not exist, means nothing to copy.
  if (!legacy || stat(legacy->c_str(), &st) != 0) return;

  // Once this succeeds the new folder exists, so a later failure below is never retried at the
  // next start.
  if (Err err = MakeDirs(new_dir, 0755)) {
    logging::Logf("config: legacy migration skipped — couldn't create {}: {}", new_dir,
                  err->message());
    return;
  }
  Expected<std::vector<std::string>> names = ReadDirNames(*legacy);
  if (!names) {
    logging::Logf("config: legacy migration skipped — couldn't read {}: {}", *legacy,
                  names.error().message());
    return;
  }
  // A failed entry is logged and the rest still copied; the final "migrated" line follows even
  // when some entries failed.
  for (const std::string& name : *names) {
    if (Err err = copyEntry(JoinPath(*legacy, name), JoinPath(new_dir, name))) {
      logging::Logf("config: legacy migration partial — {}: {}", name, err->message());
    }
  }
  logging::Logf("config: migrated legacy settings from {} → {}", *legacy, new_dir);
}

Expected<Config> Load() {
  Expected<std::string> dir = configDir();
  if (!dir) return dir.error();
  // Runs before the defaults are built so the copied files are in place at the paths Load returns.
  migrateLegacyConfigDir(*dir);

  Config cfg;
  cfg.HTTPAddr = envOr("TOVK_HTTP_ADDR", "127.0.0.1:9100");
  cfg.HTTPSAddr = envOr("TOVK_HTTPS_ADDR", "127.0.0.1:9101");
  cfg.CertPath = envOr("TOVK_CERT_PATH", JoinPath(*dir, "tls.crt"));
  cfg.KeyPath = envOr("TOVK_KEY_PATH", JoinPath(*dir, "tls.key"));
  cfg.LogPath = Getenv("TOVK_LOG_PATH");
  // Only the exact text "1" turns JSON logging on; "true", " 1" or "1\n" do not.
  cfg.LogJSON = Getenv("TOVK_LOG_JSON") == "1";
  cfg.AllowlistPath = envOr("TOVK_ALLOWLIST_PATH", JoinPath(*dir, "allowed_origins.json"));
  // Absent when the variable is unset or empty, otherwise the list, possibly empty.
  cfg.EnvAllowed = splitOrigins(Getenv("TOVK_ALLOWED_ORIGINS"));
  cfg.NetworkPrintersPath =
      envOr("TOVK_NETWORK_PRINTERS_PATH", JoinPath(*dir, "network-printers.json"));
  cfg.OffsetsPath = envOr("TOVK_OFFSETS_PATH", JoinPath(*dir, "print-offsets.json"));
  cfg.PrinterInfoPath = envOr("TOVK_PRINTER_INFO_PATH", JoinPath(*dir, "printer-info.json"));
  cfg.ZplLogPath = envOr("TOVK_ZPL_LOG_PATH", JoinPath(*dir, "zpl-history.jsonl"));
  return cfg;
}

}  // namespace orvn::config
