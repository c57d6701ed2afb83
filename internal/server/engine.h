// The HTTP engine behind HttpServer: the listener, the I/O threads with
// their event loops, the handler threads and the table of connections.
// Each new connection goes to the I/O thread that has the fewest (the
// accepting thread's own on a tie, which spares a hand-over between
// threads for a lone client); each is a Session
// (session.h) that registers here, so that shutdown can reach every one.
// Shutdown stops accepting, closes idle connections, lets active requests
// finish until a deadline and then closes what is left.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/common/error.h"
#include "internal/common/unique_fd.h"
#include "internal/server/body_budget.h"
#include "internal/server/http.h"
#include "internal/server/listener.h"
#include "internal/server/worker_pool.h"
#include "internal/tlscert/tlscert.h"

namespace orvn::server::detail {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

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
  bool AnswersAtOnce(const Request& r) const {
    return options_.answers_at_once && options_.answers_at_once(r);
  }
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
  struct Loop;
  struct Entry {
    std::weak_ptr<SessionBase> session;
    Loop* loop;
  };
  std::unordered_map<SessionBase*, Entry> sessions_;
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
    size_t connections = 0;   // guarded by mu_
  };
  std::vector<std::unique_ptr<Loop>> loops_;
  std::optional<tcp::acceptor> acceptor_;
  tcp protocol_ = tcp::v4();   // of the listening socket, and so of its connections
  std::optional<asio::steady_timer> accept_retry_;
  std::chrono::milliseconds accept_delay_{0};

  WorkerPool pool_;
};

}  // namespace orvn::server::detail
