#include "internal/server/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <list>
#include <optional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/common/large_buffer.h"
#include "internal/common/quote.h"
#include "internal/common/strings.h"
#include "internal/common/unique_fd.h"
#include "internal/common/url.h"
#include "internal/logging/log.h"

namespace orvn::server {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto kHeaderTimeout = std::chrono::seconds(5);
// How long a closing connection waits for the peer to take the reply before
// it is closed outright (closing with unread input would reset it).
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr size_t kMaxHeaderBytes = 1u << 20;
// The longest header field name or value: what the parser can store of one.
constexpr size_t kMaxFieldBytes = std::numeric_limits<uint16_t>::max() - 2;
// A body that the handler did not want is read and dropped, to keep the
// connection, when the client announced at most this many bytes and did
// not wait for "100 Continue"; otherwise the connection closes.
constexpr uint64_t kSkipBodyBytes = 256u << 10;
// Read at most this much at once.
constexpr size_t kReadSize = 64u << 10;
// ... and of a body of known length, which is read straight into its buffer.
constexpr size_t kBodyReadSize = 256u << 10;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// I/O threads, each running an event loop of its own; connections are
// spread over them in turn. They only move bytes and parse, so two keep up
// with many handler threads; more would mostly wait for each other.
constexpr int kIoThreads = 2;
// Idle handler threads end after this long.
constexpr auto kWorkerIdleTime = std::chrono::seconds(30);

// The reason phrases of the status line.
std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// "Mon, 02 Jan 2006 15:04:05 GMT", formatted once a second per thread.
std::string_view HttpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local time_t cached = -1;
  thread_local std::array<char, 64> text{};
  thread_local size_t size = 0;
  time_t now = time(nullptr);
  if (now != cached) {
    struct tm t {};
    gmtime_r(&now, &t);
    auto end = fmt::format_to_n(text.data(), text.size(), "{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT",
                                kDays[t.tm_wday], t.tm_mday, kMonths[t.tm_mon], t.tm_year + 1900,
                                t.tm_hour, t.tm_min, t.tm_sec);
    size = std::min(end.size, text.size());
    cached = now;
  }
  return {text.data(), size};
}

// True when the comma-separated header value lists `token` (any case).
bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    if (EqualFoldAscii(TrimSpace(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// Splits a request target into the escaped path, the query and the decoded
// path. Origin form ("/p?q"), absolute form ("http://host/p?q") and "*" are
// taken; a malformed %-escape in the path is not.
bool ParseTarget(std::string_view target, Request& r) {
  std::string_view rest = target;
  if (target != "*" && (target.empty() || target[0] != '/')) {
    size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return false;
    rest = target.substr(scheme_end + 3);
    rest.remove_prefix(std::min(rest.find_first_of("/?"), rest.size()));
  }
  size_t q = rest.find('?');
  r.raw_path = std::string(rest.substr(0, q));
  r.raw_query = q == std::string_view::npos ? "" : std::string(rest.substr(q + 1));
  std::optional<std::string> path = PercentDecode(r.raw_path);
  if (!path) return false;
  r.path = std::move(*path);
  return true;
}

// "127.0.0.1:5555", "[::1]:5555"; IPv4-mapped addresses in IPv4 form.
std::string FormatEndpoint(const asio::ip::address& ip, uint16_t port) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    return FormatEndpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6()), port);
  }
  if (ip.is_v6()) return fmt::format("[{}]:{}", ip.to_string(), port);
  return fmt::format("{}:{}", ip.to_string(), port);
}

// The address and port of an AF_INET or AF_INET6 socket address.
std::pair<asio::ip::address, uint16_t> AddressOf(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return {asio::ip::address_v4(ntohl(in->sin_addr.s_addr)), ntohs(in->sin_port)};
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  asio::ip::address_v6::bytes_type bytes;
  std::copy(std::begin(in6->sin6_addr.s6_addr), std::end(in6->sin6_addr.s6_addr), bytes.begin());
  return {asio::ip::address_v6(bytes, in6->sin6_scope_id), ntohs(in6->sin6_port)};
}

std::string FormatSockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6) return "";
  auto [ip, port] = AddressOf(reinterpret_cast<const sockaddr*>(&ss));
  return FormatEndpoint(ip, port);
}

