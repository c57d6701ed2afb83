// The permission fix through the real binary. Stand-ins for udevadm,
// setfacl, getent and loginctl are the only programs on the search path;
// each records its arguments in a log. As root, the agent runs in a private
// mount namespace whose /dev is a tmpfs holding fake /dev/usb/lp* device
// files (copies of /dev/null's node), so nothing on the machine is touched; as an ordinary user it must refuse
// before running anything.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/agent_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unprivileged.h"

namespace orvn::testing {
namespace {

// Each stand-in appends "NAME ARGS" to $STUB_LOG, then behaves as the
// case's environment says.
const char* const kStubs[][2] = {
    {"udevadm",
     "if [ \"$1\" = \"$UDEVADM_FAIL_ON\" ]; then echo \"udevadm: $1 refused\"; echo oops >&2; "
     "exit 3; fi"},
    {"setfacl",
     "case \"$3\" in \"$SETFACL_FAIL_ON\") echo \"setfacl: $3: Operation not supported\" >&2; "
     "exit 1;; esac"},
    {"getent", "[ -n \"$GETENT_OUT\" ] || exit 2; printf '%s\\n' \"$GETENT_OUT\""},
    {"loginctl", "printf '%b' \"$LOGINCTL_OUT\""},
};

class FixPermsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reachable by the unprivileged user too; the log folder is writable by
    // anyone, so a stand-in that such a run started would leave a trace.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir_.Path("bin").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir_.Path("log").c_str(), 0777), 0);
    ASSERT_EQ(chmod(dir_.Path("log").c_str(), 0777), 0);
    for (const auto& [name, body] : kStubs) {
      std::string path = dir_.Write(std::string("bin/") + name,
                                    std::string("#!/bin/sh\necho \"") + name +
                                        " $*\" >> \"$STUB_LOG\"\n" + body + "\n");
      ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    }
  }

  std::string Calls() const { return dir_.Read("log/calls"); }

  // The environment of one run besides PATH: the case's variables, the
  // stand-ins' log and a private configuration folder (unless the case
  // names its own).
  std::vector<std::string> Env(std::vector<std::string> extra) const {
    bool own_config = false;
    for (const std::string& e : extra) own_config = own_config || e.starts_with("XDG_CONFIG_HOME=");
    extra.push_back("STUB_LOG=" + dir_.Path("log/calls"));
    if (!own_config) extra.push_back("XDG_CONFIG_HOME=" + dir_.path());
    return extra;
  }

  // Runs `--fix-perms` as root in a private mount namespace whose /dev/usb
  // holds the character devices `devices`; `setup` (shell commands, run in
  // /dev/usb) adds other entries.
  RunResult RunAsRoot(const std::string& devices, std::vector<std::string> extra,
                      const std::string& setup = "") {
    const std::string script =
        "set -e\n"
        "mount -t tmpfs none /dev\n"
        "mkdir /dev/usb\n"
        "for f in $DEVICES; do mknod \"/dev/usb/$f\" c 1 3; done\n"
        "cd /dev/usb\n" +
        setup +
        "\nPATH=\"$STUB_PATH\" exec \"$AGENT\" --fix-perms\n";
    std::vector<std::string> env = Env(std::move(extra));
    env.push_back("STUB_PATH=" + dir_.Path("bin"));
    env.push_back("DEVICES=" + devices);
    env.push_back(std::string("AGENT=") + AgentBinary());
    env.push_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
    RunOptions opts;
    opts.env = EnvironWith(env, {"SUDO_USER", "PKEXEC_UID"});
    opts.timeout = std::chrono::seconds(20);
    Expected<RunResult> r =
        orvn::Run({"unshare", "-m", "--propagation", "private", "sh", "-c", script}, opts);
    if (!r) return RunResult{.err = r.error().message()};
    return *r;
  }

  void SkipUnlessNamespaces() {
    if (::geteuid() != 0) GTEST_SKIP() << "the root runs need root (a mount namespace)";
    Expected<RunResult> probe = orvn::Run(
        {"unshare", "-m", "--propagation", "private", "sh", "-c", "mount -t tmpfs none /dev"});
    if (!probe.ok() || probe->exit_status != 0) {
      GTEST_SKIP() << "this machine cannot make a private mount namespace: "
                   << (probe.ok() ? probe->err : probe.error().message());
    }
  }

