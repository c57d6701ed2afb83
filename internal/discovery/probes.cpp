#include "internal/discovery/probes.h"

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <memory>
#include <string_view>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "internal/common/version.h"
#include "internal/discovery/zebra_text.h"

namespace orvn::discovery {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

constexpr auto kConnectTimeout = 200ms;
constexpr auto kSendTimeout = 200ms;
constexpr auto kReplyTimeout = 500ms;
constexpr auto kWebTimeout = 700ms;
constexpr size_t kReplyBytes = 256;
constexpr size_t kPageBytes = 8192;
constexpr int kMaxRedirects = 10;
constexpr uint32_t kHeaderLimit = 64 * 1024;
constexpr std::string_view kQuery = "~HI\r\n";

// What every probe shares: its one connection (opened close-on-exec and
// counted by the loop), the time-out of the step under way, the hook that
// hears of the context's end, and the report made exactly once.
class Probe : public std::enable_shared_from_this<Probe> {
 public:
  Probe(ProbeLoop& loop, std::string host, uint16_t port, ProbeDone done)
      : loop_(loop), host_(std::move(host)), port_(port), socket_(loop.io()),
        step_timer_(loop.io()), done_(std::move(done)) {}
  virtual ~Probe() = default;

 protected:
  // When the context ends, `fn` runs on the loop's thread (unless the probe
  // has finished by then).
  void WatchEnd(std::function<void()> fn) {
    std::weak_ptr<Probe> weak = weak_from_this();
    end_id_ = loop_.OnEnd([weak, fn = std::move(fn)] {
      if (auto self = weak.lock()) fn();
    });
  }

  bool OpenSocket(const tcp::endpoint& ep) {
    CloseSocket();
    int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    error_code ec;
    socket_.assign(ep.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      return false;
    }
    connection_ = loop_.Open();
    return true;
  }

  void CloseSocket() {
    error_code ec;
    socket_.close(ec);
    connection_ = {};
  }

  // The step that starts now must end within `limit`, or the connection is
  // closed (which ends the step's operation with an error).
  void StepTimeout(std::chrono::milliseconds limit) {
    uint64_t step = ++step_;
    step_timer_.expires_after(limit);
    step_timer_.async_wait([self = shared_from_this(), step](const error_code& ec) {
      if (!ec && step == self->step_) self->StepExpired();
    });
  }

  // A step ran out of time: by default the connection is closed, which ends
  // the step's operation with an error.
  virtual void StepExpired() { CloseSocket(); }

  // The step under way has no time-out of its own any more.
  void EndStep() {
    ++step_;
    step_timer_.cancel();
  }

  void Finish(std::optional<Found> found) {
    if (finished_) return;
    finished_ = true;
    ++step_;
    loop_.Forget(end_id_);
    step_timer_.cancel();
    CloseSocket();
    Finished();
    ProbeDone done = std::move(done_);
    done(std::move(found));
  }

  // Releases what a probe holds beyond the shared parts.
  virtual void Finished() {}

  bool finished() const { return finished_; }

  ProbeLoop& loop_;
  const std::string host_;
  const uint16_t port_;
  tcp::socket socket_;

 private:
  asio::steady_timer step_timer_;
  ProbeLoop::Connection connection_;
  ProbeDone done_;
  uint64_t step_ = 0;
  uint64_t end_id_ = 0;   // the end hook, 0 while none
  bool finished_ = false;
};

class RawProbe : public Probe {
 public:
  using Probe::Probe;

  void Start() {
    error_code ec;
    asio::ip::address addr = asio::ip::make_address(host_, ec);
    tcp::endpoint ep(addr, port_);
    if (ec || loop_.ended() || !OpenSocket(ep)) return Finish(std::nullopt);
    connecting_ = true;
    WatchEnd([this] {
      if (connecting_) CloseSocket();
    });
    StepTimeout(kConnectTimeout);
    socket_.async_connect(ep, [self = Self()](const error_code& ec) { self->Connected(ec); });
  }

 private:
  std::shared_ptr<RawProbe> Self() { return std::static_pointer_cast<RawProbe>(shared_from_this()); }

  void Connected(const error_code& ec) {
    connecting_ = false;
    if (ec || finished() || !socket_.is_open()) return Finish(std::nullopt);
    StepTimeout(kSendTimeout);
    asio::async_write(socket_, asio::buffer(kQuery.data(), kQuery.size()),
                      [self = Self()](const error_code& ec, size_t) {
                        if (ec) return self->Finish(std::nullopt);
                        self->Read();
                      });
  }

  void Read() {
    StepTimeout(kReplyTimeout);
    socket_.async_read_some(asio::buffer(reply_),
                            [self = Self()](const error_code&, size_t n) { self->Replied(n); });
  }

