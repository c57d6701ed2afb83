// One connection of the HTTP engine, plain or TLS, from its first byte to
// its close: the whole state machine of a connection reads top to bottom in
// this one class. It is longer than the engine's other files for that
// reason: splitting it would scatter one state machine over several files.
//
// In order: the deadline timer; for HTTPS the preface that tells TLS from
// plain HTTP and the handshake; reading a request's head (within
// kHeaderTimeout); the handler's first run on the head alone; room for the
// body in the BodyBudget, "100 Continue" and reading the body; the
// handler's run with the body on a handler thread (Run, Finish); the reply
// sent from the handler thread when it can be, from the I/O thread
// otherwise; the fixed replies the engine makes itself; and closing.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/common/quote.h"
#include "internal/common/strings.h"
#include "internal/logging/log.h"
#include "internal/server/body_budget.h"
#include "internal/server/body_prefault.h"
#include "internal/server/engine.h"
#include "internal/server/http_texts.h"
#include "internal/server/request_reader.h"

namespace orvn::server::detail {

constexpr auto kHeaderTimeout = std::chrono::seconds(5);
// How long a closing connection waits for the peer to take the reply before
// it is closed outright (closing with unread input would reset it).
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr size_t kMaxHeaderBytes = 1u << 20;
// A body that the handler did not want is read and dropped, to keep the
// connection, when the client announced at most this many bytes and did
// not wait for "100 Continue"; otherwise the connection closes.
constexpr uint64_t kSkipBodyBytes = 256u << 10;
// Read at most this much at once.
constexpr size_t kReadSize = 64u << 10;
// ... and of a body of known length, which is read straight into its buffer
// through a window that starts at the least and doubles while reads fill it.
constexpr size_t kBodyReadSize = 256u << 10;
constexpr size_t kBodyReadLeast = 64u << 10;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// One connection; Stream is tcp::socket or ssl::stream<tcp::socket>. Its
// members are used on the I/O thread of its event loop, but from Dispatch
// until the reply is sent the handler thread owns the request and the reply
// fields; for a plain keep-alive reply it also sends it and starts the wait
// for the next request, holding handoff_mu_ (see Run).
template <class Stream>
class Session final : public SessionBase {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;

  Session(Engine& engine, Stream stream, std::string remote, std::string local)
      : SessionBase(engine),
        stream_(std::move(stream)),
        timer_(stream_.get_executor()),
        remote_(std::move(remote)),
        local_(std::move(local)) {}

  ~Session() override {
    StopPrefault();                  // before the body it works on
    request_.body_watcher.reset();   // ... as is the watcher
    parser_.reset();
    ReleaseRoom();
  }

  void Start() override {
    asio::post(stream_.get_executor(), [self = Self()] {
      if constexpr (kTls) {
        self->ArmTimer(kHeaderTimeout);
        self->ReadPreface();
      } else {
        self->ReadRequest(true);
      }
    });
  }

  void Stop(bool force) override {
    asio::post(stream_.get_executor(), [self = Self(), force] {
      {
        // The handler thread may be sending the reply just now.
        std::lock_guard lock(self->handoff_mu_);
        if (!force && self->state_ != State::kIdle) return;
      }
      self->CloseNow();
    });
  }

 private:
  enum class State { kActive, kIdle, kClosing, kClosed };

  std::shared_ptr<Session> Self() {
    return std::static_pointer_cast<Session>(shared_from_this());
  }
  tcp::socket& Socket() { return beast::get_lowest_layer(stream_); }

  // The connection closes unless the deadline is cleared within `d`. The
  // timer runs behind the deadline: it is set again only when it would fire
  // late, so a deadline per request costs no timer operation.
  void ArmTimer(std::chrono::steady_clock::duration d) {
    deadline_ = std::chrono::steady_clock::now() + d;
    if (timer_armed_ && timer_.expiry() <= deadline_) return;
    StartTimer(deadline_);
  }

  void DisarmTimer() { deadline_ = kNoDeadline; }

