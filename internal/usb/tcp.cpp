// Raw TCP to a printer's port (9100 by default). Messages follow the form
// of the agent's other network errors: "dial tcp 10.0.0.5:9100: connect:
// connection refused", "read tcp LOCAL->REMOTE: read: connection reset by
// peer", "... i/o timeout"; the errno stays in the Error.
#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "internal/common/url.h"
#include "internal/usb/transport.h"

namespace orvn::usb {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kConnectBound = 750ms;
constexpr auto kWriteBound = 5s;
constexpr auto kAnswerWindow = 250ms;
constexpr auto kDrainBound = 2s;
// Naps while the last acknowledgement is awaited: short at first (on a
// near network it comes within microseconds), then longer.
constexpr auto kFirstDrainNap = 100us;
constexpr auto kDrainNap = 5ms;
constexpr size_t kReadBuffer = 4096;
constexpr const char* kTimeout = "i/o timeout";

// Milliseconds left until `deadline` for poll(), rounded up; 0 when past.
int MillisUntil(Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// Waits for `events` on `fd` until `deadline`: 1 when ready, 0 at the
// deadline, -1 with errno on failure.
int WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    int ms = MillisUntil(deadline);
    if (ms == 0) return 0;
    pollfd pfd{fd, events, 0};
    int rc = poll(&pfd, 1, ms);
    if (rc > 0) return 1;
    if (rc < 0 && errno != EINTR) return -1;
  }
}

// "10.0.0.5:9100" or "[fe80::1%eth0]:9100".
std::string FormatAddr(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a.sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
    std::string out = "[";
    out += host;
    if (a.sin6_scope_id != 0) {
      char ifname[IF_NAMESIZE];
      out += "%";
      out += if_indextoname(a.sin6_scope_id, ifname) != nullptr ? std::string(ifname)
                                                               : std::to_string(a.sin6_scope_id);
    }
    return out + "]:" + std::to_string(ntohs(a.sin6_port));
  }
  return "?";
}

Error LookupError(const std::string& host, int rc, int sys_errno) {
  std::string why;
  int code = 0;
  switch (rc) {
    case EAI_NONAME:
    case EAI_NODATA:
      why = "no such host";
      break;
    case EAI_SYSTEM:
      why = ErrnoText(sys_errno);
      code = sys_errno;
      break;
    default:
      why = gai_strerror(rc);
      break;
  }
  return Error("dial tcp: lookup " + host + ": " + why, code);
}

// The result of one name lookup, shared with the thread that runs it: the
// lookup may outlive the caller, which stops waiting at its deadline.
struct Lookup {
  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false;
  int rc = 0;
  int sys_errno = 0;
  std::vector<sockaddr_storage> addrs;
};

void RunLookup(Lookup& lookup, const HostPort& hp, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(hp.host.empty() ? nullptr : hp.host.c_str(), hp.port.c_str(), &hints, &res);
  int e = errno;
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(res, freeaddrinfo);
  std::lock_guard<std::mutex> lock(lookup.mu);
  lookup.rc = rc;
  lookup.sys_errno = e;
  for (addrinfo* ai = res; rc == 0 && ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    sockaddr_storage ss{};
    std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
    lookup.addrs.push_back(ss);
  }
  lookup.done = true;
  lookup.done_cv.notify_all();
}

// The addresses of `hp`. A literal address is converted at once; a name is
// looked up on a helper thread so that the lookup cannot outlast `deadline`.
Expected<std::vector<sockaddr_storage>> Resolve(const HostPort& hp,
                                               Clock::time_point deadline) {
  Lookup literal;
  RunLookup(literal, hp, AI_NUMERICHOST);
  if (literal.rc == 0) return std::move(literal.addrs);
  if (literal.rc != EAI_NONAME) return LookupError(hp.host, literal.rc, literal.sys_errno);

  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, hp] { RunLookup(*lookup, hp, 0); }).detach();
  } catch (const std::system_error& e) {
    return LookupError(hp.host, EAI_SYSTEM, e.code().value());
  }
  std::unique_lock<std::mutex> lock(lookup->mu);
  if (!lookup->done_cv.wait_until(lock, deadline, [&] { return lookup->done; })) {
    return Error("dial tcp: lookup " + hp.host + ": " + kTimeout, ETIMEDOUT);
  }
  if (lookup->rc != 0) return LookupError(hp.host, lookup->rc, lookup->sys_errno);
  if (lookup->addrs.empty()) return LookupError(hp.host, EAI_NONAME, 0);
  return std::move(lookup->addrs);
}

}  // namespace

