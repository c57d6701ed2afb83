// The agent's D-Bus printer methods end to end: the real agent on a private
// session bus, called with gdbus, against fake TCP printers stored as
// network printers. Each call's bytes on the printer's wire, its reply and
// error names, the agent log and the stored files are checked.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "internal/common/subprocess.h"
#include "tests/running_agent.h"
#include "tests/support/fake_printer.h"
#include "tests/support/private_bus.h"

namespace orvn::testing {
namespace {

// What gdbus prints before the error name when a call fails; the tests append the name and
// message.
constexpr const char* kErrorHead = "ERROR: Error: GDBus.Error:com.orvenna.BrowserAgent.Error.";

// A ^HH host configuration listing as a printer prints it.
const std::string kListing =
    "\x02\r\n"
    "  PRINTER CONFIGURATION\r\n"
    "  +10.0 ........ DARKNESS\r\n"
    "  832 8/MM FULL  RESOLUTION\r\n"
    "  812 .......... PRINT WIDTH\r\n"
    "  1218 ......... LABEL LENGTH\r\n"
    "\x03";

class DbusPrintersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bus_.problem().empty()) GTEST_SKIP() << bus_.problem();
    // Each fake closes after its reply, so one query is one finished connection, which
    // NewConnections waits for.
    for (FakePrinter* p : {&dock_, &odd_, &diag_}) p->SetCloseAfterReply(true);

    dock_.OnCommand("head.resolution.in_dpi", "\"203\"\r\n");
    // Two quoted values on two lines answer both getvars of the media size query.
    dock_.OnCommand("head.printhead.width", "\"832\"\r\n\"1218\"\r\n");
    dock_.OnCommand("^XA^HH^XZ", kListing);
    dock_.OnCommand("~HQES",
                    "\x02\r\n  PRINTER STATUS\r\n"
                    "   ERRORS:         1 00000000 00000003\r\n"
                    "   WARNINGS:       1 00000000 00000001\r\n\x03");
    // Speed and two darkness values as quoted decimals.
    dock_.OnCommand("media.speed", "\"4.0\"\r\n\"20.0\"\r\n\"20.0\"\r\n");

    // An unquoted value out of range, and below both values on one line, a 300-byte listing and a
    // status reply with a byte that is not UTF-8.
    odd_.OnCommand("head.resolution.in_dpi", "70000\r\n");
    odd_.OnCommand("head.printhead.width", "\"832\" \"1218\"\r\n");
    odd_.OnCommand("^XA^HH^XZ", std::string(300, 'x'));
    odd_.OnCommand("~HQES", "garbage\xff");

    // Every diagnostics query gets bytes that a D-Bus string cannot carry.
    diag_.OnCommand("\r\n", std::string("bad \xff\xfe and \x00 nul\r\n", 20));