  TempDir dir_;
};

const char kReload[] =
    "udevadm control --reload-rules\n"
    "udevadm trigger --subsystem-match=usb --action=add --attr-match=idVendor=0a5f\n"
    "udevadm trigger --subsystem-match=usbmisc --action=add\n";
const char kDone[] = "done — try printing again, no replug needed\n";

TEST_F(FixPermsTest, GrantsTheDesktopUserFromEachSourceInNameOrder) {
  SkipUnlessNamespaces();
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string user;
    std::string lookups;   // the calls before the udevadm ones
  } cases[] = {
      {"sudo", {"SUDO_USER=nobody", "PKEXEC_UID=0", "LOGINCTL_OUT= 1000 carol\\n"}, "nobody", ""},
      {"pkexec",
       {"PKEXEC_UID=1000", "GETENT_OUT=alice:x:1000:1000::/home/alice:/bin/sh"},
       "alice",
       "getent passwd 1000\n"},
      // A SUDO_USER that is no valid name, or one the password database
      // does not know, and a PKEXEC_UID that is not all digits are passed
      // over; loginctl's first user with a name column wins.
      {"loginctl",
       {"SUDO_USER=root,user:nobody", "PKEXEC_UID=1000 ", "GETENT_OUT=mallory:x:0:0::/:/bin/sh",
        "LOGINCTL_OUT=\\n   \\n 1000 carol\\n 1001 dave\\n"},
       "carol",
       "loginctl list-users --no-legend\n"},
      {"unknown sudo user",
       {"SUDO_USER=no-such-user-here", "LOGINCTL_OUT= 1000 carol\\n"},
       "carol",
       "loginctl list-users --no-legend\n"},
      // getent's answer without a name before the colon counts as none.
      {"getent without a name",
       {"PKEXEC_UID=1000", "GETENT_OUT=:x:1000", "LOGINCTL_OUT=1000 carol"},
       "carol",
       "getent passwd 1000\nloginctl list-users --no-legend\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(dir_.Path("log/calls").c_str());
    RunResult r = RunAsRoot("lp2 lp0 lp10 lp1 other", c.env);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string granted;
    std::string setfacl;
    for (const char* lp : {"lp0", "lp1", "lp10", "lp2"}) {
      granted += "granted " + c.user + " read/write on /dev/usb/" + lp + "\n";
      setfacl += "setfacl -m user:" + c.user + ":rw /dev/usb/" + lp + "\n";
    }
    EXPECT_EQ(r.out, granted + kDone);
    EXPECT_EQ(Calls(), c.lookups + kReload + setfacl);
  }
}

TEST_F(FixPermsTest, NoPrinterPluggedIn) {
  SkipUnlessNamespaces();
  RunResult r = RunAsRoot("other", {"SUDO_USER=nobody"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out,
            "udev rules refreshed. No /dev/usb/lp* devices found — plug your Zebra printer in "
            "and the rule will apply automatically.\n");
  EXPECT_EQ(Calls(), kReload);
}

// setfacl follows symbolic links: only character devices, looked at
// without following links, get an entry; the others are named and skipped.
TEST_F(FixPermsTest, OnlyCharacterDevicesGetAnEntry) {
  SkipUnlessNamespaces();
  const std::string target = dir_.Write("target", "not a printer\n");
  RunResult r = RunAsRoot("lp1", {"SUDO_USER=nobody", "TARGET=" + target},
                          "ln -s \"$TARGET\" lp0\nln -s /dev/null lp2\n: > lp3\nmkdir lp4");
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "granted nobody read/write on /dev/usb/lp1\n" + std::string(kDone));
  EXPECT_EQ(r.err,
            "fix-perms: skipped /dev/usb/lp0: not a character device\n"
            "fix-perms: skipped /dev/usb/lp2: not a character device\n"
            "fix-perms: skipped /dev/usb/lp3: not a character device\n"
            "fix-perms: skipped /dev/usb/lp4: not a character device\n");
  EXPECT_EQ(Calls(), std::string(kReload) + "setfacl -m user:nobody:rw /dev/usb/lp1\n");

  // Nothing but such entries: none found.
  std::remove(dir_.Path("log/calls").c_str());
  RunResult none = RunAsRoot("", {"SUDO_USER=nobody"}, ": > lp0");
  EXPECT_EQ(none.exit_status, 0) << none.err;
  EXPECT_EQ(none.out,
            "udev rules refreshed. No /dev/usb/lp* devices found — plug your Zebra printer in "
            "and the rule will apply automatically.\n");
  EXPECT_EQ(none.err, "fix-perms: skipped /dev/usb/lp0: not a character device\n");
  EXPECT_EQ(Calls(), kReload);
}

