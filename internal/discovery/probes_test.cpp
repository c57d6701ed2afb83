// The probes against fake hosts on 127.0.0.1, and inside a private network
// namespace where a redirect must lead back to the probed address.
#include "internal/discovery/probes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/common/subprocess.h"
#include "internal/discovery/fake_host_test_util.h"
#include "tests/support/fake_printer.h"
#include "tests/support/private_network.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace orvn::discovery {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The deadline is `limit` from now, and the stop token is default-built, so stop_possible() is
// false and the loop sets no stop callback; a negative limit gives a deadline already past.
ScanContext Within(std::chrono::milliseconds limit) { return ScanContext{Clock::now() + limit, {}}; }

// Joins every field with bars, or gives "none", so one string comparison checks a whole report; an
// empty Firmware shows as two bars in a row, as in the ipp rows.
std::string Row(const std::optional<Found>& f) {
  if (!f) return "none";
  return f->Name + "|" + f->Host + "|" + std::to_string(f->Port) + "|" + f->Model + "|" +
         f->Firmware + "|" + f->Source;
}

TEST(RawProbeTest, ZebraRepliesToTheHostQueryAreFound) {
  orvn::testing::FakePrinter printer;
  // The expected row takes the model from the first comma-separated field of the reply and the
  // firmware from the second.
  printer.OnCommand("~HI\r\n", "\x02ZT410-203dpi,V75.20.01Z,8,4096KB\x03\r\n");
  std::optional<Found> f = probeHost(Within(5s), "127.0.0.1", printer.port());
  EXPECT_EQ(Row(f), "ZT410-203dpi|127.0.0.1|" + std::to_string(printer.port()) +
                        "|ZT410-203dpi|V75.20.01Z|probe");
  // A single recorded connection carrying only the query shows that the probe sent nothing more
  // and opened no second connection.
  ASSERT_TRUE(printer.WaitForClosed(1, 2000ms));
  EXPECT_EQ(printer.Connections(), std::vector<std::string>{"~HI\r\n"});
}

TEST(RawProbeTest, OtherRepliesSilenceAndRefusalFindNothing) {
  // Only the third reply is expected to be found, with its model and firmware split at the comma.
  struct Case {
    const char* reply;
    const char* row;
  } cases[] = {
      {"HP LaserJet\r\n", "none"},
      {"\x02\x03", "none"},
      {"zd420-300dpi,V1\r\n", "zd420-300dpi|127.0.0.1|PORT|zd420-300dpi|V1|probe"},
  };
  for (const Case& c : cases) {
    orvn::testing::FakePrinter printer;
    printer.OnCommand("~HI\r\n", c.reply);
    std::string row = c.row;
    // Each case makes a new fake printer, whose port is only known now, so the PORT placeholder is
    // swapped for it.
    if (size_t at = row.find("PORT"); at != std::string::npos) {
      row.replace(at, 4, std::to_string(printer.port()));
    }
    EXPECT_EQ(Row(probeHost(Within(5s), "127.0.0.1", printer.port())), row) << c.reply;
  }

  // A printer that never answers is given up after the reply time-out.
  orvn::testing::FakePrinter silent;
  auto start = Clock::now();
  EXPECT_EQ(Row(probeHost(Within(5s), "127.0.0.1", silent.port())), "none");
  // At least the 500 ms reply time-out, less 50 ms of slack, and well under the 5 s context, so
  // the probe's own step time-out ended it.
  EXPECT_GE(Clock::now() - start, 450ms);
  EXPECT_LT(Clock::now() - start, 2s);

  // A refused connection, and an ended context that connects nowhere.
  uint16_t closed_port = silent.port();
  { orvn::testing::FakePrinter gone; closed_port = gone.port(); }
  // The printer inside the braces is already destroyed, so its port is expected to refuse the
  // connection.
  EXPECT_EQ(Row(probeHost(Within(5s), "127.0.0.1", closed_port)), "none");
  orvn::testing::FakePrinter untouched;
  untouched.OnCommand("~HI\r\n", "ZD421,V1");
  // With the deadline already past, RawProbe::Start sees the loop ended and finishes before
  // opening a socket; the sleep gives a stray connection time to arrive before the check that none
  // did.
  EXPECT_EQ(Row(probeHost(Within(-1ms), "127.0.0.1", untouched.port())), "none");
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(untouched.Connections().empty());
}