    // A free port with nothing listening, so connecting to it is refused.
    gone_port_ = FreePort();
    std::string list = "[";
    // Five printers in this order; only the Office entry is stored as IPP.
    list += Stored("Dock", dock_.port()) + "," + Stored("Odd", odd_.port()) + "," +
            Stored("Office", ipp_.port(), "ipp") + "," + Stored("Gone", gone_port_) + "," +
            Stored("Diag", diag_.port()) + "]";
    agent_.SetEnv(bus_.Env());
    ASSERT_TRUE(agent_.Start()) << agent_.Log();
    // Written after Start; the calls below still find these printers.
    agent_.home().Write("orvn-browser-linux/network-printers.json", list);
  }

  static std::string Stored(const std::string& name, int port, const std::string& protocol = "") {
    std::string s =
        R"({"name":")" + name + R"(","host":"127.0.0.1","port":)" + std::to_string(port);
    if (!protocol.empty()) s += R"(,"protocol":")" + protocol + "\"";
    return s + "}";
  }
  // The UID form for a plain TCP printer, as the agent lists it.
  static std::string Net(int port) { return "net:127.0.0.1:" + std::to_string(port); }

  std::string Call(const std::string& method, const std::vector<std::string>& args = {}) {
    return CallAgentMethod(bus_, method, args);
  }
  // A byte array argument in GVariant text.
  static std::string Bytes(const std::string& data) {
    // Gives each byte as a hex number, for example "^X" as "@ay [0x5e, 0x58]"; an empty input
    // gives "@ay []".
    std::string s = "@ay [";
    for (size_t i = 0; i < data.size(); ++i) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "%s0x%02x", i == 0 ? "" : ", ",
                    static_cast<unsigned char>(data[i]));
      s += hex;
    }
    return s + "]";
  }
  // The bytes of the `count` connections a printer accepted since the last
  // look, once they have ended (all of them, when fewer came).
  static std::vector<std::string> NewConnections(const FakePrinter& p, size_t& seen, size_t count) {
    // Waits up to 5 s, then takes whatever has arrived; with a count of 0 it returns only
    // connections that came unexpectedly.
    p.WaitForClosed(seen + count, std::chrono::seconds(5));
    std::vector<std::string> all = p.Connections();
    std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
    // Moves the mark, so the next call sees only later connections.
    seen = all.size();
    return fresh;
  }
  // Answers Get-Printer-Attributes with a "printer-resolution-default" of
  // the 9 value bytes given (cross-feed, feed, unit).
  static void AnswerResolution(FakePrinter& p, const std::string& value) {
    const std::string attrs = std::string("\x01\x01\x00\x00\x00\x00\x00\x01\x04", 9) +
                              std::string("\x32\x00\x1a", 3) + "printer-resolution-default" +
                              std::string("\x00\x09", 2) + value + "\x03";
    // Answered when a request ends with the attribute name and the end byte that follows it;
    // Content-Length is the exact size of the IPP body.
    p.OnCommand("printer-resolution-default\x03",
                "HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\nContent-Length: " +
                    std::to_string(attrs.size()) + "\r\n\r\n" + attrs);
  }
  bool Logged(const std::string& line) const {
    // Requires the line feed after the text, so the text must end a log line.
    return agent_.Log().find(line + "\n") != std::string::npos;
  }

  PrivateBus bus_;
  FakePrinter dock_, odd_, ipp_, diag_;
  // The port of the Gone entry, with no fake printer behind it.
  int gone_port_ = 0;
  // Declared last and so destroyed first, so the agent stops before the fakes and the bus go away.
  RunningAgent agent_;
};

TEST_F(DbusPrintersTest, PrintersAreListedAndTheMethodsIntrospectedInOrder) {
  const std::string dock = Net(dock_.port()), odd = Net(odd_.port()),
                    office = "ipp:127.0.0.1:" + std::to_string(ipp_.port()), gone = Net(gone_port_),
                    diag = Net(diag_.port());
  // A stored network printer's serial is its UID.
  EXPECT_EQ(Call("ListPrinters"), "([('" + dock + "', 'Dock', '', '" + dock + "'), ('" + odd +
                                      "', 'Odd', '', '" + odd + "'), ('" + office +
                                      "', 'Office', '', '" + office + "'), ('" + gone +
                                      "', 'Gone', '', '" + gone + "'), ('" + diag +
                                      "', 'Diag', '', '" + diag + "')],)\n");
  EXPECT_EQ(Call("GetZplLogPath"), "('" + agent_.ConfigPath("zpl-history.jsonl") + "',)\n");

  Expected<RunResult> xml =
      orvn::Run({"gdbus", "introspect", "--xml", "--address", bus_.address(), "--dest",
                 "com.orvenna.BrowserAgent", "--object-path", "/com/orvenna/BrowserAgent"});
  ASSERT_TRUE(xml.ok());
  size_t last = 0;
  // Each method must exist and come after the one before it in the introspection XML.
  for (const char* member :
       {"GetVersion", "ListOrigins", "Approve", "Revoke", "ListPrinters", "GetAutostartState",
        "SetAutostart", "Calibrate", "PrintZpl", "GetPrinterDpi", "GetMediaSize",
        "GetPrinterDimensions", "GetPrinterStatus", "GetPrintOffset", "SetPrintOffset",
        "GetDiagnostics", "GetPrintQuality", "SetPrintQuality", "GetZplLogPath"}) {
    size_t at = xml->out.find("<method name=\"" + std::string(member) + "\"");
    ASSERT_NE(at, std::string::npos) << member << " missing in " << xml->out;
    EXPECT_GT(at, last) << member << " out of order in " << xml->out;
    last = at;
  }
  // The print data argument is a byte array, not a string.
  EXPECT_NE(xml->out.find("<arg name=\"data\" type=\"ay\" direction=\"in\"/>"), std::string::npos)
      << xml->out;
}