  // Bytes that came are judged even when the read also failed.
  void Replied(size_t n) {
    std::string_view text = TrimHIReply(std::string_view(reply_.data(), n));
    if (!looksLikeZebraHI(text)) return Finish(std::nullopt);
    HIReply hi = parseHI(text);
    Finish(Found{hi.model, host_, port_, hi.model, hi.firmware, "probe"});
  }

  std::array<char, kReplyBytes> reply_{};
  bool connecting_ = false;
};

class WebProbe : public Probe {
 public:
  WebProbe(ProbeLoop& loop, std::string host, uint16_t port, ProbeDone done)
      : Probe(loop, std::move(host), port, std::move(done)), whole_timer_(loop.io()) {}

  void Start() {
    error_code ec;
    addr_ = asio::ip::make_address(host_, ec);
    if (ec || loop_.ended()) return Finish(std::nullopt);
    std::string authority = addr_.is_v6() ? "[" + host_ + "]" : host_;
    std::string first = "http://" + authority + ":" + std::to_string(port_) + "/";
    urls::result<urls::url_view> u = urls::parse_uri(first);
    if (!u) return Finish(std::nullopt);
    url_ = *u;
    WatchEnd([this] { Finish(std::nullopt); });
    whole_timer_.expires_after(kWebTimeout);
    whole_timer_.async_wait([self = Self()](const error_code& ec) {
      if (!ec) self->Finish(std::nullopt);
    });
    Dial();
  }

 private:
  std::shared_ptr<WebProbe> Self() { return std::static_pointer_cast<WebProbe>(shared_from_this()); }

  void Finished() override {
    whole_timer_.cancel();
    tls_.reset();
  }
  // Running out of time while dialling ends the probe.
  void StepExpired() override { Finish(std::nullopt); }

  bool https() const { return url_.scheme_id() == urls::scheme::https; }

  // Runs `f` on the exchange's stream: the TLS stream for https, else the
  // plain socket.
  template <class F>
  void WithStream(F&& f) {
    if (tls_) {
      f(*tls_);
    } else {
      f(socket_);
    }
  }

  // The address and port a URL of the probe leads to: an http or https URL
  // whose host is an IP address; none for anything else.
  static std::optional<tcp::endpoint> EndpointOf(const urls::url_view& u) {
    bool secure = u.scheme_id() == urls::scheme::https;
    if (u.scheme_id() != urls::scheme::http && !secure) return std::nullopt;
    uint16_t port = secure ? 443 : 80;
    if (u.has_port() && !u.port().empty()) {
      if (u.port_number() == 0) return std::nullopt;
      port = u.port_number();
    }
    switch (u.host_type()) {
      case urls::host_type::ipv4:
        return tcp::endpoint(asio::ip::address_v4(u.host_ipv4_address().to_uint()), port);
      case urls::host_type::ipv6:
        return tcp::endpoint(asio::ip::address_v6(u.host_ipv6_address().to_bytes()), port);
      default:
        return std::nullopt;
    }
  }

  // Connects to the address of url_ within the dial time-out.
  void Dial() {
    tls_.reset();
    CloseSocket();
    std::optional<tcp::endpoint> ep = EndpointOf(url_);
    if (!ep || !OpenSocket(*ep)) return Finish(std::nullopt);
    StepTimeout(kConnectTimeout);
    socket_.async_connect(*ep, [self = Self()](const error_code& ec) {
      if (self->finished()) return;
      if (ec) return self->Finish(std::nullopt);
      self->EndStep();
      self->https() ? self->Handshake() : self->Send();
    });
  }

  // TLS with the system's trusted certificates, checked against the
  // address (the only kind of host the probe goes to).
  void Handshake() {
    asio::ssl::context* ctx = loop_.tls();
    if (ctx == nullptr) return Finish(std::nullopt);
    tls_.emplace(socket_, *ctx);
    tls_->set_verify_callback(asio::ssl::host_name_verification(addr_.to_string()));
    tls_->async_handshake(asio::ssl::stream_base::client, [self = Self()](const error_code& ec) {
      if (ec || self->finished()) return self->Finish(std::nullopt);
      self->Send();
    });
  }

  // The rest of the exchange is bounded by the whole probe's time-out.
  void Send() {
    request_ = {};
    request_.method(http::verb::get);
    std::string_view target = url_.encoded_target();
    request_.target(target.empty() ? "/" : target);
    request_.version(11);
    request_.set(http::field::host, url_.encoded_host_and_port());
    request_.set(http::field::user_agent, "orvn-browser-linux/" + std::string(kVersion));
    request_.set(http::field::connection, "close");
    WithStream([&](auto& stream) {
      http::async_write(stream, request_, [self = Self()](const error_code& ec, size_t) {
        if (ec) return self->Finish(std::nullopt);
        self->ReadHeader();
      });
    });
  }

