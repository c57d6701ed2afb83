/*
 * Tests the mDNS scan in two layers. parseAvahiBrowse and unescapeAvahi are checked against fixed
 * text. mdnsScan is checked end to end against a shell script named avahi-browse placed first on
 * PATH, which logs its arguments to args.txt and prints what each test gives it. Rows flattens
 * each Found into one pipe-joined string, so whole result lists compare in one EXPECT_EQ.
 */
#include "internal/discovery/avahi.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace orvn::discovery {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<std::string> Rows(const std::vector<Found>& found) {
  std::vector<std::string> out;
  for (const Found& f : found) {
    out.push_back(f.Name + "|" + f.Host + "|" + std::to_string(f.Port) + "|" + f.Model + "|" +
                  f.Firmware + "|" + f.Source);
  }
  return out;
}

// What `avahi-browse -t -r -p _pdl-datastream._tcp` prints on a network
// with two Zebra printers, a laser printer and some lines it must not use.
const char kBrowse[] =
    "+;eth0;IPv4;Zebra\\032ZD421;_pdl-datastream._tcp;local\n"
    "=;eth0;IPv4;Zebra\\032ZD421\\032\\040Lab\\041;_pdl-datastream._tcp;local;zd421.local;"
    " 192.168.1.30 ;9100;\"product=(ZD421)\"\n"
    "=;eth0;IPv6;ZTC\\032ZT410\\.shop;_pdl-datastream._tcp;local;zt410.local;fe80::1;+9100;\n"
    "=;eth0;IPv4;HP\\032LaserJet;_pdl-datastream._tcp;local;hp.local;192.168.1.40;9100;\n"
    "=;eth0;IPv4;Zebra\\032ZQ520;_pdl-datastream._tcp;local;zq.local;192.168.1.41;91x0;\n"
    "=;eth0;IPv4;Zebra\\032ZQ620;_pdl-datastream._tcp;local;zq.local;192.168.1.45;65536;\n"
    "=;eth0;IPv4;Zebra\\032ZQ630;_pdl-datastream._tcp;local;zq.local;192.168.1.46;0;\n"
    "=;eth0;IPv4;Zebra\\032ZQ640;_pdl-datastream._tcp;local;zq.local;192.168.1.47;-9100;\n"
    "=;eth0;IPv4;Zebra\\032ZQ521;_pdl-datastream._tcp;local;zq.local;  ;9100;\n"
    "=;eth0;IPv4;Zebra\\032short;_pdl-datastream._tcp;local;zq.local;192.168.1.42\n"
    " =;eth0;IPv4;Zebra\\032indented;_pdl-datastream._tcp;local;h;192.168.1.43;9100;\n"
    "Failed to resolve service 'Zebra ZD9' of type '_pdl-datastream._tcp' in domain 'local'\n"
    "=;eth0;IPv4;Zebra\\032ZD620;_pdl-datastream._tcp;local;zd620.local;192.168.1.44;9100";

const std::vector<std::string> kExpected = {
    "Zebra ZD421 (Lab)|192.168.1.30|9100|Zebra ZD421 (Lab)||mdns",
    "ZTC ZT410.shop|fe80::1|9100|ZTC ZT410.shop||mdns",
    "Zebra ZD620|192.168.1.44|9100|Zebra ZD620||mdns",
};

TEST(AvahiTest, ResolvedZebraServicesInOutputOrder) {
  EXPECT_EQ(Rows(parseAvahiBrowse(kBrowse)), kExpected);
  EXPECT_TRUE(parseAvahiBrowse("").empty());
  // The last row has nine empty fields, so its port does not parse.
  EXPECT_TRUE(parseAvahiBrowse(";;;;;;;;;\n=\n=;;;;;;;;\n").empty());
}