TEST_F(DbusPrintersTest, PrintZplSendsTheJobWithItsOffsetAndRecordsIt) {
  const std::string uid = Net(dock_.port());
  // "--" ends gdbus options, so that "-5" is passed as a value.
  EXPECT_EQ(Call("SetPrintOffset", {uid, "10", "--", "-5"}), "()\n");
  EXPECT_TRUE(Logged("dbus: SetPrintOffset(\"" + uid + "\", +10, -5)")) << agent_.Log();
  EXPECT_EQ(Call("GetPrintOffset", {uid}), "(10, -5)\n");
  EXPECT_EQ(Call("GetPrintOffset", {"net:nobody"}), "(0, 0)\n");

  const std::string job = "^XA^FO20,30^FDHello^FS^XZ";
  EXPECT_EQ(Call("PrintZpl", {uid, Bytes(job)}), "()\n");
  size_t seen = 0;
  // The offset goes in as ^LH10,-5 right after ^XA.
  EXPECT_EQ(NewConnections(dock_, seen, 1),
            std::vector<std::string>{"^XA^LH10,-5^FO20,30^FDHello^FS^XZ"});
  // 25 is the length of the job as given, without the inserted ^LH.
  EXPECT_TRUE(Logged("dbus: PrintZpl(\"" + uid + "\") 25 bytes (offset +10,-5)")) << agent_.Log();

  // Refused before any discovery: no history entry, nothing sent.
  std::string empty = Call("PrintZpl", {uid, "@ay []"});
  EXPECT_EQ(empty, std::string(kErrorHead) + "EmptyZpl: refused empty payload\n");
  std::string missing = Call("PrintZpl", {"net:nobody", Bytes(job)});
  EXPECT_EQ(missing,
            std::string(kErrorHead) + "PrinterNotFound: no printer with UID \"net:nobody\"\n");
  // Neither refused call opened a connection to the printer.
  EXPECT_TRUE(NewConnections(dock_, seen, 0).empty());

  // A failed write is recorded with its error and answered with the same text.
  const std::string gone = Net(gone_port_);
  std::string failed = Call("PrintZpl", {gone, Bytes("^XA^XZ")});
  const std::string why =
      "dial tcp 127.0.0.1:" + std::to_string(gone_port_) + ": connect: connection refused";
  EXPECT_EQ(failed, std::string(kErrorHead) + "WriteFailed: " + why + "\n");

  std::string history = agent_.ConfigFile("zpl-history.jsonl");
  size_t first_end = history.find('\n');
  ASSERT_NE(first_end, std::string::npos) << history;
  std::string first = history.substr(0, first_end);
  std::string second = history.substr(first_end + 1);
  // The text before "src" holds a timestamp that varies, so comparison starts there.
  size_t ts = first.find(R"(","src":)");
  ASSERT_NE(ts, std::string::npos) << first;
  // Offsets are recorded alongside the job; the failed entry below has none, since its offset is
  // zero.
  EXPECT_EQ(first.substr(ts), R"(","src":"dbus","uid":")" + uid +
                                  R"(","bytes":25,"offset_x":10,"offset_y":-5,"zpl":")" + job +
                                  R"("})");
  EXPECT_NE(second.find(R"("src":"dbus","uid":")" + gone +
                        R"(","bytes":6,"zpl":"^XA^XZ","error":")" + why + "\"}\n"),
            std::string::npos)
      << second;
  // Exactly two entries: the refused empty and unknown-UID calls write none.
  EXPECT_EQ(second.find('\n'), second.size() - 1) << "more than two entries: " << history;
}

