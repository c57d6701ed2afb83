// The printer routes under /__printers/{uid}/ end to end: the real agent
// with the fake TCP printer stored as a network printer, driven over HTTP
// and HTTPS by curl. Checks the exact bytes each route sends, the replies,
// what is stored, and that a POST from a foreign origin changes nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "tests/running_agent.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_printer.h"
#include "tests/support/printer_queries.h"
#include "tests/support/private_network.h"

namespace orvn::testing {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

class PrinterRoutesAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    printer_.SetCloseAfterReply(true);
    printer_.OnCommand("~HS\r\n",
                       "\x02" "030,0,1,1245,000,0,0,0,000,0,0,0\x03\r\n"
                       "\x02" "000,0,0,0,0,2,4,0,00000000,1,000\x03\r\n\x02" "1234,0\x03\r\n");
    printer_.OnCommand(kQualityQuery, "\"4.0\"\r\n\"20.0\"\r\n\"20.0\"\r\n");
    printer_.OnCommand(kDimsQuery, "\"203\"\r\n\"832\"\r\n\"1218\"\r\n");
    printer_.OnCommand(kHostConfigQuery, "  832 8/MM FULL...... RESOLUTION\r\n");
    agent_.home().Write("orvn-browser-linux/network-printers.json",
                        R"([{"name":"Bench","host":"127.0.0.1","port":)" +
                            std::to_string(printer_.port()) + "}]");
    base_ = "/__printers/net:127.0.0.1:" + std::to_string(printer_.port());
    ASSERT_TRUE(agent_.Start()) << agent_.Log();
  }

  // The connections the printer has seen, once `count` of them have ended.
  Lines Received(size_t count) {
    EXPECT_TRUE(printer_.WaitForClosed(count, 10s)) << count;
    return printer_.Connections();
  }
  // A POST from the agent's own settings origin over HTTPS.
  HttpReply OwnPost(const std::string& route, const std::string& body) {
    return agent_.Request("POST", base_ + route,
                          {"Origin: " + agent_.SelfOrigin(), "Content-Type: application/json"},
                          body, true);
  }

  FakePrinter printer_;
  RunningAgent agent_;
  std::string base_;
};