  void ReadHeader() {
    buffer_.clear();
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(boost::none);
    WithStream([&](auto& stream) {
      http::async_read_header(stream, buffer_, *parser_, [self = Self()](const error_code& ec, size_t) {
        if (ec) return self->Finish(std::nullopt);
        self->Answered();
      });
    });
  }

  void Answered() {
    if (finished()) return;
    unsigned status = parser_->get().result_int();
    bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    auto location = parser_->get().find(http::field::location);
    if (redirect && location != parser_->get().end() && !location->value().empty()) {
      return Redirect(location->value());
    }
    if (status != 200) return Finish(std::nullopt);
    ReadBody();
  }

  void Redirect(std::string_view location) {
    if (++redirects_ > kMaxRedirects) return Finish(std::nullopt);
    urls::result<urls::url_view> ref = urls::parse_uri_reference(location);
    if (!ref) return Finish(std::nullopt);
    urls::url next;
    if (!urls::resolve(url_, *ref, next) || !MayFollow(next)) return Finish(std::nullopt);
    url_ = std::move(next);
    Dial();
  }

  // A device on the network chooses where its redirect leads, so the probe
  // follows one only back to the probed address itself, on the probe's own
  // port or the default port of http or https: never to another machine, a
  // host name, or a loopback or unspecified address, where the device could
  // have the agent send requests to services that trust it.
  bool MayFollow(const urls::url_view& next) const {
    std::optional<tcp::endpoint> ep = EndpointOf(next);
    if (!ep) return false;
    asio::ip::address to = ep->address();
    if (to != addr_ || to.is_loopback() || to.is_unspecified()) return false;
    return ep->port() == port_ || ep->port() == 80 || ep->port() == 443;
  }

  void ReadBody() {
    if (finished()) return;
    if (parser_->is_done() || got_ == page_.size()) return Judge();
    auto& body = parser_->get().body();
    body.data = page_.data() + got_;
    body.size = page_.size() - got_;
    body.more = true;
    WithStream([&](auto& stream) {
      http::async_read_some(stream, buffer_, *parser_, [self = Self()](error_code ec, size_t) {
        self->got_ = self->page_.size() - self->parser_->get().body().size;
        if (ec == http::error::need_buffer) ec = {};
        if (ec) return self->Judge();   // a failed read keeps what was read
        self->ReadBody();
      });
    });
  }

  void Judge() {
    std::string title = extractHTMLTitle(std::string_view(page_.data(), got_));
    if (!looksLikeZebraName(title)) return Finish(std::nullopt);
    std::string name = tidyZebraIPPName(title);
    Finish(Found{name, host_, port_, name, "", "ipp"});
  }

  asio::steady_timer whole_timer_;
  asio::ip::address addr_;   // the probed address
  urls::url url_;
  int redirects_ = 0;
  std::optional<asio::ssl::stream<tcp::socket&>> tls_;
  http::request<http::empty_body> request_;
  boost::beast::flat_buffer buffer_;
  std::optional<http::response_parser<http::buffer_body>> parser_;
  std::array<char, kPageBytes> page_{};
  size_t got_ = 0;
};

// Runs one probe on a loop of its own and returns its report.
template <class P>
std::optional<Found> RunAlone(const ScanContext& ctx, const std::string& host, uint16_t port) {
  std::optional<Found> result;
  ProbeLoop loop(ctx);
  auto probe = std::make_shared<P>(loop, host, port, [&](std::optional<Found> found) {
    result = std::move(found);
    loop.Finish();
  });
  probe->Start();
  probe.reset();
  loop.Run();
  return result;
}

}  // namespace

void probeHost(ProbeLoop& loop, const std::string& host, uint16_t port, ProbeDone done) {
  std::make_shared<RawProbe>(loop, host, port, std::move(done))->Start();
}

void probeIPP(ProbeLoop& loop, const std::string& host, uint16_t port, ProbeDone done) {
  std::make_shared<WebProbe>(loop, host, port, std::move(done))->Start();
}

std::optional<Found> probeHost(const ScanContext& ctx, const std::string& host, uint16_t port) {
  return RunAlone<RawProbe>(ctx, host, port);
}

std::optional<Found> probeIPP(const ScanContext& ctx, const std::string& host, uint16_t port) {
  return RunAlone<WebProbe>(ctx, host, port);
}

}  // namespace orvn::discovery
