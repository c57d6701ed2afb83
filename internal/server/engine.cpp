/*
 * Runs the HTTP engine. Bind resolves, binds and listens on the address, and wraps the socket in
 * an acceptor on the first event loop. Serve runs one event loop per I/O thread, the first on the
 * calling thread, and accepts there. Each accepted descriptor goes to the loop with the fewest
 * connections as a plain or TLS Session. Sessions sit in a pointer-keyed table and leave it from
 * the SessionBase destructor, which lets Fail and Shutdown reach every live connection and then
 * drop the work guards. Serve returns serve_err_ once every loop has run dry.
 */
#include "internal/server/engine.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netdb.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <exception>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "internal/common/strings.h"
#include "internal/common/url.h"
#include "internal/logging/log.h"
#include "internal/server/endpoint.h"
#include "internal/server/session.h"

namespace orvn::server::detail {

namespace {

// I/O threads, each running an event loop of its own; connections are
// spread over them (see StartSession). They move bytes, parse and make the
// fixed replies (see HttpServerOptions::answers_at_once), whose cost is
// mostly the kernel's: four keep up with a loopback client on a few cores.
constexpr int kIoThreads = 4;

}  // namespace

// Every session removes itself when destroyed, so no table entry outlives its object; Unregister
// ignores a session that was never added.
SessionBase::~SessionBase() { engine_.Unregister(this); }

Engine::Engine(Handler handler, std::optional<tlscert::Pair> tls, HttpServerOptions options)
    : handler_(std::move(handler)),
      options_(options),
      budget_(options_.body_budget ? options_.body_budget
                                   : std::make_shared<BodyBudget>(kMaxBodiesInFlight)) {
  for (int i = 0; i < kIoThreads; ++i) loops_.push_back(std::make_unique<Loop>());
  // The retry timer runs on the accepting loop, so its handler runs on the same thread as the
  // acceptor's.
  accept_retry_.emplace(accept_ioc());
  if (!tls) return;
  tls_ = std::make_unique<ssl::context>(ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(tls_->native_handle(), TLS1_2_VERSION);
  error_code ec;
  tls_->use_certificate_chain(asio::buffer(tls->cert_chain_pem), ec);
  if (!ec) tls_->use_private_key(asio::buffer(tls->key_pem), ssl::context::pem, ec);
  // A bad certificate or key does not fail construction: the error is kept, and Serve closes the
  // listener and returns it.
  if (ec) tls_err_ = Error("tls: " + ec.message());
}

Err Engine::Bind(const std::string& addr) {
  if (acceptor_) return Error("listen tcp " + addr + ": already bound");
  auto split = SplitHostPort(addr, "listen tcp");
  if (!split) return split.error();
  const auto& [host, port_text] = *split;
  uint16_t port = 0;
  if (!port_text.empty()) {
    std::optional<int64_t> n = ParseInt(port_text, false);
    if (!n) return Error(fmt::format("listen tcp: lookup tcp/{}: unknown port", port_text));
    // A number above 65535, such as "70000", gets the invalid-port error; text ParseInt does not
    // accept gets the unknown-port error instead.
    if (*n > 65535) return Error(fmt::format("listen tcp: address {}: invalid port", port_text));
    port = static_cast<uint16_t>(*n);
  }

  // The address to bind: an unspecified host takes both IPv4 and IPv6.
  asio::ip::address ip;
  bool wildcard = host.empty();
  if (!wildcard) {
    error_code ec;
    ip = asio::ip::make_address(host, ec);
    if (ec) {
      addrinfo hints{};
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_family = AF_UNSPEC;
      addrinfo* found = nullptr;
      int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
      if (rc != 0 || found == nullptr) {
        std::string why = rc == EAI_NONAME || rc == EAI_NODATA || rc == 0 ? "no such host"
                                                                           : gai_strerror(rc);
        return Error(fmt::format("listen tcp: lookup {}: {}", host, why));
      }
      // A host name listens on its first IPv4 address, if it has one.
      const addrinfo* pick = found;
      // When the name has no IPv4 entry, the first entry of whatever family stays picked.
      for (const addrinfo* a = found; a; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
          pick = a;
          break;
        }
      }
      ip = AddressOf(pick->ai_addr).first;
      // AddressOf has already returned the address by value, so the list can be freed here.
      freeaddrinfo(found);
    }
    wildcard = ip.is_unspecified();
  }
  const std::string where =
      host.empty() ? fmt::format(":{}", port)
                   : ip.is_v6() ? fmt::format("[{}]:{}", ip.to_string(), port)
                                : fmt::format("{}:{}", ip.to_string(), port);
  auto sys = [&](std::string_view op, int e) {
    return Error(fmt::format("listen tcp {}: {}: {}", where, op, ErrnoText(e)), e);
  };

  // A wildcard uses an IPv6 socket so that, with IPV6_V6ONLY cleared below, one socket takes both
  // families. A host without IPv6 fails that call with EAFNOSUPPORT, and an IPv4 any-address
  // socket is used instead.
  int family = wildcard || ip.is_v6() ? AF_INET6 : AF_INET;
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd && wildcard && errno == EAFNOSUPPORT) {
    family = AF_INET;
    fd.reset(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  }
  if (!fd) return sys("socket", errno);
  int one = 1;
  if (setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return sys("setsockopt", errno);
  }
  if (family == AF_INET6 && wildcard) {
    int zero = 0;
    if (setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0) {
      return sys("setsockopt", errno);
    }
  }

  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(ss);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = wildcard ? htonl(INADDR_ANY) : htonl(ip.to_v4().to_uint());
    len = sizeof in;
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(ss);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    // For a wildcard, the zeroed storage already holds the IPv6 any address.
    if (!wildcard) {
      auto bytes = ip.to_v6().to_bytes();
      std::copy(bytes.begin(), bytes.end(), in6.sin6_addr.s6_addr);
      in6.sin6_scope_id = ip.to_v6().scope_id();
    }
    len = sizeof in6;
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return sys("bind", errno);
  if (::listen(fd.get(), SOMAXCONN) != 0) return sys("listen", errno);

  // The name is read from the kernel after listen, so a requested port of 0 shows up in LocalAddr
  // as the port actually assigned.
  std::string local = LocalName(fd.get());
  error_code ec;
  tcp::acceptor acceptor(accept_ioc());
  acceptor.assign(family == AF_INET ? tcp::v4() : tcp::v6(), fd.get(), ec);
  if (ec) return Error(fmt::format("listen tcp {}: {}", where, ec.message()), ec.value());
  // Ownership passes to the acceptor only once assign has succeeded; on any earlier return
  // UniqueFd closes the descriptor.
  fd.release();
  std::lock_guard lock(mu_);
  protocol_ = family == AF_INET ? tcp::v4() : tcp::v6();
  acceptor_.emplace(std::move(acceptor));
  local_addr_ = std::move(local);
  return std::nullopt;
}

std::string Engine::LocalAddr() const {
  std::lock_guard lock(mu_);
  return local_addr_;
}

Err Engine::Serve() {
  {
    std::lock_guard lock(mu_);
    // A Shutdown that came before Serve makes Serve return at once with no error.
    if (shutting_down_) return std::nullopt;
    if (!acceptor_) return Error("http: serve before bind");
    if (serving_) return Error("http: already serving");
    if (tls_err_) {
      error_code ignored;
      acceptor_->close(ignored);
      return tls_err_;
    }
    serving_ = true;
    // The work guards keep each loop's run() from returning while it has nothing to do;
    // ReleaseLoops drops them.
    for (auto& loop : loops_) loop->guard.emplace(loop->ioc.get_executor());
    // Accepting is posted to the first loop, which this thread runs below, so nothing is accepted
    // before the loops start.
    asio::post(accept_ioc(), [this] { AcceptNext(); });
  }
  std::vector<std::thread> threads;
  for (size_t i = 1; i < loops_.size(); ++i) {
    threads.emplace_back([this, i] { RunLoop(loops_[i]->ioc); });
  }
  RunLoop(accept_ioc());
  // Serve returns only after every loop's run() has ended, which needs the guards released and the
  // pending I/O finished.
  for (std::thread& t : threads) t.join();
  std::lock_guard lock(mu_);
  return serve_err_;
}

void Engine::RunLoop(asio::io_context& ioc) {
  for (;;) {
    // An exception escaping a handler is logged and the loop runs on; only a normal return from
    // run() ends the thread.
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      logging::Logf("http: {}", e.what());
    }
  }
}