TEST_F(DbusPrintersTest, ProbesSendTheirQueriesAndReadTheReplies) {
  const std::string uid = Net(dock_.port());
  const std::string q = "\"" + uid + "\"";
  size_t seen = 0;

  EXPECT_EQ(Call("GetPrinterDpi", {uid}), "(uint16 203,)\n");
  // Each probe is one connection with one getvar line ending in CR LF.
  EXPECT_EQ(NewConnections(dock_, seen, 1),
            std::vector<std::string>{"! U1 getvar \"head.resolution.in_dpi\"\r\n"});
  EXPECT_TRUE(Logged("dbus: GetPrinterDpi(" + q + ") = 203"));

  // Both values from the SGD answer: no ^HH query.
  EXPECT_EQ(Call("GetMediaSize", {uid}), "(uint32 832, uint32 1218)\n");
  // Both getvars share one connection, and the two quoted replies give width 832 and length 1218.
  EXPECT_EQ(NewConnections(dock_, seen, 1),
            std::vector<std::string>{"! U1 getvar \"head.printhead.width\"\r\n"
                                     "! U1 getvar \"media.label_length\"\r\n"});
  EXPECT_TRUE(Logged("dbus: GetMediaSize(" + q + ") sgd: head_width=832 label_length=1218"));

  EXPECT_EQ(Call("GetPrinterDimensions", {uid}), "(uint32 832, uint32 812, uint32 1218)\n");
  // Dimensions come from the ^HH listing: physical width 832, stored print width 812, label length
  // 1218.
  EXPECT_EQ(NewConnections(dock_, seen, 1), std::vector<std::string>{"^XA^HH^XZ\r\n"});
  EXPECT_TRUE(
      Logged("dbus: GetPrinterDimensions(" + q + ") phys=832 stored_pw=812 label_len=1218"));

  // The error flags 00000003 give Media out and Ribbon out, and the warning flags 00000001 give
  // Paper near end.
  EXPECT_EQ(Call("GetPrinterStatus", {uid}),
            "(false, ['Media out', 'Ribbon out'], ['Paper near end'])\n");
  EXPECT_EQ(NewConnections(dock_, seen, 1), std::vector<std::string>{"~HQES\r\n"});
  EXPECT_TRUE(Logged("dbus: GetPrinterStatus(" + q +
                     ") errs=[Media out Ribbon out] warns=[Paper near end]"));
}

TEST_F(DbusPrintersTest, UnusableProbeRepliesGiveTheirErrorsOrZeros) {
  const std::string uid = Net(odd_.port());
  const std::string q = "\"" + uid + "\"";
  size_t seen = 0;

  EXPECT_EQ(Call("GetPrinterDpi", {uid}),
            std::string(kErrorHead) + "UnknownDpi: unparseable response \"70000\\r\\n\"\n");

  // Both values on one line: the ^HH listing is asked for, and gives nothing.
  NewConnections(odd_, seen, 1);
  // The SGD reply is quoted in full; the ^HH reply is cut to 120 characters followed by "...".
  EXPECT_EQ(Call("GetMediaSize", {uid}),
            std::string(kErrorHead) +
                "UnknownMediaSize: sgd=\"\\\"832\\\" \\\"1218\\\"\\r\\n\" hh=\"" +
                std::string(120, 'x') + "...\"\n");
  std::vector<std::string> sent = NewConnections(odd_, seen, 2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], "^XA^HH^XZ\r\n");

  // Unlike the other probes, dimensions answer zeros instead of an error.
  EXPECT_EQ(Call("GetPrinterDimensions", {uid}), "(uint32 0, uint32 0, uint32 0)\n");

  EXPECT_EQ(Call("GetPrinterStatus", {uid}), "(true, @as [], @as [])\n");
  EXPECT_TRUE(
      Logged("dbus: GetPrinterStatus(" + q + "): unparseable HQES response \"garbage\\xff\""))
      << agent_.Log();

  // A printer that cannot be reached fails the query itself.
  const std::string gone = Net(gone_port_);
  // An unreachable printer gives ReadFailed with the connect error, not a status tuple.
  EXPECT_EQ(Call("GetPrinterStatus", {gone}),
            std::string(kErrorHead) + "ReadFailed: dial tcp 127.0.0.1:" +
                std::to_string(gone_port_) + ": connect: connection refused\n");
}

