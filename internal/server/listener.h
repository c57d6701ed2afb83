// One HTTP or HTTPS server instance: binds a TCP listener, reads HTTP/1.1
// requests (over TLS 1.2 or later when given a certificate), runs each
// request's handler on a worker thread of its own and writes the reply.
// Connection I/O runs asynchronously on two I/O threads, so idle and slow
// clients cost no thread and a slow handler delays no other request.
//
// A request's header must arrive within 5 s (for HTTPS the handshake too).
// The handler first runs on the header alone (see http.h); only a request
// it lets through has its body read, after "100 Continue" when the client
// asked for it. A body larger than a cap, or by its Content-Length than
// the handler takes (see BodyReady), sets Request::body_too_large without
// "100 Continue", and the connection closes after the reply. A body the handler did not want
// is read and dropped when its Content-Length is small and the client is
// sending it (not waiting for "100 Continue"); otherwise the connection
// closes after the reply. Bodies being read or handled share a BodyBudget: a body
// that does not fit waits for room, at most a while, and then gets 503.
// Shutdown stops accepting, closes idle connections, lets active requests
// finish until a deadline and then closes what is left.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/common/error.h"
#include "internal/server/http.h"
#include "internal/tlscert/tlscert.h"

namespace orvn::server {

// The memory that request bodies in flight (being read or handled) may
// hold at once, across every connection of the servers that share it.
inline constexpr size_t kMaxBodiesInFlight = 128u << 20;
// How long a body waits for room before the request gets 503.
inline constexpr std::chrono::milliseconds kBodyRoomWait{30000};

// A body's memory of up to this size is kept for the next body (see
// BodyBudget::Reserve); smaller bodies than the least come from memory
// malloc keeps anyway.
inline constexpr size_t kSpareBodyBytes = 2u << 20;
inline constexpr size_t kSpareBodyMin = 64u << 10;

// Room for request bodies, taken before a body is read and given back when
// its request is done. Waiters are served in order of arrival.
//
// It also keeps one body's memory for the next: a body read into fresh
// memory takes a page fault for every 4 KiB, which for a body of a
// megabyte costs more than reading it. Larger bodies' memory goes back to
// the system when their request is done.
class BodyBudget {
 public:
  explicit BodyBudget(size_t limit) : limit_(limit) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  size_t limit() const { return limit_; }
  // Bytes taken now.
  size_t used() const;
  // Takes `bytes` when they fit and nobody waits before.
  bool TryTake(size_t bytes);
  // Queues a wait for `bytes` (at most limit()); `granted` runs once they
  // are taken for it, on the thread that gave them back. Returns the
  // wait's id for Cancel.
  uint64_t Wait(size_t bytes, std::function<void()> granted);
  // Ends a wait; false when it was granted already.
  bool Cancel(uint64_t id);
  void Give(size_t bytes);

  // Empties `body` and gives it room for `size` bytes: the kept memory
  // when that is large enough, fresh memory otherwise.
  void Reserve(std::string& body, size_t size);
  // A done request's body: its memory is kept when it is the largest seen
  // of at most kSpareBodyBytes.
  void Recycle(std::string body);

 private:
  struct Waiter {
    uint64_t id;
    size_t bytes;
    std::function<void()> granted;
  };
  // Takes room for the waiters at the front that fit; returns their calls.
  std::vector<std::function<void()>> GrantLocked();

  const size_t limit_;
  mutable std::mutex mu_;   // guards the rest
  size_t used_ = 0;
  uint64_t next_id_ = 0;
  std::list<Waiter> waiters_;
  std::string spare_;   // kept body memory
};

struct HttpServerOptions {
  size_t max_body_bytes = kMaxBodyBytes;   // larger bodies set Request::body_too_large
  // Shared between servers; null: a budget of kMaxBodiesInFlight of its own.
  std::shared_ptr<BodyBudget> body_budget;
  std::chrono::milliseconds body_room_wait = kBodyRoomWait;
};

class HttpServer {
 public:
  // Serves HTTPS when `tls` holds a pair, plain HTTP otherwise.
  explicit HttpServer(Handler handler, std::optional<tlscert::Pair> tls = std::nullopt,
                      HttpServerOptions options = {});
  // Waits for handlers still running. Serve must have returned (or never
  // been called).
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens the listener on "host:port" (IPv6 hosts in brackets; an empty
  // host or 0.0.0.0 listens on every address). Errors read like
  // "listen tcp 127.0.0.1:9100: bind: address already in use", with errno.
  Err Bind(const std::string& addr);

  // The bound address, "127.0.0.1:43117"; "" before Bind.
  std::string LocalAddr() const;

  // Serves until Shutdown; returns nothing after a shutdown, else the error
  // that ended serving (such as an unusable certificate).
  Err Serve();

  // May be called from any thread, also before Serve. Returns when every
  // connection is closed or at `deadline`, when the rest are closed.
  void Shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvn::server