Error TcpConn::OpError(const char* op, int sys_errno) const {
  return Error(std::string(op) + " tcp " + local + "->" + remote + ": " + op + ": " +
                   ErrnoText(sys_errno),
               sys_errno);
}

Error TcpConn::TimeoutError(const char* op) const {
  return Error(std::string(op) + " tcp " + local + "->" + remote + ": " + kTimeout, ETIMEDOUT);
}

namespace {

// Connects to one address before `deadline`.
Expected<TcpConn> ConnectOne(const sockaddr_storage& addr, Clock::time_point deadline) {
  std::string remote = FormatAddr(addr);
  auto dial_error = [&](int e) {
    return Error("dial tcp " + remote + ": connect: " + ErrnoText(e), e);
  };
  UniqueFd fd(socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return Error("dial tcp " + remote + ": socket: " + ErrnoText(errno), errno);
  socklen_t len = addr.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return dial_error(errno);
    int ready = WaitFor(fd.get(), POLLOUT, deadline);
    if (ready < 0) return dial_error(errno);
    if (ready == 0) return Error("dial tcp " + remote + ": " + kTimeout, ETIMEDOUT);
    int so_error = 0;
    socklen_t so_len = sizeof so_error;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &so_len) != 0) {
      return dial_error(errno);
    }
    if (so_error != 0) return dial_error(so_error);
  }
  int one = 1;
  setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &local_len);
  return TcpConn{std::move(fd), FormatAddr(local), std::move(remote)};
}

// Connects to `address` within the connect bound, trying each of its
// addresses in turn; the first failure is the one reported.
Expected<TcpConn> Dial(const std::string& address) {
  const auto deadline = Clock::now() + kConnectBound;
  auto hp = SplitHostPort(address, "dial tcp");
  if (!hp) return hp.error();
  auto addrs = Resolve(*hp, deadline);
  if (!addrs) return addrs.error();
  Err first;
  for (const auto& addr : *addrs) {
    if (Clock::now() >= deadline) break;
    auto conn = ConnectOne(addr, deadline);
    if (conn) return conn;
    if (!first) first = conn.error();
  }
  if (first) return *first;
  return Error("dial tcp " + FormatAddr(addrs->front()) + ": " + kTimeout, ETIMEDOUT);
}

// What the printer has sent on a write's connection so far, read and
// thrown away.
struct Discarded {
  bool closed = false;  // the printer closed its side
  int error = 0;        // the errno that ended the read, 0 for none
};

Discarded DiscardInput(const TcpConn& c) {
  char buf[kReadBuffer];
  for (;;) {
    ssize_t n = recv(c.fd.get(), buf, sizeof buf, 0);
    if (n > 0) continue;
    if (n == 0) return {.closed = true};
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return {};
    return {.error = errno};
  }
}

