// The raw test print and the system information route through the real
// binary: the agent on free loopback ports, curl as the client, the fake
// TCP printer as the printer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <regex>

#include "internal/common/json_reader.h"
#include "internal/common/subprocess.h"
#include "internal/server/info.h"
#include "tests/running_agent.h"
#include "tests/support/fake_printer.h"

namespace orvn::testing {
namespace {

using namespace std::chrono_literals;

TEST(TestPrintRouteTest, PrintsForTheAgentsOwnOriginAndCommandLineClientsOnly) {
  FakePrinter printer;
  RunningAgent agent;
  // The uid the agent gives a network printer, built from the fake printer's loopback address and
  // port.
  const std::string uid = "net:127.0.0.1:" + std::to_string(printer.port());
  // One printer in the agent's configuration, so the request without a uid below must also land on
  // it.
  agent.home().Write("orvn-browser-linux/network-printers.json",
                     "[{\"name\":\"Bench\",\"host\":\"127.0.0.1\",\"port\":" +
                         std::to_string(printer.port()) + "}]");
  ASSERT_TRUE(agent.Start()) << agent.Log();
  // The shared tail of both successful replies, after each reply's own byte count.
  const std::string ok_reply = ",\"ok\":true,\"printer\":\"127.0.0.1:" +
                               std::to_string(printer.port()) + "\",\"uid\":\"" + uid + "\"}\n";

  // A command-line client: no Origin, no Referer; the uid named.
  HttpReply plain = agent.Request("POST", "/__test-print?uid=" + uid, {}, "^XA^FDone^FS^XZ");
  EXPECT_EQ(plain.status, 200) << plain.error;
  EXPECT_EQ(plain.headers["content-type"], "application/json");
  // 15 is the length of the body: five three-character pieces, ^XA, ^FD, one, ^FS and ^XZ.
  EXPECT_EQ(plain.body, "{\"bytes\":15" + ok_reply);

  // The agent's own pages, over HTTPS; no uid: the first printer.
  HttpReply own = agent.Request("POST", "/__test-print",
                                {"Origin: " + agent.SelfOrigin(), "Content-Type: text/plain"},
                                "^XA^FDtwo & <3>^FS^XZ", true);
  EXPECT_EQ(own.status, 200) << own.error;
  // 21 bytes: the text between ^FD and ^FS is 9 characters ("two & <3>") plus four three-character
  // codes. The & and < > reach the printer unchanged.
  EXPECT_EQ(own.body, "{\"bytes\":21" + ok_reply);

  // Another origin, by Origin or by Referer: refused before anything is read.
  for (const std::string& header :
       {std::string("Origin: https://shop.example"), std::string("Origin: null"),
        std::string("Referer: https://shop.example/page")}) {
    HttpReply foreign = agent.Request("POST", "/__test-print?uid=" + uid, {header}, "^XA^XZ");
    EXPECT_EQ(foreign.status, 403) << header;
    EXPECT_EQ(foreign.body, "{\"error\":\"cross-origin test print rejected\"}\n") << header;
  }
  // Even with a foreign Origin, the wrong method gets 405 and an Allow header rather than the
  // cross-origin 403.
  HttpReply get = agent.Request("GET", "/__test-print", {"Origin: https://shop.example"});
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.headers["allow"], "POST");
  // (4u << 20) + 1 is 4194305 bytes, one byte over a 4 MiB body limit.
  HttpReply huge = agent.Request("POST", "/__test-print", {}, std::string((4u << 20) + 1, 'Z'));
  EXPECT_EQ(huge.status, 400) << huge.error;
  EXPECT_EQ(huge.body, "{\"error\":\"http: request body too large\"}\n");
  // Refused on its length alone: the client gets no "100 Continue" and
  // never sends the body.
  RunOptions big;
  big.input = std::string((4u << 20) + 1, 'Z');
  big.timeout = std::chrono::seconds(30);
  // curl waits up to 30 seconds for "100 Continue" before sending anyway. The -v trace goes to
  // stderr, -w prints only the status code to stdout, and -o discards the reply body.
  Expected<RunResult> expect = orvn::Run(
      {"curl", "-sS", "-v", "-o", "/dev/null", "-w", "%{http_code}", "-H",
       "Expect: 100-continue", "--expect100-timeout", "30", "--data-binary", "@-",
       "http://127.0.0.1:" + std::to_string(agent.http_port()) + "/__test-print"},
      big);
  ASSERT_TRUE(expect.ok()) << expect.error().message();
  EXPECT_EQ(expect->out, "400");
  EXPECT_EQ(expect->err.find("100 Continue"), std::string::npos) << expect->err;