std::string LocalName(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return FormatSockaddr(ss);
}

std::string PeerName(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return FormatSockaddr(ss);
}

// Splits "host:port" and "[v6]:port".
Expected<std::pair<std::string, std::string>> SplitHostPort(const std::string& addr) {
  auto fail = [&](std::string_view why) {
    return Error(fmt::format("listen tcp: address {}: {}", addr, why));
  };
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  std::string host = addr.substr(0, colon);
  if (!addr.empty() && addr[0] == '[') {
    size_t close = addr.find(']');
    if (close == std::string::npos) return fail("missing ']' in address");
    if (close + 1 != colon) {
      return fail(close + 1 == addr.size() ? "missing port in address" : "too many colons in address");
    }
    host = addr.substr(1, close - 1);
  } else if (host.find(':') != std::string::npos) {
    return fail("too many colons in address");
  } else if (host.find('[') != std::string::npos) {
    return fail("unexpected '[' in address");
  } else if (host.find(']') != std::string::npos) {
    return fail("unexpected ']' in address");
  }
  return std::make_pair(host, addr.substr(colon + 1));
}

// Work for a handler thread: Run may block; Finish is short and never
// blocks, so the thread counts as idle again once Run has returned.
class Job {
 public:
  virtual ~Job() = default;
  virtual void Run() = 0;
  virtual void Finish() = 0;
  // After Run: how long the thread keeps a lookout for its next job before
  // it sleeps, when that job is due soon (a sleeping thread takes tens of
  // microseconds to wake).
  virtual std::chrono::microseconds LookOut() const { return {}; }
};

// Handler threads: a job runs on an idle thread or, when none is idle, on a
// new one, so no job waits for another. Each idle thread waits on its own
// signal and the most recently idle one takes the next job, which keeps
// hand-overs short and caches warm. Threads idle for a while end.
class WorkerPool {
 public:
  WorkerPool() = default;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Waits for running jobs.
  ~WorkerPool() {
    std::list<std::unique_ptr<Worker>> finished;
    {
      std::unique_lock lock(mu_);
      stopping_ = true;
      for (Worker* w : idle_) Wake(*w, nullptr);
      idle_.clear();
      exited_cv_.wait(lock, [&] { return workers_.empty(); });
      finished.swap(exited_);
    }
    for (auto& w : finished) w->thread.join();
  }

  void Submit(std::shared_ptr<Job> job) {
    std::list<std::unique_ptr<Worker>> finished;
    Worker* idle = nullptr;
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        idle = idle_.back();
        idle_.pop_back();
      } else {
        auto self = workers_.emplace(workers_.end(), std::make_unique<Worker>());
        (*self)->job = std::move(job);
        try {
          (*self)->thread = std::thread([this, self] { Work(self); });
        } catch (...) {
          workers_.erase(self);   // drops the job: its connection closes
          throw;
        }
      }
      finished.swap(exited_);
    }
    // Taken off the idle list, the thread waits for this job and cannot end.
    if (idle) Wake(*idle, std::move(job));
    for (auto& w : finished) w->thread.join();
  }

 private:
  struct Worker {
    std::thread thread;
    std::mutex mu;                 // guards job and stop
    std::condition_variable wake;
    std::shared_ptr<Job> job;
    std::atomic<bool> handed{false};   // a job or the stop is waiting
    bool stop = false;
  };
  using WorkerList = std::list<std::unique_ptr<Worker>>;

  // Hands the job or the stop to a thread taken off the idle list.
  static void Wake(Worker& w, std::shared_ptr<Job> job) {
    std::lock_guard wl(w.mu);
    if (job) {
      w.job = std::move(job);
    } else {
      w.stop = true;
    }
    w.handed = true;
    w.wake.notify_one();
  }

  void Work(WorkerList::iterator self) {
    Worker& w = **self;
    std::chrono::microseconds look_out{};
    for (;;) {
      std::shared_ptr<Job> job;
      const auto until = std::chrono::steady_clock::now() + look_out;
      while (!w.handed && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      {
        std::unique_lock wl(w.mu);
        auto ready = [&] { return w.job || w.stop; };
        if (!w.wake.wait_for(wl, kWorkerIdleTime, ready)) {
          wl.unlock();
          {
            // Idle too long: end, unless a job is being handed over now.
            std::lock_guard lock(mu_);
            auto it = std::find(idle_.begin(), idle_.end(), &w);
            if (it != idle_.end()) {
              idle_.erase(it);
              break;
            }
          }
          wl.lock();
          w.wake.wait(wl, ready);
        }
        if (!w.job) break;
        job = std::move(w.job);
        w.handed = false;
      }
      job->Run();
      look_out = job->LookOut();
      bool stopping;
      {
        // Idle again before Finish: a reply sent in Finish may bring the
        // connection's next request before Finish returns.
        std::lock_guard lock(mu_);
        stopping = stopping_;
        if (!stopping) idle_.push_back(&w);
      }
      job->Finish();
      job.reset();
      if (stopping) break;
    }
    std::lock_guard lock(mu_);
    exited_.splice(exited_.end(), workers_, self);
    exited_cv_.notify_all();
  }

  std::mutex mu_;   // guards everything below
  std::condition_variable exited_cv_;
  std::vector<Worker*> idle_;   // the most recently idle last
  bool stopping_ = false;
  WorkerList workers_;          // running
  WorkerList exited_;           // ended, to be joined
};

