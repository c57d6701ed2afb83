/*
 * Tests USB printer discovery against a fake device and sysfs tree built in a temporary folder,
 * and also the JSON form of a printer and the lookups that merge USB printers with a stored
 * network-printer file. FakeTree lays out device files, kernel-style class links and attribute
 * files. Each test builds its own tree, calls Discover, inspect, DiscoverAll or FindByUID with the
 * tree's roots, and checks paths, attributes, UIDs and error texts. FindTest gives its tests one
 * shared setup: four USB printers, one with a serial number, and a network file with two entries.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "internal/api/device.h"
#include "internal/usb/printer.h"
#include "internal/usb/sysfs.h"
#include "tests/support/temp_dir.h"

namespace orvn::usb {
namespace {

namespace fs = std::filesystem;
using Attrs = std::map<std::string, std::string>;

// A fake /dev/usb and /sys/class laid out as the kernel does it: the class
// entry is a symbolic link into the device tree,
//   sys/class/usbmisc/lpN -> ../../devices/usb1/<dev>/<dev>:1.0/usbmisc/lpN
// with a `device` link from the entry to the interface folder, and the
// attributes in the USB device folder.
class FakeTree {
 public:
  // All three folders must exist before any printer is added, because AddPrinter creates entries
  // below them but never creates dev/usb itself; roots_ points discovery at this tree instead of
  // the real /dev/usb and /sys/class.
  FakeTree() {
    fs::create_directories(tmp_.Path("dev/usb"));
    fs::create_directories(tmp_.Path("sys/class/usbmisc"));
    fs::create_directories(tmp_.Path("sys/class/usb"));
    roots_.dev_usb = tmp_.Path("dev/usb");
    roots_.sys_class = tmp_.Path("sys/class");
  }

  const DiscoveryRoots& roots() const { return roots_; }
  std::string DevicePath(const std::string& lp) const { return tmp_.Path("dev/usb/" + lp); }
  std::string Sys(const std::string& rel) const { return tmp_.Path("sys/" + rel); }

  // A device file with its sysfs entry under `cls` ("usbmisc" or "usb");
  // returns the USB device folder.
  std::string AddPrinter(const std::string& lp, const Attrs& attrs,
                         const std::string& cls = "usbmisc") {
    // Discover lists the empty device file; the sysfs entry built below decides whether it counts
    // as a Zebra printer. For lp "lp0" the entry is devices/usb1/1-lp0/1-lp0:1.0/usbmisc/lp0.
    tmp_.Write("dev/usb/" + lp, "");
    std::string dev = "devices/usb1/1-" + lp;
    std::string entry = dev + "/1-" + lp + ":1.0/" + cls + "/" + lp;
    fs::create_directories(Sys(entry));
    // Seen from the entry folder, three steps up reach the USB device folder, so the link lands on
    // that device's 1-lpN:1.0 interface folder.
    fs::create_directory_symlink("../../../1-" + lp + ":1.0", Sys(entry + "/device"));
    fs::create_directory_symlink("../../" + entry, Sys("class/" + cls + "/" + lp));
    // Attribute files go into the device folder, two levels above the interface folder, which is
    // where discovery is expected to read them.
    for (const auto& [name, value] : attrs) tmp_.Write("sys/" + dev + "/" + name, value);
    // canonical resolves any symbolic link in the temporary path, so the result compares equal to
    // the SysPath that discovery reports.
    return fs::canonical(Sys(dev)).string();
  }

  void Write(const std::string& rel, const std::string& content) const {
    // Parent folders are created first, so a test can place a file at any depth.
    fs::create_directories(fs::path(tmp_.Path(rel)).parent_path());
    tmp_.Write(rel, content);
  }
  std::string NetworkFile(const std::string& content) const {
    return tmp_.Write("network-printers.json", content);
  }

 private:
  orvn::testing::TempDir tmp_;
  DiscoveryRoots roots_;
};

// The values keep the trailing newline and padding spaces that sysfs files can have, so the test
// can check that they are trimmed.
const Attrs kZebra = {{"idVendor", "0a5f\n"}, {"idProduct", "0166\n"},
                      {"manufacturer", "Zebra Technologies\n"}, {"product", " ZTC ZD421-203dpi \n"},
                      {"serial", " D4J123456789 \n"}};

std::vector<std::string> Paths(const std::vector<Printer>& printers) {
  std::vector<std::string> out;
  for (const auto& p : printers) out.push_back(p.DevicePath);
  return out;
}

// lp10 sorts before lp2 because paths are compared byte by byte, not by number. lp1 shows that the
// vendor id match ignores letter case, and lp2 shows that both class folders are searched. lp3,
// lp4, lp5 and hiddev0 are each dropped for a different reason.
TEST(DiscoverTest, ListsZebraPrintersInByteOrderOfTheirPaths) {
  FakeTree tree;
  std::string lp0_dev = tree.AddPrinter("lp0", kZebra);
  tree.AddPrinter("lp1", {{"idVendor", "0A5F"}});                  // capitals count
  tree.AddPrinter("lp10", {{"idVendor", "0a5f"}});
  tree.AddPrinter("lp2", {{"idVendor", "0a5f"}}, "usb");           // only under /sys/class/usb
  tree.AddPrinter("lp3", {{"idVendor", "04b8"}});                  // another vendor
  tree.AddPrinter("lp4", {{"product", "no vendor id"}});           // attributes without idVendor
  tree.Write("dev/usb/lp5", "");                                   // no sysfs entry at all
  tree.Write("dev/usb/hiddev0", "");                               // not lp*

  std::vector<Printer> found = Discover(tree.roots());
  EXPECT_EQ(Paths(found), (std::vector<std::string>{tree.DevicePath("lp0"), tree.DevicePath("lp1"),
                                                    tree.DevicePath("lp10"),
                                                    tree.DevicePath("lp2")}));
  ASSERT_FALSE(found.empty());
  const Printer& p = found[0];
  EXPECT_EQ(p.Connection, "usb");
  EXPECT_EQ(p.SysPath, lp0_dev);
  // "0a5f\n" comes back without its newline, and the product and serial lose their surrounding
  // spaces.
  EXPECT_EQ(p.VendorID, "0a5f");
  EXPECT_EQ(p.ProductID, "0166");
  EXPECT_EQ(p.Manufacturer, "Zebra Technologies");
  EXPECT_EQ(p.Product, "ZTC ZD421-203dpi");
  EXPECT_EQ(p.Serial, "D4J123456789");
  EXPECT_EQ(p.UID(), "D4J123456789");
  // A USB printer has no network address and no job attributes.
  EXPECT_TRUE(p.Address.empty());
  EXPECT_FALSE(p.Attrs.has_value());
  // Without a serial number the device path is the UID.
  EXPECT_EQ(found[1].UID(), tree.DevicePath("lp1"));
}

TEST(DiscoverTest, MissingDeviceFolderGivesNoPrinters) {
  // Roots that do not exist give an empty list, not an error.
  DiscoveryRoots roots{"/nonexistent/dev/usb", "/nonexistent/sys/class"};
  EXPECT_TRUE(Discover(roots).empty());
}

// The walk up from <entry>/device is lexical: its first step lands on the
// entry itself, not on the parent of the link's target, and after four
// tests the entry's third ancestor is taken untested.
TEST(InspectTest, FindsTheAttributeFolderByALexicalWalk) {
  FakeTree tree;
  tree.Write("dev/usb/lp0", "");
  // This entry sits deeper than AddPrinter's entries, so each ancestor the walk checks is a
  // different folder.
  const std::string entry = "devices/a/b/c/d/lp0";
  std::filesystem::create_directories(tree.Sys(entry));
  std::filesystem::create_directories(tree.Sys("devices/elsewhere/target"));
  tree.Write("sys/devices/elsewhere/idVendor", "dead");   // reached only by a physical walk
  // Five steps up from the entry folder is sys/devices, so the link points at
  // sys/devices/elsewhere/target. The "dead" idVendor in that target's physical parent must never
  // be read.
  std::filesystem::create_directory_symlink("../../../../../elsewhere/target",
                                            tree.Sys(entry + "/device"));
  std::filesystem::create_directory_symlink("../../" + entry, tree.Sys("class/usbmisc/lp0"));
  const std::string resolved = std::filesystem::canonical(tree.Sys(entry)).string();
  const std::string device = tree.DevicePath("lp0");

  struct Case {
    std::string vendor_at;   // folder below sys/ holding idVendor, "" for none
    std::string want_folder; // expected SysPath; "" when inspect must fail
  };
  // With resolved ending in devices/a/b/c/d/lp0, three parent steps give the folder ending in
  // devices/a/b.
  const std::string ancestor3 = std::filesystem::path(resolved).parent_path().parent_path()
                                    .parent_path().string();
  // The cases run in order, and each one places idVendor in a single folder. In the first case the
  // answer is the link path resolved + "/device", not the link's target.
  const Case cases[] = {
      {"devices/elsewhere/target", resolved + "/device"},  // through the device link
      {entry, resolved},
      {"devices/a/b/c/d", resolved.substr(0, resolved.rfind('/'))},
      {"devices/a/b", ancestor3},   // the fourth ancestor is never tested ...
      {"devices/a", ""},            // ... so the vendor id counts as missing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vendor_at);
    // Every case writes its idVendor here and removes it at the end, so only one placed idVendor
    // exists at a time, besides the "dead" one.
    tree.Write("sys/" + c.vendor_at + "/idVendor", "0a5f\n");
    auto p = inspect(device, tree.roots());
    if (c.want_folder.empty()) {
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(p.error().message(), "idVendor missing for " + device);
    } else {
      ASSERT_TRUE(p.ok()) << p.error().message();
      EXPECT_EQ(p->SysPath, c.want_folder);
      EXPECT_EQ(p->VendorID, "0a5f");
      EXPECT_EQ(p->DevicePath, device);
    }
    std::filesystem::remove(tree.Sys(c.vendor_at + "/idVendor"));
  }
}

TEST(InspectTest, UnresolvableEntryNamesTheDevice) {
  FakeTree tree;
  auto p = inspect("/dev/usb/lp7", tree.roots());
  ASSERT_FALSE(p.ok());
  // rfind with position 0 tests for a prefix; the rest of the message is the system's error text.
  EXPECT_EQ(p.error().message().rfind("resolve sysfs for /dev/usb/lp7: ", 0), 0u)
      << p.error().message();
  // The errno of the failed resolution travels with the error.
  EXPECT_EQ(p.error().sys_errno(), ENOENT);
}

TEST(PrinterTest, AsAPIWritesTheWebPageForm) {
  struct Case {
    Printer p;
    std::string json;
  };
  Printer usb;
  usb.Connection = "usb";
  usb.DevicePath = "/dev/usb/lp0";
  usb.Manufacturer = " Zebra <Technologies> ";
  usb.Product = "  ZD421 ";
  usb.Serial = "D4J1";
  // An empty connection is written as "usb", an empty product gives the name "Zebra Printer", and
  // an empty manufacturer leaves out the key.
  Printer bare;   // empty connection, product and manufacturer
  bare.DevicePath = "/dev/usb/lp3";
  // A "network" printer's uid is "net:" followed by its Address.
  Printer net;
  net.Connection = "network";
  net.Address = "10.0.0.5:9100";
  Printer shouting = net;   // only the exact "network" gets the net: form
  shouting.Connection = "NETWORK";
  shouting.DevicePath = "/dev/usb/lp1";
  const Case cases[] = {
      {usb, R"({"deviceType":"printer","uid":"D4J1","name":"ZD421","connection":"usb",)"
            R"("provider":"com.zebra.printer","manufacturer":"Zebra \u003cTechnologies\u003e"})"},
      {bare, R"({"deviceType":"printer","uid":"/dev/usb/lp3","name":"Zebra Printer",)"
             R"("connection":"usb","provider":"com.zebra.printer"})"},
      {net, R"({"deviceType":"printer","uid":"net:10.0.0.5:9100","name":"Zebra Printer",)"
            R"("connection":"network","provider":"com.zebra.printer"})"},
      {shouting, R"({"deviceType":"printer","uid":"/dev/usb/lp1","name":"Zebra Printer",)"
                 R"("connection":"NETWORK","provider":"com.zebra.printer"})"},
  };
  for (const Case& c : cases) {
    JsonWriter w;
    api::WriteDevice(w, c.p.AsAPI());
    EXPECT_EQ(w.str(), c.json);
  }
}

class FindTest : public ::testing::Test {
 protected:
  // lp1 is added before lp0, so the sorted listing cannot come from the order in which printers
  // were added.
  FindTest() {
    tree_.AddPrinter("lp1", {{"idVendor", "0a5f"}});
    Attrs serial = {{"idVendor", "0a5f"}, {"serial", "ABC"}};
    tree_.AddPrinter("lp0", serial);
    tree_.AddPrinter("lp10", {{"idVendor", "0a5f"}});
    tree_.AddPrinter("lp2", {{"idVendor", "0a5f"}});
    network_ = tree_.NetworkFile(
        R"([{"name":"Shelf","host":"10.0.0.5","port":0},)"
        R"({"name":"Office","host":"fe80::1","port":631,"protocol":"ipp"}])");
  }
  FakeTree tree_;
  std::string network_;
};

TEST_F(FindTest, DiscoverAllListsUsbThenStoredPrinters) {
  // USB printers come first, in byte order of their device paths, and stored printers follow in
  // file order.
  Discovered all = DiscoverAll(network_, tree_.roots());
  ASSERT_FALSE(all.err) << all.err->message();
  std::vector<std::string> uids;
  for (const auto& p : all.printers) uids.push_back(p.UID());
  EXPECT_EQ(uids, (std::vector<std::string>{"ABC", tree_.DevicePath("lp1"), tree_.DevicePath("lp10"),
                                            tree_.DevicePath("lp2"), "net:10.0.0.5:9100",
                                            "ipp:fe80::1:631"}));
  EXPECT_EQ(all.printers[5].Address, "[fe80::1]:631");
  EXPECT_EQ(all.printers[5].Connection, "ipp");
  EXPECT_EQ(all.printers[4].Product, "Shelf");

  // An empty network path loads no stored printers and reports no error.
  Discovered usb_only = DiscoverAll("", tree_.roots());
  EXPECT_FALSE(usb_only.err);
  EXPECT_EQ(usb_only.printers.size(), 4u);
}

TEST_F(FindTest, FindByUIDMatchesExactly) {
  struct Case {
    std::string uid;
    std::string want;   // UID of the printer found, or the error text
    bool ok;
  };
  // Matching is exact: case and surrounding spaces both count, and the empty UID picks the first
  // printer listed.
  const Case cases[] = {
      {"", "ABC", true},   // the first printer: device number 0
      {"ABC", "ABC", true},
      {tree_.DevicePath("lp10"), tree_.DevicePath("lp10"), true},
      {"net:10.0.0.5:9100", "net:10.0.0.5:9100", true},
      {"ipp:fe80::1:631", "ipp:fe80::1:631", true},
      {"abc", "no printer with UID \"abc\"", false},
      {"NET:10.0.0.5:9100", "no printer with UID \"NET:10.0.0.5:9100\"", false},
      {" ABC", "no printer with UID \" ABC\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid);
    auto p = FindByUID(c.uid, network_, tree_.roots());
    ASSERT_EQ(p.ok(), c.ok);
    EXPECT_EQ(c.ok ? p->UID() : p.error().message(), c.want);
  }
}

TEST_F(FindTest, BrokenNetworkFileFailsLookupsButNotListings) {
  // "[{" is JSON that ends too early.
  std::string bad = tree_.NetworkFile("[{");
  const std::string want = "load network printers: parse " + bad +
                           ": unexpected end of JSON input";
  // The listing keeps the USB printers and reports the load error beside them.
  Discovered all = DiscoverAll(bad, tree_.roots());
  ASSERT_TRUE(all.err);
  EXPECT_EQ(all.err->message(), want);
  EXPECT_EQ(all.printers.size(), 4u);

  // A lookup fails on the broken file even for a UID that belongs to a USB printer.
  auto p = FindByUID("ABC", bad, tree_.roots());
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), want);
}

TEST(FindByUIDTest, NoPrintersAtAll) {
  FakeTree tree;
  // With no printers at all, the empty UID and a named UID get the same message, not "no printer
  // with UID".
  for (const std::string uid : {"", "ABC"}) {
    auto p = FindByUID(uid, "", tree.roots());
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message(), "no Zebra printers connected");
  }
}

}  // namespace
}  // namespace orvn::usb