// The expected rows show this title tidied to "ZTC ZD421-203dpi ZPL".
const std::string kZebraPage =
    "<html><head><TITLE>Zebra Technologies ZTC ZD421-203dpi ZPL (ZD421)</TITLE></head></html>";

TEST(WebProbeTest, ZebraPagesAreFoundUnderTheirTidiedTitle) {
  FakeHost host("127.0.0.1", 0, "\r\n\r\n", FakeHost::Always(FakeHost::HttpReply(200, "", kZebraPage)));
  std::string port = std::to_string(host.port());
  EXPECT_EQ(Row(probeIPP(Within(5s), "127.0.0.1", host.port())),
            "ZTC ZD421-203dpi ZPL|127.0.0.1|" + port + "|ZTC ZD421-203dpi ZPL||ipp");
  std::vector<std::string> requests = host.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // rfind(prefix, 0) == 0 is a starts-with test; the Host header carries the address with its
  // non-default port.
  EXPECT_EQ(requests[0].rfind("GET / HTTP/1.1\r\n", 0), 0u) << requests[0];
  EXPECT_NE(requests[0].find("Host: 127.0.0.1:" + port + "\r\n"), std::string::npos) << requests[0];
}

TEST(WebProbeTest, StatusTitleAndPageSizeDecide) {
  // The closing tag lies beyond the 8192 bytes the probe keeps, so the page it judges holds no
  // complete title.
  std::string late_title = "<title>Zebra ZD421" + std::string(8200, ' ') + "</title>";
  // The chunk sizes are hex counts: 7 for "<title>", 9 for "Zebra ZT4" and 8 for "</title>", and
  // the zero chunk ends the body.
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "7\r\n<title>\r\n9\r\nZebra ZT4\r\n8\r\n</title>\r\n0\r\n\r\n";
  // There is no length and no chunking, so the body only ends when the host closes the connection.
  std::string unframed = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n<title>ZQ630</title>";
  struct Case {
    const char* what;
    std::string reply;
    const char* name;
  } cases[] = {
      {"404", FakeHost::HttpReply(404, "", kZebraPage), "none"},
      {"other title", FakeHost::HttpReply(200, "", "<title>LaserJet 4</title>"), "none"},
      {"no title", FakeHost::HttpReply(200, "", "<p>ZD421</p>"), "none"},
      {"title past 8192 bytes", FakeHost::HttpReply(200, "", late_title), "none"},
      {"chunked", chunked, "Zebra ZT4"},
      {"ended by close", unframed, "ZQ630"},
      {"not http", "SSH-2.0-OpenSSH\r\n", "none"},
  };
  for (const Case& c : cases) {
    FakeHost host("127.0.0.1", 0, "\r\n\r\n", FakeHost::Always(c.reply));
    std::optional<Found> f = probeIPP(Within(5s), "127.0.0.1", host.port());
    EXPECT_EQ(f ? f->Name : "none", c.name) << c.what;
  }
}

// Redirects lead only back to the probed address, which must not be a
// loopback one: these tests run in a private network namespace, where the
// probed printer is 10.77.0.5 and 10.77.0.6 is another device.
class RedirectTest : public ::testing::Test {
 protected:
  // Adds the test's addresses (inside the namespace only).
  static void AddAddresses() {
    ASSERT_EQ(orvn::testing::Ip({"addr", "add", "10.77.0.5/24", "dev", "br0"}), "");
    ASSERT_EQ(orvn::testing::Ip({"addr", "add", "10.77.0.6/24", "dev", "br0"}), "");
  }
  static std::optional<Found> Probe() { return probeIPP(Within(5s), "10.77.0.5", kWebPort); }
};

