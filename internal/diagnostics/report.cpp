/*
 * Builds the plain-text diagnostics report for one printer. It starts with a fixed header and the
 * printer's identity, then adds one section per kSections entry: the wrapped description, the raw
 * answer to the section's query and, for four sections, a decoded breakdown. Run takes a lock
 * keyed by the UID for the whole report, so reports for the same UID run one after another.
 * Sections are queried in table order; once the text passes 4 MiB it is cut at a UTF-8 boundary
 * and no further queries are sent. A decoder that cannot read its answer returns no lines, and
 * only the raw lines appear.
 */
#include "internal/diagnostics/report.h"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/common/keyed_mutex.h"
#include "internal/common/strings.h"
#include "internal/common/timefmt.h"
#include "internal/common/utf8.h"
#include "internal/diagnostics/diagnostics_internal.h"

namespace orvn::diagnostics {

namespace {

// One report section: its heading, the description wrapped under it, the exact bytes sent to the
// printer, and the decoder for the answer, or null where the answer is shown raw only.
struct Section {
  std::string_view title;
  std::string_view about;
  std::string_view command;
  Decoder decode;
};

// Table order is both the report's order and the order queries reach the printer. The size 18 must
// equal the entries listed: more fail to compile, and fewer leave empty sections that would still
// be queried.
constexpr std::array<Section, 18> kSections = {{
    {"Host Identification (~HI)",
     "Model, firmware version, density, and total RAM. Single line, comma-separated.", "~HI\r\n",
     decodeHi},
    {"Host Status (~HS)",
     "Live state across three lines: comm settings, paper / pause / temperature, head / ribbon / "
     "print mode, label length, buffer.",
     "~HS\r\n", decodeHs},
    {"Extended Status (~HQES)",
     "Detailed error + warning bit flags. The agent uses this for the live status icon on each "
     "printer row.",
     "~HQES\r\n", decodeHqesReport},
    {"Host Memory (~HM)", "Maximum, total and currently-available RAM in KB.", "~HM\r\n",
     decodeHm},
    {"Object Directory (~HQOD)",
     "Fonts, graphics, formats stored in the printer's flash memory. Cumulative print-meter "
     "counters also appear here on most firmware.",
     "~HQOD\r\n", nullptr},
    {"Host Configuration (^HH)",
     "Full printer-configuration text dump (the same listing the front-panel config print "
     "produces). Not supported by every firmware.",
     "^XA^HH^XZ\r\n", nullptr},
    {"Languages (SGD device.languages)",
     "Print languages the firmware supports (ZPL, EPL, etc.).",
     "! U1 getvar \"device.languages\"\r\n", nullptr},
    {"Product name (SGD device.product_name)", "Marketing model name as the firmware reports it.",
     "! U1 getvar \"device.product_name\"\r\n", nullptr},
    {"Firmware (SGD appl.name)", "Loaded firmware build identifier.",
     "! U1 getvar \"appl.name\"\r\n", nullptr},
    {"Uptime (SGD device.uptime)",
     "How long the printer has been powered on since its last reset.",
     "! U1 getvar \"device.uptime\"\r\n", nullptr},
    {"Head resolution (SGD head.resolution.in_dpi)",
     "Print head density in dots-per-inch. Used to scale label coordinates between 203 and 300 "
     "dpi units.",
     "! U1 getvar \"head.resolution.in_dpi\"\r\n", nullptr},
    {"Printhead width (SGD head.printhead.width)",
     "Maximum print width in dots \u2014 a hardware constant, NOT the loaded media's actual "
     "width.",
     "! U1 getvar \"head.printhead.width\"\r\n", nullptr},
    {"Label length (SGD media.label_length)",
     "Most recently calibrated label length in dots. Updated by `~JC` or the Calibrate button.",
     "! U1 getvar \"media.label_length\"\r\n", nullptr},
    {"Print mode (SGD media.printmode)", "Tear-off, peel-off, cutter, etc.",
     "! U1 getvar \"media.printmode\"\r\n", nullptr},
    {"Media type (SGD media.media_type)",
     "Continuous, gap/web, mark \u2014 how the printer detects label boundaries.",
     "! U1 getvar \"media.media_type\"\r\n", nullptr},
    {"Darkness (SGD print.darkness)",
     "Print darkness / heat setting (0-30 typical). Higher = darker but accelerates head wear.",
     "! U1 getvar \"print.darkness\"\r\n", nullptr},
    {"Print speed (SGD media.speed)", "Print speed in inches per second.",
     "! U1 getvar \"media.speed\"\r\n", nullptr},
    {"Tear-off (SGD media.tear_off_position)",
     "Position adjustment for the tear bar in dots; the analogue of the agent's stored ^LT "
     "offset.",
     "! U1 getvar \"media.tear_off_position\"\r\n", nullptr},
}};

// Ends with the heading of the identity lines that Run appends next.
constexpr std::string_view kHeader =
    "Orvenna Quillet \u2014 printer diagnostics\n"
    "\n"
    "This report is the raw output of every supported ZPL diagnostic\n"
    "query, plus a 'Decoded' breakdown of the well-known fields where\n"
    "we can interpret them. Sections marked '(not supported by this\n"
    "firmware)' just mean the printer didn't recognise the command \u2014\n"
    "nothing's wrong with the printer; older firmware exposes a\n"
    "smaller surface than ZD420/620-class Link-OS models.\n"
    "\n"
    "Paste the entire report into a support ticket if a printer is\n"
    "misbehaving \u2014 every line is greppable + dpkg-free, so a support\n"
    "engineer can act on it without further round-trips.\n"
    "\n"
    "=== Printer info (from the local agent) ===\n";

// Width of a description line; a word that would cross it moves to the next line.
constexpr size_t kWrapWidth = 70;

// The most a report holds before its end lines: far below what a D-Bus or
// an HTTP reply can carry, and far above what real printers answer.
constexpr size_t kMaxReportBytes = 4 << 20;
// Appended after the cut and not counted in the bound, so a cut report exceeds 4 MiB by a line
// feed, this line and the end line.
constexpr std::string_view kCutLine =
    "=== Report cut here: the printer's answers would make it longer than 4 MiB ===\n";

// One mutex per UID, kept for the agent's life; apart from the printer
// operations' own table.
KeyedMutex& Locks() {
  // A function-local static, built on first use and kept until the process exits.
  static KeyedMutex table;
  return table;
}

// The current time in UTC to the second: 2026-03-01T09:15:00Z.
std::string CapturedAt() {
  Timestamp now = NowUTC();
  now.nanos = 0;
  return FormatRFC3339(now);
}

// Cuts a report longer than `bound` bytes to at most that many, not inside a
// UTF-8 sequence, and ends it with a line feed.
void CutReport(std::string& report, size_t bound) {
  // The added line feed makes the result at most bound + 1 bytes and puts the cut line on a line
  // of its own.
  report.resize(Utf8CutPoint(report, bound));
  report += '\n';
}

std::string_view TrimRight(std::string_view s, std::string_view chars) {
  // Removes only trailing characters from `chars`; a view made entirely of them becomes empty.
  size_t end = s.find_last_not_of(chars);
  return end == std::string_view::npos ? std::string_view{} : s.substr(0, end + 1);
}

std::string_view TrimBoth(std::string_view s, std::string_view chars) {
  size_t start = s.find_first_not_of(chars);
  if (start == std::string_view::npos) return {};
  return TrimRight(s.substr(start), chars);
}

// A decimal whole number (optional sign), as the decoders read numbers.
std::optional<int64_t> WholeNumber(std::string_view s) { return ParseInt(s); }

// A flag of ~HS in the report's words.
std::string_view YesNo(std::string_view field) { return TrimSpace(field) == "0" ? "No" : "Yes"; }

// Maps a ~HS print-mode code to its name; an unknown code gives an empty view, which decodeHs then
// prints as the raw code.
std::string_view PrintModeName(std::string_view code) {
  static constexpr std::pair<std::string_view, std::string_view> kModes[] = {
      {"0", "Rewind"},          {"1", "Peel-off"},         {"2", "Tear-off"},
      {"3", "Cutter"},          {"4", "Applicator"},       {"5", "Delayed cut"},
      {"6", "Linerless peel"},  {"7", "Linerless rewind"}, {"8", "Partial cutter"},
      {"9", "RFID"},            {"K", "Kiosk mode"},
  };
  for (const auto& [c, name] : kModes) {
    if (c == code) return name;
  }
  return {};
}

// The "Errors:"/"Warnings:" block of the ~HQES breakdown.
void AppendTexts(std::vector<std::string>& lines, std::string_view heading, const Texts& texts) {
  // An empty list prints on the heading's own line, as "Errors: (none)", instead of a bare
  // heading.
  if (texts.empty()) {
    lines.push_back(fmt::format("{} (none)", heading));
    return;
  }
  lines.emplace_back(heading);
  for (const std::string& t : texts) lines.push_back("  \u2022 " + t);
}

}  // namespace

// Breaks at the last blank at index 1 to 70, so no line exceeds 70 characters; with no blank
// there, the text is cut hard at 70. Blanks at each break are dropped, so the next line starts
// with a word.
std::string wrapAbout(std::string_view about) {
  std::string out;
  bool first = true;
  while (!about.empty()) {
    size_t cut = about.size();
    if (about.size() > kWrapWidth) {
      cut = kWrapWidth;
      for (size_t i = kWrapWidth; i >= 1; --i) {
        if (about[i] == ' ') {
          cut = i;
          break;
        }
      }
    }
    // Both prefixes are nine characters wide, so continuation lines line up under the text after
    // "About:".
    out += first ? "  About: " : "         ";
    out += TrimSpace(about.substr(0, cut));
    out += '\n';
    first = false;
    about.remove_prefix(cut);
    while (!about.empty() && about.front() == ' ') about.remove_prefix(1);
  }
  return out;
}

// A failed query, an empty answer and a lone question mark (bare or quoted) each give one
// explanatory line and no decoding. Any other answer is printed line by line, indented four
// spaces, with carriage returns removed.
std::string outputBlock(std::string_view answer, const Err& err, Decoder decode) {
  if (err) return "  Output: [query failed: " + err->message() + "]\n\n";
  std::string_view trimmed = TrimSpace(answer);
  if (trimmed.empty()) return "  Output: (not supported by this firmware)\n\n";
  if (trimmed == "?" || trimmed == "\"?\"") {
    return "  Output: (variable not exposed by this firmware)\n\n";
  }
  std::string out = "  Output:\n";
  // Trailing line ends are dropped first so the final CR LF adds no empty output line; blank lines
  // inside the answer are kept.
  std::string_view rest = TrimRight(answer, "\r\n");
  for (;;) {
    size_t nl = rest.find('\n');
    out += "    ";
    out += TrimRight(rest.substr(0, nl), "\r");
    out += '\n';
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // The decoder gets the untrimmed answer; a null decoder or an empty result adds no "Decoded:"
  // heading.
  if (decode != nullptr) {
    std::vector<std::string> decoded = decode(answer);
    if (!decoded.empty()) {
      out += "  Decoded:\n";
      for (const std::string& line : decoded) out += "    " + line + "\n";
    }
  }
  // The blank line separates this section from the next heading.
  out += '\n';
  return out;
}

// Needs at least four comma fields (model, firmware, density, memory), or it returns no lines. A
// density that is not a whole number only drops the Density line.
std::vector<std::string> decodeHi(std::string_view answer) {
  std::vector<std::string_view> fields = splitCommas(TrimSpace(answer));
  if (fields.size() < 4) return {};
  for (std::string_view& f : fields) f = TrimSpace(f);
  std::vector<std::string> lines;
  lines.push_back(fmt::format("Model: {}", fields[0]));
  lines.push_back(fmt::format("Firmware: {}", fields[1]));
  if (std::optional<int64_t> density = WholeNumber(fields[2])) {
    // The density is in dots per mm and is multiplied in 128 bits so no int64 value overflows: 8
    // gives 2032 / 10 = 203 dpi, and 12 gives 304.
    auto dpi = static_cast<int64_t>(static_cast<__int128>(*density) * 254 / 10);
    lines.push_back(fmt::format("Density: {} dots/mm  (\u2248 {} dpi)", *density, dpi));
  }
  lines.push_back(fmt::format("Memory: {}", fields[3]));
  return lines;
}

// Carriage returns are removed, and each line is trimmed of white space and STX/ETX framing; blank
// lines are dropped. The first two remaining lines are the comma lists read below, and any later
// lines are ignored.
std::vector<std::string> decodeHs(std::string_view answer) {
  std::string text(answer);
  std::erase(text, '\r');
  std::vector<std::string_view> kept;
  std::string_view rest = text;
  for (;;) {
    size_t nl = rest.find('\n');
    std::string_view line = TrimBoth(TrimSpace(rest.substr(0, nl)), "\x02\x03");
    if (!line.empty()) kept.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (kept.size() < 2) return {};
  std::vector<std::string_view> a = splitCommas(kept[0]);
  std::vector<std::string_view> b = splitCommas(kept[1]);
  // Both lists must have at least 12 and 11 fields; a shorter one gives no lines at all rather
  // than a partial breakdown.
  if (a.size() < 12 || b.size() < 11) return {};

  // a[1] is the field A2 of the printer's documentation, and so on.
  std::string_view temperature = a[10] == "1"   ? "Below operating range"
                                 : a[11] == "1" ? "Above operating range"
                                                : "OK";
  // Trimmed before the lookup so padding around the code still matches a name.
  std::string_view mode = TrimSpace(b[5]);
  std::string_view mode_name = PrintModeName(mode);
  // YesNo reads every field other than "0", even an empty one, as Yes. a[0], a[6], a[8] and
  // several b fields are present but not shown.
  return {
      fmt::format("Paper out: {}", YesNo(a[1])),
      fmt::format("Pause: {}", YesNo(a[2])),
      fmt::format("Label length: {} dots", TrimSpace(a[3])),
      fmt::format("Formats in receive buffer: {}", TrimSpace(a[4])),
      fmt::format("Buffer full: {}", YesNo(a[5])),
      fmt::format("Partial format active: {}", YesNo(a[7])),
      fmt::format("Corrupt RAM: {}", YesNo(a[9])),
      fmt::format("Temperature: {}", temperature),
      fmt::format("Head up: {}", YesNo(b[2])),
      fmt::format("Ribbon out: {}", YesNo(b[3])),
      fmt::format("Thermal-transfer mode: {}", YesNo(b[4])),
      mode_name.empty() ? fmt::format("Print mode: code {}", mode)
                        : fmt::format("Print mode: {}", mode_name),
      fmt::format("Labels remaining in batch: {}", TrimSpace(b[8])),
  };
}

// Parsing is left to ParseHqesResponse; without found masks there is no breakdown. Both masks
// print as 16 zero-padded hex digits.
std::vector<std::string> decodeHqesReport(std::string_view answer) {
  HqesMasks masks = ParseHqesResponse(answer);
  if (!masks.Found) return {};
  std::vector<std::string> lines;
  lines.push_back(fmt::format("Error mask:   0x{:016x}", masks.Errors));
  lines.push_back(fmt::format("Warning mask: 0x{:016x}", masks.Warnings));
  AppendTexts(lines, "Errors:", DecodeHqesErrors(masks.Errors));
  AppendTexts(lines, "Warnings:", DecodeHqesWarnings(masks.Warnings));
  return lines;
}

// All of the first three fields must be whole numbers, or no lines are given.
std::vector<std::string> decodeHm(std::string_view answer) {
  std::vector<std::string_view> fields = splitCommas(TrimSpace(answer));
  if (fields.size() < 3) return {};
  int64_t kb[3];
  for (int i = 0; i < 3; ++i) {
    std::optional<int64_t> n = WholeNumber(TrimSpace(fields[i]));
    if (!n) return {};
    kb[i] = *n;
  }
  std::vector<std::string> lines = {
      fmt::format("Maximum addressable:  {} KB", kb[0]),
      fmt::format("Total in this unit:   {} KB", kb[1]),
      fmt::format("Currently available:  {} KB", kb[2]),
  };
  // The free share is skipped for a zero or negative total, which avoids a division by zero.
  if (kb[1] > 0) {
    // Multiplied in 128 bits before dividing and truncated: 3000 KB free of 8192 gives 300000 /
    // 8192 = 36%.
    auto free = static_cast<int64_t>(static_cast<__int128>(kb[2]) * 100 / kb[1]);
    lines.push_back(fmt::format("Free: {}% of total", free));
  }
  return lines;
}

std::string Run(const usb::Printer& printer, const std::string& version, const std::string& uid) {
  // Held until Run returns, across every query of this report.
  auto lock = Locks().Lock(uid);
  std::string out(kHeader);
  // A network printer is shown by its address, any other by its device path.
  const std::string& place =
      printer.Connection.transport() == usb::Transport::kNetwork ? printer.Address : printer.DevicePath;
  out += fmt::format(
      "  UID:        {}\n"
      "  Connection: {}\n"
      "  Product:    {}\n"
      "  Manuf:      {}\n"
      "  Serial:     {}\n"
      "  Path/Host:  {}\n"
      "  Captured:   {}\n"
      "  Agent:      {}\n"
      "\n",
      uid, printer.Connection.text(), printer.Product, printer.Manufacturer, printer.Serial, place,
      CapturedAt(), version);

  for (const Section& section : kSections) {
    out += fmt::format("=== {} ===\n", section.title);
    if (!section.about.empty()) out += wrapAbout(section.about);
    Err err;
    // A failed query only puts its message in the output block; the loop goes on to the next
    // section.
    std::string answer = printer.Query(section.command, err);
    out += outputBlock(answer, err, section.decode);
    // Checked after each section, so the text can pass the bound by one whole section before it is
    // cut.
    if (out.size() > kMaxReportBytes) {
      // The rest would be cut away too: no more queries.
      CutReport(out, kMaxReportBytes);
      out += kCutLine;
      break;
    }
  }
  // Added after a cut as well, so every report ends with this line.
  out += "=== End of report ===\n";
  return out;
}

}  // namespace orvn::diagnostics
