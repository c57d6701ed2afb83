// The printer methods of the D-Bus object. Each finds its printer afresh by
// UID; the five that exchange bytes with the printer themselves (PrintZpl
// and the four probes) hold the service's lock of the UID text from before
// the lookup until they answer. Calibration, quality and diagnostics rely
// on the locks of their own packages. Every text taken from a printer goes
// into a D-Bus string only as valid UTF-8 without NUL.
#include <fmt/format.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "internal/common/quote.h"
#include "internal/dbusapi/calls.h"
#include "internal/dbusapi/printer_replies.h"
#include "internal/diagnostics/report.h"
#include "internal/diagnostics/status.h"
#include "internal/logging/log.h"
#include "internal/printerops/printerops.h"
#include "internal/printjob/print.h"
#include "internal/usb/ipp.h"
#include "internal/usb/printer.h"

namespace orvn::dbusapi {

namespace {

// GetPrinterDpi sends this only over a non-IPP connection. parseSgdDpi reads its single answer and
// gives nothing for a reply holding more than one number.
constexpr std::string_view kResolutionQuery = "! U1 getvar \"head.resolution.in_dpi\"\r\n";
// The two getvar requests go out in one write, so the reply holds two answer lines in this order.
// parseSgdMediaSize takes the first line as the printhead width and the second as the label
// length, so swapping the requests would swap the returned pair.
constexpr std::string_view kMediaQuery =
    "! U1 getvar \"head.printhead.width\"\r\n"
    "! U1 getvar \"media.label_length\"\r\n";
// GetMediaSize reads the listing that comes back only as a fallback, while GetPrinterDimensions
// always reads it. Both pass it to the host configuration readers in printer_replies.
constexpr std::string_view kHostConfigQuery = "^XA^HH^XZ\r\n";
// GetPrinterStatus hands the reply to diagnostics::ParseHqesResponse, whose masks are then decoded
// into error and warning texts.
constexpr std::string_view kStatusQuery = "~HQES\r\n";

// How much of an unusable ^HH listing an UnknownMediaSize error quotes.
constexpr size_t kListingQuoteBytes = 120;

// Whether a method holds the service's lock of the UID text.
constexpr bool kLocked = true;
// These are only names for the bool that PrinterCall takes and forwards to OnPrinter, which locks
// only when it is true.
constexpr bool kUnlocked = false;

// Each probe returns this when printer.Query reports an error, so every read failure reaches the
// caller under one error name carrying the transport's message.
Reply ReadFailed(const Error& err) { return Reply::Fail(ErrorName("ReadFailed"), err.message()); }

// Appends an array of strings.
int AppendTexts(sd_bus_message* r, const std::vector<std::string>& texts) {
  int rc = sd_bus_message_open_container(r, 'a', "s");
  for (const std::string& t : texts) {
    if (rc < 0) return rc;
    rc = AppendText(r, t);
  }
  // Opens an 'as' container, appends each text through AppendText and closes the container. An
  // empty vector gives an empty array. The first negative sd-bus code stops the work and is
  // returned, because rc is checked at the top of each pass and again after the loop; an open that
  // fails therefore also skips every append and the close.
  if (rc < 0) return rc;
  return sd_bus_message_close_container(r);
}

// A list of texts as the log shows it: [a b].
std::string ListText(const std::vector<std::string>& texts) {
  // For the texts a and b this gives "[a b]", and an empty vector gives "[]". It is used only in
  // log lines.
  return fmt::format("[{}]", fmt::join(texts, " "));
}

}  // namespace

// Every per-printer method runs through this on the deferred side. It takes the UID lock when
// asked, looks the printer up afresh by UID (network printers included, through
// network_printers_path_) and hands it to work. The lock lives in this frame, so it is held
// through work and released only once the Reply has been built. A failed lookup answers
// PrinterNotFound, and work never runs.
Reply Service::Calls::OnPrinter(Service& self, const std::string& uid, bool locked,
                                const PrinterWork& work) {
  // A default-constructed unique_lock owns no mutex, so an unlocked call has nothing to release on
  // return.
  std::unique_lock<std::mutex> lock;
  if (locked) lock = self.lockPrinter(uid);
  Expected<usb::Printer> printer = usb::FindByUID(uid, self.network_printers_path_);
  if (!printer) return Reply::Fail(ErrorName("PrinterNotFound"), printer.error().message());
  return work(self, uid, *printer);
}

// This is the common entry of the printer methods. It reads the UID from the message unless the
// caller already read it: PrintZpl and SetPrintQuality read it together with their other arguments
// and pass it in. The UID is copied into a std::string for the deferred work, because the pointer
// that sd_bus_message_read gives points into the message's own buffer.
int Service::Calls::PrinterCall(sd_bus_message* m, void* userdata, bool locked, PrinterWork work,
                                const char* uid) {
  if (uid == nullptr) {
    // A negative code goes straight back to sd-bus, which answers the call with its own error, and
    // nothing is deferred.
    if (int r = sd_bus_message_read(m, "s", &uid); r < 0) return r;
  }
  return Defer(m, userdata,
               [uid = std::string(uid), locked, work = std::move(work)](Service& self) {
                 return OnPrinter(self, uid, locked, work);
               });
}

// Discovers every printer without taking any UID lock and answers an array of (uid, name,
// manufacturer, serial). A discovery error is only logged, and the printers that DiscoverAll
// returned alongside it are still answered.
int Service::Calls::ListPrinters(sd_bus_message* m, void* userdata, sd_bus_error*) {
  return Defer(m, userdata, [](Service& self) {
    usb::Discovered found = usb::DiscoverAll(self.network_printers_path_);
    if (found.err) logging::Logf("dbus: ListPrinters: {}", found.err->message());
    // Every field goes through BusText on the deferred side, before the rows are moved into the
    // reply builder.
    struct Row {
      std::string uid, name, manufacturer, serial;
    };
    std::vector<Row> rows;
    for (const usb::Printer& p : found.printers) {
      api::Device d = p.AsAPI();
      rows.push_back({BusText(d.uid), BusText(d.name), BusText(d.manufacturer), BusText(p.Serial)});
    }
    return Reply::Ok([rows = std::move(rows)](sd_bus_message* r) {
      // The builder stops at the first negative code from sd-bus and returns it, so a failed
      // append also skips the close.
      int rc = sd_bus_message_open_container(r, 'a', "(ssss)");
      for (const Row& row : rows) {
        if (rc < 0) return rc;
        rc = sd_bus_message_append(r, "(ssss)", row.uid.c_str(), row.name.c_str(),
                                   row.manufacturer.c_str(), row.serial.c_str());
      }
      if (rc < 0) return rc;
      return sd_bus_message_close_container(r);
    });
  });
}

// Calibrate runs unlocked and relies on printerops::Calibrate for its own locking. Any error it
// returns becomes CalibrateFailed with that error's message, and success is logged only after it
// returns.
int Service::Calls::Calibrate(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto work = [](Service&, const std::string& uid, usb::Printer& printer) {
    if (Err err = printerops::Calibrate(printer)) {
      return Reply::Fail(ErrorName("CalibrateFailed"), err->message());
    }
    logging::Logf("dbus: Calibrate({}) sent ~JC", Quote(uid));
    return Reply::Ok();
  };
  return PrinterCall(m, userdata, kUnlocked, work);
}

int Service::Calls::PrintZpl(sd_bus_message* m, void* userdata, sd_bus_error*) {
  const char* arg = nullptr;
  if (int r = sd_bus_message_read(m, "s", &arg); r < 0) return r;
  const void* bytes = nullptr;
  size_t size = 0;
  // The array pointer also points into the message, so the bytes are copied into data before any
  // work is deferred.
  if (int r = sd_bus_message_read_array(m, 'y', &bytes, &size); r < 0) return r;
  // Even this refusal goes through Defer, so an empty payload is answered on the same deferred
  // path as every other call.
  if (size == 0) {
    // Refused before any lock, discovery or history entry.
    return Defer(m, userdata, [](Service&) {
      return Reply::Fail(ErrorName("EmptyZpl"), "refused empty payload");
    });
  }
  std::string data(static_cast<const char*>(bytes), size);

  auto work = [data = std::move(data)](Service& self, const std::string& uid,
                                       usb::Printer& printer) {
    // The same steps as a web page's print; the history says "dbus".
    offsets::Offset offset;
    // The offsets store, printer_info_ and zpl_log_ are handed through unchanged, and
    // printer_info_ and zpl_log_ may be null. offset is given to printAndRecord as an out
    // parameter, and this method reads it afterwards only for the log line.
    Err err = printjob::printAndRecord(printer, printjob::PrintJob{uid, "", data, "dbus"},
                                       &self.offsets_, self.printer_info_, self.zpl_log_, &offset);
    if (err) return Reply::Fail(ErrorName("WriteFailed"), err->message());
    // {:+d} always prints the sign, so offsets of 5 and -3 log as "+5,-3".
    logging::Logf("dbus: PrintZpl({}) {} bytes (offset {:+d},{:+d})", Quote(uid), data.size(),
                  offset.XDots, offset.YDots);
    return Reply::Ok();
  };
  return PrinterCall(m, userdata, kLocked, std::move(work), arg);
}

// The source depends on the transport. An IPP printer is asked for its resolution attribute over
// IPP, and any other printer is sent the getvar query. An unparseable answer is UnknownDpi on both
// paths, and a failed read on the non-IPP path is ReadFailed.
int Service::Calls::GetPrinterDpi(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto work = [](Service&, const std::string& uid, usb::Printer& printer) {
    uint16_t dpi = 0;
    if (printer.Connection.transport() == usb::Transport::kIpp) {
      Expected<usb::IPPResolution> res = usb::QueryIPPResolution(printer.Address);
      if (!res) return Reply::Fail(ErrorName("UnknownDpi"), res.error().message());
      logging::Logf("dbus: GetPrinterDpi({}) = {} (via IPP attr)", Quote(uid), res->x);
      // Only the x value of the IPP resolution is answered.
      dpi = static_cast<uint16_t>(res->x);
    } else {
      Err err;
      std::string reply = printer.Query(kResolutionQuery, err);
      if (err) return ReadFailed(*err);
      // parseSgdDpi gives nothing for 0, a negative number, a value above 65535, a fraction or a
      // reply with two answers. For example, "203" followed by "8" on a second line fails.
      std::optional<uint16_t> parsed = parseSgdDpi(reply);
      if (!parsed) {
        return Reply::Fail(ErrorName("UnknownDpi"),
                           "unparseable response " + Quote(Excerpt(reply)));
      }
      dpi = *parsed;
      logging::Logf("dbus: GetPrinterDpi({}) = {}", Quote(uid), dpi);
    }
    // 'q' is the D-Bus unsigned 16-bit type, matching the dpi out argument declared in Methods.
    return Reply::Ok([dpi](sd_bus_message* r) { return sd_bus_message_append(r, "q", dpi); });
  };
  return PrinterCall(m, userdata, kLocked, work);
}

// Tries the two getvar variables first. When that query fails, or does not give two values above
// 0, it falls back to the host configuration listing, and both exchanges happen under the same UID
// lock. Only a failed listing read is reported as ReadFailed; a failed getvar read just leads to
// the fallback.
int Service::Calls::GetMediaSize(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto work = [](Service&, const std::string& uid, usb::Printer& printer) {
    auto answer = [](MediaSize s) {
      return Reply::Ok(
          [s](sd_bus_message* r) { return sd_bus_message_append(r, "uu", s.first, s.second); });
    };
    // This err is never reported. It only decides whether the getvar reply is worth parsing.
    Err err;
    std::string sgd = printer.Query(kMediaQuery, err);
    if (!err) {
      if (MediaSize s = parseSgdMediaSize(sgd); s.found) {
        logging::Logf("dbus: GetMediaSize({}) sgd: head_width={} label_length={}", Quote(uid),
                      s.first, s.second);
        return answer(s);
      }
    }
    // The host configuration listing, when the two variables gave no pair.
    Err hh_err;
    std::string hh = printer.Query(kHostConfigQuery, hh_err);
    if (hh_err) return ReadFailed(*hh_err);
    // A listing that parses is answered even when only one of its two values is above 0; the other
    // is then 0.
    if (MediaSize s = parseHostConfigMediaSize(hh); s.found) {
      logging::Logf("dbus: GetMediaSize({}) ^HH: head_width={} label_length={}", Quote(uid),
                    s.first, s.second);
      return answer(s);
    }
    // Only the listing is cut here. Past 120 bytes it keeps the first 120 and appends "...", so a
    // 500-byte listing is quoted as 123 characters. The getvar reply is shortened by Excerpt
    // instead.
    if (hh.size() > kListingQuoteBytes) hh = hh.substr(0, kListingQuoteBytes) + "...";
    return Reply::Fail(ErrorName("UnknownMediaSize"),
                       fmt::format("sgd={} hh={}", Quote(Excerpt(sgd)), Quote(hh)));
  };
  return PrinterCall(m, userdata, kLocked, work);
}

// Reads only the listing and always answers three numbers: the physical head width, the stored
// print width and the label length. Unlike GetMediaSize, a listing that cannot be read is not an
// error here; each missing value simply answers 0.
int Service::Calls::GetPrinterDimensions(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto work = [](Service&, const std::string& uid, usb::Printer& printer) {
    Err err;
    std::string hh = printer.Query(kHostConfigQuery, err);
    if (err) return ReadFailed(*err);
    // 0 stands for a value the listing does not give; nothing is stored.
    const uint32_t physical = parseHostConfigHeadWidth(hh).value_or(0);
    // media.found is not checked, because MediaSize already holds 0 for every value that is
    // absent.
    const MediaSize media = parseHostConfigMediaSize(hh);
    logging::Logf("dbus: GetPrinterDimensions({}) phys={} stored_pw={} label_len={}", Quote(uid),
                  physical, media.first, media.second);
    return Reply::Ok([physical, media](sd_bus_message* r) {
      return sd_bus_message_append(r, "uuu", physical, media.first, media.second);
    });
  };
  return PrinterCall(m, userdata, kLocked, work);
}

// Answers (ok, errors, warnings), where ok is true exactly when errors is empty, so warnings alone
// never make it false. There are three cases: an empty reply gives the single kNoAnswer error, a
// reply with masks is decoded, and any other reply gives no errors and no warnings.
int Service::Calls::GetPrinterStatus(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto work = [](Service&, const std::string& uid, usb::Printer& printer) {
    Err err;
    std::string reply = printer.Query(kStatusQuery, err);
    if (err) return ReadFailed(*err);
    // The reply is parsed before the empty check, and for an empty reply masks is not used.
    diagnostics::HqesMasks masks = diagnostics::ParseHqesResponse(reply);
    diagnostics::Texts errors, warnings;
    if (reply.empty()) {
      // Silence is no sign of a printer that is ready.
      errors.emplace_back(diagnostics::kNoAnswer);
      logging::Logf("dbus: GetPrinterStatus({}): no answer", Quote(uid));
    } else if (masks.Found) {
      errors = diagnostics::DecodeHqesErrors(masks.Errors);
      warnings = diagnostics::DecodeHqesWarnings(masks.Warnings);
      logging::Logf("dbus: GetPrinterStatus({}) errs={} warns={}", Quote(uid), ListText(errors),
                    ListText(warnings));
    } else {
      // An answer that cannot be read counts as a printer without faults.
      logging::Logf("dbus: GetPrinterStatus({}): unparseable HQES response {}", Quote(uid),
                    Quote(Excerpt(reply)));
    }
    return Reply::Ok(
        [errors = std::move(errors), warnings = std::move(warnings)](sd_bus_message* r) {
          // sd-bus reads a 'b' argument as an int, hence the conversion.
          int rc = sd_bus_message_append(r, "b", int(errors.empty()));
          if (rc >= 0) rc = AppendTexts(r, errors);
          if (rc >= 0) rc = AppendTexts(r, warnings);
          return rc;
        });
  };
  return PrinterCall(m, userdata, kLocked, work);
}

// Reads only the offsets store. It does no discovery and takes no UID lock, so it answers for any
// UID text, whether or not such a printer is present.
int Service::Calls::GetPrintOffset(sd_bus_message* m, void* userdata, sd_bus_error*) {
  const char* uid = nullptr;
  if (int r = sd_bus_message_read(m, "s", &uid); r < 0) return r;
  return Defer(m, userdata, [uid = std::string(uid)](Service& self) {
    const offsets::Offset o = self.offsets_.Get(uid);
    // The low 32 bits of each value, as a signed number.
    const auto x = static_cast<int32_t>(static_cast<uint32_t>(o.XDots));
    const auto y = static_cast<int32_t>(static_cast<uint32_t>(o.YDots));
    return Reply::Ok([x, y](sd_bus_message* r) { return sd_bus_message_append(r, "ii", x, y); });
  });
}

// Stores the pair by UID alone, with no discovery and no UID lock, and sends nothing to the
// printer. The values are stored as given, and a store error becomes OffsetSaveFailed.
int Service::Calls::SetPrintOffset(sd_bus_message* m, void* userdata, sd_bus_error*) {
  const char* arg = nullptr;
  int32_t x = 0, y = 0;
  if (int r = sd_bus_message_read(m, "sii", &arg, &x, &y); r < 0) return r;
  return Defer(m, userdata, [uid = std::string(arg), x, y](Service& self) {
    if (Err err = self.offsets_.Set(uid, offsets::Offset{x, y})) {
      return Reply::Fail(ErrorName("OffsetSaveFailed"), err->message());
    }
    logging::Logf("dbus: SetPrintOffset({}, {:+d}, {:+d})", Quote(uid), x, y);
    return Reply::Ok();
  });
}

// GetDiagnostics runs unlocked and relies on the diagnostics package for its own locking.
// diagnostics::Run returns a report with no error path, so this call fails only when the printer
// is not found.
int Service::Calls::GetDiagnostics(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto work = [](Service& self, const std::string& uid, usb::Printer& printer) {
    std::string report = diagnostics::Run(printer, self.version_, uid);
    logging::Logf("dbus: GetDiagnostics({}) {} bytes", Quote(uid), report.size());
    return Reply::Ok(
        [report = std::move(report)](sd_bus_message* r) { return AppendText(r, report); });
  };
  return PrinterCall(m, userdata, kUnlocked, work);
}

// An IPP printer is not asked anything: the pair comes from the printer-info store. The answer is
// (0, 0) when there is no store, no entry for the UID, or no quality was ever set. Any other
// printer is asked through printerops::GetQuality, and a failure there is UnknownQuality.
int Service::Calls::GetPrintQuality(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto work = [](Service& self, const std::string& uid, usb::Printer& printer) {
    auto answer = [](uint8_t speed, uint8_t darkness) {
      return Reply::Ok([speed, darkness](sd_bus_message* r) {
        return sd_bus_message_append(r, "yy", speed, darkness);
      });
    };
    if (printer.Connection.transport() == usb::Transport::kIpp) {
      // Nothing is asked of the printer: the pair set for its jobs, if any.
      if (self.printer_info_ == nullptr) return answer(0, 0);
      auto [info, known] = self.printer_info_->Get(uid);
      // An entry whose LastQualitySetAt is zero also answers (0, 0), whatever its Speed and
      // Darkness fields hold.
      if (!known || info.LastQualitySetAt.IsZero()) return answer(0, 0);
      logging::Logf("dbus: GetPrintQuality({}) ipp store: speed={} darkness={}", Quote(uid),
                    info.Speed, info.Darkness);
      return answer(info.Speed, info.Darkness);
    }
    Expected<printerops::Quality> q = printerops::GetQuality(printer, uid);
    if (!q) return Reply::Fail(ErrorName("UnknownQuality"), q.error().message());
    logging::Logf("dbus: GetPrintQuality({}) = speed={} ips, darkness={}", Quote(uid), q->Speed,
                  q->Darkness);
    return answer(q->Speed, q->Darkness);
  };
  return PrinterCall(m, userdata, kUnlocked, work);
}

// For an IPP printer the pair is clamped and only stored. For any other printer the pair goes as
// read to printerops::SetQuality. Every failure on either path is WriteFailed.
int Service::Calls::SetPrintQuality(sd_bus_message* m, void* userdata, sd_bus_error*) {
  const char* arg = nullptr;
  uint8_t speed = 0, darkness = 0;
  if (int r = sd_bus_message_read(m, "syy", &arg, &speed, &darkness); r < 0) return r;
  auto work = [speed, darkness](Service& self, const std::string& uid, usb::Printer& printer) {
    if (printer.Connection.transport() == usb::Transport::kIpp) {
      // Stored only, within the printer's limits; every later job to the
      // printer carries the pair.
      const uint8_t d = std::min<uint8_t>(darkness, 30);
      const uint8_t s = std::clamp<uint8_t>(speed, 1, 14);
      // With no store the pair cannot be kept, so this fails, whereas GetPrintQuality answers (0,
      // 0) in the same situation.
      if (self.printer_info_ == nullptr) {
        return Reply::Fail(ErrorName("WriteFailed"), "printer-info store not wired");
      }
      if (Err err = self.printer_info_->SetQuality(uid, s, d)) {
        return Reply::Fail(ErrorName("WriteFailed"), err->message());
      }
      logging::Logf(
          "dbus: SetPrintQuality({}) ipp store: speed={} ips, darkness={} (per-job injection)",
          Quote(uid), s, d);
      return Reply::Ok();
    }
    if (Err err = printerops::SetQuality(printer, uid, speed, darkness)) {
      return Reply::Fail(ErrorName("WriteFailed"), err->message());
    }
    logging::Logf("dbus: SetPrintQuality({}) speed={} ips, darkness={} (saved to NV + cache)",
                  Quote(uid), speed, darkness);
    return Reply::Ok();
  };
  return PrinterCall(m, userdata, kUnlocked, work, arg);
}

int Service::Calls::GetZplLogPath(sd_bus_message* m, void* userdata, sd_bus_error*) {
  return Defer(m, userdata, [](Service& self) {
    // Answers an empty string when the service was built without a ZPL logger.
    std::string path = self.zpl_log_ != nullptr ? self.zpl_log_->Path() : std::string();
    return Reply::Ok([path = std::move(path)](sd_bus_message* r) { return AppendText(r, path); });
  });
}

}  // namespace orvn::dbusapi