TEST_F(PrinterRoutesAgentTest, StatusDimsQualityOffsetAndDiagnostics) {
  HttpReply status = agent_.Request("GET", base_ + "/status");
  EXPECT_EQ(status.status, 200) << status.error;
  EXPECT_EQ(status.headers["content-type"], "application/json");
  EXPECT_EQ(status.headers.count("access-control-allow-origin"), 0u);
  EXPECT_EQ(status.body,
            R"({"ok":true,"state":"warning","summary":"Paused","errors":null,"warnings":["Paused"]})"
            "\n");
  EXPECT_EQ(Received(1), (Lines{"~HS\r\n"}));

  HttpReply dims = agent_.Request("GET", base_ + "/dims");
  EXPECT_EQ(dims.body, R"({"dpi":203,"headWidthDots":832,"labelLengthDots":1218})" "\n");
  EXPECT_EQ(Received(2).back(), kDimsQuery);
  EXPECT_NE(agent_.ConfigFile("printer-info.json").find("\"head_width_dots\": 832"),
            std::string::npos);

  HttpReply quality = OwnPost("/quality", R"({"speed":4,"darkness":15})");
  EXPECT_EQ(quality.status, 200) << quality.body;
  EXPECT_EQ(quality.body, R"({"speed":4,"darkness":15})" "\n");
  EXPECT_EQ(Received(3).back(), "~SD15\r\n^XA^PR4,4,4^JUS^XZ\r\n");
  EXPECT_EQ(agent_.Request("GET", base_ + "/quality").body, R"({"speed":4,"darkness":15})" "\n");

  HttpReply offset = OwnPost("/offset", R"({"x_dots":-8,"y_dots":12})");
  EXPECT_EQ(offset.body, R"({"x_dots":-8,"y_dots":12})" "\n");
  EXPECT_NE(agent_.ConfigFile("print-offsets.json").find("\"x_dots\": -8"), std::string::npos);
  EXPECT_NE(agent_.Log().find("http: SetOffset(\"net:127.0.0.1:" +
                              std::to_string(printer_.port()) + "\") x=-8 y=+12"),
            std::string::npos);

  // A page of another site can neither change the quality nor the offset.
  for (auto [route, what] : {std::pair{"/quality", "set-quality"}, {"/offset", "set-offset"},
                             {"/calibrate", "calibrate"}}) {
    HttpReply foreign = agent_.Request("POST", base_ + route,
                                       {"Origin: https://shop.example",
                                        "Content-Type: application/json"},
                                       R"({"speed":14,"darkness":30,"x_dots":1})");
    EXPECT_EQ(foreign.status, 403) << route;
    EXPECT_EQ(foreign.body, std::string("cross-origin ") + what + " rejected\n");
    EXPECT_EQ(foreign.headers.count("access-control-allow-origin"), 0u);
  }
  EXPECT_EQ(agent_.Request("GET", base_ + "/offset").body, R"({"x_dots":-8,"y_dots":12})" "\n");
  EXPECT_EQ(printer_.Connections().size(), 3u);

  HttpReply report = agent_.Request("GET", base_ + "/diagnostics");
  EXPECT_EQ(report.status, 200);
  EXPECT_EQ(report.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(report.body.rfind("Orvenna Quillet \xE2\x80\x94 printer diagnostics\n", 0), 0u);
  EXPECT_NE(report.body.find("=== Host Status (~HS) ===\n"), std::string::npos);
  EXPECT_NE(report.body.find("    Pause: Yes\n"), std::string::npos);
  EXPECT_EQ(report.body.substr(report.body.size() - 22), "=== End of report ===\n");
  EXPECT_EQ(Received(3 + 18).size(), 21u);

  HttpReply head = agent_.Request("HEAD", base_ + "/status");
  EXPECT_EQ(head.status, 405);
  EXPECT_EQ(head.headers["allow"], "GET");
  // A method no pattern takes falls through to the catch-all.
  EXPECT_EQ(agent_.Request("PUT", base_ + "/status").status, 404);
  // A UID with "/" in it (a USB printer without serial) travels as %2F.
  for (const char* uid : {"net:10.9.9.9:9100", "%2Fdev%2Fusb%2Flp9"}) {
    HttpReply gone = agent_.Request("GET", std::string("/__printers/") + uid + "/status");
    EXPECT_EQ(gone.body,
              R"({"ok":false,"state":"offline","summary":"Printer not found","errors":null,"warnings":null})"
              "\n")
        << uid;
  }
}

// Requests from pages of other origins, by Origin or, without it, by
// Referer; pages on the agent's own plain-HTTP address are another origin.
std::vector<Lines> ForeignPages(const RunningAgent& agent) {
  const std::string page = "http://localhost:" + std::to_string(agent.http_port());
  return {
      {"Origin: https://evil.example"},
      {"Origin: " + page, "Sec-Fetch-Site: same-site"},
      {"Referer: " + page + "/lab.html", "Sec-Fetch-Site: same-site"},
      {"Origin: null"},
  };
}

// The routes that make the agent send traffic answer another origin's
// page with 403 and send nothing.
TEST_F(PrinterRoutesAgentTest, RoutesThatReachOutServeNoOtherOrigin) {
  const std::vector<Lines> foreign = ForeignPages(agent_);
  const std::pair<std::string, std::string> routes[] = {
      {base_ + "/status", "status query"},
      {base_ + "/dims?probe=true", "dimension probe"},
      {base_ + "/dims", "dimension probe"},   // nothing stored yet: it would probe
      {base_ + "/quality", "quality probe"},
      {base_ + "/diagnostics", "diagnostics"},
  };
  for (const auto& [route, what] : routes) {
    for (const Lines& headers : foreign) {
      HttpReply r = agent_.Request("GET", route, headers);
      EXPECT_EQ(r.status, 403) << route << " " << headers.front();
      EXPECT_EQ(r.body, "cross-origin " + what + " rejected\n") << route;
      EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
    }
  }
  EXPECT_EQ(printer_.Connections().size(), 0u);

  // The agent's own origin, and a client that names none, are served.
  HttpReply own = agent_.Request("GET", base_ + "/status", {"Origin: " + agent_.SelfOrigin()},
                                 "", true);
  EXPECT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(Received(1), (Lines{"~HS\r\n"}));
  EXPECT_EQ(agent_.Request("GET", base_ + "/dims").status, 200);
  EXPECT_EQ(Received(2).back(), kDimsQuery);
  // Stored dimensions are read without reaching the printer, for anyone.
  HttpReply stored = agent_.Request("GET", base_ + "/dims", foreign.front());
  EXPECT_EQ(stored.body, R"({"dpi":203,"headWidthDots":832,"labelLengthDots":1218})" "\n");
  EXPECT_EQ(printer_.Connections().size(), 2u);
}

// The same for the network scan, in a private network should the refusal
// fail.
TEST(AgentInternalRoutesTest, NoOtherOriginStartsANetworkScan) {
  ONLY_IN_PRIVATE_NETWORK();
  RunningAgent agent;
  ASSERT_TRUE(agent.Start()) << agent.Log();
  for (const Lines& headers : ForeignPages(agent)) {
    HttpReply r =
        agent.Request("GET", "/__network-printers/scan?extra_subnets=10.77.0.0/24", headers);
    EXPECT_EQ(r.status, 403) << headers.front();
    EXPECT_EQ(r.body, "cross-origin scan rejected\n");
  }
  EXPECT_EQ(agent.Log().find("network scan"), std::string::npos) << agent.Log();
}

TEST_F(PrinterRoutesAgentTest, CalibrateAnswersAtOnceAndProbesDimensionsEightSecondsLater) {
  auto sent = std::chrono::steady_clock::now();
  HttpReply calibrate = OwnPost("/calibrate", "");
  EXPECT_EQ(calibrate.status, 204) << calibrate.body;
  EXPECT_EQ(calibrate.body, "");
  // Nothing stored yet: the quality is read first, then the calibration.
  EXPECT_EQ(Received(4), (Lines{kQualityQuery, kHostConfigQuery,
                                "^XA^MNW^LT0^LH0,0^FWN^PW832^JUS^XZ\r\n", "^XA~JC^XZ\r\n"}));
  std::string uid = "net:127.0.0.1:" + std::to_string(printer_.port());
  EXPECT_NE(agent_.Log().find("http: Calibrate(\"" + uid + "\") sent ~JC"), std::string::npos);
  std::string info = agent_.ConfigFile("printer-info.json");
  EXPECT_NE(info.find("\"last_calibrated_at\""), std::string::npos) << info;
  EXPECT_NE(info.find("\"speed\": 4"), std::string::npos) << info;
  EXPECT_EQ(info.find("\"last_dims_probed_at\""), std::string::npos) << info;

  std::string probed = "post-calibrate probe(\"" + uid + "\"): dpi=203 width=832 length=1218";
  ASSERT_TRUE(Eventually([&] { return agent_.Log().find(probed) != std::string::npos; }, 15s))
      << agent_.Log();
  std::vector<std::chrono::steady_clock::time_point> accepted = printer_.AcceptedAt();
  ASSERT_EQ(accepted.size(), 5u);
  EXPECT_GE(accepted[4] - sent, 8s);
  EXPECT_EQ(printer_.Connections()[4], kDimsQuery);
  info = agent_.ConfigFile("printer-info.json");
  EXPECT_NE(info.find("\"last_dims_probed_at\""), std::string::npos) << info;
  EXPECT_NE(info.find("\"label_length_dots\": 1218"), std::string::npos) << info;
}

}  // namespace
}  // namespace orvn::testing