// A request body as the parser fills it: dropped until the request has
// passed its handler's header checks (`keep`), then kept in one string.
struct RequestBody {
  struct value_type {
    std::string bytes;
    bool keep = false;
    size_t limit = 0;   // the capacity never grows beyond this (or the size)
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<uint64_t>&, error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      ec = {};
      size_t n = 0;
      for (asio::const_buffer b : beast::buffers_range_ref(buffers)) {
        if (body_.keep) Append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      return n;
    }

    void finish(error_code& ec) { ec = {}; }

   private:
    // Grows the string by doubling, but not past the limit.
    void Append(const char* data, size_t n) {
      std::string& s = body_.bytes;
      if (s.size() + n > s.capacity()) {
        s.reserve(std::max(s.size() + n, std::min(s.capacity() * 2, body_.limit)));
      }
      s.append(data, n);
    }

    value_type& body_;
  };
};

// The request parser: a header field too long to store is refused like a
// header block over the limit.
class RequestParser final : public http::request_parser<RequestBody> {
 private:
  void on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                     error_code& ec) override {
    if (name_string.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
      ec = http::error::header_limit;
      return;
    }
    get().insert(name, name_string, value);
  }
};

class Engine;

// A connection as the server keeps track of it.
class SessionBase : public Job, public std::enable_shared_from_this<SessionBase> {
 public:
  explicit SessionBase(Engine& engine) : engine_(engine) {}
  virtual ~SessionBase();
  SessionBase(const SessionBase&) = delete;
  SessionBase& operator=(const SessionBase&) = delete;

  virtual void Start() = 0;
  // Closes the connection if it waits for a request (with `force`: in any
  // case). Callable from any thread.
  virtual void Stop(bool force) = 0;

 protected:
  Engine& engine_;
};

// The server's state: listener, I/O threads, handler threads and the
// connections. Members are declared so that destruction joins the handler
// threads first, then drops the pending I/O, then the rest.
class Engine {
 public:
  Engine(Handler handler, std::optional<tlscert::Pair> tls, HttpServerOptions options);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Err Bind(const std::string& addr);
  std::string LocalAddr() const;
  Err Serve();
  void Shutdown(std::chrono::steady_clock::time_point deadline);

  // For the connections.
  const Handler& handler() const { return handler_; }
  size_t max_body_bytes() const { return options_.max_body_bytes; }
  BodyBudget& body_budget() { return *budget_; }
  std::chrono::milliseconds body_room_wait() const { return options_.body_room_wait; }
  bool shutting_down() const { return shutting_down_.load(); }
  void Submit(std::shared_ptr<Job> job) { pool_.Submit(std::move(job)); }
  void Unregister(SessionBase* session);