TEST_F(DbusPrintersTest, CalibrationQualityAndDiagnostics) {
  const std::string uid = Net(dock_.port());
  const std::string q = "\"" + uid + "\"";
  size_t seen = 0;

  EXPECT_EQ(Call("Calibrate", {uid}), "()\n");
  // Calibration takes three connections: the ^HH listing, a setup that uses the 832-dot width from
  // it with ^PW832, then ~JC.
  EXPECT_EQ(NewConnections(dock_, seen, 3),
            (std::vector<std::string>{"^XA^HH^XZ\r\n", "^XA^MNW^LT0^LH0,0^FWN^PW832^JUS^XZ\r\n",
                                      "^XA~JC^XZ\r\n"}));
  EXPECT_TRUE(Logged("dbus: Calibrate(" + q + ") sent ~JC"));

  EXPECT_EQ(Call("SetPrintQuality", {uid, "6", "25"}), "()\n");
  // Darkness and speed go in one connection, and ^JUS saves them.
  EXPECT_EQ(NewConnections(dock_, seen, 1),
            std::vector<std::string>{"~SD25\r\n^XA^PR6,6,6^JUS^XZ\r\n"});
  EXPECT_TRUE(
      Logged("dbus: SetPrintQuality(" + q + ") speed=6 ips, darkness=25 (saved to NV + cache)"));
  // The printer's quoted "4.0" and "20.0" come back as bytes 4 and 20 (0x14).
  EXPECT_EQ(Call("GetPrintQuality", {uid}), "(byte 0x04, byte 0x14)\n");
  EXPECT_EQ(NewConnections(dock_, seen, 1),
            std::vector<std::string>{"! U1 getvar \"media.speed\"\r\n"
                                     "! U1 getvar \"print.darkness\"\r\n"
                                     "! U1 getvar \"media.darkness\"\r\n"});
  EXPECT_TRUE(Logged("dbus: GetPrintQuality(" + q + ") = speed=4 ips, darkness=20"));

  // The report carries what the printer sent, made fit for a D-Bus string.
  const std::string diag = Net(diag_.port());
  std::string report = Call("GetDiagnostics", {diag});
  ASSERT_EQ(report.rfind("(", 0), 0u) << report;
  // Both invalid bytes and the NUL each become U+FFFD, so the text is valid for a D-Bus string.
  EXPECT_NE(report.find("bad \xEF\xBF\xBD\xEF\xBF\xBD and \xEF\xBF\xBD nul"), std::string::npos)
      << report;
  EXPECT_NE(report.find("2.6.15"), std::string::npos);
  EXPECT_FALSE(diag_.Connections().empty());
  EXPECT_NE(agent_.Log().find("dbus: GetDiagnostics(\"" + diag + "\") "), std::string::npos);
}

TEST_F(DbusPrintersTest, IppPrinterKeepsItsQualityInTheStoreAndCannotBeQueried) {
  const std::string uid = "ipp:127.0.0.1:" + std::to_string(ipp_.port());
  const std::string q = "\"" + uid + "\"";
  // With nothing stored yet, the quality reads as zeros.
  EXPECT_EQ(Call("GetPrintQuality", {uid}), "(byte 0x00, byte 0x00)\n");
  // Stored within the printer's limits; nothing is sent.
  EXPECT_EQ(Call("SetPrintQuality", {uid, "0", "40"}), "()\n");
  EXPECT_TRUE(Logged("dbus: SetPrintQuality(" + q +
                     ") ipp store: speed=1 ips, darkness=30 (per-job injection)"))
      << agent_.Log();
  // 0x1e is the stored darkness of 30, raised speed 1 likewise, both read from printer-info.json.
  EXPECT_EQ(Call("GetPrintQuality", {uid}), "(byte 0x01, byte 0x1e)\n");
  EXPECT_TRUE(Logged("dbus: GetPrintQuality(" + q + ") ipp store: speed=1 darkness=30"));
  std::string info = agent_.ConfigFile("printer-info.json");
  EXPECT_NE(info.find("\"speed\": 1"), std::string::npos) << info;
  EXPECT_NE(info.find("\"darkness\": 30"), std::string::npos) << info;

  EXPECT_EQ(Call("GetPrinterStatus", {uid}),
            std::string(kErrorHead) +
                "ReadFailed: query not supported over IPP (printer 127.0.0.1:" +
                std::to_string(ipp_.port()) + ")\n");
  // Neither the quality calls nor the refused status query connected to the IPP printer.
  EXPECT_TRUE(ipp_.Connections().empty());
}

