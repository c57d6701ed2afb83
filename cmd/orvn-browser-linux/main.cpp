// orvn-browser-linux: the agent's entry point. Parses the command line, then
// runs one one-shot command (version, list, list-origins, allow, revoke,
// add-printer, remove-printer, fix-perms) or starts the settings application
// (ui) or the service.
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cmd/orvn-browser-linux/commands.h"
#include "cmd/orvn-browser-linux/fix_perms.h"
#include "cmd/orvn-browser-linux/flags.h"
#include "cmd/orvn-browser-linux/service.h"
#include "internal/common/version.h"
#include "internal/config/config.h"
#include "internal/tray/launcher.h"

namespace {

struct Flags {
  bool version = false;
  bool list = false;
  bool list_origins = false;
  std::string allow;
  std::string revoke;
  std::string add_printer;
  std::string remove_printer;
  bool log_json = false;
  bool fix_perms = false;
  bool no_tray = false;
  bool ui = false;
};

void DefineFlags(orvn::cli::FlagSet& fs, Flags& f) {
  fs.Bool("version", &f.version, "print version and exit");
  fs.Bool("list", &f.list, "list known printers (USB + configured network) and exit");
  fs.Bool("list-origins", &f.list_origins, "list approved origins and exit");
  fs.String("allow", &f.allow, "add ORIGIN to the allowlist (e.g. https://example.com) and exit");
  fs.String("revoke", &f.revoke, "remove ORIGIN from the allowlist and exit");
  fs.String("add-printer", &f.add_printer,
            "register a network printer: NAME=HOST[:PORT] (port defaults to 9100)");
  fs.String("remove-printer", &f.remove_printer,
            "remove a network printer by UID (e.g. net:192.168.1.42:9100)");
  fs.Bool("log-json", &f.log_json, "write the log as one JSON object per line instead of text");
  fs.Bool("fix-perms", &f.fix_perms,
          "refresh udev rules + re-fire `add` events on label-printer USB devices so the agent "
          "gets uaccess on /dev/usb/lpN. Run via sudo. Equivalent to the GUI's \"Refresh USB "
          "printer permissions\" button.");
  fs.Bool("no-tray", &f.no_tray,
          "run headless (no system tray icon) — useful for kiosk / SSH / non-graphical sessions");
  fs.Bool("ui", &f.ui,
          "open the libadwaita settings window (used by the desktop launcher; agent must already "
          "be running via the systemd user unit)");
}

// Desktop sessions start programs with a soft limit of 1024 open files,
// far below the hard one; the service's listeners, printer connections and
// network scans may need more at once.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);

  Flags flags;
  orvn::cli::FlagSet fs(argc > 0 ? argv[0] : "orvn-browser-linux");
  DefineFlags(fs, flags);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  switch (fs.Parse(args)) {
    case orvn::cli::FlagSet::Outcome::kOk:
      break;
    case orvn::cli::FlagSet::Outcome::kHelp:
      std::fputs(fs.diagnostic().c_str(), stderr);
      return 0;
    case orvn::cli::FlagSet::Outcome::kError:
      std::fputs(fs.diagnostic().c_str(), stderr);
      return 2;
  }

  // The settings application keeps running after the agent ends.
  if (flags.ui) {
    if (orvn::tray::OpenSettingsUI("settings")) return 0;
    std::fputs("ui: orvn-browser-linux-ui not found; reinstall the package\n", stderr);
    return 1;
  }

  // The permission fix runs as root, often with the user's HOME (sudo -E),
  // and needs no settings: it loads none, so the one-time copy of the
  // legacy folder never makes the user's configuration folder as root.
  const bool earlier_command = flags.version || flags.list || flags.list_origins ||
                               !flags.allow.empty() || !flags.revoke.empty() ||
                               !flags.add_printer.empty() || !flags.remove_printer.empty();
  if (flags.fix_perms && !earlier_command) return orvn::cli::fixPrinterPermissions();

  orvn::Expected<orvn::config::Config> cfg = orvn::config::Load();
  if (!cfg) {
    std::fprintf(stderr, "%s\n", cfg.error().message().c_str());
    return 1;
  }

  if (flags.version) {
    std::printf("orvn-browser-linux %.*s\n", static_cast<int>(orvn::kVersion.size()),
                orvn::kVersion.data());
    return 0;
  }
  if (flags.list) return orvn::cli::listPrinters(*cfg);
  if (flags.list_origins) return orvn::cli::listOrigins(*cfg);
  if (!flags.allow.empty()) return orvn::cli::mutateOrigin(flags.allow, true, *cfg);
  if (!flags.revoke.empty()) return orvn::cli::mutateOrigin(flags.revoke, false, *cfg);
  if (!flags.add_printer.empty()) return orvn::cli::addNetworkPrinter(flags.add_printer, *cfg);
  if (!flags.remove_printer.empty()) {
    return orvn::cli::removeNetworkPrinter(flags.remove_printer, *cfg);
  }

  RaiseOpenFileLimit();
  orvn::cli::RunService(std::move(*cfg), flags.log_json, flags.no_tray);
}