// "\195\169" gives two raw bytes, "\000" gives a NUL (hence the explicit length), and "\12" has
// only two digits, so it is no escape.
TEST(AvahiTest, ServiceNamesLoseTheirEscapes) {
  struct Case {
    std::string escaped, plain;
  } cases[] = {
      {"Zebra\\032ZD421", "Zebra ZD421"},
      {"a\\.b\\\\c", "a.b\\c"},
      {"caf\\195\\169", "caf\xc3\xa9"},
      {"\\000x", std::string("\0x", 2)},
      {"\\999", "999"},               // not a byte: the backslash stands for the next character
      {"\\x\\-", "x-"},
      {"\\12", "12"},
      {"end\\", "end\\"},             // a trailing backslash stays
      {"plain", "plain"},
  };
  for (const Case& c : cases) EXPECT_EQ(unescapeAvahi(c.escaped), c.plain) << c.escaped;
}

// A stand-in avahi-browse first on PATH: it records its arguments in
// args.txt beside itself and runs `body`.
class AvahiStubTest : public ::testing::Test {
 protected:
  // Writes the script, makes it executable and puts its directory first on PATH. /usr/bin and /bin
  // stay on PATH so the script's printf, cat and sleep still resolve.
  void Install(const std::string& body) {
    std::string path = dir_.Write("avahi-browse", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " +
                                                      dir_.Path("args.txt") + "\n" + body);
    chmod(path.c_str(), 0755);
    path_.Set("PATH", dir_.path() + ":/usr/bin:/bin");
  }
  // The stop token is empty, so only the deadline can end the scan.
  static ScanContext Within(std::chrono::milliseconds limit) {
    return ScanContext{Clock::now() + limit, {}};
  }

  orvn::testing::TempDir dir_;
  orvn::testing::ScopedEnv path_;
};

TEST_F(AvahiStubTest, RunsTheBrowseByArgumentsAndReadsItsOutput) {
  // The quoted 'EOF' keeps the shell from touching the backslashes in kBrowse.
  Install("cat <<'EOF'\n" + std::string(kBrowse) + "\nEOF\n");
  EXPECT_EQ(Rows(mdnsScan(Within(5s))), kExpected);
  // printf writes each argument on its own line, so this checks both the arguments and their
  // order.
  EXPECT_EQ(dir_.Read("args.txt"), "-t\n-r\n-p\n_pdl-datastream._tcp\n");
}

TEST_F(AvahiStubTest, FailedMissingOrCutBrowsesGiveNothing) {
  // The full listing is printed, but the non-zero exit discards it.
  Install("cat <<'EOF'\n" + std::string(kBrowse) + "\nEOF\nexit 1\n");
  EXPECT_TRUE(mdnsScan(Within(5s)).empty());

  // Output that came before the context ended is not used.
  Install("cat <<'EOF'\n" + std::string(kBrowse) + "\nEOF\nexec sleep 10\n");
  // Finishing well under the 10 s sleep shows the run is cut at the deadline rather than waited
  // out.
  auto start = Clock::now();
  EXPECT_TRUE(mdnsScan(Within(300ms)).empty());
  EXPECT_LT(Clock::now() - start, 2s);

  // An ended context does not start the program at all.
  ASSERT_EQ(unlink(dir_.Path("args.txt").c_str()), 0);
  EXPECT_TRUE(mdnsScan(Within(-1ms)).empty());
  std::stop_source stopped;
  stopped.request_stop();
  // The deadline never comes, so only the requested stop ends this context.
  EXPECT_TRUE(mdnsScan(ScanContext{Clock::time_point::max(), stopped.get_token()}).empty());
  EXPECT_EQ(dir_.Read("args.txt"), "");

  // PATH names a directory that does not exist, so avahi-browse cannot be started.
  orvn::testing::ScopedEnv empty_path("PATH", dir_.Path("nothing-here"));
  EXPECT_TRUE(mdnsScan(Within(5s)).empty());
}

}  // namespace
}  // namespace orvn::discovery
