/*
 * Tests of the diagnostics report run against fake printers. They cover a full report compared
 * byte for byte, two concurrent reports on one printer, silent and IPP printers, and a printer
 * whose answers push the report past its size bound. They also test outputBlock, the decoders and
 * wrapAbout on their own. The expected report is built from the same tables the fake answers from:
 * index i of kCommands, kAnswers, kSectionHeads and kOutputs all describe one section, in the
 * order Run sends its queries. The fake records the bytes of each connection, so the tests can
 * check how many queries were sent and in what order.
 */
#include "internal/diagnostics/report.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "internal/common/utf8.h"
#include "internal/diagnostics/diagnostics_internal.h"
#include "tests/support/fake_printer.h"

namespace orvn::diagnostics {
namespace {

using orvn::testing::FakePrinter;
using Lines = std::vector<std::string>;

// Writes "{STX}" and "{ETX}" as the framing bytes 0x02 and 0x03.
std::string Bytes(std::string text) {
  // Each marker is five characters long, hence the 5 in replace. The search restarts from the
  // front each time; it still ends, because the single control byte put in a marker's place can
  // never form a new marker.
  for (auto [marker, byte] : {std::pair{"{STX}", '\x02'}, std::pair{"{ETX}", '\x03'}}) {
    for (size_t at; (at = text.find(marker)) != std::string::npos;) {
      text.replace(at, 5, 1, byte);
    }
  }
  return text;
}

// Every command ends in CR LF, and the SGD queries quote the variable name after "! U1 getvar".
// The fake answers each one with the kAnswers entry at the same index.
const char* const kCommands[] = {
    "~HI\r\n",
    "~HS\r\n",
    "~HQES\r\n",
    "~HM\r\n",
    "~HQOD\r\n",
    "^XA^HH^XZ\r\n",
    "! U1 getvar \"device.languages\"\r\n",
    "! U1 getvar \"device.product_name\"\r\n",
    "! U1 getvar \"appl.name\"\r\n",
    "! U1 getvar \"device.uptime\"\r\n",
    "! U1 getvar \"head.resolution.in_dpi\"\r\n",
    "! U1 getvar \"head.printhead.width\"\r\n",
    "! U1 getvar \"media.label_length\"\r\n",
    "! U1 getvar \"media.printmode\"\r\n",
    "! U1 getvar \"media.media_type\"\r\n",
    "! U1 getvar \"print.darkness\"\r\n",
    "! U1 getvar \"media.speed\"\r\n",
    "! U1 getvar \"media.tear_off_position\"\r\n",
};

// The answers of a ZD420-like printer, one per command above.
const char* const kAnswers[] = {
    "{STX}ZD420-203dpi,V84.20.18Z,8,8176KB{ETX}\r\n",
    "{STX}030,2,0,1245,000,0,0,0,000,0,0,0{ETX}\r\n"
    "{STX}000,0,0,0,0,2,4,0,00000000,1,000{ETX}\r\n{STX}1234,0{ETX}\r\n",
    "{STX}\r\n  PRINTER STATUS\r\n   ERRORS:         1 00000000 00400010\r\n"
    "   WARNINGS:       1 00000000 00000001\r\n{ETX}\r\n",
    "1024,800,200\r\n",
    "",
    "  PRINTER CONFIGURATION\r\n\r\n  832 ....... PRINT WIDTH\r\n\r\n",
    "\"zpl,epl\"",
    " \"?\" \r\n",
    "?",
    "\"0 days, 01:02:03\"",
    "\"203\"",
    "\"832\"",
    "\"1218\"",
    "\"tear off\"",
    "\"gap/notch\"",
    "\"20.0\"",
    "\"4.0\"",
    "\"+000\"",
};

// Run must emit this text verbatim, before the printer lines. It ends with the printer-info
// heading, so PrinterInfo's lines follow it directly.
const char kHeader[] = R"(Orvenna Quillet — printer diagnostics

This report is the raw output of every supported ZPL diagnostic
query, plus a 'Decoded' breakdown of the well-known fields where
we can interpret them. Sections marked '(not supported by this
firmware)' just mean the printer didn't recognise the command —
nothing's wrong with the printer; older firmware exposes a
smaller surface than ZD420/620-class Link-OS models.

Paste the entire report into a support ticket if a printer is
misbehaving — every line is greppable + dpkg-free, so a support
engineer can act on it without further round-trips.

=== Printer info (from the local agent) ===
)";

