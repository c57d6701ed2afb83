// The transports behind Printer::Write, Read and Query that this package
// builds itself: the kernel's USB printer device file (/dev/usb/lpN) and a
// raw TCP connection to the printer's port. Each call opens its own device
// file or connection and closes it on every exit. Errors are the operating
// system's, passed on unchanged, so callers can test their errno.
#pragma once

#include <string>
#include <string_view>

#include "internal/common/error.h"
#include "internal/common/unique_fd.h"
#include "internal/usb/printer.h"

namespace orvn::usb {

// Opens `path` with `flags` (close-on-exec added), retrying a busy device
// 5 times, 20 ms apart. The last error comes back unchanged:
// "open /dev/usb/lp0: device or resource busy".
Expected<UniqueFd> openLpRetry(const std::string& path, int flags);

// How much of one answer Read and Query keep, on every transport that reads
// answers: no real printer says as much; a broken or hostile one that says
// more within the answer window has the rest read and dropped.
inline constexpr size_t kMaxAnswerBytes = 1 << 20;

// Appends `n` bytes that came from the printer to `answer`, as far as it
// stays within kMaxAnswerBytes.
void appendAnswer(std::string& answer, const char* data, size_t n);

// The device file: the bytes written in pieces of at most 64 KiB; what the
// device sends within a 250 ms window (its first kMaxAnswerBytes).
Err writeUSB(const Printer& p, std::string_view data);
std::string readUSB(const Printer& p, Err& err);

// A connected raw TCP socket (non-blocking, close-on-exec) and its two ends
// as the error texts name them ("write tcp LOCAL->REMOTE: ...").
struct TcpConn {
  UniqueFd fd;
  std::string local, remote;

  Error OpError(const char* op, int sys_errno) const;
  Error TimeoutError(const char* op) const;
};

// Raw TCP to `Address` (host:port, an IPv6 host in brackets). Connecting,
// name resolution included, gives up after 750 ms; a write has 5 s, then
// waits up to 2 s more for the printer to take the end of the job and close
// (what it sends meanwhile is thrown away), and succeeds only when every
// byte was acknowledged without a reset; the answer window is 250 ms and
// ends early when the printer closes; its first kMaxAnswerBytes are kept.
Err writeNetwork(const Printer& p, std::string_view data);
std::string readNetwork(const Printer& p, Err& err);
std::string queryNetwork(const Printer& p, std::string_view data, Err& err);
// writeNetwork in two steps, for a connection opened before its job is
// whole: the connection (within the connect bound), then the write on it
// (on a new connection if the printer has ended that one meanwhile).
Expected<TcpConn> dialNetwork(const Printer& p);
Err writeNetwork(const Printer& p, std::string_view data, TcpConn opened);

}  // namespace orvn::usb
