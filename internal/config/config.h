// The agent's settings, read once at start from TOVK_ environment variables
// with defaults in the per-user configuration folder orvn-browser-linux.
// `Load` also copies, once, the folder that older releases used (tovkline)
// into a new configuration folder.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/common/error.h"

namespace orvn::config {

struct Config {
  std::string HTTPAddr;
  std::string HTTPSAddr;
  std::string CertPath;
  std::string KeyPath;
  std::string LogPath;
  bool LogJSON = false;
  std::string AllowlistPath;
  std::optional<std::vector<std::string>> EnvAllowed;   // absent when unset
  std::string NetworkPrintersPath;
  std::string OffsetsPath;
  std::string PrinterInfoPath;
  std::string ZplLogPath;
};

// Reads the environment (after the one-time legacy copy). Fails only when no
// safe configuration folder can be found (see configDir).
Expected<Config> Load();

// The configuration folder: $XDG_CONFIG_HOME/orvn-browser-linux, else
// $HOME/.config/orvn-browser-linux (HOME, else the password database), else
// /tmp/orvn-browser-linux when that folder is missing or owned by this user
// and not writable by others.
Expected<std::string> configDir();
// The same for the older name tovkline.
Expected<std::string> legacyConfigDir();

// The one-time copy of the legacy folder into `new_dir`; reports through the log.
void migrateLegacyConfigDir(const std::string& new_dir);

// Copies one plain file; folders are skipped.
Err copyEntry(const std::string& src, const std::string& dst);

// Splits TOVK_ALLOWED_ORIGINS at blanks, tabs, commas and line feeds.
std::optional<std::vector<std::string>> splitOrigins(const std::string& text);

// The variable's value when non-empty, otherwise `def`.
std::string envOr(const char* name, const std::string& def);

}  // namespace orvn::config
