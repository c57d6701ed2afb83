// USB discovery through the real binary: in a private mount namespace, tmpfs
// folders over /dev and /sys/class hold fake device files and a fake sysfs
// tree laid out as the kernel lays it out, and `--list` must find exactly
// the Zebra printers among them.
#include <gtest/gtest.h>

#include "tests/agent_process.h"
#include "tests/support/temp_dir.h"

namespace orvn::testing {
namespace {

// Builds the fake tree and runs the agent inside the namespace.
const char kScript[] = R"(set -e
mount -t tmpfs none /dev
mount -t tmpfs none /sys/class
mkdir -p /dev/usb /sys/class/usbmisc /sys/class/usb
devs=/sys/class/devices/pci0000:00/usb1
mkdev() { # name usbdev vendor product manufacturer product-name serial
  d=$devs/$2; mkdir -p "$d/$2:1.0/usbmisc/$1"
  printf '%s\n' "$3" > "$d/idVendor"; printf '%s\n' "$4" > "$d/idProduct"
  printf '%s\n' "$5" > "$d/manufacturer"; printf '%s\n' "$6" > "$d/product"
  [ -n "$7" ] && printf '%s\n' "$7" > "$d/serial"
  ln -s "../devices/pci0000:00/usb1/$2/$2:1.0/usbmisc/$1" "/sys/class/usbmisc/$1"
  touch "/dev/usb/$1"
}
mkdev lp0 1-1 0a5f 0085 'Zebra Technologies' 'ZTC ZD421-203dpi' '  ZBR123  '
mkdev lp1 1-2 04b8 0202 'Seiko Epson' 'Receipt' 'EPS1'
mkdev lp10 1-3 0A5F 00a1 'Zebra Technologies' '  ' ''
touch /dev/usb/lp2   # no sysfs entry at all
exec "$AGENT" --list
)";

TEST(UsbNamespaceTest, ListFindsOnlyZebraPrintersInPathOrder) {
  TempDir home;
  std::vector<std::string> argv{"unshare", "-m", "--propagation", "private", "sh", "-c", kScript};
  RunOptions opts;
  opts.env = EnvironWith({std::string("AGENT=") + AgentBinary(), "XDG_CONFIG_HOME=" + home.path()},
                         {"TOVK_NETWORK_PRINTERS_PATH"});
  opts.timeout = std::chrono::seconds(20);
  Expected<RunResult> probe = orvn::Run({"unshare", "-m", "--propagation", "private", "sh", "-c",
                                   "mount -t tmpfs none /sys/class"});
  if (!probe.ok() || probe->exit_status != 0) {
    GTEST_SKIP() << "this machine cannot make a private mount namespace (needs root): "
                 << (probe.ok() ? probe->err : probe.error().message());
  }
  Expected<RunResult> r = orvn::Run(argv, opts);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->exit_status, 0) << r->err;
  EXPECT_EQ(r->out,
            "/dev/usb/lp0            usb      vendor=0a5f product=0085 "
            "manufacturer=\"Zebra Technologies\" name=\"ZTC ZD421-203dpi\" serial=ZBR123\n"
            "/dev/usb/lp10           usb      vendor=0A5F product=00a1 "
            "manufacturer=\"Zebra Technologies\" name=\"\" serial=\n");
}

}  // namespace
}  // namespace orvn::testing