  void StartTimer(std::chrono::steady_clock::time_point at) {
    timer_armed_ = true;
    uint64_t gen = ++timer_gen_;
    timer_.expires_at(at);
    timer_.async_wait([self = Self(), gen](const error_code& ec) {
      if (ec || gen != self->timer_gen_) return;
      self->OnTimer();
    });
  }

  void OnTimer() {
    timer_armed_ = false;
    if (deadline_ == kNoDeadline) return;
    if (std::chrono::steady_clock::now() < deadline_) {
      StartTimer(deadline_);
      return;
    }
    if (waiting_room_) {
      // Out of patience, unless the room was granted just now.
      if (engine_.body_budget().Cancel(room_wait_)) {
        room_wait_ = 0;
        waiting_room_ = false;
        NoRoom();
      }
      return;
    }
    timed_out_ = true;
    CloseNow();
  }

  void StopTimer() {
    deadline_ = kNoDeadline;
    if (!timer_armed_) return;
    timer_armed_ = false;
    ++timer_gen_;
    timer_.cancel();
  }

  // HTTPS: the first bytes tell a TLS client from a plain HTTP one.
  void ReadPreface() {
    Socket().async_read_some(buffer_.prepare(2048), [self = Self()](const error_code& ec, size_t n) {
      self->buffer_.commit(n);
      if (!ec && self->buffer_.size() < 5 && self->state_ != State::kClosed) {
        self->ReadPreface();
      } else {
        self->OnPreface(ec);
      }
    });
  }

  void OnPreface(const error_code& ec) {
    if (ec || state_ == State::kClosed) {
      HandshakeFailed(ec);
      return;
    }
    std::string_view head(static_cast<const char*>(buffer_.data().data()), 5);
    if (head == "GET /" || head == "HEAD " || head == "POST " || head == "PUT /" ||
        head == "OPTIO") {
      DisarmTimer();
      out_head_ = "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
      asio::async_write(Socket(), asio::buffer(out_head_),
                        [self = Self()](const error_code& ec, size_t) {
                          if (ec) {
                            self->CloseNow();
                          } else {
                            self->CloseGracefully(false);
                          }
                        });
      return;
    }
    if constexpr (kTls) {
      stream_.async_handshake(ssl::stream_base::server, buffer_.data(),
                              [self = Self()](const error_code& ec, size_t) {
                                self->buffer_.consume(self->buffer_.size());
                                self->OnHandshake(ec);
                              });
    }
  }

  void OnHandshake(const error_code& ec) {
    if (ec || state_ == State::kClosed) {
      HandshakeFailed(ec);
      return;
    }
    DisarmTimer();
    ReadRequest(true);
  }

  void HandshakeFailed(const error_code& ec) {
    if (state_ != State::kClosed || timed_out_) {
      std::string why;
      if (timed_out_) {
        why = fmt::format("read tcp {}->{}: i/o timeout", local_, remote_);
      } else if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
        why = "EOF";
      } else if (ec.category() == boost::system::system_category()) {
        why = fmt::format("read tcp {}->{}: read: {}", local_, remote_, ErrnoText(ec.value()));
      } else {
        why = ec.message();
      }
      logging::Logf("http: TLS handshake error from {}: {}", remote_, why);
    }
    CloseNow();
  }

  // The next request: its header must arrive within kHeaderTimeout of its
  // first byte (of the connection's start, for the first request).
  void ReadRequest(bool first) {
    if (state_ == State::kClosed) return;
    if (!first && engine_.shutting_down()) {
      CloseGracefully(kTls);
      return;
    }
    if (first || buffer_.size() > 0) {
      ResetParser();
      state_ = State::kActive;
      ReadHeader();
      return;
    }
    AwaitRequest();
  }

  void ResetParser() {
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(boost::none);
    too_large_ = false;
    body_pending_ = false;
    discard_body_ = false;
    close_after_ = false;
  }

