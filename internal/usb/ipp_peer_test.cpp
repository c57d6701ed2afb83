// IPP against a real peer: CUPS's ippeveprinter, inside mount, network and
// PID namespaces of the test's own (a private loopback, its own system bus
// and avahi, which ippeveprinter needs for DNS-SD). Everything started in
// there ends with the namespace's first process.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "internal/common/subprocess.h"
#include "tests/support/temp_dir.h"

namespace orvn::usb {
namespace {

// -m, -n and -p give private mount, network and PID namespaces. -f forks, so the command becomes
// the first process of the new PID namespace, and --kill-child ends it if unshare dies.
const char kUnshare[] = "unshare";
// Private propagation keeps the tmpfs that the script mounts on /run from reaching the host.
const std::vector<std::string> kNamespaces{"-m", "-n", "-p", "-f", "--kill-child",
                                           "--propagation", "private"};

// The script brings up loopback, which starts down in a new network namespace, and gives dbus and
// avahi a fresh /run. It then polls port 8631 through bash's /dev/tcp up to 100 times, 0.1 s
// apart. Next it runs the probe and waits up to 50 tries for a spooled file. set -e stops at the
// first failing setup step.
const char kScript[] = R"sh(set -e
ip link set lo up
mount -t tmpfs none /run
mkdir -p /run/dbus /run/avahi-daemon
dbus-daemon --system --fork --nopidfile
avahi-daemon -D --no-drop-root --no-chroot --no-rlimits 2>/dev/null
ippeveprinter -p 8631 -f application/vnd.zebra-zpl -d "$SPOOL" -k OrvnTestZebra \
  >"$LOGS/ippeveprinter.log" 2>&1 &
for i in $(seq 100); do
  (exec 3<>/dev/tcp/127.0.0.1/8631) 2>/dev/null && break
  [ "$i" = 100 ] && { echo "ippeveprinter did not listen on 8631"; exit 1; }
  sleep 0.1
done
"$PROBE" 127.0.0.1:8631 "$DATA" attrs
for i in $(seq 50); do
  ls "$SPOOL"/*.dat >/dev/null 2>&1 && break
  sleep 0.1
done
for f in "$SPOOL"/*.dat; do printf 'spooled: %s\n' "$(cat "$f")"; done
)sh";

std::vector<std::string> Argv(const std::vector<std::string>& command) {
  std::vector<std::string> argv{kUnshare};
  argv.insert(argv.end(), kNamespaces.begin(), kNamespaces.end());
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

// Running "true" under the same flags tells whether this machine allows the namespaces, so the
// test is skipped rather than failed where it does not.
TEST(IppPeerTest, PrintsAJobAndReadsTheResolution) {
  RunOptions probe_opts;
  probe_opts.timeout = std::chrono::seconds(10);
  Expected<RunResult> probe = orvn::Run(Argv({"true"}), probe_opts);
  if (!probe.ok() || probe->exit_status != 0) {
    GTEST_SKIP() << "this machine does not allow private namespaces (unshare needs root): "
                 << (probe.ok() ? probe->err : probe.error().message());
  }
  for (const char* tool : {"/usr/sbin/ippeveprinter", "/usr/sbin/avahi-daemon"}) {
    ASSERT_EQ(access(tool, X_OK), 0) << tool << " is missing: run scripts/install-deps.sh";
  }

  testing::TempDir dir;
  ASSERT_EQ(mkdir(dir.Path("spool").c_str(), 0700), 0);
  const std::string data = "^XA^FO50,50^A0N,40,40^FDipp peer^FS^XZ";
  RunOptions opts;
  opts.timeout = std::chrono::seconds(60);
  opts.merge_stderr = true;
  // The script reads SPOOL, LOGS, PROBE and DATA. The proxy variables are listed because libcurl
  // takes proxy settings from the environment, which could divert the request to 127.0.0.1.
  opts.env = EnvironWith({"SPOOL=" + dir.Path("spool"), "LOGS=" + dir.path(),
                          std::string("PROBE=") + ORVN_IPP_PEER_PROBE, "DATA=" + data},
                         {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"});
  Expected<RunResult> r = orvn::Run(Argv({"bash", "-c", kScript}), opts);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->exit_status, 0) << r->out << dir.Read("ippeveprinter.log");
  // The probe prints its write and resolution results, then the script prints the spooled
  // document, which must equal the data sent, byte for byte.
  EXPECT_EQ(r->out, "write: ok\nresolution: 600x600\nspooled: " + data + "\n")
      << dir.Read("ippeveprinter.log");
}

}  // namespace
}  // namespace orvn::usb