TEST_F(RedirectTest, FollowedUpToTenTimesOnTheProbedHost) {
  ONLY_IN_PRIVATE_NETWORK();
  AddAddresses();
  // Each request for /N is sent on to /N+1; /final is the printer's page.
  int hops = 0;
  std::mutex mu;
  FakeHost chain("10.77.0.5", kWebPort, "\r\n\r\n", [&](const std::string& request) {
    std::lock_guard<std::mutex> lock(mu);
    if (request.rfind("GET /final ", 0) == 0) return FakeHost::HttpReply(200, "", kZebraPage);
    // substr(5) starts right after "GET /", so for "GET /3 HTTP/1.1" stoi gives 3; the bare "/"
    // counts as 0.
    int n = request.rfind("GET / ", 0) == 0 ? 0 : std::stoi(request.substr(5));
    std::string location = "Location: /";
    // With hops 10, / leads to /1 and so on up to /9, which leads to /final because 9 + 1 == 10:
    // ten redirects and eleven requests.
    location += n + 1 == hops ? "final" : std::to_string(n + 1);
    location += "\r\n";
    // Alternating codes check that both 302 and 308 are followed.
    return FakeHost::HttpReply(n % 2 == 0 ? 302 : 308, location, "");
  });
  {
    std::lock_guard<std::mutex> lock(mu);
    // Set under the lock because the handler reads hops on the host's own thread.
    hops = 10;
  }
  EXPECT_EQ(Row(Probe()), "ZTC ZD421-203dpi ZPL|10.77.0.5|631|ZTC ZD421-203dpi ZPL||ipp");
  EXPECT_EQ(chain.Requests().size(), 11u);
  {
    std::lock_guard<std::mutex> lock(mu);
    hops = 11;
  }
  // With hops 11 the eleventh redirect takes redirects_ past kMaxRedirects, so Redirect ends the
  // probe with nothing.
  EXPECT_FALSE(Probe());
}

TEST_F(RedirectTest, LeadsOnlyBackToTheProbedAddressOnTheWebPorts) {
  ONLY_IN_PRIVATE_NETWORK();
  AddAddresses();
  std::mutex mu;
  std::string location;
  FakeHost printer("10.77.0.5", kWebPort, "\r\n\r\n", [&](const std::string&) {
    std::lock_guard<std::mutex> lock(mu);
    return FakeHost::HttpReply(302, "Location: " + location + "\r\n", "");
  });
  auto page = FakeHost::Always(FakeHost::HttpReply(200, "", kZebraPage));
  // These hosts listen wherever a refused redirect could lead, and the checks after the loop show
  // none of them was reached.
  FakeHost web("10.77.0.5", 80, "\r\n\r\n", page);
  FakeHost raw_port("10.77.0.5", kRawPort, "\r\n\r\n", page);
  FakeHost other_device("10.77.0.6", kWebPort, "\r\n\r\n", page);
  FakeHost local_service("127.0.0.1", 0, "\r\n\r\n", page);
  const std::string local_port = std::to_string(local_service.port());
  auto redirect_to = [&](const std::string& to) {
    std::lock_guard<std::mutex> lock(mu);
    location = to;
  };

  // In order: loopback by address, by name and over IPv6, the unspecified address, another device,
  // the probed host on the raw port, a host name, and the probed address in IPv4-mapped IPv6 form,
  // which compares unequal to the IPv4 addr_.
  const std::string refused[] = {
      "http://127.0.0.1:" + local_port + "/__network-printers/scan",
      "http://localhost:" + local_port + "/",
      "http://[::1]:" + local_port + "/",
      "http://0.0.0.0:631/",
      "http://10.77.0.6:631/",
      "http://10.77.0.5:9100/",
      "http://printer.local/",
      "http://[::ffff:10.77.0.5]/",
  };
  for (const std::string& to : refused) {
    redirect_to(to);
    EXPECT_FALSE(Probe()) << to;
  }
  EXPECT_TRUE(local_service.Requests().empty());
  EXPECT_TRUE(other_device.Requests().empty());
  EXPECT_TRUE(raw_port.Requests().empty());
  EXPECT_TRUE(web.Requests().empty());

  // The same address on port 80, by address or by a path alone.
  redirect_to("http://10.77.0.5/x?y=1");
  // The report keeps the probed port 631, not the port the redirect led to.
  EXPECT_EQ(Row(Probe()), "ZTC ZD421-203dpi ZPL|10.77.0.5|631|ZTC ZD421-203dpi ZPL||ipp");
  ASSERT_EQ(web.Requests().size(), 1u);
  EXPECT_EQ(web.Requests()[0].rfind("GET /x?y=1 HTTP/1.1\r\n", 0), 0u);
  // The resolved URL has no port, so the Host header carries the bare address.
  EXPECT_NE(web.Requests()[0].find("Host: 10.77.0.5\r\n"), std::string::npos);

  // A 3xx without a Location is the answer itself; other schemes are not
  // followed.
  for (const std::string& to : {std::string(""), std::string("ftp://10.77.0.5:631/")}) {
    redirect_to(to);
    EXPECT_FALSE(Probe()) << to;
  }
}