  // Only the two accepted prints may open a connection to the fake printer; the refused and
  // oversized requests never reach it.
  ASSERT_TRUE(printer.WaitForClosed(2, 5s));
  EXPECT_EQ(printer.Connections(),
            (std::vector<std::string>{"^XA^FDone^FS^XZ", "^XA^FDtwo & <3>^FS^XZ"}));
  // A template for one history line: %d and %s are replaced below, and ts only has to look like an
  // ISO time ending in Z.
  const std::string line =
      "\\{\"ts\":\"[0-9T:.-]+Z\",\"src\":\"http\",\"uid\":\"" + uid +
      "\",\"origin\":\"/__test-print\",\"bytes\":%d,\"zpl\":\"%s\"\\}\n";
  std::string want = line;
  want.replace(want.find("%d"), 2, "15").replace(want.find("%s"), 2, "\\^XA\\^FDone\\^FS\\^XZ");
  std::string second = line;
  second.replace(second.find("%d"), 2, "21")
      .replace(second.find("%s"), 2, "\\^XA\\^FDtwo \\\\u0026 \\\\u003c3\\\\u003e\\^FS\\^XZ");
  std::string history = agent.ConfigFile("zpl-history.jsonl");
  // regex_match covers the whole file, so it must hold exactly these two lines in this order.
  EXPECT_TRUE(std::regex_match(history, std::regex(want + second))) << history;
  EXPECT_EQ(agent.Stop(), 0);
}

TEST(InfoRouteTest, DescribesTheMachineBehindTheOriginGate) {
  RunningAgent agent;
  // Approves one origin for the checks at the end of this test.
  agent.SetEnv("TOVK_ALLOWED_ORIGINS=https://approved.example");
  ASSERT_TRUE(agent.Start()) << agent.Log();

  // No Origin or Referer, as from a command-line client, so the information is given directly.
  HttpReply r = agent.Request("GET", "/__info");
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.headers["content-type"], "application/json");
  Expected<Json> j = ParseJson(r.body);
  ASSERT_TRUE(j.ok()) << r.body;
  std::vector<std::string> keys;
  // Compared as an ordered list, so the order of the keys is checked as well as their names.
  for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"hostname", "machineId", "os", "osPretty", "kernel",
                                            "agentVersion", "arch"}));
  // Zeroed with room for one more byte, so the name stays NUL-terminated even if gethostname
  // truncates it.
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(gethostname(host, HOST_NAME_MAX), 0);
  EXPECT_EQ((*j)["hostname"], host);
  EXPECT_EQ((*j)["os"], "linux");
  EXPECT_EQ((*j)["agentVersion"], "2.6.15");

  // Never the machine's own identifier; systemd's derivation for this
  // agent's application ID where systemd-id128 can tell.
  const std::string raw = server::readMachineID();
  const std::string id = (*j)["machineId"];
  if (raw.empty()) {
    EXPECT_EQ(id, "");
  } else {
    // 32 lowercase hex digits with 4 at position 13 and one of 8 to b at position 17: the layout
    // of a version-4 UUID written without dashes.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}")))
        << id;
    EXPECT_NE(id, raw);
    Expected<RunResult> systemd = orvn::Run(
        {"systemd-id128", "machine-id", "--app-specific=" + std::string(server::kInfoAppID)});
    // Compared only when the tool exists and succeeds; its output ends in a newline.
    if (systemd.ok() && systemd->exit_status == 0) {
      EXPECT_EQ(id + "\n", systemd->out);
    }
  }

  // A page of an origin not approved gets the approval challenge; an
  // approved one gets the information.
  HttpReply refused = agent.Request("GET", "/__info", {"Origin: https://shop.example"});
  EXPECT_EQ(refused.status, 403);
  EXPECT_NE(refused.body.find("\"approveUrl\":"), std::string::npos) << refused.body;
  // The challenge must not carry any of the machine's information.
  EXPECT_EQ(refused.body.find("machineId"), std::string::npos);
  HttpReply approved = agent.Request("GET", "/__info", {"Origin: https://approved.example"});
  EXPECT_EQ(approved.status, 200);
  // Byte for byte the same body as the request without an Origin.
  EXPECT_EQ(approved.body, r.body);

  HttpReply head = agent.Request("HEAD", "/__info");
  EXPECT_EQ(head.status, 405);
  EXPECT_EQ(head.headers["allow"], "GET");
  EXPECT_EQ(agent.Stop(), 0);
}

}  // namespace
}  // namespace orvn::testing
