// Requests and replies as the agent's HTTP handlers see them. A handler runs
// on a worker thread of its own and fills a Response, which the listener
// then writes (without a body for HEAD).
//
// A handler that works for long can watch `client_gone`: it is stopped when
// the client closes or resets its connection while the handler runs (input
// that follows, such as a pipelined request, does not count).
//
// A request that carries a body reaches its handler twice at most. First
// with the header alone (`body_pending` set): everything the header decides
// (host, origin, route, method) is answered then, and the body is never
// read. A handler that needs the body calls BodyReady at the point where it
// would read it; while the body is pending, BodyReady marks the reply and
// answers false, the handler returns at once, and once the whole body (up
// to a cap) is in, the handler runs again from the start. So a handler acts
// on nothing before BodyReady has answered true. On the first run it may
// leave a BodyWatcher in the request, to work on the body as it arrives.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvn::server {

// Bodies above this many bytes are refused with "http: request body too large".
inline constexpr size_t kMaxBodyBytes = 64u << 20;

// Work on a request body while it arrives, so that little is left once
// its last bytes are in. Told of each part on the listener's thread
// between reads (only for a body of known length): it must return quickly,
// and may go on working on the body's memory elsewhere until Complete or
// its end.
class BodyWatcher {
 public:
  // Stops any work on the body: the listener ends the watcher before the
  // body.
  virtual ~BodyWatcher() = default;
  // More of a body of `length` bytes is in `body`, whose memory is
  // reserved for all of them: it does not move while the body arrives.
  virtual void Arrived(std::string& body, size_t length) noexcept = 0;
  // The body is whole; called on the handler's thread before the handler
  // runs with it. Once it returns, the body is the handler's alone.
  virtual void Complete() noexcept = 0;
  // Asked after each Arrived: work to run on a handler thread of its own
  // while the body arrives, or none (the default). The work may block (look
  // a printer up, connect to it) but must not touch the body.
  virtual std::function<void()> TakeWork() noexcept { return {}; }
};

struct Request {
  std::string method;      // as sent, e.g. "GET"
  std::string target;      // the request target as sent (path and query)
  std::string raw_path;    // the path as sent, still percent-escaped
  std::string path;        // the path, percent-decoded
  std::string raw_query;   // the text after "?", not decoded
  std::vector<std::pair<std::string, std::string>> headers;   // in the order received
  std::string body;              // the whole body, once read
  bool body_pending = false;     // the body is not read yet: see BodyReady
  bool body_too_large = false;   // the body passed kMaxBodyBytes and was not read
  std::shared_ptr<BodyWatcher> body_watcher;   // left by the handler's first run
  bool tls = false;              // came in on the HTTPS listener
  std::string remote_addr;
  std::stop_token client_gone;   // stopped once the client went away
  std::map<std::string, std::string> path_values;   // {uid}, {id}: decoded segments

  // The first value of a header, its name matched without regard to case;
  // "" when absent.
  std::string Header(std::string_view name) const;
  // A path value by name; "" when absent.
  std::string PathValue(const std::string& name) const;
  // The first value of a query parameter, decoded; "" when absent.
  std::string Query(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool body_wanted = false;   // set by BodyReady: run the handler again with the body
  size_t body_limit = kMaxBodyBytes;   // set by BodyReady: a longer body is too large

  // Replaces every header of that name (matched without regard to case).
  void Set(std::string_view name, std::string value);
  void Add(std::string name, std::string value);
  // The first value; "" when absent.
  std::string Get(std::string_view name) const;
};

// A request's handler. It may take what it needs of the request, its body
// above all (a print job is decoded inside the body's memory); the
// listener frees the request only after the reply is sent. A request that
// must stay as it is (a const one) is handled as a copy.
class Handler {
 public:
  Handler() = default;
  Handler(std::nullptr_t) {}   // NOLINT: as std::function
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Handler> &&
                                              std::is_invocable_v<F&, Request&, Response&>>>
  Handler(F f) : fn_(std::move(f)) {}   // NOLINT: as std::function

  void operator()(Request& r, Response& w) const { fn_(r, w); }
  void operator()(Request&& r, Response& w) const { fn_(r, w); }
  void operator()(const Request& r, Response& w) const {
    Request copy = r;
    fn_(copy, w);
  }
  explicit operator bool() const { return static_cast<bool>(fn_); }

 private:
  std::function<void(Request&, Response&)> fn_;
};

// For a handler about to read the request's body: true when the body is in
// (or was too large to read, which body_too_large tells). False while it is
// pending: the reply is marked, and the handler returns without acting.
// A body longer than `limit` by its Content-Length is not read (the client
// gets no "100 Continue"): it is too large.
bool BodyReady(const Request& r, Response& w, size_t limit = kMaxBodyBytes);

}  // namespace orvn::server