// Each section's title and About lines, in report order.
const char* const kSectionHeads[] = {
    R"(=== Host Identification (~HI) ===
  About: Model, firmware version, density, and total RAM. Single line,
         comma-separated.
)",
    R"(=== Host Status (~HS) ===
  About: Live state across three lines: comm settings, paper / pause /
         temperature, head / ribbon / print mode, label length, buffer.
)",
    R"(=== Extended Status (~HQES) ===
  About: Detailed error + warning bit flags. The agent uses this for the live
         status icon on each printer row.
)",
    R"(=== Host Memory (~HM) ===
  About: Maximum, total and currently-available RAM in KB.
)",
    R"(=== Object Directory (~HQOD) ===
  About: Fonts, graphics, formats stored in the printer's flash memory.
         Cumulative print-meter counters also appear here on most firmware.
)",
    R"(=== Host Configuration (^HH) ===
  About: Full printer-configuration text dump (the same listing the front-panel
         config print produces). Not supported by every firmware.
)",
    R"(=== Languages (SGD device.languages) ===
  About: Print languages the firmware supports (ZPL, EPL, etc.).
)",
    R"(=== Product name (SGD device.product_name) ===
  About: Marketing model name as the firmware reports it.
)",
    R"(=== Firmware (SGD appl.name) ===
  About: Loaded firmware build identifier.
)",
    R"(=== Uptime (SGD device.uptime) ===
  About: How long the printer has been powered on since its last reset.
)",
    R"(=== Head resolution (SGD head.resolution.in_dpi) ===
  About: Print head density in dots-per-inch. Used to scale label coordinates
         between 203 and 300 dpi units.
)",
    R"(=== Printhead width (SGD head.printhead.width) ===
  About: Maximum print width in dots — a hardware constant, NOT the loaded
         media's actual width.
)",
    R"(=== Label length (SGD media.label_length) ===
  About: Most recently calibrated label length in dots. Updated by `~JC` or the
         Calibrate button.
)",
    R"(=== Print mode (SGD media.printmode) ===
  About: Tear-off, peel-off, cutter, etc.
)",
    R"(=== Media type (SGD media.media_type) ===
  About: Continuous, gap/web, mark — how the printer detects label
         boundaries.
)",
    R"(=== Darkness (SGD print.darkness) ===
  About: Print darkness / heat setting (0-30 typical). Higher = darker but
         accelerates head wear.
)",
    R"(=== Print speed (SGD media.speed) ===
  About: Print speed in inches per second.
)",
    R"(=== Tear-off (SGD media.tear_off_position) ===
  About: Position adjustment for the tear bar in dots; the analogue of the
         agent's stored ^LT offset.
)",
};