TEST_F(DbusPrintersTest, IppJobsCarryTheStoredQualityAndTheResolutionIsAnAttribute) {
  const std::string uid = "ipp:127.0.0.1:" + std::to_string(ipp_.port());
  const std::string q = "\"" + uid + "\"";
  // Get-Printer-Attributes answered with 80 dots per centimetre.
  AnswerResolution(ipp_, std::string("\x00\x00\x00\x50\x00\x00\x00\x50\x04", 9));
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\nContent-Length: ";
  // Matches the print request by its ending ^XZ and answers with a short IPP body.
  ipp_.OnCommand("^XZ", head + "8\r\n\r\n" + std::string("\x01\x01\x00\x00\x00\x00\x00\x01", 8));
  ipp_.SetCloseAfterReply(true);

  // The first call is also the probe for IPP support: the test skips when this build lacks it.
  std::string dpi = Call("GetPrinterDpi", {uid});
  if (dpi.find("ipp transport not built yet") != std::string::npos) {
    GTEST_SKIP() << "this build has no IPP transport";
  }
  EXPECT_EQ(dpi, "(uint16 203,)\n");
  EXPECT_TRUE(Logged("dbus: GetPrinterDpi(" + q + ") = 203 (via IPP attr)")) << agent_.Log();

  // Speed 0 is stored as 1; darkness and speed go with the job, darkness first.
  EXPECT_EQ(Call("SetPrintQuality", {uid, "0", "25"}), "()\n");
  const std::string job = "^XA^FDipp^FS^XZ";
  EXPECT_EQ(Call("PrintZpl", {uid, Bytes(job)}), "()\n");
  // Two connections: the attribute query, then the print job.
  ASSERT_TRUE(ipp_.WaitForClosed(2, std::chrono::seconds(5)));
  std::vector<std::string> sent = ipp_.Connections();
  ASSERT_EQ(sent.size(), 2u);
  const std::string group = std::string("\x02\x21\x00\x0e", 4) + "print-darkness" +
                            std::string("\x00\x04\x00\x00\x00\x32\x21\x00\x0b", 9) + "print-speed" +
                            std::string("\x00\x04\x00\x00\x09\xec\x03", 7);
  // The stored quality is sent as job attributes placed right before the ZPL data.
  EXPECT_NE(sent[1].find(group + job), std::string::npos) << sent[1];
  // No offset is stored for this UID, so it logs +0,+0 and the history entry has no offset fields.
  EXPECT_TRUE(Logged("dbus: PrintZpl(" + q + ") 15 bytes (offset +0,+0)")) << agent_.Log();
  EXPECT_NE(agent_.ConfigFile("zpl-history.jsonl")
                .find(R"("src":"dbus","uid":")" + uid + R"(","bytes":15,"zpl":")" + job + "\"}\n"),
            std::string::npos);
}

