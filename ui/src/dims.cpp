/*
 * Asks the agent over D-Bus for a printer's dots per inch, dimensions and status, and writes a
 * printer's identity and those values as a short text of up to three lines. fetch_printer_dims
 * makes its calls in a fixed order. Each failure is logged and leaves the affected fields at their
 * defaults, so a partial result still comes back. format_printer_summary only reads a PrinterDims
 * and makes no D-Bus calls of its own.
 */
#include "ui/src/dims.h"

#include <iterator>

#include <fmt/format.h>

#include "ui/src/logging.h"

namespace orvn::ui {
namespace {

constexpr std::string_view kModule = "dims";
constexpr uint32_t kFallbackDpi = 203;

// Divides dots by dpi and writes two decimals, so 1218 dots at 203 dpi gives "6.00". The only
// caller has already replaced a zero dpi. In float, very large counts lose their fraction:
// 4294967295 dots at 203 dpi gives "21157474.00".
std::string Inches(uint32_t dots, uint32_t dpi) {
  float inches = static_cast<float>(dots) / static_cast<float>(dpi);
  return fmt::format("{:.2f}", inches);
}

std::string Joined(const std::vector<std::string>& texts) {
  return fmt::format("{}", fmt::join(texts, ", "));
}

// Copies every string out of the iterator, since the "&s" pointers are borrowed and only valid
// during the loop, then frees the iterator. Each iterator from an "as" read must therefore pass
// through here exactly once.
std::vector<std::string> Strings(GVariantIter* iter) {
  std::vector<std::string> out;
  const char* text = nullptr;
  while (g_variant_iter_loop(iter, "&s", &text)) out.emplace_back(text);
  g_variant_iter_free(iter);
  return out;
}

}  // namespace

PrinterDims fetch_printer_dims(GDBusConnection* connection, const std::string& uid) {
  PrinterDims dims;
  // Builds a new (s) argument for each call instead of sharing one variant among the calls.
  auto arg = [&] { return g_variant_new("(s)", uid.c_str()); };

  if (auto reply = call_agent(connection, "GetPrinterDpi", arg(), "(q)",
                              fmt::format("GetPrinterDpi({})", uid))) {
    // A 16-bit local because "(q)" writes a guint16; it is widened into the 32-bit field
    // afterwards.
    guint16 dpi = 0;
    g_variant_get(reply->get(), "(q)", &dpi);
    dims.dpi = dpi;
  } else {
    LogF(Level::kWarn, kModule, "get_printer_dpi({}): {:#}", uid, reply.error());
  }

  if (auto reply = call_agent(connection, "GetPrinterDimensions", arg(), "(uuu)",
                              fmt::format("GetPrinterDimensions({})", uid))) {
    g_variant_get(reply->get(), "(uuu)", &dims.head_width, &dims.print_width,
                  &dims.label_length);
  } else {
    LogF(Level::kWarn, kModule, "get_printer_dimensions({}): {:#} — falling back", uid,
         reply.error());
    // The media size fills only the print width and label length. Head width stays 0, so the
    // summary falls back to the print width. A failure of this call is not logged.
    if (auto media = call_agent(connection, "GetMediaSize", arg(), "(uu)",
                                fmt::format("GetMediaSize({})", uid))) {
      g_variant_get(media->get(), "(uu)", &dims.print_width, &dims.label_length);
    }
  }

  // Only this call sets ok, so ok stays unknown when the call fails. The two iterators that
  // g_variant_get allocates for "as" are freed inside Strings.
  if (auto reply = call_agent(connection, "GetPrinterStatus", arg(), "(basas)",
                              fmt::format("GetPrinterStatus({})", uid))) {
    gboolean ok = FALSE;
    GVariantIter* errors = nullptr;
    GVariantIter* warnings = nullptr;
    g_variant_get(reply->get(), "(basas)", &ok, &errors, &warnings);
    dims.ok = ok != FALSE;
    dims.errors = Strings(errors);
    dims.warnings = Strings(warnings);
  } else {
    LogF(Level::kWarn, kModule, "get_printer_status({}): {:#}", uid, reply.error());
  }
  return dims;
}

std::string format_printer_summary(const PrinterListEntry& entry, const PrinterDims* dims) {
  std::string out =
      entry.serial.empty()
          ? fmt::format("UID: {} · {}", entry.uid, entry.manufacturer)
          : fmt::format("Serial: {} · {} · UID: {}", entry.serial, entry.manufacturer, entry.uid);
  if (dims == nullptr) return out;

  const uint32_t dpi = dims->dpi != 0 ? dims->dpi : kFallbackDpi;
  const uint32_t head = dims->head_width;
  const uint32_t print = dims->print_width;
  const uint32_t length = dims->label_length;

  // The print width stored in the printer is more than 50 dots narrower than
  // its head. Summed in 64 bits so no value can wrap.
  std::string note;
  // Both widths must be known. With head 832 and print 781, 781 + 50 = 831 < 832 and the note is
  // shown; print 782 gives 832 and no note.
  if (head > 0 && print > 0 && uint64_t{print} + 50 < uint64_t{head}) {
    note = fmt::format(" ⚠ Print width capped at {}\" (^PW{})", Inches(print, dpi), print);
  }
  // The head width is the width shown. Only when it is unknown does the print width stand in, and
  // then no note is kept.
  uint32_t width = head;
  if (width == 0) {
    width = print;
    note.clear();
  }

  // Which of the three dimension lines is written depends on which of width and length are known.
  // With neither known, no dimension line is written.
  if (width > 0 && length > 0) {
    out += fmt::format("\nLabel length: {}\"  ·  Printhead: {}\" wide  ({} × {} dots @ {} dpi){}",
                       Inches(length, dpi), Inches(width, dpi), length, width, dpi, note);
  } else if (width > 0) {
    out += fmt::format("\nPrinthead: {}\" wide  ({} dots @ {} dpi)  · length not calibrated{}",
                       Inches(width, dpi), width, dpi, note);
  } else if (length > 0) {
    out += fmt::format("\nLabel length: {}\"  ({} dots @ {} dpi)", Inches(length, dpi), length,
                       dpi);
  }

  // The status line comes from the texts alone and ok is not read, so a printer that is not ok but
  // has no texts gets no status line.
  std::vector<std::string> status;
  if (!dims->errors.empty()) status.push_back("Error: " + Joined(dims->errors));
  if (!dims->warnings.empty()) status.push_back("Warning: " + Joined(dims->warnings));
  if (!status.empty()) fmt::format_to(std::back_inserter(out), "\n{}", fmt::join(status, " · "));
  return out;
}

}  // namespace orvn::ui