 private:
  void AcceptNext();
  void OnAcceptReady(const error_code& ec);
  void StartSession(UniqueFd fd);
  void Fail(Error err);
  void RunLoop(asio::io_context& ioc);
  void ReleaseLoops();
  asio::io_context& accept_ioc() { return loops_.front()->ioc; }
  std::vector<std::shared_ptr<SessionBase>> Sessions();

  const Handler handler_;
  const HttpServerOptions options_;
  const std::shared_ptr<BodyBudget> budget_;

  // Guards the connection table, the serving state, serve_err_,
  // local_addr_, the work guard and the acceptor's creation.
  mutable std::mutex mu_;
  std::condition_variable changed_;   // a connection went away
  std::unordered_map<SessionBase*, std::weak_ptr<SessionBase>> sessions_;
  bool serving_ = false;
  std::atomic<bool> shutting_down_{false};
  Err serve_err_;
  std::string local_addr_;

  std::unique_ptr<ssl::context> tls_;
  Err tls_err_;

  // One event loop per I/O thread; the first also runs the acceptor.
  struct Loop {
    asio::io_context ioc{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  };
  std::vector<std::unique_ptr<Loop>> loops_;
  size_t next_loop_ = 0;   // used by the acceptor only
  std::optional<tcp::acceptor> acceptor_;
  std::optional<asio::steady_timer> accept_retry_;
  std::chrono::milliseconds accept_delay_{0};

  WorkerPool pool_;
};

SessionBase::~SessionBase() { engine_.Unregister(this); }

// A malformed request, as opposed to a connection that ended or failed.
bool IsMalformed(const error_code& ec) {
  static const boost::system::error_category& parse_errors =
      http::make_error_code(http::error::end_of_stream).category();
  return ec.category() == parse_errors && ec != http::error::end_of_stream &&
         ec != http::error::partial_message;
}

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
    request_.body_watcher.reset();   // before the body it may work on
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
    if (body_length_) {
      // A body of known length goes straight into one buffer of its size.
      if (!room_taken_) {
        engine_.body_budget().Reserve(request_.body, static_cast<size_t>(*body_length_));
      }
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
      if (request_.body_watcher) request_.body_watcher->Arrived(body, length);
    }
    ReadKnownBody();
  }

  void ReadKnownBody() {
    std::string& body = request_.body;
    const auto length = static_cast<size_t>(*body_length_);
    if (body.size() == length) {
      Dispatch();
      return;
    }
    // The window is filled by the read right after it is made, so making it
    // (which writes zeros) costs little more than the read itself.
    const size_t have = body.size();
    const size_t window = std::min(length - have, kBodyReadSize);
    body.resize(have + window);
    stream_.async_read_some(asio::buffer(body.data() + have, window),
                            [self = Self(), have](const error_code& ec, size_t n) {
                              Request& r = self->request_;
                              r.body.resize(have + n);
                              if (self->state_ == State::kClosed) return;
                              if (ec) {
                                self->CloseNow();   // the peer left or failed mid-request
                                return;
                              }
                              if (r.body_watcher) r.body_watcher->Arrived(r.body, *self->body_length_);
                              self->ReadKnownBody();
                            });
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
    request_.body_watcher.reset();
    engine_.body_budget().Recycle(std::move(request_.body));
    request_ = Request{};
  }

  // Gives back the room of the request's body once the body is gone.
  void ReleaseRoom() {
    if (size_t n = reserved_.exchange(0)) engine_.body_budget().Give(n);
  }

  // Runs the handler on a thread of its own (Run); meanwhile the connection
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
    BodyBudget& budget = engine_.body_budget();
    if (!budget.TryTake(room)) return;   // the I/O thread waits for room
    reserved_ += room;
    room_wanted_ = room;
    room_taken_ = true;
    budget.Reserve(request_.body, room);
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