// A redirect to https is followed when the page's certificate is trusted by
// the system (here through SSL_CERT_FILE) and names the address.
TEST_F(RedirectTest, HttpsPagesNeedATrustedCertificateForTheirAddress) {
  ONLY_IN_PRIVATE_NETWORK();
  AddAddresses();
  orvn::testing::TempDir dir;
  Expected<RunResult> made = orvn::Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                  "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                                  "/CN=printer", "-addext", "subjectAltName=IP:10.77.0.5",
                                  "-keyout", dir.Path("key.pem"), "-out", dir.Path("cert.pem")},
                                 RunOptions{.merge_stderr = true});
  ASSERT_TRUE(made && made->exit_status == 0) << (made ? made->out : made.error().message());
  FakeHost secure("10.77.0.5", 443, "\r\n\r\n", FakeHost::Always(FakeHost::HttpReply(200, "", kZebraPage)));
  secure.UseTLS(dir.Read("cert.pem"), dir.Read("key.pem"));
  FakeHost printer("10.77.0.5", kWebPort, "\r\n\r\n",
                   FakeHost::Always(FakeHost::HttpReply(302, "Location: https://10.77.0.5/s\r\n", "")));

  {
    // Each Probe() builds a new ProbeLoop and with it a new TLS context, so the default verify
    // paths are read again after the variable changes; here they trust nothing and the handshake
    // fails before any request.
    orvn::testing::ScopedEnv untrusted("SSL_CERT_FILE", dir.Write("empty.pem", ""));
    EXPECT_FALSE(Probe());
    EXPECT_TRUE(secure.Requests().empty());
  }
  orvn::testing::ScopedEnv trusted("SSL_CERT_FILE", dir.Path("cert.pem"));
  EXPECT_EQ(Row(Probe()), "ZTC ZD421-203dpi ZPL|10.77.0.5|631|ZTC ZD421-203dpi ZPL||ipp");
  ASSERT_EQ(secure.Requests().size(), 1u);
  EXPECT_EQ(secure.Requests()[0].rfind("GET /s HTTP/1.1\r\n", 0), 0u);
}

TEST(WebProbeTest, SilentPagesAndEndedContextsEndTheProbe) {
  FakeHost silent("127.0.0.1", 0, "\r\n\r\n", [](const std::string&) { return std::nullopt; });
  auto start = Clock::now();
  EXPECT_FALSE(probeIPP(Within(5s), "127.0.0.1", silent.port()));
  // The silent host leaves the probe to its 700 ms whole-probe timer, less 50 ms of slack.
  EXPECT_GE(Clock::now() - start, 650ms);
  EXPECT_LT(Clock::now() - start, 2s);

  // The context ends before the probe's own time-out: so does the probe.
  start = Clock::now();
  // The 150 ms deadline fires the loop's timer, whose End runs the probe's hook and finishes it
  // well before its own 700 ms.
  EXPECT_FALSE(probeIPP(Within(150ms), "127.0.0.1", silent.port()));
  EXPECT_LT(Clock::now() - start, 600ms);

  std::stop_source stop;
  // The stop comes from another thread after 100 ms; with the deadline at max no timer is armed,
  // so only the posted End can end the probe.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  start = Clock::now();
  EXPECT_FALSE(probeIPP(ScanContext{Clock::time_point::max(), stop.get_token()}, "127.0.0.1",
                        silent.port()));
  EXPECT_LT(Clock::now() - start, 600ms);
}

}  // namespace
}  // namespace orvn::discovery
