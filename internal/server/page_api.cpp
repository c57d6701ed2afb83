#include "internal/server/page_api.h"

#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/activity/activity.h"
#include "internal/api/requests.h"
#include "internal/common/json_writer.h"
#include "internal/logging/log.h"
#include "internal/printerops/printerops.h"
#include "internal/printjob/prepare.h"
#include "internal/printjob/print.h"
#include "internal/server/info.h"
#include "internal/server/reply.h"
#include "internal/server/test_print.h"

namespace orvn::server {

namespace {

constexpr std::string_view kBanner =
    "Orvenna Browser — agent up. See /available for connected printers.\n";

constexpr std::string_view kPermissionFix =
    "Open the Orvenna Settings UI → Printer permissions → Refresh, OR run `sudo "
    "orvn-browser-linux --fix-perms`, OR unplug and replug the printer.";

// Decodes a request body with `decode` (once BodyReady); a body that was
// too large to read fails as the listener refused it.
template <class R, class Decoder>
auto decodeBody(R& r, Decoder decode) -> decltype(decode(r.body)) {
  if (r.body_too_large) return Error("http: request body too large");
  return decode(r.body);
}

// A job's printer is prepared while the job arrives when the job takes a
// while to arrive (from this size on) but not long (up to this size, the
// largest that a client sends at once): a connection opened ahead keeps
// the printer from other senders until the job is in.
constexpr size_t kPrepareLeast = 128u << 10;
constexpr size_t kPrepareMost = 2u << 20;
// The first bytes of a job in which its printer's UID is looked for (its
// device object, whole).
constexpr size_t kUidPeekBytes = 4u << 10;

// A print job decoded while it arrives; meanwhile the printer that its
// first bytes name is looked up and connected to (printjob::Preparation).
struct JobWatcher final : BodyWatcher {
  explicit JobWatcher(std::string network_printers_path)
      : network_printers_path(std::move(network_printers_path)) {}
  ~JobWatcher() override {
    if (preparation) preparation->Drop();
  }

  void Arrived(std::string& body, size_t length) noexcept override {
    // Before the reading in place, which may rewrite what it has read.
    if (peeking && length >= kPrepareLeast && length <= kPrepareMost) {
      const std::string_view head = std::string_view(body).substr(0, kUidPeekBytes);
      if (std::optional<std::string> uid = api::PeekWriteRequestUID(head)) {
        peeking = false;
        preparation =
            std::make_shared<printjob::Preparation>(std::move(*uid), network_printers_path);
        work_due = true;
      } else if (body.size() >= kUidPeekBytes) {
        peeking = false;
      }
    }
    stream.Arrived(body, length);
  }
  void Complete() noexcept override { stream.Finish(); }
  std::function<void()> TakeWork() noexcept override {
    if (!std::exchange(work_due, false)) return {};
    return [preparation = preparation] { preparation->Run(); };
  }

  const std::string network_printers_path;
  JsonBodyStream stream;
  bool peeking = true;
  bool work_due = false;
  std::shared_ptr<printjob::Preparation> preparation;
};

// The dependencies of the page handlers, made once by Routes and only read
// afterwards, from any number of requests at once.
struct handlers {
  std::string NetworkPrintersPath;
  std::string Version;
  offsets::Store* Offsets = nullptr;
  printerinfo::Store* PrinterInfo = nullptr;
  zpllog::Logger* ZplLog = nullptr;
  std::string SelfOrigin;
  Handler Info;        // /__info
  Handler TestPrint;   // /__test-print

  void serve(Request& r, Response& w) const {
    const std::string& path = r.path;
    if (path == "/available") return available(r, w);
    if (path == "/default") return defaultPrinter(r, w);
    if (path == "/write") return write(r, w);
    if (path == "/read") return read(r, w);
    if (path == "/calibrate") return calibrate(r, w);
    if (path == "/__info") return Info(r, w);
    if (path == "/__test-print") return TestPrint(r, w);
    index(r, w);
  }

  // Exactly "/" answers the banner, whatever the method; every other path
  // that no handler takes is not found.
  void index(const Request& r, Response& w) const {
    if (r.path != "/") {
      writePlainError(w, 404, "404 page not found");
      return;
    }
    w.Set("Content-Type", "text/plain; charset=utf-8");
    w.status = 200;
    w.body = kBanner;
  }

  void available(const Request& r, Response& w) const {
    if (!methodAllowed(w, r, {"GET", "POST"})) return;
    usb::Discovered found = usb::DiscoverAll(NetworkPrintersPath);
    if (found.err) logging::Logf("available: {}", found.err->message());
    api::AvailableResponse resp;
    for (const usb::Printer& p : found.printers) {
      resp.printer.push_back(p.AsAPI());
      resp.deviceList.push_back(resp.printer.back());
    }
    JsonWriter j;
    api::WriteAvailableResponse(j, resp);
    writeJSON(w, 200, j.Take());
  }

  void defaultPrinter(const Request& r, Response& w) const {
    if (!methodAllowed(w, r, {"GET", "POST"})) return;
    usb::Discovered found = usb::DiscoverAll(NetworkPrintersPath);
    if (found.err) logging::Logf("default: {}", found.err->message());
    api::Device d;
    if (!found.printers.empty()) d = found.printers.front().AsAPI();
    JsonWriter j;
    api::WriteDevice(j, d);
    writeJSON(w, 200, j.Take());
  }