// Sends all of `data` before the write deadline. With `discard_input`,
// whatever the printer sends meanwhile is read and thrown away, so that a
// printer that answers during a long job never waits for room to answer.
Err SendAll(const TcpConn& c, std::string_view data, bool discard_input = false) {
  const auto deadline = Clock::now() + kWriteBound;
  const short events = discard_input ? POLLOUT | POLLIN : POLLOUT;
  bool peer_closed = false;
  while (!data.empty()) {
    ssize_t n = send(c.fd.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return c.OpError("write", errno);
    int ready = WaitFor(c.fd.get(), peer_closed ? POLLOUT : events, deadline);
    if (ready < 0) return c.OpError("write", errno);
    if (ready == 0) return c.TimeoutError("write");
    if (discard_input && !peer_closed) {
      Discarded d = DiscardInput(c);
      if (d.error != 0) return c.OpError("write", d.error);
      peer_closed = d.closed;
    }
  }
  return std::nullopt;
}

// Bytes sent on the connection that the printer has not acknowledged yet
// (the closing FIN counts as one); 0 when the kernel cannot tell.
int Unacknowledged(const TcpConn& c) {
  int unacked = 0;
  if (ioctl(c.fd.get(), SIOCOUTQ, &unacked) != 0) return 0;
  return unacked;
}

// Ends a write after its last byte went to the kernel. Closing a socket
// that still holds unread input (a greeting, an answer to ~HS) makes the
// kernel reset the connection and throw away the end of the job still on
// its way. So: stop sending, read and discard until the printer closes and
// has acknowledged every byte, or until the drain bound passes. Fails when
// the connection was reset, or when bytes were still unacknowledged at the
// bound; a printer that keeps the connection open after acknowledging
// everything has the job.
Err FinishWrite(const TcpConn& c) {
  if (shutdown(c.fd.get(), SHUT_WR) != 0) return c.OpError("write", errno);
  const auto deadline = Clock::now() + kDrainBound;
  bool closed = false;
  Clock::duration nap = kFirstDrainNap;
  for (;;) {
    // After the printer's close this still reports a reset that follows it.
    Discarded d = DiscardInput(c);
    if (d.error != 0) return c.OpError("write", d.error);
    closed = closed || d.closed;
    if (closed && Unacknowledged(c) == 0) return std::nullopt;
    if (Clock::now() >= deadline) break;
    if (closed) {
      // Acknowledgements wake no poll: look again after a nap.
      std::this_thread::sleep_for(nap);
      nap = std::min<Clock::duration>(nap * 2, kDrainNap);
      continue;
    }
    if (WaitFor(c.fd.get(), POLLIN, deadline) < 0) return c.OpError("write", errno);
  }
  if (Unacknowledged(c) > 0) return c.TimeoutError("write");
  return std::nullopt;
}

// A job's write on `c`: all of it sent (what the printer says meanwhile
// thrown away), then the end of the write.
Err WriteOn(const TcpConn& c, std::string_view data) {
  if (Err err = SendAll(c, data, true)) return err;
  return FinishWrite(c);
}

// Collects what arrives within the answer window from now, keeping its first
// kMaxAnswerBytes; it ends early when the printer closes the connection.
std::string Collect(const TcpConn& c, Err& err) {
  std::string collected;
  char buf[kReadBuffer];
  const auto deadline = Clock::now() + kAnswerWindow;
  while (Clock::now() < deadline) {
    ssize_t n = recv(c.fd.get(), buf, sizeof buf, 0);
    if (n > 0) {
      appendAnswer(collected, buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      err = c.OpError("read", errno);
      break;
    }
    int ready = WaitFor(c.fd.get(), POLLIN, deadline);
    if (ready < 0) {
      err = c.OpError("read", errno);
      break;
    }
    if (ready == 0) break;
  }
  return collected;
}

}  // namespace

Expected<TcpConn> dialNetwork(const Printer& p) { return Dial(p.Address); }

Err writeNetwork(const Printer& p, std::string_view data) {
  auto conn = dialNetwork(p);
  if (!conn) return conn.error();
  return WriteOn(*conn, data);
}

Err writeNetwork(const Printer& p, std::string_view data, TcpConn opened) {
  // What the printer sent since is thrown away, as during the write; a
  // connection it has ended since is replaced by a new one.
  Discarded since = DiscardInput(opened);
  if (since.closed || since.error != 0) return writeNetwork(p, data);
  return WriteOn(opened, data);
}

std::string queryNetwork(const Printer& p, std::string_view data, Err& err) {
  err.reset();
  auto conn = Dial(p.Address);
  if (!conn) {
    err = conn.error();
    return {};
  }
  err = SendAll(*conn, data);
  if (err) return {};
  return Collect(*conn, err);
}

std::string readNetwork(const Printer& p, Err& err) {
  err.reset();
  auto conn = Dial(p.Address);
  if (!conn) {
    err = conn.error();
    return {};
  }
  return Collect(*conn, err);
}

}  // namespace orvn::usb