void Engine::AcceptNext() {
  if (shutting_down_ || !acceptor_->is_open()) return;
  // Waiting for readability and then calling accept4 directly lets one wakeup take several pending
  // connections.
  acceptor_->async_wait(tcp::acceptor::wait_read,
                        [this](const error_code& ec) { OnAcceptReady(ec); });
}

void Engine::OnAcceptReady(const error_code& ec) {
  if (shutting_down_ || ec == asio::error::operation_aborted) return;
  if (ec) {
    Fail(Error(fmt::format("accept tcp {}: {}", local_addr_, ec.message())));
    return;
  }
  // At most 64 accepts per wakeup; then AcceptNext re-arms the wait so other handlers on this loop
  // get a turn.
  for (int i = 0; i < 64; ++i) {
    int fd = ::accept4(acceptor_->native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      accept_delay_ = std::chrono::milliseconds(0);
      StartSession(UniqueFd(fd));
      continue;
    }
    int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK) break;
    // EINTR and a peer that left before accept (ECONNABORTED) retry at once but still count toward
    // the 64.
    if (e == EINTR || e == ECONNABORTED) continue;
    Error err(fmt::format("accept tcp {}: accept4: {}", local_addr_, ErrnoText(e)), e);
    if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == EPROTO) {
      // Out of resources for now: try again after a pause that grows to 1 s.
      accept_delay_ = accept_delay_.count() == 0 ? std::chrono::milliseconds(5)
                                                 : std::min(accept_delay_ * 2,
                                                            std::chrono::milliseconds(1000));
      std::string delay = accept_delay_.count() >= 1000
                              ? "1s"
                              : fmt::format("{}ms", accept_delay_.count());
      logging::Logf("http: Accept error: {}; retrying in {}", err.message(), delay);
      accept_retry_->expires_after(accept_delay_);
      accept_retry_->async_wait([this](const error_code& ec) {
        if (!ec) AcceptNext();
      });
      return;
    }
    // Any other errno ends serving: Fail closes the listener and every session, and Serve returns
    // this error.
    Fail(std::move(err));
    return;
  }
  AcceptNext();
}