// The output blocks of kAnswers.
const char* const kOutputs[] = {
    R"(  Output:
    {STX}ZD420-203dpi,V84.20.18Z,8,8176KB{ETX}
  Decoded:
    Model: {STX}ZD420-203dpi
    Firmware: V84.20.18Z
    Density: 8 dots/mm  (≈ 203 dpi)
    Memory: 8176KB{ETX}

)",
    R"(  Output:
    {STX}030,2,0,1245,000,0,0,0,000,0,0,0{ETX}
    {STX}000,0,0,0,0,2,4,0,00000000,1,000{ETX}
    {STX}1234,0{ETX}
  Decoded:
    Paper out: Yes
    Pause: No
    Label length: 1245 dots
    Formats in receive buffer: 000
    Buffer full: No
    Partial format active: No
    Corrupt RAM: No
    Temperature: OK
    Head up: No
    Ribbon out: No
    Thermal-transfer mode: No
    Print mode: Tear-off
    Labels remaining in batch: 00000000

)",
    R"(  Output:
    {STX}
      PRINTER STATUS
       ERRORS:         1 00000000 00400010
       WARNINGS:       1 00000000 00000001
    {ETX}
  Decoded:
    Error mask:   0x0000000000400010
    Warning mask: 0x0000000000000001
    Errors:
      • Head open
      • Paused
    Warnings:
      • Paper near end

)",
    R"(  Output:
    1024,800,200
  Decoded:
    Maximum addressable:  1024 KB
    Total in this unit:   800 KB
    Currently available:  200 KB
    Free: 25% of total

)",
    "  Output: (not supported by this firmware)\n\n",
    "  Output:\n      PRINTER CONFIGURATION\n    \n      832 ....... PRINT WIDTH\n\n",
    "  Output:\n    \"zpl,epl\"\n\n",
    "  Output: (variable not exposed by this firmware)\n\n",
    "  Output: (variable not exposed by this firmware)\n\n",
    "  Output:\n    \"0 days, 01:02:03\"\n\n",
    "  Output:\n    \"203\"\n\n",
    "  Output:\n    \"832\"\n\n",
    "  Output:\n    \"1218\"\n\n",
    "  Output:\n    \"tear off\"\n\n",
    "  Output:\n    \"gap/notch\"\n\n",
    "  Output:\n    \"20.0\"\n\n",
    "  Output:\n    \"4.0\"\n\n",
    "  Output:\n    \"+000\"\n\n",
};

// Manufacturer and Serial stay empty, so PrinterInfo prints those two fields with nothing after
// the label.
usb::Printer NetworkAt(const std::string& address) {
  usb::Printer p;
  p.Connection = "network";
  p.Address = address;
  p.Product = "Bench";
  return p;
}

// The printer lines of a report for `p`, with the capture time as given.
std::string PrinterInfo(const std::string& uid, const usb::Printer& p, const std::string& place,
                        const std::string& captured) {
  // Labels are padded so that values start in one column. Path/Host is passed in separately: it is
  // the address for these network printers, and the IPP test expects it empty. Agent is fixed at
  // the version every test passes to Run.
  return "  UID:        " + uid + "\n  Connection: " + p.Connection + "\n  Product:    " +
         p.Product + "\n  Manuf:      " + p.Manufacturer + "\n  Serial:     " + p.Serial +
         "\n  Path/Host:  " + place + "\n  Captured:   " + captured + "\n  Agent:      2.6.15\n\n";
}