TEST_F(DbusPrintersTest, SilentFloodingAndOutOfRangePrintersAreAnsweredWithinBounds) {
  // Added beside the others: one that never answers, one that answers every
  // query with 3 MiB, an IPP printer whose resolution is out of range.
  FakePrinter silent, flooding, far_ipp;
  // 3 << 20 is 3145728 bytes for any query ending in CR LF.
  flooding.OnCommand("\r\n", std::string(3 << 20, 'A'));
  flooding.SetCloseAfterReply(true);
  AnswerResolution(far_ipp, std::string("\x00\x01\x11\x70\x00\x01\x11\x70\x03", 9));
  far_ipp.SetCloseAfterReply(true);
  // Built step by step: GCC 12 -O3 misreads a literal plus a string.
  std::string stored = "[";
  stored += Stored("Silent", silent.port());
  stored += ',';
  stored += Stored("Flood", flooding.port());
  stored += ',';
  stored += Stored("Far", far_ipp.port(), "ipp");
  stored += ']';
  agent_.home().Write("orvn-browser-linux/network-printers.json", stored);

  const std::string quiet = Net(silent.port());
  // A printer that connects but stays silent gets a status reply, not an error.
  EXPECT_EQ(Call("GetPrinterStatus", {quiet}), "(false, ['No answer from printer'], @as [])\n");
  EXPECT_TRUE(Logged("dbus: GetPrinterStatus(\"" + quiet + "\"): no answer")) << agent_.Log();

  // Each printer answer is quoted by its first 256 bytes and its length.
  const std::string flood = Net(flooding.port());
  // Although 3 MiB is sent, the quoted length is 1048576 (1 MiB), after the first 256 bytes and an
  // ellipsis.
  const std::string excerpt = "\"" + std::string(256, 'A') + "\u2026 (1048576 bytes)\"";
  EXPECT_EQ(Call("GetPrinterStatus", {flood}), "(true, @as [], @as [])\n");
  EXPECT_TRUE(Logged("dbus: GetPrinterStatus(\"" + flood + "\"): unparseable HQES response " +
                     excerpt));
  EXPECT_EQ(Call("GetPrinterDpi", {flood}),
            std::string(kErrorHead) + "UnknownDpi: unparseable response " + excerpt + "\n");
  // The ^HH part is cut to 120 characters as for short answers.
  EXPECT_EQ(Call("GetMediaSize", {flood}),
            std::string(kErrorHead) + "UnknownMediaSize: sgd=" + excerpt + " hh=\"" +
                std::string(120, 'A') + "...\"\n");

  // The report is cut, and the service stays on the bus. (gdbus writes the
  // line feeds of a text as \n.)
  std::string report = Call("GetDiagnostics", {flood});
  const std::string end =
      "\\n=== Report cut here: the printer's answers would make it longer than 4 MiB ==="
      "\\n=== End of report ===\\n\",)\n";
  // The report ends with the cut notice, and its total stays under 5 MiB.
  ASSERT_GT(report.size(), end.size()) << report;
  EXPECT_EQ(report.substr(report.size() - end.size()), end);
  EXPECT_LT(report.size(), 5u << 20);
  // The bus connection still answers after the large reply.
  EXPECT_EQ(Call("GetVersion"), "('2.6.15',)\n");

  // An IPP resolution outside 1 to 65535 dpi is refused with its value named.
  EXPECT_EQ(Call("GetPrinterDpi", {"ipp:127.0.0.1:" + std::to_string(far_ipp.port())}),
            std::string(kErrorHead) +
                "UnknownDpi: attribute \"printer-resolution-default\" resolution 70000x70000 "
                "dpi, expected 1 to 65535\n");
}

TEST_F(DbusPrintersTest, AnUnknownUidIsPrinterNotFoundForEveryLookup) {
  const std::string want =
      std::string(kErrorHead) + "PrinterNotFound: no printer with UID \"net:nobody\"\n";
  const std::vector<std::vector<std::string>> calls = {
      {"Calibrate", "net:nobody"},        {"GetPrinterDpi", "net:nobody"},
      {"GetMediaSize", "net:nobody"},     {"GetPrinterDimensions", "net:nobody"},
      {"GetPrinterStatus", "net:nobody"}, {"GetDiagnostics", "net:nobody"},
      {"GetPrintQuality", "net:nobody"},  {"SetPrintQuality", "net:nobody", "4", "20"},
  };
  for (const auto& c : calls) {
    // The first element is the method name; the rest are its arguments.
    std::vector<std::string> args(c.begin() + 1, c.end());
    EXPECT_EQ(Call(c[0], args), want) << c[0];
  }
  // An offset can be stored for a UID that no printer has.
  EXPECT_EQ(Call("SetPrintOffset", {"net:nobody", "3", "4"}), "()\n");
  EXPECT_EQ(Call("GetPrintOffset", {"net:nobody"}), "(3, 4)\n");
}

}  // namespace
}  // namespace orvn::testing
