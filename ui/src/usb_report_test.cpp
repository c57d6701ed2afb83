/*
 * Drives the USB report through a temporary tree: each report test gives build_usb_report a shell
 * script as its lsusb command, a node prefix under which regular files open for writing and
 * folders do not, and its own sysfs class folder. Other tests cover the lsusb line filter, the
 * non-blocking probe, the root-ownership checks of the permission refresh and the pkexec toasts.
 */
#include "ui/src/usb_report.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace orvn::ui {
namespace {

using orvn::testing::TempDir;

// A stand-in for lsusb printing `out` and ending with `status`.
std::vector<std::string> FakeLsusb(const TempDir& dir, const std::string& out, int status = 0) {
  // `out` goes inside single quotes and through printf '%s', so it is printed as given; chmod
  // makes the script runnable, and the one-element vector is its argument vector.
  std::string path = dir.Write("lsusb", "#!/bin/sh\nprintf '%s' '" + out + "'\nexit " +
                                            std::to_string(status) + "\n");
  chmod(path.c_str(), 0755);
  return {path};
}

constexpr const char* kZebraLine =
    "Bus 001 Device 004: ID 0a5f:0181 Zebra Technologies ZTC ZD421-203dpi";

TEST(UsbReport, VerdictHeadingAndFlags) {
  struct Case {
    const char* name;
    std::string lsusb_out;
    int lsusb_status;
    std::vector<std::string> writable, refused;  // node numbers
    const char* heading;
    const char* verdict_start;
    bool ready, fix;
  };
  // Node numbers become files or folders under dev/lp. The no-node case gives lsusb a line without
  // a newline, which still counts, and the last case shows that lsusb exiting 1 hides the vendor
  // line it printed.
  const Case cases[] = {
      {"no zebra, lp0 writable", "Bus 001 Device 002: ID 046d:c52b Logitech\n", 0, {"0"}, {},
       "No Zebra printer detected", "No Zebra printer detected on USB.", false, false},
      {"zebra, two writable", std::string(kZebraLine) + "\n", 0, {"0", "1"}, {},
       "Printer ready", "Found 2 Zebra USB printer(s) and the agent has write access.", true,
       false},
      {"zebra, node refused", std::string(kZebraLine) + "\n", 0, {}, {"0"}, "Permission needed",
       "A Zebra printer is plugged in, but", false, true},
      {"zebra, no node", kZebraLine, 0, {}, {}, "Permission needed",
       "A Zebra device is visible on the USB bus but", false, false},
      {"lsusb fails: zebra unseen whatever it printed", kZebraLine, 1, {"0"}, {},
       "No Zebra printer detected", "No Zebra printer detected on USB.", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    mkdir(dir.Path("dev").c_str(), 0755);
    // Empty regular files that the test user can open for writing.
    for (const auto& n : c.writable) dir.Write("dev/lp" + n, "");
    // A folder cannot be opened for writing, whoever runs the test.
    for (const auto& n : c.refused) mkdir(dir.Path("dev/lp" + n).c_str(), 0755);
    // Fields in order: lsusb command, node prefix, sysfs folder; "nosys" does not exist, so the
    // sysfs section stays empty, and open_bound keeps its default.
    UsbProbeSources src{FakeLsusb(dir, c.lsusb_out, c.lsusb_status), dir.Path("dev/lp"),
                        dir.Path("nosys")};
    UsbReport r = build_usb_report(src);
    EXPECT_EQ(usb_report_heading(r), c.heading);
    // rfind from position 0 matches only at the start, which makes this a prefix check.
    EXPECT_EQ(r.verdict.rfind(c.verdict_start, 0), 0u) << r.verdict;
    EXPECT_EQ(r.printer_ready, c.ready);
    EXPECT_EQ(r.needs_permission_fix, c.fix);
  }
}

TEST(UsbReport, WholeTextWithGapAndSysfs) {
  TempDir dir;
  mkdir(dir.Path("dev").c_str(), 0755);
  // lp3 is writable and lp5 refused; lp0 to lp2 and lp4 are gaps that add no line.
  dir.Write("dev/lp3", "");
  mkdir(dir.Path("dev/lp5").c_str(), 0755);
  dir.Write("dev/lp16", "");  // never examined
  // sysfs: class entry -> device folder two levels below the one with idVendor.
  for (const char* d : {"sys", "sys/devices", "sys/devices/usb1", "sys/devices/usb1/1-1",
                        "sys/devices/usb1/1-1/usbmisc", "sys/devices/usb1/1-1/usbmisc/lp3",
                        "sys/class"}) {
    mkdir(dir.Path(d).c_str(), 0755);
  }
  dir.Write("sys/devices/usb1/1-1/idVendor", "0a5f\n");
  ASSERT_EQ(symlink(dir.Path("sys/devices/usb1/1-1/usbmisc/lp3").c_str(),
                    dir.Path("sys/class/lp3").c_str()), 0);
  // A dangling link fails realpath and adds no sysfs line.
  ASSERT_EQ(symlink(dir.Path("sys/gone").c_str(), dir.Path("sys/class/lp9").c_str()), 0);
  // The first line ends in \r\n, which is stripped; the upper-case name line is kept by the
  // case-insensitive match, while the line with only upper-case hex is dropped.
  UsbProbeSources src{FakeLsusb(dir, std::string(kZebraLine) + "\r\nBus 002: ZEBRA printer\n"
                                     "Bus 003: ID 0A5F:0001 other\n"),
                      dir.Path("dev/lp"), dir.Path("sys/class")};
  UsbReport r = build_usb_report(src);
  // The sysfs line ends with the newline read from the idVendor file.
  EXPECT_EQ(r.report, "=== USB enumeration (lsusb) ===\n" + std::string(kZebraLine) +
                          "\nBus 002: ZEBRA printer\n"
                          "\n=== Kernel device nodes (/dev/usb/lp*) ===\n" +
                          dir.Path("dev/lp3") + "  WRITABLE\n" + dir.Path("dev/lp5") +
                          "  permission denied\n"
                          "\n=== Sysfs vendor IDs ===\nlp3: idVendor=0a5f\n");
  EXPECT_TRUE(r.printer_ready);
  EXPECT_EQ(r.verdict,
            "Found 1 Zebra USB printer(s) and the agent has write access. You can ignore any "
            "\"no driver found\" message from your OS settings — Orvenna talks to the printer "
            "directly.");
}

TEST(UsbReport, LsusbMissingOrFailingAndNoNodes) {
  TempDir dir;
  // Nothing exists at the given paths: starting lsusb fails with errno 2, no node is found, and
  // the missing sysfs folder leaves its section empty.
  UsbReport missing = build_usb_report({{dir.Path("no-lsusb")}, dir.Path("lp"), dir.Path("s")});
  EXPECT_EQ(missing.report,
            "=== USB enumeration (lsusb) ===\n"
            "lsusb not found: No such file or directory (os error 2) — install `usbutils`\n"
            "\n=== Kernel device nodes (/dev/usb/lp*) ===\n"
            "(none — kernel hasn't created a usblp device for this printer)\n"
            "Possible causes:\n"
            "  - Printer not powered on / cable not seated\n"
            "  - USBGuard or similar policy blocking the device\n"
            "  - usblp kernel module missing (try `sudo modprobe usblp`)\n"
            "\n=== Sysfs vendor IDs ===\n");
  UsbReport failing = build_usb_report({FakeLsusb(dir, "", 1), dir.Path("lp"), dir.Path("s")});
  // Exit code 1 is shown shifted left by eight, as 256.
  EXPECT_NE(failing.report.find("lsusb exited with status ExitStatus(unix_wait_status(256)) — "
                                "install `usbutils` if missing\n"),
            std::string::npos);
  // An empty sysfs path opens nothing, and a listing without the vendor gives the placeholder
  // line.
  UsbReport none = build_usb_report({FakeLsusb(dir, "Bus 001 hub\n"), dir.Path("lp"), ""});
  EXPECT_NE(none.report.find("(no Zebra Technologies devices found)\n"), std::string::npos);
}

TEST(UsbReport, NodeThatWouldBlockIsProbedWithoutWaiting) {
  // Opening a FIFO for writing blocks until a reader comes, unless it is
  // opened without blocking: then it is refused at once.
  TempDir dir;
  ASSERT_EQ(mkfifo(dir.Path("lp0").c_str(), 0666), 0);
  // A write-only, non-blocking open of a FIFO with no reader fails at once, so false comes back
  // long before the hour.
  EXPECT_FALSE(probe_writable(dir.Path("lp0"), std::chrono::hours(1)));
}

TEST(UsbReport, ZebraLines) {
  // Kept: lower-case hex with its colon, and the name in either case; dropped: upper-case hex, and
  // hex without the colon.
  EXPECT_EQ(zebra_lsusb_lines({"ID 0a5f:0181 x", "upper ZEBRA", "ID 0A5F:0181 other", "0a5f",
                               "Zebra"}),
            (std::vector<std::string>{"ID 0a5f:0181 x", "upper ZEBRA", "Zebra"}));
}

TEST(PermissionRefresh, OwnershipCheck) {
  TempDir dir;
  std::string agent = dir.Write("agent", "#!/bin/sh\n");
  chmod(agent.c_str(), 0755);
  // 0755 lets the folder check pass when the test runs as root.
  chmod(dir.path().c_str(), 0755);
  std::string resolved;
  // Without root the file belongs to the test user, so ownership is the first refusal reached.
  if (geteuid() != 0) {
    EXPECT_EQ(admin_run_refusal(agent, &resolved), agent + " is not owned by root");
    GTEST_SKIP() << "the remaining cases need root-owned files";
  }
  EXPECT_EQ(admin_run_refusal(agent, &resolved), std::nullopt);
  EXPECT_EQ(resolved, agent);

  // Through a symbolic link: the file it names is checked and run.
  std::string link = dir.Path("link");
  ASSERT_EQ(symlink(agent.c_str(), link.c_str()), 0);
  // The missing path is passed over because stat fails; the link is followed and its target is
  // named in the command.
  auto cmd = permission_refresh_command({dir.Path("missing"), link});
  ASSERT_TRUE(cmd.ok());
  EXPECT_EQ(*cmd, (std::vector<std::string>{"pkexec", agent, "--fix-perms"}));

  struct Case {
    const char* name;
    mode_t file_mode, dir_mode;
    uid_t owner;
    std::string why;
  };
  const Case cases[] = {
      {"group-writable file", 0775, 0755, 0, agent + " is writable by others than root"},
      {"world-writable folder", 0755, 0777, 0, dir.path() + " is writable by others than root"},
      {"file of another user", 0755, 0755, 65534, agent + " is not owned by root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chmod(agent.c_str(), c.file_mode);
    chmod(dir.path().c_str(), c.dir_mode);
    // Each case sets its own owner; the third uses a uid other than 0.
    ASSERT_EQ(chown(agent.c_str(), c.owner, 0), 0);
    EXPECT_EQ(admin_run_refusal(agent, nullptr), c.why);
    auto refused = permission_refresh_command({agent, "/bin/sh"});
    ASSERT_FALSE(refused.ok());  // the next candidate is not tried
    // The chain joins the wrapping text and the refusal reason with ": ".
    EXPECT_EQ(refused.error().Chain(),
              "will not run " + agent + " as administrator: " + c.why);
    // The owner goes back to root so each case differs in one property only.
    ASSERT_EQ(chown(agent.c_str(), 0, 0), 0);
  }
  // Leaves the folder at 0700 after the world-writable case.
  chmod(dir.path().c_str(), 0700);
}

TEST(PermissionRefresh, WithoutTheAgentTheUdevCommandsRun) {
  // Neither path exists, so the udev command string runs through sh -c.
  auto cmd = permission_refresh_command({"/nonexistent/a", "/nonexistent/b"});
  ASSERT_TRUE(cmd.ok());
  EXPECT_EQ(*cmd, (std::vector<std::string>{
                      "pkexec", "sh", "-c",
                      "udevadm control --reload-rules && udevadm trigger --subsystem-match=usb "
                      "--action=add --attr-match=idVendor=0a5f && udevadm trigger "
                      "--subsystem-match=usbmisc --action=add"}));
}

TEST(PermissionRefresh, FailureToasts) {
  const std::string long_line(250, 'x');
  struct Case {
    int code;
    std::string err;
    std::string toast;
  };
  // Whitespace-only output trims to nothing; the 250-character line is cut to 200 for 126 and to
  // 160 for other codes; -1 with only a newline names the code.
  const Case cases[] = {
      {126, " \n", "Permission refresh cancelled. Click Refresh again and authenticate when prompted."},
      {126, "  Not authorized\nmore\n", "Permission refresh failed: Not authorized"},
      {126, long_line, "Permission refresh failed: " + std::string(200, 'x')},
      {127, "pkexec must be setuid root\n",
       "Permission refresh blocked: the agent inherited a no-setuid policy. Quit + restart the "
       "tray icon, then try again."},
      {127, "Error executing command as another user: Not authorized\n",
       "Authentication failed. Try Refresh again with the correct password."},
      {1, "fix-perms: must run as root (try: sudo tovkline --fix-perms)\nsecond\n",
       "Refresh failed: fix-perms: must run as root (try: sudo tovkline --fix-perms)"},
      {1, long_line, "Refresh failed: " + std::string(160, 'x')},
      {1, "", "Refresh failed (exit 1). See journalctl --user -u orvn-browser-linux for details."},
      {-1, "\n", "Refresh failed (exit -1). See journalctl --user -u orvn-browser-linux for details."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(pkexec_failure_toast(c.code, c.err), c.toast);
  }
  // Each of these letters takes two bytes in UTF-8, so two characters are four bytes.
  EXPECT_EQ(FirstChars("äöü", 2), "äö");
}

}  // namespace
}  // namespace orvn::ui
