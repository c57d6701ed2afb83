// One HTTP or HTTPS server instance: binds a TCP listener, reads HTTP/1.1
// requests (over TLS 1.2 or later when given a certificate), runs each
// request's handler on a handler thread (at most 256 at once; further
// requests wait their turn, in order) and writes the reply.
// Connection I/O runs asynchronously on four I/O threads, so idle and slow
// clients cost no thread and, below that bound, a slow handler delays no
// other request.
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
//
// The engine's parts: engine.h (listener, I/O threads, connection table),
// session.h (one connection's state machine), worker_pool.h (the handler
// threads), body_budget.h (room for bodies in flight), request_reader.h
// (parsing a request's head and body), http_texts.h (status phrases and the
// Date header) and endpoint.h (socket addresses as text).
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
#include "internal/server/body_budget.h"
#include "internal/server/http.h"
#include "internal/tlscert/tlscert.h"

namespace orvn::server {

struct HttpServerOptions {
  size_t max_body_bytes = kMaxBodyBytes;   // larger bodies set Request::body_too_large
  // Shared between servers; null: a budget of kMaxBodiesInFlight of its own.
  std::shared_ptr<BodyBudget> body_budget;
  std::chrono::milliseconds body_room_wait = kBodyRoomWait;
  // Requests whose handler answers at once and never blocks (a fixed
  // reply): their handler runs on the connection's I/O thread, sparing the
  // hand-over to a handler thread. Asked only of requests without a body.
  std::function<bool(const Request&)> answers_at_once;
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
