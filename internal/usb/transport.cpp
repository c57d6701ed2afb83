// Dispatch of Write, Read and Query by the printer's transport, and the USB
// device file transport.
#include "internal/usb/transport.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "internal/usb/bluetooth.h"
#include "internal/usb/ipp.h"

namespace orvn::usb {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A device that stays busy is tried 5 times with a 20 ms sleep after each EBUSY, so it costs about
// 100 ms before the error comes back.
constexpr int kOpenAttempts = 5;
constexpr auto kBusyWait = 20ms;
// Device writes go out in pieces of at most 64 KiB. For example, 200001 bytes go out as 65536,
// 65536, 65536 and then 3393.
constexpr size_t kWritePiece = 64 * 1024;
constexpr size_t kReadBuffer = 4096;
constexpr auto kAnswerWindow = 250ms;
constexpr auto kIdleNap = 5ms;

// Writes all of `piece`, continuing after partial writes.
Err WriteWhole(int fd, const std::string& path, std::string_view piece) {
  // A short write leaves the rest in `piece` for the next pass, and EINTR retries the same bytes.
  while (!piece.empty()) {
    ssize_t n = ::write(fd, piece.data(), piece.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Sys("write", path, errno);
    }
    // A write that returns 0 with bytes still left would make the loop spin forever, so it is
    // reported as an error.
    if (n == 0) return Error("write " + path + ": unexpected EOF");
    piece.remove_prefix(static_cast<size_t>(n));
  }
  return std::nullopt;
}

}  // namespace

void appendAnswer(std::string& answer, const char* data, size_t n) {
  // Once the cap is reached, further bytes are dropped. Otherwise only what fits is kept: with
  // 1048570 bytes held and n = 100, only 6 are appended.
  if (answer.size() >= kMaxAnswerBytes) return;
  answer.append(data, std::min(n, kMaxAnswerBytes - answer.size()));
}

Expected<UniqueFd> openLpRetry(const std::string& path, int flags) {
  int last = 0;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    int fd;
    do {
      // O_CLOEXEC is added to every open. EINTR repeats the open without using up an attempt.
      fd = ::open(path.c_str(), flags | O_CLOEXEC, 0);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return UniqueFd(fd);
    last = errno;
    // Only EBUSY is retried. Any other error, such as ENOENT or EACCES, returns at once with that
    // errno.
    if (last != EBUSY) break;
    std::this_thread::sleep_for(kBusyWait);
  }
  return Error::Sys("open", path, last);
}

Err writeUSB(const Printer& p, std::string_view data) {
  auto fd = openLpRetry(p.DevicePath, O_WRONLY);
  if (!fd) return fd.error();
  while (!data.empty()) {
    std::string_view piece = data.substr(0, std::min(data.size(), kWritePiece));
    if (Err err = WriteWhole(fd->get(), p.DevicePath, piece)) return err;
    data.remove_prefix(piece.size());
  }
  return std::nullopt;
}

std::string readUSB(const Printer& p, Err& err) {
  err.reset();
  // O_NONBLOCK makes read return EAGAIN when nothing is waiting, so the loop keeps checking the
  // deadline instead of blocking.
  auto fd = openLpRetry(p.DevicePath, O_RDONLY | O_NONBLOCK);
  if (!fd) {
    err = fd.error();
    return {};
  }
  std::string collected;
  char buf[kReadBuffer];
  const auto deadline = Clock::now() + kAnswerWindow;
  // Reading goes on until the deadline even after data has arrived, so pieces that come later in
  // the window are also collected.
  while (Clock::now() < deadline) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n > 0) {
      appendAnswer(collected, buf, static_cast<size_t>(n));
      continue;
    }
    // End of file, no data yet, an interrupt or a busy device each mean sleep 5 ms and try again
    // until the window ends. Only other errors stop the loop early.
    if (n == 0 || errno == EAGAIN || errno == EINTR || errno == EBUSY) {
      std::this_thread::sleep_for(kIdleNap);
      continue;
    }
    // Bytes collected before the error are still returned together with it.
    err = Error::Sys("read", p.DevicePath, errno);
    break;
  }
  return collected;
}

Err Printer::Write(std::string_view data) const {
  switch (Connection.transport()) {
    case Transport::kUsb: return writeUSB(*this, data);
    case Transport::kNetwork: return writeNetwork(*this, data);
    case Transport::kIpp: return writeIPP(*this, data);
    case Transport::kBluetooth: return writeBluetooth(*this, data);
  }
  // Reached only when the transport value is outside the four cases; it falls back to the device
  // file.
  return writeUSB(*this, data);
}

Err Printer::Write(std::string_view data, TcpConn opened) const {
  // Only the network transport uses a connection that was opened earlier. Every other transport
  // does the ordinary Write, and `opened` is closed when it goes out of scope.
  if (Connection.transport() != Transport::kNetwork) return Write(data);
  return writeNetwork(*this, data, std::move(opened));
}

std::string Printer::Read(Err& err) const {
  switch (Connection.transport()) {
    case Transport::kUsb: return readUSB(*this, err);
    case Transport::kNetwork: return readNetwork(*this, err);
    case Transport::kIpp:
      // An IPP printer sends nothing back outside a job's own reply.
      err.reset();
      return {};
    case Transport::kBluetooth: return readBluetooth(*this, err);
  }
  return readUSB(*this, err);
}

std::string Printer::Query(std::string_view data, Err& err) const {
  switch (Connection.transport()) {
    case Transport::kUsb: break;
    case Transport::kNetwork: return queryNetwork(*this, data, err);
    case Transport::kIpp:
      err = Error("query not supported over IPP (printer " + Address + ")");
      return {};
    case Transport::kBluetooth: return queryBluetooth(*this, data, err);
  }
  // A USB query is a write on one open of the device file and then a read on a second open. If the
  // write fails, the result is empty text with the write's error.
  err = writeUSB(*this, data);
  if (err) return {};
  return readUSB(*this, err);
}

}  // namespace orvn::usb