// Run through `sudo -E`, the fix sees the user's HOME: it loads no
// settings, so the one-time copy of the legacy folder does not make the
// user's configuration folder as root.
TEST_F(FixPermsTest, WritesNothingUnderTheHomeFolder) {
  SkipUnlessNamespaces();
  const std::string home = dir_.Path("home");
  std::filesystem::create_directories(home + "/.config/tovkline");
  dir_.Write("home/.config/tovkline/allowed_origins.json", "[]\n");
  RunResult r = RunAsRoot("lp0", {"SUDO_USER=nobody", "HOME=" + home, "XDG_CONFIG_HOME="});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  struct stat st {};
  EXPECT_NE(::lstat((home + "/.config/orvn-browser-linux").c_str(), &st), 0)
      << "the configuration folder was made";
}

TEST_F(FixPermsTest, FailuresStopAtOnceAndSayWhy) {
  SkipUnlessNamespaces();
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string out, err, calls;
  } cases[] = {
      {"no desktop user",
       {"SUDO_USER=", "PKEXEC_UID=abc"},
       "",
       "fix-perms: could not identify the desktop user (set SUDO_USER or run via sudo from a "
       "logged-in shell)\n",
       "loginctl list-users --no-legend\n"},
      {"udevadm fails",
       {"SUDO_USER=nobody", "UDEVADM_FAIL_ON=trigger"},
       "",
       "fix-perms: udevadm trigger --subsystem-match=usb --action=add "
       "--attr-match=idVendor=0a5f failed: exit status 3\nudevadm: trigger refused\noops\n",
       "udevadm control --reload-rules\n"
       "udevadm trigger --subsystem-match=usb --action=add --attr-match=idVendor=0a5f\n"},
      {"setfacl fails on the second device",
       {"SUDO_USER=nobody", "SETFACL_FAIL_ON=/dev/usb/lp1"},
       "granted nobody read/write on /dev/usb/lp0\n",
       "fix-perms: setfacl /dev/usb/lp1 failed: exit status 1\n"
       "setfacl: /dev/usb/lp1: Operation not supported\n",
       std::string(kReload) + "setfacl -m user:nobody:rw /dev/usb/lp0\n"
                              "setfacl -m user:nobody:rw /dev/usb/lp1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(dir_.Path("log/calls").c_str());
    RunResult r = RunAsRoot("lp0 lp1 lp2", c.env);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(Calls(), c.calls);
  }

  // udevadm not installed at all.
  std::remove(dir_.Path("log/calls").c_str());
  std::remove(dir_.Path("bin/udevadm").c_str());
  RunResult missing = RunAsRoot("lp0", {"SUDO_USER=nobody"});
  EXPECT_EQ(missing.exit_status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err,
            "fix-perms: udevadm control --reload-rules failed: exec udevadm: no such file or "
            "directory\n");
  EXPECT_EQ(Calls(), "");
}

TEST_F(FixPermsTest, OrdinaryUserIsRefusedBeforeAnythingRuns) {
  std::vector<std::string> env =
      Env({"SUDO_USER=nobody", "PKEXEC_UID=1000", "GETENT_OUT=alice:x:1000"});
  env.push_back("PATH=" + dir_.Path("bin"));
  Expected<std::string> said = RunUnprivileged([&] {
    RunOptions opts;
    opts.env = EnvironWith(env);
    opts.timeout = std::chrono::seconds(20);
    Expected<RunResult> r = orvn::Run({AgentBinary(), "--fix-perms"}, opts);
    if (!r) return r.error().message();
    return std::to_string(r->exit_status) + "|" + r->out + "|" + r->err;
  });
  if (!said) GTEST_SKIP() << said.error().message();
  EXPECT_EQ(*said, "1||fix-perms: must run as root (try: sudo tovkline --fix-perms)\n");
  EXPECT_EQ(Calls(), "");
}

}  // namespace
}  // namespace orvn::testing