Engine::Engine(Handler handler, std::optional<tlscert::Pair> tls, HttpServerOptions options)
    : handler_(std::move(handler)),
      options_(options),
      budget_(options_.body_budget ? options_.body_budget
                                   : std::make_shared<BodyBudget>(kMaxBodiesInFlight)) {
  for (int i = 0; i < kIoThreads; ++i) loops_.push_back(std::make_unique<Loop>());
  accept_retry_.emplace(accept_ioc());
  if (!tls) return;
  tls_ = std::make_unique<ssl::context>(ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(tls_->native_handle(), TLS1_2_VERSION);
  error_code ec;
  tls_->use_certificate_chain(asio::buffer(tls->cert_chain_pem), ec);
  if (!ec) tls_->use_private_key(asio::buffer(tls->key_pem), ssl::context::pem, ec);
  if (ec) tls_err_ = Error("tls: " + ec.message());
}

Err Engine::Bind(const std::string& addr) {
  if (acceptor_) return Error("listen tcp " + addr + ": already bound");
  auto split = SplitHostPort(addr);
  if (!split) return split.error();
  const auto& [host, port_text] = *split;
  uint16_t port = 0;
  if (!port_text.empty()) {
    std::optional<int64_t> n = ParseInt(port_text, false);
    if (!n) return Error(fmt::format("listen tcp: lookup tcp/{}: unknown port", port_text));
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
      for (const addrinfo* a = found; a; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
          pick = a;
          break;
        }
      }
      ip = AddressOf(pick->ai_addr).first;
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
    if (!wildcard) {
      auto bytes = ip.to_v6().to_bytes();
      std::copy(bytes.begin(), bytes.end(), in6.sin6_addr.s6_addr);
      in6.sin6_scope_id = ip.to_v6().scope_id();
    }
    len = sizeof in6;
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return sys("bind", errno);
  if (::listen(fd.get(), SOMAXCONN) != 0) return sys("listen", errno);

  std::string local = LocalName(fd.get());
  error_code ec;
  tcp::acceptor acceptor(accept_ioc());
  acceptor.assign(family == AF_INET ? tcp::v4() : tcp::v6(), fd.get(), ec);
  if (ec) return Error(fmt::format("listen tcp {}: {}", where, ec.message()), ec.value());
  fd.release();
  std::lock_guard lock(mu_);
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
    if (shutting_down_) return std::nullopt;
    if (!acceptor_) return Error("http: serve before bind");
    if (serving_) return Error("http: already serving");
    if (tls_err_) {
      error_code ignored;
      acceptor_->close(ignored);
      return tls_err_;
    }
    serving_ = true;
    for (auto& loop : loops_) loop->guard.emplace(loop->ioc.get_executor());
    asio::post(accept_ioc(), [this] { AcceptNext(); });
  }
  std::vector<std::thread> threads;
  for (size_t i = 1; i < loops_.size(); ++i) {
    threads.emplace_back([this, i] { RunLoop(loops_[i]->ioc); });
  }
  RunLoop(accept_ioc());
  for (std::thread& t : threads) t.join();
  std::lock_guard lock(mu_);
  return serve_err_;
}

void Engine::RunLoop(asio::io_context& ioc) {
  for (;;) {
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
  acceptor_->async_wait(tcp::acceptor::wait_read,
                        [this](const error_code& ec) { OnAcceptReady(ec); });
}

void Engine::OnAcceptReady(const error_code& ec) {
  if (shutting_down_ || ec == asio::error::operation_aborted) return;
  if (ec) {
    Fail(Error(fmt::format("accept tcp {}: {}", local_addr_, ec.message())));
    return;
  }
  for (int i = 0; i < 64; ++i) {
    int fd = ::accept4(acceptor_->native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      accept_delay_ = std::chrono::milliseconds(0);
      StartSession(UniqueFd(fd));
      continue;
    }
    int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK) break;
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
    Fail(std::move(err));
    return;
  }
  AcceptNext();
}

void Engine::StartSession(UniqueFd fd) {
  int one = 1;
  setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd.get(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  int period = 15;
  setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);

  std::string remote = PeerName(fd.get());
  std::string local = LocalName(fd.get());
  Loop& loop = *loops_[next_loop_];
  next_loop_ = (next_loop_ + 1) % loops_.size();
  tcp::socket socket(loop.ioc);
  error_code ec;
  socket.assign(acceptor_->local_endpoint(ec).protocol(), fd.get(), ec);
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
    sessions_.emplace(session.get(), session);
  }
  session->Start();
}

void Engine::Unregister(SessionBase* session) {
  std::lock_guard lock(mu_);
  sessions_.erase(session);
  changed_.notify_all();
}