// The report with its capture time replaced by "<captured>", after checking
// that the time is a UTC time to the second.
std::string WithoutCaptureTime(std::string report) {
  std::smatch m;
  std::regex captured("\n  Captured:   ([^\n]*)\n");
  // A failed search is reported but not fatal: m then stays empty, and the report is returned
  // unchanged, so the caller's EXPECT_EQ shows the whole difference.
  EXPECT_TRUE(std::regex_search(report, m, captured)) << report;
  if (m.empty()) return report;
  // The value must be a four-digit year, then month, day, hour, minute and second, with a trailing
  // Z: UTC to the second, with no fractional part.
  EXPECT_TRUE(std::regex_match(m[1].str(), std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ")))
      << m[1];
  // Only capture group 1 is replaced, so the label and both newlines stay and still match
  // PrinterInfo's layout.
  report.replace(static_cast<size_t>(m.position(1)), static_cast<size_t>(m.length(1)),
                 "<captured>");
  return report;
}

// A fake printer that answers each section's command with kAnswers.
class AnsweringPrinter {
 public:
  AnsweringPrinter() {
    // Framing markers are turned into real bytes here, so the fake sends STX and ETX just as a
    // printer would.
    for (size_t i = 0; i < std::size(kCommands); ++i) fake_.OnCommand(kCommands[i], Bytes(kAnswers[i]));
    // Each connection is closed after its reply. That is what lets WaitForClosed count one closed
    // connection per section.
    fake_.SetCloseAfterReply(true);
  }
  FakePrinter fake_;
};

TEST(RunTest, FullReportOfAnAnsweringPrinter) {
  AnsweringPrinter printer;
  usb::Printer p = NetworkAt(printer.fake_.address());
  std::string uid = "net:" + printer.fake_.address();
  std::string report = WithoutCaptureTime(diagnostics::Run(p, "2.6.15", uid));

  std::string want = std::string(kHeader) + PrinterInfo(uid, p, p.Address, "<captured>");
  for (size_t i = 0; i < std::size(kSectionHeads); ++i) {
    want += kSectionHeads[i];
    // Bytes is applied to the expected outputs too, because Run copies framing bytes as received.
    // The ~HI breakdown keeps them as well: STX at the start of the model and ETX at the end of
    // the memory field. Density 8 dots/mm reads as 203 dpi.
    want += Bytes(kOutputs[i]);
  }
  want += "=== End of report ===\n";
  EXPECT_EQ(report, want);

  // One connection per section, each carrying exactly its command.
  ASSERT_TRUE(printer.fake_.WaitForClosed(std::size(kCommands), std::chrono::seconds(5)));
  EXPECT_EQ(printer.fake_.Connections(), Lines(std::begin(kCommands), std::end(kCommands)));
}

// The two runs race on one printer. The per-printer lock makes each run's 18 connections
// contiguous, so the recording must be the command list twice, in order. Any interleaving would
// mix the two lists.
TEST(RunTest, TwoReportsOnOnePrinterDoNotInterleave) {
  AnsweringPrinter printer;
  usb::Printer p = NetworkAt(printer.fake_.address());
  std::string uid = "net:" + printer.fake_.address();
  std::thread other([&] { diagnostics::Run(p, "2.6.15", uid); });
  diagnostics::Run(p, "2.6.15", uid);
  other.join();
  ASSERT_TRUE(printer.fake_.WaitForClosed(2 * std::size(kCommands), std::chrono::seconds(5)));
  Lines twice(std::begin(kCommands), std::end(kCommands));
  twice.insert(twice.end(), std::begin(kCommands), std::end(kCommands));
  EXPECT_EQ(printer.fake_.Connections(), twice);
}

TEST(RunTest, SilentAndIppPrintersStillGiveEverySection) {
  FakePrinter silent;   // accepts, never answers
  usb::Printer quiet = NetworkAt(silent.address());
  std::string report = diagnostics::Run(quiet, "2.6.15", "net:" + silent.address());
  size_t sections = 0;
  // at is advanced past each hit, so the next search starts after it. Each of the 18 sections must
  // read as unsupported, because the silent fake sends no byte to any query.
  for (size_t at = 0; (at = report.find("  Output: (not supported by this firmware)\n\n", at)) !=
                      std::string::npos;
       ++at) {
    ++sections;
  }
  EXPECT_EQ(sections, 18u);
  // With no answers, no decoder finds anything, so no Decoded block appears anywhere.
  EXPECT_EQ(report.find("  Decoded:"), std::string::npos);
  // 22 is the length of "=== End of report ===\n".
  EXPECT_EQ(report.substr(report.size() - 22), "=== End of report ===\n");

  // An IPP printer is never queried over the wire. Every section carries the same bracketed error
  // naming the address, the serial serves as the UID, and Path/Host stays empty.
  usb::Printer ipp;
  ipp.Connection = "ipp";
  ipp.Address = "10.0.0.9:631";
  ipp.Serial = "ZBR123";
  report = WithoutCaptureTime(diagnostics::Run(ipp, "2.6.15", "ZBR123"));
  std::string want = std::string(kHeader) + PrinterInfo("ZBR123", ipp, "", "<captured>");
  for (const char* head : kSectionHeads) {
    want += head;
    want += "  Output: [query failed: query not supported over IPP (printer 10.0.0.9:631)]\n\n";
  }
  want += "=== End of report ===\n";
  EXPECT_EQ(report, want);
}

TEST(RunTest, FloodingPrinterGivesAReportCutAt4MiB) {
  // Each answer is 1.5 MiB of a two-byte character, of which the query
  // keeps 1 MiB: the fourth section takes the report past its bound.
  FakePrinter flooding;
  std::string flood;
  // 3 << 19 is 1,572,864 bytes, or 1.5 MiB. Halving it gives 786,432 two-byte characters, which
  // fill exactly that.
  for (int i = 0; i < (3 << 19) / 2; ++i) flood += "\xc3\xa9";   // é
  flooding.OnCommand("\r\n", flood);
  flooding.SetCloseAfterReply(true);
  std::string report =
      diagnostics::Run(NetworkAt(flooding.address()), "2.6.15", "net:" + flooding.address());

  const std::string end =
      "\n=== Report cut here: the printer's answers would make it longer than 4 MiB ===\n"
      "=== End of report ===\n";
  ASSERT_GT(report.size(), end.size());
  // The two bounds allow the cut to drop up to three bytes below 4 MiB. That is as much as ending
  // before a split UTF-8 character of up to four bytes can cost.
  EXPECT_LE(report.size(), (4u << 20) + end.size());
  EXPECT_GT(report.size(), (4u << 20) - 4 + end.size());
  EXPECT_EQ(report.substr(report.size() - end.size()), end);
  // Comparing with ValidUtf8's result checks that no half of the two-byte character was left at
  // the cut.
  EXPECT_TRUE(ValidUtf8(report) == report) << "a character is split at the cut";
  // Three sections of 1 MiB each, plus the header, still fit under 4 MiB. The fourth section's 1
  // MiB goes past the bound, so the cut falls inside Host Memory and Object Directory never
  // appears.
  EXPECT_NE(report.find("=== Host Memory (~HM) ===\n"), std::string::npos);
  EXPECT_EQ(report.find("=== Object Directory (~HQOD) ==="), std::string::npos);
  // No query is sent for what would be cut away.
  ASSERT_TRUE(flooding.WaitForClosed(4, std::chrono::seconds(5)));
  // Exactly four connections: once the report is cut, no later section's query is sent.
  EXPECT_EQ(flooding.Connections().size(), 4u);
}

TEST(OutputBlockTest, AnswersOfEveryShape) {
  struct Case {
    std::string name, answer, want;
  };
  const Case cases[] = {
      {"empty", "", "  Output: (not supported by this firmware)\n\n"},
      {"white space only", " \r\n\t", "  Output: (not supported by this firmware)\n\n"},
      {"question mark", "?\r\n", "  Output: (variable not exposed by this firmware)\n\n"},
      {"quoted question mark", "\t\"?\" \r\n",
       "  Output: (variable not exposed by this firmware)\n\n"},
      {"two question marks are an answer", "\"??\"", "  Output:\n    \"??\"\n\n"},
      {"CR LF between lines, CR LF CR LF at the end", "a\r\nb\r\n\r\n",
       "  Output:\n    a\n    b\n\n"},
      {"leading blanks and framing bytes kept", "\x02  x\x03\n",
       "  Output:\n    \x02  x\x03\n\n"},
      {"bare CR inside a line kept", "a\rb\r\r\n", "  Output:\n    a\rb\n\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outputBlock(c.answer, std::nullopt, nullptr), c.want) << c.name;
  }
  // When there is an error, the partial answer and the decoder are both ignored; only the error
  // text appears, in brackets.
  EXPECT_EQ(outputBlock("partial", Error("read tcp: connection reset by peer"), decodeHi),
            "  Output: [query failed: read tcp: connection reset by peer]\n\n");
  // The decoder sees the answer untrimmed; with nothing decoded there is no block.
  EXPECT_EQ(outputBlock("A,B,C\r\n", std::nullopt, decodeHi), "  Output:\n    A,B,C\n\n");
}

// Fewer than four fields gives no lines. Fields are trimmed and any after the fourth are ignored.
// A non-numeric density field drops only the Density line.
TEST(DecodersTest, HostIdentification) {
  EXPECT_EQ(decodeHi("ZD420,V84,8"), Lines{});
  EXPECT_EQ(decodeHi(" ZT410 , V75.19 , x , 4096KB , extra\r\n"),
            (Lines{"Model: ZT410", "Firmware: V75.19", "Memory: 4096KB"}));
  // The dpi value is dots/mm times 25.4, truncated: 8 gives 203.2, shown as 203; 12 gives 304.8,
  // shown as 304; and 24 gives 609.6, shown as 609.
  for (auto [density, dpi] : {std::pair{8, 203}, {12, 304}, {24, 609}}) {
    Lines got = decodeHi("M,F," + std::to_string(density) + ",R");
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[2], "Density: " + std::to_string(density) + " dots/mm  (≈ " +
                          std::to_string(dpi) + " dpi)");
  }
}

// The 13 lines come from fixed field positions in the two framed lines. In a, the last field is 1,
// so temperature reads as above the operating range. Mode code K is named, while lowercase k is
// unknown and shown by its code.
TEST(DecodersTest, HostStatus) {
  const std::string a = "030,0,1,1245,003,1,0,1,000,1,0,1";
  const std::string b = "000,0,1,1,1,K,4,0,00000012,1,000";
  EXPECT_EQ(decodeHs("\x02" + a + "\x03\r\n\x02" + b + "\x03\r\n"),
            (Lines{"Paper out: No", "Pause: Yes", "Label length: 1245 dots",
                   "Formats in receive buffer: 003", "Buffer full: Yes",
                   "Partial format active: Yes", "Corrupt RAM: Yes",
                   "Temperature: Above operating range", "Head up: Yes", "Ribbon out: Yes",
                   "Thermal-transfer mode: Yes", "Print mode: Kiosk mode",
                   "Labels remaining in batch: 00000012"}));
  // Unframed lines read the same; an unknown mode is named by its code.
  Lines got = decodeHs("030,0,0,0,0,0,0,0,0,0,1,1\n\n000,0,0,0,0,k,4,0,7,1,000\n");
  ASSERT_EQ(got.size(), 13u);
  EXPECT_EQ(got[7], "Temperature: Below operating range");
  EXPECT_EQ(got[11], "Print mode: code k");
  // A first line of only 11 fields, or a first line with no second line, decodes to nothing, as
  // does text without number fields.
  EXPECT_EQ(decodeHs("\x02" "030,0,0,1245,000,0,0,0,000,0,0\x03\r\n\x02" + b + "\x03"), Lines{});
  EXPECT_EQ(decodeHs("\x02" + a + "\x03\r\n"), Lines{});
  EXPECT_EQ(decodeHs("garbage\r\nmore garbage"), Lines{});
}

// A lone WARNINGS line with three groups still gives both masks, and an error mask of zero. Both
// lists then read "(none)".
TEST(DecodersTest, ExtendedStatusAndMemory) {
  EXPECT_EQ(decodeHqesReport("no status here"), Lines{});
  EXPECT_EQ(decodeHqesReport("WARNINGS: 1 00000000 00000000"),
            (Lines{"Error mask:   0x0000000000000000", "Warning mask: 0x0000000000000000",
                   "Errors: (none)", "Warnings: (none)"}));
  // Free is available over total: 200 / 800 gives 25%. With a total of 0 the Free line is left
  // out. Two fields, or a unit suffix on a field, give no lines.
  EXPECT_EQ(decodeHm("1024,800,200"),
            (Lines{"Maximum addressable:  1024 KB", "Total in this unit:   800 KB",
                   "Currently available:  200 KB", "Free: 25% of total"}));
  EXPECT_EQ(decodeHm(" 1024 , 0 , 0 \r\n"),
            (Lines{"Maximum addressable:  1024 KB", "Total in this unit:   0 KB",
                   "Currently available:  0 KB"}));
  EXPECT_EQ(decodeHm("1024,800"), Lines{});
  EXPECT_EQ(decodeHm("1024,800KB,200"), Lines{});
}

// A 75-byte word with no blank is broken at byte 70 anyway. The rest goes on a line indented nine
// spaces, under the text. Empty input gives no About line at all.
TEST(WrapAboutTest, CountsBytesAndBreaksAtTheLastBlankWithin70) {
  EXPECT_EQ(wrapAbout("Short."), "  About: Short.\n");
  EXPECT_EQ(wrapAbout(std::string(75, 'x')),
            "  About: " + std::string(70, 'x') + "\n         xxxxx\n");
  EXPECT_EQ(wrapAbout(""), "");
}

}  // namespace
}  // namespace orvn::diagnostics