  // Waits, with no time limit, for the first byte of the next request.
  void AwaitRequest() {
    ResetParser();
    state_ = State::kIdle;
    stream_.async_read_some(buffer_.prepare(4096), [self = Self()](const error_code& ec, size_t n) {
      self->buffer_.commit(n);
      if (ec || self->state_ == State::kClosed) {
        self->CloseNow();
        return;
      }
      self->state_ = State::kActive;
      self->ReadHeader();
    });
  }

  void ReadHeader() {
    ArmTimer(kHeaderTimeout);
    reading_ = Reading::kHeader;
    Parse();
  }

  // Feeds what is buffered to the parser, reading more as needed, until the
  // part being read is complete. Every parse failure, reported or thrown,
  // ends on this connection.
  void Parse() {
    for (;;) {
      if (reading_ == Reading::kHeader ? parser_->is_header_done() : parser_->is_done()) {
        OnParsed();
        return;
      }
      if (buffer_.size() == 0) break;
      error_code ec;
      size_t used = 0;
      try {
        used = parser_->put(buffer_.data(), ec);
      } catch (const std::exception& e) {
        Reject("400 Bad Request", e.what());
        return;
      }
      buffer_.consume(used);
      if (ec == http::error::need_more || (!ec && used == 0)) break;
      if (ec) {
        OnParseError(ec);
        return;
      }
    }
    stream_.async_read_some(buffer_.prepare(beast::read_size(buffer_, kReadSize)),
                            [self = Self()](const error_code& ec, size_t n) {
                              self->buffer_.commit(n);
                              if (self->state_ == State::kClosed) return;
                              if (ec) {
                                self->CloseNow();   // the peer left or failed mid-request
                              } else {
                                self->Parse();
                              }
                            });
  }

  void OnParsed() {
    switch (reading_) {
      case Reading::kHeader:
        OnHeader();
        return;
      case Reading::kBody:
        Dispatch();
        return;
      case Reading::kSkip:
        discard_body_ = false;
        ReadRequest(false);
        return;
    }
  }

  void OnParseError(const error_code& ec) {
    if (reading_ == Reading::kHeader) {
      DisarmTimer();
      if (ec == http::error::header_limit) {
        Reject("431 Request Header Fields Too Large", ec.message());
      } else if (IsMalformed(ec)) {
        Reject("400 Bad Request", ec.message());
      } else {
        CloseNow();
      }
    } else if (reading_ == Reading::kBody && ec == http::error::body_limit) {
      too_large_ = true;
      Dispatch();
    } else if (reading_ == Reading::kBody && IsMalformed(ec)) {
      Reject("400 Bad Request", ec.message());
    } else {
      CloseGracefully(kTls);   // after a reply: let the client read it
    }
  }

