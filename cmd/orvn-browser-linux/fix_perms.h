// The permission fix of the command line (--fix-perms). Run as root (through
// sudo or pkexec), it reloads the udev rules, replays the "add" events of
// the USB devices and gives the desktop user read/write access to every USB
// printer device file that exists now, through an access-control entry
// (character devices only: links and other entries are skipped). It needs
// no settings: the entry point runs it before loading any, so it writes
// nothing under any home folder.
// Every command is started by argument vector from the search path; no
// shell is involved.
#pragma once

#include "cmd/orvn-browser-linux/commands.h"

namespace orvn::cli {

// Runs the fix, writing its progress to `io.out` and its one failure message
// to `io.err`; returns the exit status (0 done, 1 any failure).
int fixPrinterPermissions(Streams io = {});

}  // namespace orvn::cli