  void write(Request& r, Response& w) const {
    if (!methodAllowed(w, r, {"POST"})) return;
    if (r.body_pending) r.body_watcher = std::make_shared<JobWatcher>(NetworkPrintersPath);
    if (!BodyReady(r, w)) return;
    // The job is decoded inside the body's memory (begun while it arrived),
    // and goes back to the request when done with, to be freed after the
    // reply is sent.
    auto* watcher = dynamic_cast<JobWatcher*>(r.body_watcher.get());
    Expected<api::WriteRequest> req = decodeBody(r, [watcher](std::string& body) {
      return api::DecodeWriteRequestInPlace(body, watcher ? &watcher->stream : nullptr);
    });
    if (!req) return writeError(w, 400, req.error().message());
    struct GiveBack {
      std::string& from;
      std::string& to;
      ~GiveBack() { to = std::move(from); }
    } give_back{req->data, r.body};
    const std::string& uid = req->device.uid;
    std::optional<usb::Printer> printer;
    std::optional<usb::TcpConn> opened;
    if (watcher != nullptr && watcher->preparation) {
      if (auto prepared = watcher->preparation->Take(uid)) {
        printer = std::move(prepared->printer);
        opened = std::move(prepared->opened);
      }
    }
    if (!printer) printer = find(w, uid);
    if (!printer) return;

    Err err = printjob::printAndRecord(
        *printer,
        printjob::PrintJob{.uid = uid,
                           .origin = r.Header("Origin"),
                           .zpl = req->data,
                           .opened = opened ? &*opened : nullptr},
        Offsets, PrinterInfo, ZplLog);
    if (!err) {
      w.status = 200;
      return;
    }
    const std::string label = printerLabel(*printer);
    logging::Logf("write to {} failed: {}", label, err->message());
    if (err->sys_errno() == EACCES || err->sys_errno() == EPERM) {
      JsonWriter j;
      j.BeginObject()
          .Field("detail", "udev `uaccess` ACL missing on " + label)
          .Field("error", "permission denied writing to printer")
          .Field("fix", kPermissionFix)
          .EndObject();
      return writeJSON(w, 403, j.Take());
    }
    writeError(w, 500, err->message());
  }

  void read(const Request& r, Response& w) const {
    if (!methodAllowed(w, r, {"POST"}) || !BodyReady(r, w)) return;
    Expected<api::ReadRequest> req = decodeBody(r, api::DecodeReadRequest);
    if (!req) return writeError(w, 400, req.error().message());
    std::optional<usb::Printer> printer = find(w, req->device.uid);
    if (!printer) return;
    // Reading is not printing: it takes no activity mark.
    Err err;
    std::string answer = printer->Read(err);
    if (err) {
      logging::Logf("read from {} failed: {}", printerLabel(*printer), err->message());
      return writeError(w, 500, err->message());
    }
    w.Set("Content-Type", "text/plain; charset=utf-8");
    w.Set("X-Content-Type-Options", "nosniff");
    w.status = 200;
    w.body = std::move(answer);
  }

  void calibrate(const Request& r, Response& w) const {
    if (!methodAllowed(w, r, {"POST"}) || !BodyReady(r, w)) return;
    Expected<api::WriteRequest> req = decodeBody(r, api::DecodeWriteRequest);
    if (!req) return writeError(w, 400, req.error().message());
    const std::string& uid = req->device.uid;
    std::optional<usb::Printer> printer = find(w, uid);
    if (!printer) return;
    Err err;
    {
      activity::Scope busy;
      err = printerops::Calibrate(*printer);
    }
    const std::string label = printerLabel(*printer);
    if (err) {
      logging::Logf("calibrate {} failed: {}", label, err->message());
      return writeError(w, 500, err->message());
    }
    logging::Logf("calibrate {}: smart-reset + ~JC sent", label);
    JsonWriter j;
    j.BeginObject().Field("ok", true).Field("printer", label).Field("uid", uid).EndObject();
    writeJSON(w, 200, j.Take());
  }

  // The printer a request names (an empty uid: the first one found); when
  // there is none, answers 404 with the lookup error.
  std::optional<usb::Printer> find(Response& w, const std::string& uid) const {
    Expected<usb::Printer> p = usb::FindByUID(uid, NetworkPrintersPath);
    if (!p) {
      writeError(w, 404, p.error().message());
      return std::nullopt;
    }
    return std::move(*p);
  }
};

}  // namespace

Handler Routes(std::string network_printers_path, std::string version, offsets::Store* offsets,
               printerinfo::Store* printer_info, zpllog::Logger* zpl_log,
               std::string self_origin) {
  Handler info = infoHandler(version);
  Handler test_print =
      testPrintHandler(network_printers_path, offsets, printer_info, zpl_log, self_origin);
  auto h = std::make_shared<const handlers>(handlers{
      std::move(network_printers_path),
      std::move(version),
      offsets,
      printer_info,
      zpl_log,
      std::move(self_origin),
      std::move(info),
      std::move(test_print),
  });
  return [h](Request& r, Response& w) { h->serve(r, w); };
}

std::string printerLabel(const usb::Printer& p) {
  return p.Connection.transport() == usb::Transport::kNetwork ? p.Address : p.DevicePath;
}

}  // namespace orvn::server
