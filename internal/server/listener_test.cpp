/*
 * Tests HttpServer end to end over real loopback sockets. TestServer binds a kernel-chosen port
 * and runs Serve on its own thread, and Conn is a hand-driven client socket, optionally wrapped in
 * OpenSSL TLS, that writes raw bytes and parses replies itself, so tests control segmenting,
 * pipelining, resets and timing. Handlers run on server threads, so every state they share with
 * the test sits behind a mutex, and Gate or a promise holds a handler in place while the test
 * acts. RoundTripTest cases run once over plain TCP and once over TLS, and some tests also drive
 * the openssl and curl programs as subprocesses.
 */
#include "internal/server/listener.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/common/strings.h"
#include "internal/common/subprocess.h"
#include "internal/logging/log.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace orvn::server {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// A self-signed pair for 127.0.0.1, made once per test program.
const tlscert::Pair& TestPair() {
  // The function-local static is built once, on first use, and thread-safely. The temporary
  // directory only lives inside this lambda: the PEM text is read back before it is removed. The
  // certificate is valid for one day, is unencrypted (-nodes) and names both localhost and
  // 127.0.0.1.
  static const tlscert::Pair pair = [] {
    testing::TempDir dir;
    auto run = orvn::Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                    "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                    "-keyout", dir.Path("key.pem"), "-out", dir.Path("cert.pem")});
    // An exception escaping a static's initializer leaves it uninitialized, so the next TestPair
    // call tries openssl again rather than returning a half-built pair.
    if (!run || run->exit_status != 0) throw std::runtime_error("openssl req failed");
    return tlscert::Pair{dir.Read("cert.pem"), dir.Read("key.pem")};
  }();
  return pair;
}

using ClientTls = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// A client TLS context that trusts any certificate; 0 leaves a version
// bound to OpenSSL.
ClientTls MakeClientTls(int min_version = 0, int max_version = 0) {
  // The client context verifies nothing (SSL_VERIFY_NONE), so the handshake succeeds against the
  // self-signed test certificate.
  ClientTls ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  // The security level is lowered only when the client must offer a version below TLS 1.2, so that
  // the client itself still offers the old protocol and any refusal comes from the server.
  if (min_version != 0 && min_version < TLS1_2_VERSION) SSL_CTX_set_security_level(ctx.get(), 0);
  // OpenSSL reads 0 for a minimum or maximum version as the lowest or highest version it supports.
  SSL_CTX_set_min_proto_version(ctx.get(), min_version);
  SSL_CTX_set_max_proto_version(ctx.get(), max_version);
  return ctx;
}

// A single default context serves every TLS Conn in the program; it is freed when the static is
// destroyed at exit.
SSL_CTX* DefaultClientTls() {
  static ClientTls ctx = MakeClientTls();
  return ctx.get();
}

// A release switch for handlers that must wait for the test.
class Gate {
 public:
  // The flag is set under the lock, so a Wait that starts after Open sees open_ through its
  // predicate and returns at once, with no notification to miss.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns true once opened and false when `limit` passes first. The 10 s default means a handler
  // whose test failed before calling Open still returns, so server shutdown is not held forever.
  bool Wait(milliseconds limit = milliseconds(10000)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// One server on 127.0.0.1 with a kernel-chosen port, serving on a thread.
class TestServer {
 public:
  // Bind runs before the serving thread starts, so the port is known when the constructor returns;
  // a bind error throws instead of leaving a server that serves nothing.
  explicit TestServer(Handler handler, bool tls = false, HttpServerOptions options = {})
      : server_(std::move(handler), tls ? std::optional(TestPair()) : std::nullopt, options) {
    Err err = server_.Bind("127.0.0.1:0");
    if (err) throw std::runtime_error(err->message());
    addr_ = server_.LocalAddr();
    port_ = static_cast<uint16_t>(std::stoi(addr_.substr(addr_.rfind(':') + 1)));
    // result_ is written on the serving thread and read only after the join in Stop.
    serving_ = std::thread([this] { result_ = server_.Serve(); });
  }
  // A test that already called Stop finds the thread no longer joinable, so Shutdown is not called
  // twice.
  ~TestServer() { Stop(Clock::now() + seconds(2)); }

  // Shutdown makes Serve return and the join waits for that return, which the HttpServer
  // destructor requires.
  void Stop(Clock::time_point deadline) {
    if (!serving_.joinable()) return;
    server_.Shutdown(deadline);
    serving_.join();
  }

  HttpServer& server() { return server_; }
  uint16_t port() const { return port_; }
  const std::string& addr() const { return addr_; }
  // What Serve returned; call after Stop.
  const Err& result() const { return result_; }

 private:
  // Declared before serving_, so it is destroyed after the thread object, that is, after Serve has
  // been joined.
  HttpServer server_;
  std::string addr_;
  uint16_t port_ = 0;
  Err result_;
  std::thread serving_;
};

struct Reply {
  int status = 0;
  std::string head;   // status line and header lines, up to the blank line
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Returns the first match by ASCII case-insensitive name; "" when absent, so an absent header
  // and an empty one look the same.
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (EqualFoldAscii(k, name)) return v;
    }
    return "";
  }
};