  void OnHeader() {
    DisarmTimer();
    const auto& req = parser_->get();
    ClearRequest();
    request_.method = std::string(req.method_string());
    request_.target = std::string(req.target());
    if (!ParseTarget(request_.target, request_)) {
      // The query may hold an approval token: only the path is logged.
      std::string_view path = request_.target;
      Reject("400 Bad Request",
             "invalid request target " + Quote(Excerpt(path.substr(0, path.find('?')))));
      return;
    }
    for (const auto& field : req) {
      request_.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request_.tls = kTls;
    request_.remote_addr = remote_;
    version_ = req.version();
    head_ = request_.method == "HEAD";
    keep_alive_ = version_ >= 11 && req.keep_alive();
    expect_continue_ = version_ >= 11 && HasToken(req[http::field::expect], "100-continue");
    room_taken_ = false;
    continue_sent_ = 0;
    body_length_ = parser_->content_length() ? std::optional<uint64_t>(*parser_->content_length())
                                             : std::nullopt;

    const size_t cap = engine_.max_body_bytes();
    if (body_length_ && *body_length_ > cap) {
      too_large_ = true;
    } else if (!parser_->is_done()) {
      body_pending_ = true;
      parser_->body_limit(cap);
    }
    Dispatch();
  }

  // On the I/O thread, after the handler asked for the body: takes room for
  // it (a body of unknown length may grow to the cap), waiting for room at
  // most body_room_wait, then reads it.
  void ReadBody() {
    if (state_ == State::kClosed) return;
    if (room_taken_) {
      StartBody();
      return;
    }
    const size_t room =
        body_length_ ? static_cast<size_t>(*body_length_) : engine_.max_body_bytes();
    BodyBudget& budget = engine_.body_budget();
    room_wanted_ = room;
    if (budget.TryTake(room)) {
      reserved_ += room;
      StartBody();
      return;
    }
    if (room > budget.limit()) {
      NoRoom();
      return;
    }
    waiting_room_ = true;
    ArmTimer(engine_.body_room_wait());
    room_wait_ = budget.Wait(room, [self = Self(), room] {
      self->reserved_ += room;
      asio::post(self->stream_.get_executor(), [self] {
        self->room_wait_ = 0;
        self->waiting_room_ = false;
        if (self->state_ == State::kClosed) return;
        self->DisarmTimer();
        self->StartBody();
      });
    });
  }

  void StartBody() {
    reading_ = Reading::kBody;
    body_window_ = kBodyReadLeast;
    if (body_length_) {
      // A body of known length goes straight into one buffer of its size.
      if (!room_taken_) TakeBodyMemory();
    } else {
      RequestBody::value_type& body = parser_->get().body();
      body.keep = true;
      body.limit = engine_.max_body_bytes();
    }
    if (!expect_continue_ || continue_sent_ == kContinue.size()) {
      ReadBodyBytes();
      return;
    }
    const std::string_view rest = kContinue.substr(continue_sent_);
    asio::async_write(stream_, asio::buffer(rest.data(), rest.size()),
                      [self = Self()](const error_code& ec, size_t) {
                        if (ec || self->state_ == State::kClosed) {
                          self->CloseNow();
                        } else {
                          self->ReadBodyBytes();
                        }
                      });
  }

  // Reads the body: a chunked one through the parser, one of known length
  // into request_.body, first what came with the header, then straight
  // from the stream in large reads.
  void ReadBodyBytes() {
    if (!body_length_) {
      Parse();
      return;
    }
    std::string& body = request_.body;
    const auto length = static_cast<size_t>(*body_length_);
    if (body.empty() && buffer_.size() > 0) {
      const size_t n = std::min(buffer_.size(), length);
      body.append(static_cast<const char*>(buffer_.data().data()), n);
      buffer_.consume(n);
      TellWatcher();
    }
    ReadKnownBody();
  }

  void ReadKnownBody() {
    std::string& body = request_.body;
    const auto length = static_cast<size_t>(*body_length_);
    if (body.size() == length) {
      StopPrefault();
      Dispatch();
      return;
    }
    // Making the window writes zeros that the read then overwrites; the
    // window is kept near what one read brings (on loopback, often 64 KiB
    // however much room there is), so that little is written twice.
    const size_t have = body.size();
    const size_t window = std::min(length - have, body_window_);
    body.resize(have + window);
    stream_.async_read_some(asio::buffer(body.data() + have, window),
                            [self = Self(), have, window](const error_code& ec, size_t n) {
                              Request& r = self->request_;
                              r.body.resize(have + n);
                              if (self->state_ == State::kClosed) return;
                              if (ec) {
                                self->CloseNow();   // the peer left or failed mid-request
                                return;
                              }
                              self->body_window_ = n == window
                                                       ? std::min(window * 2, kBodyReadSize)
                                                       : std::max(n, kBodyReadLeast);
                              self->TellWatcher();
                              self->ReadKnownBody();
                            });
  }

  // Tells the body's watcher, if any, what came, and runs the work it then
  // asks for on a handler thread.
  void TellWatcher() {
    if (!request_.body_watcher) return;
    BodyWatcher& watcher = *request_.body_watcher;
    watcher.Arrived(request_.body, static_cast<size_t>(*body_length_));
    if (std::function<void()> work = watcher.TakeWork()) {
      engine_.Submit(std::make_shared<detail::TaskJob>(std::move(work), LookOut()));
    }
  }

  // The body found no room in time (or could never fit): 503.
  void NoRoom() {
    BodyBudget& budget = engine_.body_budget();
    logging::Logf("http: no room for a {}-byte request body from {} ({} of {} bytes in flight)",
                  room_wanted_, remote_, budget.used(), budget.limit());
    Refuse("503 Service Unavailable",
           "503 Service Unavailable: too much request data in flight; try again shortly");
  }

  // Frees the request once its reply is sent (a large body's memory going
  // back to the system takes a while) and gives back its body's room.
  void DropRequest() {
    ClearRequest();
    ReleaseRoom();
  }

  // A watcher on the body ends before the body it may still work on; the
  // body's memory may serve the next body.
  void ClearRequest() {
    StopPrefault();
    request_.body_watcher.reset();
    engine_.body_budget().Recycle(std::move(request_.body));
    request_ = Request{};
  }

  // Gives the body of known length its memory. A large body's memory,
  // which is not kept for good and so likely fresh, has its page faults
  // taken on a handler thread while it is read.
  void TakeBodyMemory() {
    const auto length = static_cast<size_t>(*body_length_);
    engine_.body_budget().Reserve(request_.body, length);
    if (length <= kSpareBodyBytes) return;
    prefault_ = std::make_shared<BodyPrefault>(request_.body.data(), length);
    engine_.Submit(std::make_shared<detail::TaskJob>([prefault = prefault_] { prefault->Run(); },
                                                     std::chrono::microseconds(0)));
  }

  // Ends the faulting-in of the body's memory, if any, before the body
  // may be freed.
  void StopPrefault() {
    if (prefault_) std::exchange(prefault_, nullptr)->Stop();
  }

  // Gives back the room of the request's body once the body is gone.
  void ReleaseRoom() {
    if (size_t n = reserved_.exchange(0)) engine_.body_budget().Give(n);
  }

  // Runs the handler on a thread of its own (Run), or here when it answers
  // at once (see HttpServerOptions::answers_at_once); meanwhile the connection
  // has no operation pending but the watch on the peer (WatchPeer), and only
  // Stop, CloseNow and that watch may touch it. A request whose body is
  // pending goes to the handler with its header alone.
  void Dispatch() {
    if (too_large_) {
      body_pending_ = false;
      request_.body_pending = false;
      request_.body_too_large = true;
      parser_.reset();
    } else if (reading_ == Reading::kBody) {
      body_pending_ = false;
      request_.body_pending = false;
      if (!body_length_) request_.body = std::move(parser_->get().body().bytes);
      parser_.reset();
    } else if (body_pending_) {
      request_.body_pending = true;
    } else {
      parser_.reset();
    }
    std::stop_source gone;
    request_.client_gone = gone.get_token();
    if (!request_.body_pending && engine_.AnswersAtOnce(request_)) {
      // A fixed reply: made and sent from here, with no handler thread.
      Run();
      Finish();
      return;
    }
    const uint64_t gen = ++handler_gen_;
    {
      std::lock_guard lock(handoff_mu_);
      running_gen_ = gen;
    }
    WatchPeer(std::move(gone), gen);
    engine_.Submit(Self());
  }

  // While the handler of dispatch `gen` runs, stops `gone` when the peer
  // closes or resets the connection. Input that arrives ends the watch and
  // stays unread, for the next request. Started on the I/O thread before
  // the handler runs; started again only under handoff_mu_, which the
  // handler thread holds when it starts the next read itself.
  void WatchPeer(std::stop_source gone, uint64_t gen) {
    Socket().async_wait(tcp::socket::wait_read, [self = Self(), gone = std::move(gone),
                                                 gen](const error_code& ec) mutable {
      if (ec) return;   // closed
      char byte;
      const ssize_t n =
          ::recv(self->Socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        gone.request_stop();
        return;
      }
      if (n > 0) return;
      std::lock_guard lock(self->handoff_mu_);
      if (self->running_gen_ != gen || self->state_ == State::kClosed) return;
      self->WatchPeer(std::move(gone), gen);
    });
  }

  // On the handler thread: the handler, and the reply made ready to send.
  void Run() override {
    Response w;
    std::string failure;
    if (request_.body_watcher && !request_.body_pending) request_.body_watcher->Complete();
    try {
      engine_.handler()(request_, w);
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown exception";
    }
    {
      std::lock_guard lock(handoff_mu_);
      running_gen_ = 0;   // the peer's watch ends
    }
    need_body_ = failure.empty() && w.body_wanted && request_.body_pending;
    body_limit_ = w.body_limit;
    if (need_body_) return;   // request_ stays for the run with the body
    if (body_pending_) {
      // Answered on the header alone: a small body on its way is skipped,
      // otherwise the connection closes after the reply.
      body_pending_ = false;
      discard_body_ = !expect_continue_ && body_length_ && *body_length_ <= kSkipBodyBytes;
      close_after_ = !discard_body_;
    }
    if (failure.empty() && (w.status < 100 || w.status > 999)) {
      failure = fmt::format("invalid WriteHeader code {}", w.status);
    }
    failure_ = std::move(failure);
    if (failure_.empty()) reply_closes_ = FormatReply(w);
  }

  // A body of up to 2 MiB that the client sends at once is in within a
  // millisecond or two, and its handler is due again then.
  std::chrono::microseconds LookOut() const override {
    if (!need_body_ || !body_length_ || *body_length_ > kSpareBodyBytes) return {};
    return std::chrono::microseconds(2000);
  }

  // Still on the handler thread, which may already have been handed its
  // next job. A plain keep-alive reply that fits the socket buffer is sent
  // from here and the wait for the next request started, under handoff_mu_
  // so that the connection cannot be closed meanwhile; this spares a
  // hand-over to the I/O thread per request. Everything else (a failed
  // handler, TLS, closing, a partial send, pipelined input) goes back to
  // the I/O thread.
  void Finish() override {
    if (!failure_.empty()) {
      asio::post(stream_.get_executor(), [self = Self(), failure = std::exchange(failure_, {})] {
        self->DropRequest();
        if (self->state_ == State::kClosed) return;
        logging::Logf("http: panic serving {}: {}", self->remote_, failure);
        self->CloseNow();
      });
      return;
    }
    if (need_body_) {
      if (body_length_ && *body_length_ > body_limit_) {
        // Longer than the handler takes: refused unread, without "100
        // Continue", as a body over the cap is.
        asio::post(stream_.get_executor(), [self = Self()] {
          if (self->state_ == State::kClosed) return;
          self->too_large_ = true;
          self->Dispatch();
        });
        return;
      }
      if constexpr (!kTls) {
        if (expect_continue_ && body_length_) {
          std::lock_guard lock(handoff_mu_);
          if (state_ != State::kClosed) ContinueNow();
        }
      }
      asio::post(stream_.get_executor(), [self = Self()] { self->ReadBody(); });
      return;
    }
    const bool close = reply_closes_;
    size_t sent = 0;
    if constexpr (!kTls) {
      if (!close && buffer_.size() == 0 && !discard_body_) {
        std::lock_guard lock(handoff_mu_);
        if (state_ == State::kClosed) return;
        sent = SendNow();
        if (sent == out_head_.size() + out_body_.size() && !engine_.shutting_down()) {
          out_head_.clear();
          out_body_ = std::string();
          DropRequest();
          AwaitRequest();
          return;
        }
      }
    }
    asio::post(stream_.get_executor(),
               [self = Self(), close, sent] { self->WriteReply(close, sent); });
  }

  // On the handler thread, for a body of known length the client waits to
  // send: when room for it is free, takes the room and the body's memory
  // and sends what it can of "100 Continue" without waiting, so that the
  // client need not wait for a hand-over to the I/O thread too.
  void ContinueNow() {
    const auto room = static_cast<size_t>(*body_length_);
    if (!engine_.body_budget().TryTake(room)) return;   // the I/O thread waits for room
    reserved_ += room;
    room_wanted_ = room;
    room_taken_ = true;
    TakeBodyMemory();
    const ssize_t n = ::send(Socket().native_handle(), kContinue.data(), kContinue.size(),
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) continue_sent_ = static_cast<size_t>(n);
  }

  // Writes what it can of the reply without waiting; returns the bytes sent.
  size_t SendNow() {
    std::array<iovec, 2> iov{iovec{out_head_.data(), out_head_.size()},
                             iovec{out_body_.data(), out_body_.size()}};
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = out_body_.empty() ? 1 : 2;
    ssize_t n = ::sendmsg(Socket().native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    return n > 0 ? static_cast<size_t>(n) : 0;
  }

  // Turns the handler's reply into out_head_ and out_body_; returns whether
  // the connection closes after it.
  bool FormatReply(Response& w) {
    const bool handler_closes = HasToken(w.Get("Connection"), "close");
    const bool close =
        !keep_alive_ || too_large_ || close_after_ || engine_.shutting_down() || handler_closes;
    const bool body_allowed = w.status >= 200 && w.status != 204 && w.status != 304;
    if (!body_allowed) w.body.clear();
    const size_t length = w.body.size();   // for HEAD too: what GET would send

    std::array<const std::pair<std::string, std::string>*, 16> few;
    std::vector<const std::pair<std::string, std::string>*> many;
    size_t count = 0;
    bool has_date = false;
    for (const auto& h : w.headers) {
      if (EqualFoldAscii(h.first, "Content-Length") || EqualFoldAscii(h.first, "Transfer-Encoding")) {
        continue;
      }
      if (EqualFoldAscii(h.first, "Connection") && close && !handler_closes) continue;
      if (EqualFoldAscii(h.first, "Date")) has_date = true;
      if (count < few.size()) {
        few[count] = &h;
      } else {
        if (many.empty()) many.assign(few.begin(), few.end());
        many.push_back(&h);
      }
      ++count;
    }
    const auto** first = many.empty() ? few.data() : many.data();
    std::stable_sort(first, first + count,
                     [](const auto* a, const auto* b) { return a->first < b->first; });

    std::string& head = out_head_;
    head.clear();
    fmt::format_to(std::back_inserter(head), "HTTP/1.{} {:03d} ", version_ >= 11 ? 1 : 0, w.status);
    std::string_view text = StatusText(w.status);
    if (text.empty()) {
      fmt::format_to(std::back_inserter(head), "status code {}", w.status);
    } else {
      head += text;
    }
    head += "\r\n";
    for (size_t i = 0; i < count; ++i) {
      head.append(first[i]->first).append(": ").append(first[i]->second).append("\r\n");
    }
    if (!has_date) head.append("Date: ").append(HttpDate()).append("\r\n");
    if (body_allowed && (!head_ || length > 0)) {
      fmt::format_to(std::back_inserter(head), "Content-Length: {}\r\n", length);
    }
    if (close && version_ >= 11 && !handler_closes) head += "Connection: close\r\n";
    head += "\r\n";
    out_body_ = head_ ? std::string() : std::move(w.body);
    return close;
  }

  // On the I/O thread: writes the reply but its first `skip` bytes.
  void WriteReply(bool close, size_t skip) {
    if (state_ == State::kClosed) return;
    std::array<asio::const_buffer, 2> buffers{asio::buffer(out_head_), asio::buffer(out_body_)};
    const size_t head_skip = std::min(skip, out_head_.size());
    buffers[0] += head_skip;
    buffers[1] += skip - head_skip;
    asio::async_write(stream_, buffers, [self = Self(), close](const error_code& ec, size_t) {
      self->DropRequest();
      if (self->state_ == State::kClosed) return;
      self->out_head_.clear();
      self->out_body_ = std::string();
      if (ec) {
        self->CloseNow();
      } else if (close) {
        self->CloseGracefully(kTls);
      } else if (self->discard_body_) {
        self->reading_ = Reading::kSkip;
        self->Parse();
      } else {
        self->ReadRequest(false);
      }
    });
  }

  // A request the server answers by itself: one log line, a fixed reply,
  // and the connection closes.
  void Reject(const std::string& status, const std::string& why) {
    logging::Logf("http: malformed request from {}: {}", remote_, why);
    Refuse(status, status);
  }

  // A fixed plain-text reply, after which the connection closes.
  void Refuse(const std::string& status, std::string_view text) {
    state_ = State::kActive;
    out_head_ = "HTTP/1.1 " + status +
                "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
    out_head_.append(text);
    asio::async_write(stream_, asio::buffer(out_head_), [self = Self()](const error_code& ec, size_t) {
      if (ec) {
        self->CloseNow();
      } else {
        self->CloseGracefully(kTls);
      }
    });
  }

  // Ends the connection without cutting off the reply: TLS sends its
  // close_notify; plain TCP stops sending and reads what the peer still
  // sends until it closes, at most kLingerTime.
  void CloseGracefully(bool tls_layer) {
    if (state_ == State::kClosed || state_ == State::kClosing) return;
    state_ = State::kClosing;
    ArmTimer(kLingerTime);
    if constexpr (kTls) {
      if (tls_layer) {
        stream_.async_shutdown([self = Self()](const error_code&) { self->CloseNow(); });
        return;
      }
    }
    error_code ignored;
    Socket().shutdown(tcp::socket::shutdown_send, ignored);
    Drain();
  }

  void Drain() {
    Socket().async_read_some(asio::buffer(drain_), [self = Self()](const error_code& ec, size_t) {
      if (ec || self->state_ == State::kClosed) {
        self->CloseNow();
      } else {
        self->Drain();
      }
    });
  }

  void CloseNow() {
    if (state_ == State::kClosed) return;
    StopTimer();
    if (room_wait_ != 0 && engine_.body_budget().Cancel(room_wait_)) {
      room_wait_ = 0;
      waiting_room_ = false;
    }
    std::lock_guard lock(handoff_mu_);
    state_ = State::kClosed;
    error_code ignored;
    Socket().close(ignored);
  }

  Stream stream_;
  static constexpr auto kNoDeadline = std::chrono::steady_clock::time_point::max();
  asio::steady_timer timer_;
  std::chrono::steady_clock::time_point deadline_ = kNoDeadline;
  bool timer_armed_ = false;
  uint64_t timer_gen_ = 0;
  bool timed_out_ = false;
  // Held by the handler thread while it sends and by CloseNow; state_ is
  // written by a handler thread only with it held.
  std::mutex handoff_mu_;
  State state_ = State::kActive;
  // The dispatches so far, and the one whose handler runs (0: none); the
  // latter is written with handoff_mu_ held.
  uint64_t handler_gen_ = 0;
  uint64_t running_gen_ = 0;
  const std::string remote_;
  const std::string local_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  enum class Reading { kHeader, kBody, kSkip };
  Reading reading_ = Reading::kHeader;
  // The request being read and what its reply depends on.
  Request request_;
  unsigned version_ = 11;
  bool head_ = false;
  bool keep_alive_ = true;
  bool too_large_ = false;
  bool expect_continue_ = false;
  std::optional<uint64_t> body_length_;   // from Content-Length
  size_t body_window_ = kBodyReadLeast;    // of the next read into the body
  std::shared_ptr<BodyPrefault> prefault_;   // faulting in a large body's memory
  bool body_pending_ = false;   // the handler runs (or ran) on the header alone
  bool need_body_ = false;      // ... and asked for the body
  size_t body_limit_ = 0;       // ... of at most this many bytes
  bool discard_body_ = false;   // the body is skipped after the reply
  bool close_after_ = false;    // the body is not read: close after the reply
  // Room for the body in the budget: held, asked for, and the wait for it.
  std::atomic<size_t> reserved_{0};
  size_t room_wanted_ = 0;
  bool room_taken_ = false;      // by the handler thread, with the body's memory
  size_t continue_sent_ = 0;     // bytes of "100 Continue" sent by the handler thread
  uint64_t room_wait_ = 0;
  bool waiting_room_ = false;
  // The reply being written, and how the handler ended.
  std::string failure_;
  bool reply_closes_ = false;
  std::string out_head_;
  std::string out_body_;
  std::array<char, 4096> drain_{};
};

}  // namespace orvn::server::detail