void Engine::StartSession(UniqueFd fd) {
  int one = 1;
  // Failures of these options are ignored. Keep-alive probes begin after 15 s of silence and
  // repeat every 15 s.
  setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd.get(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  int period = 15;
  setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);

  std::string remote = PeerName(fd.get());
  std::string local = LocalName(fd.get());
  // A loop is chosen only on a strictly smaller count, so ties stay on the accepting loop; with
  // counts 2, 1, 1, 3 the second loop is picked.
  Loop* loop = loops_.front().get();
  {
    std::lock_guard lock(mu_);
    for (const auto& l : loops_) {
      if (l->connections < loop->connections) loop = l.get();
    }
  }
  tcp::socket socket(loop->ioc);
  error_code ec;
  // protocol_ is the listener's family. If assign fails, UniqueFd closes the descriptor and the
  // connection is dropped without a log line.
  socket.assign(protocol_, fd.get(), ec);
  if (ec) return;
  fd.release();

  std::shared_ptr<SessionBase> session;
  if (tls_) {
    session = std::make_shared<Session<ssl::stream<tcp::socket>>>(
        *this, ssl::stream<tcp::socket>(std::move(socket), *tls_), std::move(remote),
        std::move(local));
  } else {
    session = std::make_shared<Session<tcp::socket>>(*this, std::move(socket), std::move(remote),
                                                     std::move(local));
  }
  {
    std::lock_guard lock(mu_);
    // The table holds a weak pointer and never keeps a session alive; the loop's count goes up
    // here and down in Unregister.
    sessions_.emplace(session.get(), Entry{session, loop});
    ++loop->connections;
  }
  // Start runs only after the session is in the table, so a Shutdown that takes its snapshot from
  // here on already includes it.
  session->Start();
}

void Engine::Unregister(SessionBase* session) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return;
  --it->second.loop->connections;
  sessions_.erase(it);
  // Wakes Shutdown, which waits for the table to empty.
  changed_.notify_all();
}

std::vector<std::shared_ptr<SessionBase>> Engine::Sessions() {
  std::vector<std::shared_ptr<SessionBase>> out;
  std::lock_guard lock(mu_);
  for (const auto& [raw, entry] : sessions_) {
    // A session already being destroyed fails lock() and is skipped; the strong references
    // returned let callers use sessions after mu_ is released.
    if (auto s = entry.session.lock()) out.push_back(std::move(s));
  }
  return out;
}

// Serving cannot go on: every connection closes and Serve returns `err`.
void Engine::Fail(Error err) {
  {
    std::lock_guard lock(mu_);
    // Only the first error is kept, and none once shutdown has begun, so a requested shutdown
    // makes Serve return no error.
    if (!serve_err_ && !shutting_down_) serve_err_ = std::move(err);
  }
  error_code ignored;
  acceptor_->close(ignored);
  // Stop is called on a snapshot outside mu_, because a session's destruction calls Unregister,
  // which takes mu_.
  for (const auto& s : Sessions()) s->Stop(true);
  ReleaseLoops();
}

// Lets the event loops end once their connections are gone.
void Engine::ReleaseLoops() {
  std::lock_guard lock(mu_);
  for (auto& loop : loops_) loop->guard.reset();
}

void Engine::Shutdown(std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard lock(mu_);
    shutting_down_ = true;
    // If Serve never ran, there are no loops to stop, and closing the acceptor is all that is
    // needed.
    if (!serving_) {
      error_code ignored;
      if (acceptor_) acceptor_->close(ignored);
      return;
    }
    // The acceptor and the retry timer belong to the accepting loop, so they are closed from a
    // handler on that loop's thread.
    asio::post(accept_ioc(), [this] {
      error_code ignored;
      acceptor_->close(ignored);
      accept_retry_->cancel();
    });
  }
  for (const auto& s : Sessions()) s->Stop(false);
  bool all_closed;
  {
    std::unique_lock lock(mu_);
    // Waits until every session has unregistered or the deadline passes; a deadline already past
    // gives a single check.
    all_closed = changed_.wait_until(lock, deadline, [&] { return sessions_.empty(); });
  }
  if (!all_closed) {
    // Connections still open at the deadline are closed whatever they are doing.
    for (const auto& s : Sessions()) s->Stop(true);
  }
  ReleaseLoops();
}

}  // namespace orvn::server::detail