// A client connection over a plain socket, with TLS from OpenSSL when
// asked. Reads give up after 10 s so a faulty server fails the test rather
// than hanging it.
class Conn {
 public:
  explicit Conn(uint16_t port, SSL_CTX* tls = nullptr) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect leaves connected_ false while the fd stays open, so the tests can still ask
    // for LocalAddr and the destructor still closes it.
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    SetTimeout(milliseconds(10000));
    if (connected_ && tls) {
      ssl_ = SSL_new(tls);
      SSL_set_fd(ssl_, fd_);
      // SSL_connect returns 1 only for a completed handshake. A refused one, like the TLS 1.1
      // case, leaves connected() false.
      connected_ = SSL_connect(ssl_) == 1;
    }
  }
  ~Conn() {
    if (ssl_) SSL_free(ssl_);
    close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool connected() const { return connected_; }

  // The client's ephemeral port; the server reports this address as Request::remote_addr and in
  // its log lines.
  std::string LocalAddr() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }

  // Loops because send and SSL_write may take only part of the data. On an error the rest is
  // dropped silently, and the following Read shows what the server did.
  void Send(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL keeps a write to a connection the server has closed from raising SIGPIPE and
      // killing the test.
      ssize_t n = ssl_ ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                       : send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Closes the connection: with a reset (RST) rather than a FIN if asked.
  void Close(bool reset = false) {
    // SO_LINGER on with a zero timeout makes close() send a reset and discard unsent data, instead
    // of an orderly FIN.
    if (reset) {
      linger l{1, 0};
      setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    close(fd_);
    fd_ = -1;
  }

  // One reply; status 0 when none came. `head_request` replies carry no body.
  Reply Read(bool head_request = false) {
    Reply r;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      // If the connection ends or times out before a blank line arrives, the Reply comes back with
      // status 0.
      if (!Fill()) return r;
    }
    // The head keeps the CRLF that ends its last line, and the erase also drops the blank line.
    // For "HTTP/1.1 200 OK\r\nA: b\r\n\r\nxyz", head is "HTTP/1.1 200 OK\r\nA: b\r\n" and buf_
    // keeps "xyz".
    r.head = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    size_t eol = r.head.find("\r\n");
    std::string line = r.head.substr(0, eol);
    // The status code is the three characters after the nine-character "HTTP/1.x " prefix, so both
    // 1.0 and 1.1 status lines parse.
    if (line.size() >= 12) r.status = std::stoi(line.substr(9, 3));
    // Each header line is split at its first ": ", and pos jumps past the CRLF to the next line
    // until the end of the head.
    for (size_t pos = eol + 2; pos < r.head.size();) {
      size_t next = r.head.find("\r\n", pos);
      std::string field = r.head.substr(pos, next - pos);
      size_t colon = field.find(": ");
      r.headers.emplace_back(field.substr(0, colon), field.substr(colon + 2));
      pos = next + 2;
    }
    // Interim 1xx replies, 204, 304 and replies to HEAD carry no body, so any bytes already
    // buffered stay for the next Read. After a 100 Continue, for example, they begin the final
    // reply.
    if (head_request || r.status / 100 == 1 || r.status == 204 || r.status == 304) return r;
    std::string length = r.Header("Content-Length");
    // With no Content-Length the body runs to the connection's close; the fixed 400 and 431
    // replies are read this way.
    if (length.empty()) {
      while (Fill()) {
      }
      r.body = std::move(buf_);
      buf_.clear();
      return r;
    }
    // Reads until `want` bytes are buffered. Bytes past them stay in buf_ and become the start of
    // the next Read, which pipelined replies need. A connection that ends early yields a short
    // body.
    size_t want = std::stoul(length);
    while (buf_.size() < want && Fill()) {
    }
    r.body = buf_.substr(0, want);
    buf_.erase(0, std::min(want, buf_.size()));
    return r;
  }

  // Everything until the server closes.
  std::string ReadAll() {
    while (Fill()) {
    }
    return std::exchange(buf_, "");
  }

  // True when the server closes the connection, without sending anything
  // more, within `limit`.
  bool ClosedWithin(milliseconds limit) {
    SetTimeout(limit);
    char c;
    // Cleared so that a value left over from an earlier call cannot be mistaken for this read's
    // result.
    errno = 0;
    int n = ssl_ ? SSL_read(ssl_, &c, 1) : static_cast<int>(recv(fd_, &c, 1, 0));
    bool closed;
    if (n > 0) {
      closed = false;
    } else if (ssl_) {
      int e = SSL_get_error(ssl_, n);
      closed = !(e == SSL_ERROR_WANT_READ ||
                 (e == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)));
    } else {
      // recv returns 0 on an orderly close; a reset gives ECONNRESET, and a timeout's EAGAIN
      // counts as open.
      closed = n == 0 || errno == ECONNRESET;
    }
    // Restores the default 10 s limit that Read and Fill rely on.
    SetTimeout(milliseconds(10000));
    // Empties OpenSSL's per-thread error queue, so a later SSL_get_error is not misled by this
    // call's error.
    ERR_clear_error();
    return closed;
  }

 private:
  // Splits milliseconds into seconds and microseconds: 1500 ms gives {1, 500000}. SSL_read reads
  // through this same socket, so the limit applies to TLS reads too.
  void SetTimeout(milliseconds limit) {
    timeval tv{static_cast<time_t>(limit.count() / 1000),
               static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  // Returns false on close, error and timeout alike; callers treat all three as the end of the
  // data.
  bool Fill() {
    char chunk[16384];
    int n = ssl_ ? SSL_read(ssl_, chunk, sizeof chunk)
                 : static_cast<int>(recv(fd_, chunk, sizeof chunk, 0));
    if (n <= 0) {
      ERR_clear_error();
      return false;
    }
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  bool connected_ = false;
  std::string buf_;
};

// Records every request, with its body, and answers with the method, the
// path and the body's size.
class Recorder {
 public:
  // Runs BodyReady first and returns while it is false, so a request with a body is recorded once,
  // on the run that has the body. RequestsAndRepliesOnOneKeepAliveConnection counts 8 records for
  // 8 requests.
  Handler handler() {
    return [this](const Request& r, Response& w) {
      if (!BodyReady(r, w)) return;
      {
        std::lock_guard lock(mu_);
        // The whole Request is copied under the lock, since handlers run concurrently on handler
        // threads.
        seen_.push_back(r);
      }
      if (r.path == "/nocontent") {
        w.status = 204;
        return;
      }
      w.Set("X-Zeta", "last");
      w.Set("Content-Type", "text/plain");
      // For example "GET /last 0": method, decoded path and body size.
      w.body = r.method + " " + r.path + " " + std::to_string(r.body.size());
    };
  }
  Request Last() {
    std::lock_guard lock(mu_);
    return seen_.empty() ? Request{} : seen_.back();
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return seen_.size();
  }

 private:
  std::mutex mu_;
  std::vector<Request> seen_;
};

// Matches a Date header line in the fixed HTTP date format, with its CRLF, so WithoutDate can
// strip it and the rest of a head can be compared exactly.
const std::regex kDateLine(
    R"(Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT\r\n)");

std::string WithoutDate(const std::string& head) { return std::regex_replace(head, kDateLine, ""); }

// The bool parameter selects TLS (true) or plain TCP (false).
class RoundTripTest : public ::testing::TestWithParam<bool> {};

TEST_P(RoundTripTest, RequestsAndRepliesOnOneKeepAliveConnection) {
  const bool tls = GetParam();
  Recorder rec;
  TestServer srv(rec.handler(), tls);
  Conn c(srv.port(), tls ? DefaultClientTls() : nullptr);
  ASSERT_TRUE(c.connected());

  c.Send(
      "GET /__printers/%2Fdev%2Fusb%2Flp0/status?x=1&y=%20 HTTP/1.1\r\nHost: h\r\n"
      "X-B: 2\r\nx-a: 1\r\nX-B: 3\r\n\r\n");
  Reply get = c.Read();
  // The path is percent-decoded, %2F included, and the query is left out. The 37 at 427 is this
  // body's length: "GET " is 4, the path 31 and " 0" 2.
  EXPECT_EQ(get.body, "GET /__printers//dev/usb/lp0/status 0");
  EXPECT_TRUE(std::regex_search(get.head, kDateLine)) << get.head;
  // The expected head lists Content-Type before X-Zeta, though the handler set X-Zeta first.
  EXPECT_EQ(WithoutDate(get.head),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Zeta: last\r\n"
            "Content-Length: 37\r\n");
  Request r = rec.Last();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/__printers/%2Fdev%2Fusb%2Flp0/status?x=1&y=%20");
  EXPECT_EQ(r.raw_path, "/__printers/%2Fdev%2Fusb%2Flp0/status");
  EXPECT_EQ(r.path, "/__printers//dev/usb/lp0/status");
  EXPECT_EQ(r.raw_query, "x=1&y=%20");
  // In the order received, repeated names together.
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Host", "h"}, {"X-B", "2"}, {"X-B", "3"}, {"x-a", "1"}};
  // x-a keeps its lowercase spelling, and the second X-B sits next to the first although x-a
  // arrived between them.
  EXPECT_EQ(r.headers, headers);
  EXPECT_EQ(r.tls, tls);
  EXPECT_EQ(r.remote_addr, c.LocalAddr());
  EXPECT_FALSE(r.body_too_large);

  // The length-taking constructor keeps the NUL. The embedded CRLFCRLF checks that a body is taken
  // by Content-Length, not by scanning for a blank line.
  const std::string binary("a\0b\r\n\r\nc", 8);
  c.Send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 8\r\n\r\n" + binary);
  EXPECT_EQ(c.Read().body, "POST /echo 8");
  EXPECT_EQ(rec.Last().body, binary);

  // Two chunks of 3 and 2 bytes, then the zero-size last chunk: 5 bytes, "abcde".
  c.Send("POST /chunked HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
         "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(c.Read().body, "POST /chunked 5");
  EXPECT_EQ(rec.Last().body, "abcde");

  // HEAD: the length GET would have, no body (the next reply would
  // otherwise start with it).
  c.Send("HEAD /x HTTP/1.1\r\nHost: h\r\n\r\n");
  Reply head = c.Read(/*head_request=*/true);
  EXPECT_EQ(head.status, 200);
  // 9 is the length of "HEAD /x 0", the body a GET-style answer would have.
  EXPECT_EQ(head.Header("Content-Length"), "9");

  c.Send("PUT /x HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(c.Read().body, "PUT /x 3");
  c.Send("PROPFIND /x HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.Read().body, "PROPFIND /x 0");

  c.Send("GET /nocontent HTTP/1.1\r\nHost: h\r\n\r\n");
  Reply none = c.Read();
  // The handler returns before setting any header, so a 204 head has only its status line once the
  // Date line is removed.
  EXPECT_EQ(WithoutDate(none.head), "HTTP/1.1 204 No Content\r\n");

  c.Send("GET /last HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  Reply last = c.Read();
  EXPECT_EQ(last.body, "GET /last 0");
  EXPECT_EQ(last.Header("Connection"), "close");
  EXPECT_TRUE(c.ClosedWithin(milliseconds(2000)));
  // Eight requests were sent on this connection, and each handler run that had its body was
  // recorded.
  EXPECT_EQ(rec.Count(), 8u);
}

// A body of known length is whole whatever pieces it arrives in: partly
// with its header, then in many small segments, the last one carrying the
// next request; all in one segment with the next request; and a large one
// sent at once.
TEST_P(RoundTripTest, BodyArrivesWholeInAnyPieces) {
  const bool tls = GetParam();
  // Answers with the path and a digest of the body.
  auto digest = [](std::string_view body) {
    // std::hash is only compared within one process, so equal bodies give equal digests here.
    return std::to_string(std::hash<std::string_view>{}(body));
  };
  TestServer srv(
      [&](const Request& r, Response& w) {
        if (BodyReady(r, w)) w.body = r.path + " " + digest(r.body);
      },
      tls);
  Conn c(srv.port(), tls ? DefaultClientTls() : nullptr);
  ASSERT_TRUE(c.connected());

  std::string body;
  // 3000 bytes cycling through byte values 0 to 250, NUL included.
  for (int i = 0; i < 3000; ++i) body += static_cast<char>(i * 7 % 251);
  c.Send(fmt::format("POST /pieces HTTP/1.1\r\nHost: h\r\nContent-Length: {}\r\n\r\n",
                     body.size()) +
         body.substr(0, 10));
  size_t at = 10;
  // Piece sizes run 1, 2, …, 97, then start again at 1. The loop stops before a piece would reach
  // the end, so the remainder at 506 travels with the next request.
  for (size_t n = 1; at + n < body.size(); at += n, n = n % 97 + 1) {
    c.Send(body.substr(at, n));
    // The occasional pause makes it likely that some pieces arrive as separate segments.
    if (n % 13 == 0) std::this_thread::sleep_for(milliseconds(1));
  }
  c.Send(body.substr(at) + "GET /next HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.Read().body, "/pieces " + digest(body));
  EXPECT_EQ(c.Read().body, "/next " + digest(""));

  // Header, body and the next request in one segment.
  c.Send("POST /one HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"
         "GET /after HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.Read().body, "/one " + digest("abc"));
  EXPECT_EQ(c.Read().body, "/after " + digest(""));

  // 3 << 20 is 3,145,728 bytes.
  const std::string large(3u << 20, 'L');
  c.Send(fmt::format("PUT /large HTTP/1.1\r\nHost: h\r\nContent-Length: {}\r\n\r\n",
                     large.size()) +
         large);
  EXPECT_EQ(c.Read().body, "/large " + digest(large));
}

// A watcher's work runs on a thread other than the one reading the body,
// while the body still arrives: here it must be done before the client
// sends the rest.
TEST_P(RoundTripTest, AWatchersWorkIsDoneWhileTheBodyArrives) {
  const bool tls = GetParam();
  // Shared through a shared_ptr because the work closure and the watcher may outlive this scope on
  // server threads.
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::thread::id reader, worker;
    int asked = 0, worked = 0;
  };
  auto seen = std::make_shared<Seen>();
  struct Watcher final : BodyWatcher {
    explicit Watcher(std::shared_ptr<Seen> s) : seen(std::move(s)) {}
    // Records the thread that delivers body bytes. It becomes ready at 100 bytes, which the 50 +
    // 60 = 110 bytes sent before the wait reach, and the first 50 alone do not.
    void Arrived(std::string& body, size_t) noexcept override {
      std::lock_guard lock(seen->mu);
      seen->reader = std::this_thread::get_id();
      ready = body.size() >= 100;
    }
    void Complete() noexcept override {}
    // Counts every call, but hands out the work at most once, and only after Arrived has seen 100
    // bytes.
    std::function<void()> TakeWork() noexcept override {
      {
        std::lock_guard lock(seen->mu);
        ++seen->asked;
      }
      if (!ready || given) return {};
      given = true;
      return [seen = seen] {
        std::lock_guard lock(seen->mu);
        seen->worker = std::this_thread::get_id();
        ++seen->worked;
        seen->cv.notify_all();
      };
    }
    std::shared_ptr<Seen> seen;
    bool ready = false, given = false;
  };
  TestServer srv(
      [&](Request& r, Response& w) {
        // The watcher is attached on the header-only run, while the body is still pending; the
        // later run with the body only echoes it.
        if (r.body_pending) r.body_watcher = std::make_shared<Watcher>(seen);
        if (BodyReady(r, w)) w.body = r.body;
      },
      tls);
  Conn c(srv.port(), tls ? DefaultClientTls() : nullptr);
  ASSERT_TRUE(c.connected());

  const std::string body(200, 'b');
  c.Send("POST /job HTTP/1.1\r\nHost: h\r\nContent-Length: 200\r\n\r\n" + body.substr(0, 50));
  // The pause makes it likely that the first 50 bytes arrive alone, below the watcher's 100-byte
  // threshold.
  std::this_thread::sleep_for(milliseconds(20));
  c.Send(body.substr(50, 60));
  {
    std::unique_lock lock(seen->mu);
    // The remaining 90 bytes have not been sent yet, so the work must run while the body is still
    // incomplete.
    ASSERT_TRUE(seen->cv.wait_for(lock, seconds(10), [&] { return seen->worked == 1; }));
    EXPECT_NE(seen->worker, seen->reader);
    EXPECT_GE(seen->asked, 1);
  }
  c.Send(body.substr(110));
  EXPECT_EQ(c.Read().body, body);
  std::lock_guard lock(seen->mu);
  EXPECT_EQ(seen->worked, 1);
}

// Names the two instances of each round-trip test Plain and Tls.
INSTANTIATE_TEST_SUITE_P(PlainAndTls, RoundTripTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

TEST(ListenerTest, LargeAndPipelinedRepliesKeepTheirOrderOnOneConnection) {
  // A reply larger than the socket buffers, sent while the client does not
  // read yet, then requests that arrive together in one segment.
  const std::string big(16u << 20, 'b');
  // 16 MiB is meant to exceed the socket buffers, so the server has to wait on its write until the
  // client reads.
  TestServer srv([&](const Request& r, Response& w) { w.body = r.path == "/big" ? big : r.path; });
  Conn c(srv.port());
  c.Send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
  // The client reads nothing for 200 ms, so the server's write stalls with the buffers full.
  std::this_thread::sleep_for(milliseconds(200));
  Reply first = c.Read();
  EXPECT_EQ(first.status, 200);
  EXPECT_TRUE(first.body == big) << first.body.size();

  // Three pipelined requests in one segment; their replies must come back in order even though the
  // middle one is 16 MiB.
  c.Send("GET /one HTTP/1.1\r\nHost: h\r\n\r\nGET /big HTTP/1.1\r\nHost: h\r\n\r\n"
         "GET /three HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.Read().body, "/one");
  EXPECT_TRUE(c.Read().body == big);
  EXPECT_EQ(c.Read().body, "/three");

  c.Send("GET /last HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.Read().body, "/last");
}

TEST(ListenerTest, Http10RequestGetsAnHttp10ReplyAndClose) {
  Recorder rec;
  TestServer srv(rec.handler());
  Conn c(srv.port());
  // Connection: keep-alive does not keep an HTTP/1.0 connection open. Content-Length 10 is the
  // length of "GET /old 0".
  c.Send("GET /old HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  Reply r = c.Read();
  EXPECT_EQ(WithoutDate(r.head),
            "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nX-Zeta: last\r\n"
            "Content-Length: 10\r\n");
  EXPECT_TRUE(c.ClosedWithin(milliseconds(2000)));
}

TEST(ListenerTest, MalformedRequestsGetTheFixedReplyAndALogLine) {
  Recorder rec;
  TestServer srv(rec.handler());
  testing::LogCapture log;
  struct Case {
    std::string request;
    std::string reply;
  };
  // The fixed replies carry no Date and no Content-Length; they end at the close, which is why
  // ReadAll reads them.
  const std::string bad =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\n\r\n400 Bad Request";
  const std::string too_large =
      "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
      "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";
  // Invalid percent escapes, a target not starting with "/" and a header line without a colon get
  // 400. A header block over a megabyte and single fields of 70,000 bytes get 431.
  const Case cases[] = {
      {"GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", bad},
      {"GET /a%2 HTTP/1.1\r\nHost: h\r\n\r\n", bad},
      {"GET relative HTTP/1.1\r\nHost: h\r\n\r\n", bad},
      {"GET / HTTP/1.1\r\nNo colon here\r\n\r\n", bad},
      {"GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(1100000, 'x') + "\r\n\r\n",
       too_large},
      // One field too long to keep, in a header block under the limit.
      {"GET / HTTP/1.1\r\nHost: h\r\nCookie: " + std::string(70000, 'c') + "\r\n\r\n",
       too_large},
      {"GET / HTTP/1.1\r\nHost: h\r\nX-" + std::string(70000, 'n') + ": 1\r\n\r\n",
       too_large},
  };
  for (const Case& k : cases) {
    Conn c(srv.port());
    c.Send(k.request);
    EXPECT_EQ(c.ReadAll(), k.reply) << k.request.substr(0, 40);
    // Each malformed request logs one line keyed by the client's address.
    EXPECT_TRUE(log.WaitFor("http: malformed request from " + c.LocalAddr() + ": "));
  }
  // No malformed request reaches the handler.
  EXPECT_EQ(rec.Count(), 0u);
  // Nothing escaped to the server's event loop.
  EXPECT_EQ(log.Text().find("http: field"), std::string::npos) << log.Text();
}

TEST(ListenerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  Recorder rec;
  TestServer srv(rec.handler());

  // By hand: the interim reply comes before any body byte is sent.
  Conn c(srv.port());
  c.Send("POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  Reply interim = c.Read();
  // The interim reply is compared exactly: only the status line, with no Date.
  EXPECT_EQ(interim.head, "HTTP/1.1 100 Continue\r\n");
  c.Send("abcd");
  EXPECT_EQ(c.Read().body, "POST /up 4");

  // curl (told to send Expect whatever the body size) would wait 30 s
  // without the interim reply.
  testing::TempDir dir;
  std::string file = dir.Write("body.bin", std::string(2048, 'z'));
  auto start = Clock::now();
  // --expect100-timeout 30 makes curl wait up to 30 s for the interim reply before it sends the
  // body. Finishing under 10 s therefore shows the reply came, and -v puts the received heads on
  // stderr for the check at 683.
  auto run = orvn::Run({"curl", "-sS", "-v", "-H", "Expect: 100-continue", "--expect100-timeout",
                        "30", "--data-binary", "@" + file, "http://" + srv.addr() + "/upload"});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_status, 0) << run->err;
  EXPECT_LT(Clock::now() - start, seconds(10));
  EXPECT_EQ(run->out, "POST /upload 2048");
  EXPECT_NE(run->err.find("HTTP/1.1 100 Continue"), std::string::npos) << run->err;
  EXPECT_EQ(rec.Last().Header("Expect"), "100-continue");
  EXPECT_EQ(rec.Last().body, std::string(2048, 'z'));
}

TEST(ListenerTest, BodyOverTheCapIsFlaggedAndTheConnectionCloses) {
  std::mutex mu;
  std::vector<std::pair<bool, size_t>> seen;   // body_too_large, body size
  HttpServerOptions options;
  options.max_body_bytes = 1000;
  TestServer srv(
      [&](const Request& r, Response& w) {
        if (!BodyReady(r, w)) return;
        std::lock_guard lock(mu);
        seen.emplace_back(r.body_too_large, r.body.size());
        // The status mirrors the flag, so the reply tells the test what the handler saw.
        w.status = r.body_too_large ? 400 : 200;
      },
      false, options);

  auto chunked = [](size_t n) {
    // The chunk size is in hex: 1000 gives "3e8", 1001 gives "3e9".
    return "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" +
           fmt::format("{:x}\r\n", n) + std::string(n, 'c') + "\r\n0\r\n\r\n";
  };
  auto sized = [](size_t n) {
    return fmt::format("POST /s HTTP/1.1\r\nHost: h\r\nContent-Length: {}\r\n\r\n", n) +
           std::string(n, 's');
  };
  struct Case {
    std::string request;
    bool too_large;
  };
  // Exactly the cap (1000) passes, one byte over is flagged, whether framed by length or by
  // chunks.
  const Case cases[] = {
      {sized(1000), false},
      {chunked(1000), false},
      {sized(1001), true},
      {chunked(1001), true},
      {sized(5000000), true},
  };
  for (const Case& k : cases) {
    Conn c(srv.port());
    // The header and the body go out in separate sends.
    c.Send(k.request.substr(0, k.request.find("\r\n\r\n") + 4));
    c.Send(k.request.substr(k.request.find("\r\n\r\n") + 4));
    Reply r = c.Read();
    EXPECT_EQ(r.status, k.too_large ? 400 : 200);
    EXPECT_EQ(r.Header("Connection"), k.too_large ? "close" : "");
    // A kept connection is expected to stay open through 200 ms, while a flagged one must close
    // within 3 s.
    EXPECT_EQ(c.ClosedWithin(milliseconds(k.too_large ? 3000 : 200)), k.too_large);
  }
  std::lock_guard lock(mu);
  const std::vector<std::pair<bool, size_t>> want = {
      {false, 1000}, {false, 1000}, {true, 0}, {true, 0}, {true, 0}};
  EXPECT_EQ(seen, want);
}

// A route that takes smaller bodies than the cap says so when it asks for
// the body: a longer Content-Length is refused without "100 Continue"
// (the client does not send a body that would be refused), as too large.
TEST(ListenerTest, ABodyOverItsRoutesLimitGetsNoContinue) {
  std::mutex mu;
  std::vector<std::string> runs;
  auto handler = [&](const Request& r, Response& w) {
    {
      std::lock_guard lock(mu);
      // Each handler run is recorded: "pending" for the header-only run, then the body size or
      // "too large".
      runs.push_back(r.body_pending ? "pending"
                     : r.body_too_large ? "too large"
                                        : std::to_string(r.body.size()));
    }
    // 100 is this route's limit, below the server's cap.
    if (!BodyReady(r, w, 100)) return;
    w.status = r.body_too_large ? 400 : 200;
  };
  TestServer srv(handler);
  Conn c(srv.port());
  // A Content-Length of 101 is one over the route's limit.
  c.Send("POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 101\r\nExpect: 100-continue\r\n\r\n");
  Reply r = c.Read();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_TRUE(c.ClosedWithin(milliseconds(3000)));

  // A body within the limit goes on as before; over TLS as well.
  testing::TempDir dir;
  for (bool tls : {false, true}) {
    TestServer server(handler, tls);
    const std::string url = std::string(tls ? "https://" : "http://") + server.addr() + "/p";
    for (size_t size : {100, 5000}) {
      // The same file name is rewritten for each size.
      std::string file = dir.Write("body.bin", std::string(size, 'z'));
      auto run = orvn::Run({"curl", "-sS", "-k", "-v", "-o", "/dev/null", "-w", "%{http_code}",
                            "-H", "Expect: 100-continue", "--expect100-timeout", "30",
                            "--data-binary", "@" + file, url});
      ASSERT_TRUE(run);
      EXPECT_EQ(run->out, size == 100 ? "200" : "400") << tls << " " << size;
      EXPECT_EQ(run->err.find("HTTP/1.1 100 Continue") != std::string::npos, size == 100)
          << tls << " " << size << run->err;
    }
  }
  std::lock_guard lock(mu);
  // First the hand-made request (pending, too large), then for plain and TLS in turn: 100 bytes
  // (pending, 100) and 5000 bytes (pending, too large).
  const std::vector<std::string> want = {"pending", "too large", "pending", "100",
                                         "pending", "too large", "pending", "100",
                                         "pending", "too large"};
  EXPECT_EQ(runs, want);
}

// A handler that decides on the header alone (here: 403 for /refuse)
// answers without the body being read.
TEST(ListenerTest, ARequestRefusedOnItsHeaderHasItsBodySkipped) {
  std::mutex mu;
  std::vector<std::string> runs;   // path, and whether the body was pending
  TestServer srv([&](const Request& r, Response& w) {
    {
      std::lock_guard lock(mu);
      runs.push_back(r.path + (r.body_pending ? " pending" : " " + std::to_string(r.body.size())));
    }
    if (r.path == "/refuse") {
      w.status = 403;
      w.body = "no";
      return;
    }
    if (!BodyReady(r, w)) return;
    w.body = std::to_string(r.body.size());
  });
  auto post = [](std::string_view path, size_t length, bool expect) {
    // The final "{}\r\n" either adds the Expect line and then the blank line, or is itself the
    // blank line.
    return fmt::format("POST {} HTTP/1.1\r\nHost: h\r\nContent-Length: {}\r\n{}\r\n", path,
                       length, expect ? "Expect: 100-continue\r\n" : "");
  };

  // Waiting for "100 Continue": the refusal comes instead, and the
  // connection closes, as the client has not sent the body.
  {
    Conn c(srv.port());
    // 60u << 20 is a 60 MiB Content-Length, of which the client sends nothing here.
    c.Send(post("/refuse", 60u << 20, true));
    Reply r = c.Read();
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "no");
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_TRUE(c.ClosedWithin(milliseconds(3000)));
  }
  // A large body on its way is not read either.
  {
    Conn c(srv.port());
    // Only 100,000 bytes of the announced 60 MiB are sent.
    c.Send(post("/refuse", 60u << 20, false) + std::string(100000, 'x'));
    Reply r = c.Read();
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.Header("Connection"), "close");
  }
  // A small one is skipped and the connection goes on.
  {
    Conn c(srv.port());
    // The 5000 skipped bytes are followed by a second request in the same stream, which must be
    // parsed from where the skipped body ends.
    c.Send(post("/refuse", 5000, false) + std::string(5000, 'x') + post("/take", 3, false) + "abc");
    EXPECT_EQ(c.Read().status, 403);
    Reply next = c.Read();
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body, "3");
  }
  // A request let through gets "100 Continue", then its handler again with the body.
  {
    Conn c(srv.port());
    c.Send(post("/take", 4, true));
    EXPECT_EQ(c.Read().head, "HTTP/1.1 100 Continue\r\n");
    c.Send("abcd");
    EXPECT_EQ(c.Read().body, "4");
  }
  std::lock_guard lock(mu);
  // /refuse runs only on its header, three times. Each /take runs twice: pending, then with its 3
  // or 4 bytes.
  const std::vector<std::string> want = {"/refuse pending", "/refuse pending", "/refuse pending",
                                         "/take pending",   "/take 3",         "/take pending",
                                         "/take 4"};
  EXPECT_EQ(runs, want);
}

// Bodies in flight share one budget: a body that does not fit waits until
// room comes back, or gets 503 when none comes in time.
TEST(ListenerTest, BodiesInFlightShareABudget) {
  testing::LogCapture log;
  Gate release;
  HttpServerOptions options;
  // 1000 bytes of room for bodies in flight, shared by all connections of this server.
  options.body_budget = std::make_shared<BodyBudget>(1000);
  // A body that does not fit waits up to 1.5 s for room.
  options.body_room_wait = milliseconds(1500);
  TestServer srv(
      [&](const Request& r, Response& w) {
        if (!BodyReady(r, w)) return;
        if (r.path == "/hold") release.Wait();
        w.body = r.path + " " + std::to_string(r.body.size());
      },
      false, options);
  auto post = [](std::string_view path, size_t length) {
    return fmt::format(
        "POST {} HTTP/1.1\r\nHost: h\r\nContent-Length: {}\r\nExpect: 100-continue\r\n\r\n",
        path, length);
  };

  Conn holder(srv.port());
  holder.Send(post("/hold", 800));
  EXPECT_EQ(holder.Read().status, 100);
  holder.Send(std::string(800, 'h'));
  // Polls for up to 100 × 10 ms = 1 s until the held body's 800 bytes are counted; they stay
  // counted while its handler waits on the Gate.
  auto held = [&] { return options.body_budget->used() == 800; };
  for (int i = 0; i < 100 && !held(); ++i) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_TRUE(held());

  // No room in time: 503.
  Conn late(srv.port());
  // 800 + 500 exceeds 1000, so this body waits its 1.5 s and then gets 503.
  late.Send(post("/late", 500));
  Reply refused = late.Read();
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "503 Service Unavailable: too much request data in flight; try again shortly");
  EXPECT_TRUE(log.WaitFor("http: no room for a 500-byte request body from " + late.LocalAddr() +
                          " (800 of 1000 bytes in flight)"));
  // Larger than the whole budget: 503 at once.
  Conn huge(srv.port());
  // 1001 bytes can never fit in 1000, so the refusal does not wait.
  huge.Send(post("/huge", 1001));
  EXPECT_EQ(huge.Read().status, 503);

  // Room comes back while it waits: the body is read then.
  Conn waiter(srv.port());
  waiter.Send(post("/wait", 500));
  // 300 ms is well within the 1.5 s wait, so the release below comes while /wait is still waiting.
  std::this_thread::sleep_for(milliseconds(300));
  release.Open();
  EXPECT_EQ(holder.Read().body, "/hold 800");
  // Once /hold's reply is sent and its 800 bytes return, 500 fits and "100 Continue" follows.
  EXPECT_EQ(waiter.Read().status, 100);
  waiter.Send(std::string(500, 'w'));
  EXPECT_EQ(waiter.Read().body, "/wait 500");
  // The budget must drain back to zero once both bodies are handled.
  for (int i = 0; i < 100 && options.body_budget->used() != 0; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(options.body_budget->used(), 0u);
}

TEST(ListenerTest, HandlersRunConcurrently) {
  // Ten requests whose handlers each wait until all ten run at once.
  constexpr int kCount = 10;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  Gate slow_gate;
  // /slow keeps one handler thread busy and /fast shows another request is answered meanwhile.
  // Each /together handler answers "all" only if all ten were inside at the same time, so a server
  // that ran them one at a time would answer "alone" after 10 s.
  TestServer srv([&](const Request& r, Response& w) {
    if (r.path == "/slow") {
      slow_gate.Wait();
      w.body = "slow";
      return;
    }
    if (r.path == "/fast") {
      w.body = "fast";
      return;
    }
    std::unique_lock lock(mu);
    ++inside;
    cv.notify_all();
    // wait_for with a predicate returns the predicate's value, false on timeout.
    w.body = cv.wait_for(lock, seconds(10), [&] { return inside == kCount; }) ? "all" : "alone";
  });

  Conn slow(srv.port());
  slow.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  Conn fast(srv.port());
  fast.Send("GET /fast HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(fast.Read().body, "fast");

  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < kCount; ++i) {
    conns.push_back(std::make_unique<Conn>(srv.port()));
    conns.back()->Send("GET /together HTTP/1.1\r\nHost: h\r\n\r\n");
  }
  for (auto& c : conns) EXPECT_EQ(c->Read().body, "all");

  slow_gate.Open();
  EXPECT_EQ(slow.Read().body, "slow");
}

// A handler at "/wait?ms=N" watches its request's client_gone for N ms
// and notes whether it was stopped; the other paths answer at once.
class GoneWatcher {
 public:
  Handler handler() {
    return [this](const Request& r, Response& w) {
      if (r.path != "/wait") {
        w.body = "next";
        return;
      }
      // ms=8000 gives an 8 s watch; the loop checks client_gone every 5 ms.
      const auto end = Clock::now() + milliseconds(std::stoi(r.Query("ms")));
      while (!r.client_gone.stop_requested() && Clock::now() < end) {
        std::this_thread::sleep_for(milliseconds(5));
      }
      std::lock_guard lock(mu_);
      // true when the loop ended because client_gone was signalled, false when it ran to its end.
      seen_.push_back(r.client_gone.stop_requested());
      cv_.notify_all();
      w.body = "waited";
    };
  }
  // The stops seen, once `count` handlers have ended (within 10 s).
  std::vector<bool> Seen(size_t count) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, seconds(10), [&] { return seen_.size() >= count; });
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<bool> seen_;
};

TEST_P(RoundTripTest, AHandlerSeesItsClientGoButNotItsNextRequest) {
  const bool tls = GetParam();
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    GoneWatcher watcher;
    TestServer srv(watcher.handler(), tls);
    Conn c(srv.port(), tls ? DefaultClientTls() : nullptr);
    ASSERT_TRUE(c.connected());
    c.Send("GET /wait?ms=8000 HTTP/1.1\r\nHost: h\r\n\r\n");
    // Gives the handler time to start before the client goes away.
    std::this_thread::sleep_for(milliseconds(200));
    const auto start = Clock::now();
    c.Close(reset);
    EXPECT_EQ(watcher.Seen(1), std::vector<bool>{true});
    // Well under the handler's 8 s, so the stop came from the close or reset, not from the loop's
    // end.
    EXPECT_LT(Clock::now() - start, seconds(4));
  }

  // A request sent while the handler of the one before runs is no
  // disconnect, and reaches its own handler whole; after it, the watch
  // works again on the same connection.
  GoneWatcher watcher;
  TestServer srv(watcher.handler(), tls);
  Conn c(srv.port(), tls ? DefaultClientTls() : nullptr);
  ASSERT_TRUE(c.connected());
  c.Send("GET /wait?ms=600 HTTP/1.1\r\nHost: h\r\n\r\n");
  std::this_thread::sleep_for(milliseconds(200));
  // The second request arrives while the first handler (600 ms) still runs; it must not count as
  // the client leaving.
  c.Send("GET /next HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.Read().body, "waited");
  EXPECT_EQ(c.Read().body, "next");
  // false: the 600 ms handler ran to its end untouched.
  EXPECT_EQ(watcher.Seen(1), std::vector<bool>{false});
  c.Send("GET /wait?ms=8000 HTTP/1.1\r\nHost: h\r\n\r\n");
  std::this_thread::sleep_for(milliseconds(200));
  c.Close();
  // The second watch on the same connection does see the close.
  EXPECT_EQ(watcher.Seen(2), (std::vector<bool>{false, true}));
}

// A request the server's options mark as answered at once runs its handler
// on the connection's own I/O thread, never on a handler thread, and its
// reply reads as any other; other requests still go to a handler thread.
TEST_P(RoundTripTest, AFixedReplyIsMadeWithoutAHandlerThread) {
  const bool tls = GetParam();
  std::mutex mu;
  std::vector<std::pair<std::string, std::thread::id>> ran;
  HttpServerOptions options;
  // Only "/" requests are marked as answered at once.
  options.answers_at_once = [](const Request& r) { return r.path == "/"; };
  TestServer srv(
      [&](const Request& r, Response& w) {
        {
          std::lock_guard lock(mu);
          ran.emplace_back(r.path, std::this_thread::get_id());
        }
        w.Set("Content-Type", "text/plain");
        w.body = "at " + r.path;
      },
      tls, options);
  Conn c(srv.port(), tls ? DefaultClientTls() : nullptr);
  ASSERT_TRUE(c.connected());
  for (const char* path : {"/x", "/", "/x", "/", "/"}) {
    c.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
    Reply reply = c.Read();
    EXPECT_EQ(reply.status, 200) << path;
    EXPECT_EQ(reply.body, std::string("at ") + path);
    // Content-Length is 4 for "at /" and 5 for "at /x".
    EXPECT_EQ(WithoutDate(reply.head),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                  std::to_string(reply.body.size()) + "\r\n")
        << path;
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(ran.size(), 5u);
  // ran[1] is the first "/" run. With one connection there is one I/O thread, and every "/" run
  // must use it.
  const std::thread::id io = ran[1].second;
  for (const auto& [path, id] : ran) {
    if (path == "/") {
      EXPECT_EQ(id, io);   // the connection's I/O thread, every time
    } else {
      EXPECT_NE(id, io);
    }
  }
}

TEST(ListenerTest, HeaderTimeoutDropsASlowClientButNotAnIdleOne) {
  Recorder rec;
  TestServer srv(rec.handler());
  Conn idle(srv.port());
  idle.Send("GET /one HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(idle.Read().body, "GET /one 0");

  Conn slow(srv.port());
  // An unfinished request line, never completed.
  slow.Send("GET /half HT");
  auto start = Clock::now();
  EXPECT_TRUE(slow.ClosedWithin(milliseconds(9000)));
  auto waited = Clock::now() - start;
  // Between 4 and 8 s, around the 5 s header deadline.
  EXPECT_GT(waited, milliseconds(4000));
  EXPECT_LT(waited, milliseconds(8000));

  // The keep-alive connection has now been idle longer than the timeout.
  std::this_thread::sleep_for(milliseconds(500));
  idle.Send("GET /two HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(idle.Read().body, "GET /two 0");
  EXPECT_EQ(rec.Count(), 2u);
}

TEST(ListenerTest, BindErrorsReadLikeTheSocketLayer) {
  Recorder rec;
  TestServer first(rec.handler());
  // Not serving; it only tries to bind the port the first server holds.
  HttpServer second(rec.handler());
  Err taken = second.Bind(first.addr());
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->message(), "listen tcp " + first.addr() + ": bind: address already in use");
  EXPECT_EQ(taken->sys_errno(), EADDRINUSE);

  // The first five are rejected while the address is parsed, before any socket call; the last is
  // expected to fail at bind, as an address this host does not hold.
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"::1:9100", "listen tcp: address ::1:9100: too many colons in address"},
      {"[::1:9100", "listen tcp: address [::1:9100: missing ']' in address"},
      {"127.0.0.1:99999", "listen tcp: address 99999: invalid port"},
      {"127.0.0.1:http", "listen tcp: lookup tcp/http: unknown port"},
      {"192.0.2.1:0", "listen tcp 192.0.2.1:0: bind: cannot assign requested address"},
  };
  for (const auto& [addr, message] : cases) {
    HttpServer s(rec.handler());
    Err err = s.Bind(addr);
    ASSERT_TRUE(err) << addr;
    EXPECT_EQ(err->message(), message);
    // A failed Bind leaves no local address.
    EXPECT_EQ(s.LocalAddr(), "");
  }

  HttpServer v6(rec.handler());
  // Skipped rather than failed on hosts without an IPv6 loopback.
  if (Err err = v6.Bind("[::1]:0")) {
    GTEST_SKIP() << "no IPv6 loopback: " << err->message();
  }
  // IPv6 local addresses come back in brackets, "[::1]:port".
  EXPECT_EQ(v6.LocalAddr().rfind("[::1]:", 0), 0u) << v6.LocalAddr();
}

TEST(ListenerTest, ShutdownWaitsForActiveRequestsAndClosesIdleConnections) {
  Gate release;
  std::promise<void> entered;
  TestServer srv([&](const Request& r, Response& w) {
    if (r.path == "/slow") {
      // Only one request reaches /slow, so the promise is set once.
      entered.set_value();
      release.Wait();
    }
    w.body = r.path;
  });
  Conn idle(srv.port());
  idle.Send("GET /one HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(idle.Read().body, "/one");
  Conn active(srv.port());
  active.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_EQ(entered.get_future().wait_for(seconds(5)), std::future_status::ready);

  // Stop runs on another thread because it blocks until the active request ends.
  auto stopped = std::async(std::launch::async, [&] { srv.Stop(Clock::now() + seconds(5)); });
  // The idle keep-alive connection is closed at once.
  EXPECT_TRUE(idle.ClosedWithin(milliseconds(1000)));
  // Stop is still waiting, since /slow's handler is held.
  EXPECT_EQ(stopped.wait_for(milliseconds(300)), std::future_status::timeout);

  release.Open();
  Reply r = active.Read();
  EXPECT_EQ(r.body, "/slow");
  // A reply finished during shutdown tells the client the connection ends.
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_TRUE(active.ClosedWithin(milliseconds(2000)));
  EXPECT_EQ(stopped.wait_for(seconds(3)), std::future_status::ready);
  // A shutdown is not an error: Serve returns an empty Err.
  EXPECT_FALSE(srv.result());
  // The listener is gone, so a new connect is refused.
  EXPECT_FALSE(Conn(srv.port()).connected());
}

TEST(ListenerTest, ShutdownClosesWhatIsLeftAtTheDeadline) {
  Gate release;
  std::promise<void> entered;
  TestServer srv([&](const Request&, Response& w) {
    entered.set_value();
    release.Wait();
    w.body = "late";
  });
  Conn active(srv.port());
  active.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_EQ(entered.get_future().wait_for(seconds(5)), std::future_status::ready);

  auto start = Clock::now();
  srv.Stop(start + milliseconds(300));
  auto took = Clock::now() - start;
  // Stop returns no sooner than the 300 ms deadline and not long after it.
  EXPECT_GE(took, milliseconds(300));
  EXPECT_LT(took, milliseconds(3000));
  EXPECT_FALSE(srv.result());
  // The held request's connection is closed without any reply.
  EXPECT_EQ(active.ReadAll(), "");
  // Releasing the still-blocked handler lets it end, so the HttpServer destructor, which waits for
  // running handlers, does not wait up to the Gate's 10 s.
  release.Open();
}

TEST(ListenerTest, ServerSocketsAreCloseOnExec) {
  Recorder rec;
  TestServer srv(rec.handler());
  Conn c(srv.port());
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.Read().status, 200);

  // The listening socket and the accepted one have the server's port.
  int found = 0;
  // Each entry of /proc/self/fd names one of this process's open descriptors.
  DIR* dir = opendir("/proc/self/fd");
  ASSERT_NE(dir, nullptr);
  while (dirent* e = readdir(dir)) {
    int fd = atoi(e->d_name);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    // Skips stdio, non-sockets, non-IPv4 sockets and other ports. The client's socket has an
    // ephemeral local port, so only the listener and the accepted socket match.
    if (fd <= 2 || getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        a.sin_family != AF_INET || ntohs(a.sin_port) != srv.port()) {
      continue;
    }
    ++found;
    // FD_CLOEXEC keeps these sockets from being inherited by programs the process runs, such as
    // the openssl and curl children here.
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "fd " << fd;
  }
  closedir(dir);
  EXPECT_EQ(found, 2);
}

TEST(ListenerTest, HandlerExceptionDropsOnlyThatConnection) {
  testing::LogCapture log;
  TestServer srv([](const Request& r, Response& w) {
    // An exception thrown out of a handler.
    if (r.path == "/throw") throw std::runtime_error("boom");
    w.body = "fine";
  });
  Conn bad(srv.port());
  bad.Send("GET /throw HTTP/1.1\r\nHost: h\r\n\r\n");
  // The connection is closed with no reply at all.
  EXPECT_EQ(bad.ReadAll(), "");
  EXPECT_TRUE(log.WaitFor("http: panic serving " + bad.LocalAddr() + ": boom"));
  // The server keeps serving other connections.
  Conn good(srv.port());
  good.Send("GET /ok HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(good.Read().body, "fine");
}

TEST(ListenerTest, TlsHandshakeProblems) {
  Recorder rec;
  TestServer srv(rec.handler(), /*tls=*/true);
  testing::LogCapture log;

  // Plain HTTP sent to the HTTPS port gets a plain answer.
  Conn plain(srv.port());
  plain.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  // The reply is plain text on the TLS port, HTTP/1.0 with no headers.
  EXPECT_EQ(plain.ReadAll(),
            "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");

  // Anything else that is not TLS is logged.
  Conn garbage(srv.port());
  static constexpr char kNotTls[] = "\x16\x03\x01\x00\x05hello, this is not tls";
  // These bytes are no usable TLS hello, so the handshake fails and is logged.
  garbage.Send(std::string(kNotTls, sizeof kNotTls - 1));
  EXPECT_TRUE(log.WaitFor("http: TLS handshake error from " + garbage.LocalAddr() + ": "));

  // A client that closes before its hello.
  {
    Conn gone(srv.port());
    // One byte, then the Conn's destructor closes the socket before a hello is complete; the
    // server logs EOF.
    gone.Send("\x16");
  }
  EXPECT_TRUE(log.WaitFor(": EOF\n"));

  // TLS 1.1 is refused; TLS 1.2 is enough.
  ClientTls v11 = MakeClientTls(TLS1_VERSION, TLS1_1_VERSION);
  Conn old(srv.port(), v11.get());
  EXPECT_FALSE(old.connected());
  EXPECT_TRUE(log.WaitFor("http: TLS handshake error from " + old.LocalAddr() +
                          ": unsupported protocol"));

  // A client pinned to exactly TLS 1.2.
  ClientTls v12 = MakeClientTls(TLS1_2_VERSION, TLS1_2_VERSION);
  Conn recent(srv.port(), v12.get());
  ASSERT_TRUE(recent.connected());
  recent.Send("GET /v12 HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(recent.Read().body, "GET /v12 0");
}

}  // namespace
}  // namespace orvn::server