std::vector<std::shared_ptr<SessionBase>> Engine::Sessions() {
  std::vector<std::shared_ptr<SessionBase>> out;
  std::lock_guard lock(mu_);
  for (const auto& [raw, weak] : sessions_) {
    if (auto s = weak.lock()) out.push_back(std::move(s));
  }
  return out;
}

// Serving cannot go on: every connection closes and Serve returns `err`.
void Engine::Fail(Error err) {
  {
    std::lock_guard lock(mu_);
    if (!serve_err_ && !shutting_down_) serve_err_ = std::move(err);
  }
  error_code ignored;
  acceptor_->close(ignored);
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
    if (!serving_) {
      error_code ignored;
      if (acceptor_) acceptor_->close(ignored);
      return;
    }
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
    all_closed = changed_.wait_until(lock, deadline, [&] { return sessions_.empty(); });
  }
  if (!all_closed) {
    for (const auto& s : Sessions()) s->Stop(true);
  }
  ReleaseLoops();
}

}  // namespace

size_t BodyBudget::used() const {
  std::lock_guard lock(mu_);
  return used_;
}

bool BodyBudget::TryTake(size_t bytes) {
  std::lock_guard lock(mu_);
  if (!waiters_.empty() || bytes > limit_ - used_) return false;
  used_ += bytes;
  return true;
}

uint64_t BodyBudget::Wait(size_t bytes, std::function<void()> granted) {
  std::vector<std::function<void()>> calls;
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = ++next_id_;
    waiters_.push_back(Waiter{id, bytes, std::move(granted)});
    calls = GrantLocked();   // room may have come back since TryTake
  }
  for (auto& call : calls) call();
  return id;
}

bool BodyBudget::Cancel(uint64_t id) {
  std::vector<std::function<void()>> calls;
  bool found = false;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(waiters_.begin(), waiters_.end(),
                           [&](const Waiter& w) { return w.id == id; });
    if (it != waiters_.end()) {
      waiters_.erase(it);
      found = true;
      calls = GrantLocked();   // the next ones may fit now
    }
  }
  for (auto& call : calls) call();
  return found;
}

void BodyBudget::Reserve(std::string& body, size_t size) {
  {
    std::lock_guard lock(mu_);
    if (spare_.capacity() >= size && size >= kSpareBodyMin) {
      body.swap(spare_);
      spare_ = std::string();
      body.clear();
      return;
    }
  }
  ReserveBuffer(body, size);
}

void BodyBudget::Recycle(std::string body) {
  if (body.capacity() > kSpareBodyBytes || body.capacity() < kSpareBodyMin) return;
  std::lock_guard lock(mu_);
  if (body.capacity() > spare_.capacity()) spare_.swap(body);
}

void BodyBudget::Give(size_t bytes) {
  std::vector<std::function<void()>> calls;
  {
    std::lock_guard lock(mu_);
    used_ -= std::min(bytes, used_);
    calls = GrantLocked();
  }
  for (auto& call : calls) call();
}

std::vector<std::function<void()>> BodyBudget::GrantLocked() {
  std::vector<std::function<void()>> calls;
  while (!waiters_.empty() && waiters_.front().bytes <= limit_ - used_) {
    used_ += waiters_.front().bytes;
    calls.push_back(std::move(waiters_.front().granted));
    waiters_.pop_front();
  }
  return calls;
}

struct HttpServer::Impl {
  Impl(Handler handler, std::optional<tlscert::Pair> tls, HttpServerOptions options)
      : engine(std::move(handler), std::move(tls), options) {}
  Engine engine;
};

HttpServer::HttpServer(Handler handler, std::optional<tlscert::Pair> tls,
                       HttpServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(tls), options)) {}

HttpServer::~HttpServer() = default;

Err HttpServer::Bind(const std::string& addr) { return impl_->engine.Bind(addr); }

std::string HttpServer::LocalAddr() const { return impl_->engine.LocalAddr(); }

Err HttpServer::Serve() { return impl_->engine.Serve(); }

void HttpServer::Shutdown(std::chrono::steady_clock::time_point deadline) {
  impl_->engine.Shutdown(deadline);
}

}  // namespace orvn::server
