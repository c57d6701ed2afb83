// The owner of one sd-bus connection. An sd-bus connection is not
// thread-safe, so one thread (the loop) reads, dispatches and writes all of
// its traffic; other threads hand it work through a queue that wakes the
// loop with an eventfd. A method call can be answered later: `Defer` keeps
// the call on the loop thread, runs the work in a task of its own and sends
// the work's reply back from the loop.
#pragma once

#include <systemd/sd-bus.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/common/error.h"
#include "internal/common/unique_fd.h"
#include "internal/sdbus/sdbus.h"

namespace orvn::dbusapi {

// A text as a D-Bus string can carry it: invalid UTF-8 bytes and NUL bytes
// become U+FFFD.
std::string BusText(std::string_view text);

// The most text one reply may carry. dbus-daemon drops a connection that
// sends a message over its limit (32 MiB unless configured otherwise, never
// over 128 MiB), which would take the whole service off the bus; a reply
// over this bound is answered with an error instead.
inline constexpr size_t kMaxReplyTextBytes = 16u << 20;

// Counts `bytes` of text against the reply that the loop of this thread is
// building: 0, or -EMSGSIZE once the reply's texts pass kMaxReplyTextBytes.
// Outside a reply it counts nothing.
int ChargeReply(size_t bytes);

// Appends one string argument, made fit with BusText and counted with
// ChargeReply. sd-bus result code.
int AppendText(sd_bus_message* m, std::string_view text);

// The answer to a deferred method call: an error reply (name and message)
// or a method return whose out values `append` adds (none when empty).
struct Reply {
  std::string error_name;
  std::string error_message;
  std::function<int(sd_bus_message*)> append;

  static Reply Ok(std::function<int(sd_bus_message*)> append = nullptr);
  static Reply Fail(std::string name, std::string message);
};

// Threads started for calls and other work; Wait blocks until all of them
// have ended.
class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { Wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `work` on a thread of its own; false when no thread could start.
  bool Go(std::function<void()> work);
  void Wait();
  // True when no thread of the group runs.
  bool Idle() const;

 private:
  // Shared with the threads, so that a thread that has just announced its
  // end never touches a group that is already gone.
  struct State {
    std::mutex mu;
    std::condition_variable done;
    int running = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class BusLoop {
 public:
  // Takes the connection. Error: the eventfd's failure.
  static Expected<std::unique_ptr<BusLoop>> New(sdbus::BusPtr bus);
  // Stops the loop, then waits for the tasks still running.
  ~BusLoop();
  BusLoop(const BusLoop&) = delete;
  BusLoop& operator=(const BusLoop&) = delete;

  // The connection, for set-up before Start and for work on the loop thread.
  sd_bus* bus() const { return bus_.get(); }

  // The loop whose thread this is (the one that dispatches a method call to
  // its handler); null on any other thread.
  static BusLoop* Current();

  // Before Start: `lost` runs on the loop thread when the connection ends
  // by itself (not through Stop), with the reason.
  void SetOnLost(std::function<void(const Error&)> lost) { on_lost_ = std::move(lost); }

  // Starts the loop thread.
  Err Start();

  // Runs `work` on the loop thread. False when the loop has ended (closed,
  // or the connection was lost): the work is dropped.
  bool Post(std::function<void(sd_bus*)> work);

  // Loop thread only: keeps `call`, runs `work` in a task of its own and
  // answers the call with its Reply.
  void Defer(sd_bus_message* call, std::function<Reply()> work);

  // Starts `work` in a task of its own that the loop's end waits for.
  bool Go(std::function<void()> work) { return tasks_.Go(std::move(work)); }
  // True when none of those tasks runs any more.
  bool Idle() const { return tasks_.Idle(); }

  // Ends the loop, flushes and closes the connection. Calls still waiting
  // for their task get no answer. Safe to call more than once and from any
  // thread but the loop's own.
  void Stop();

  explicit BusLoop(sdbus::BusPtr bus, UniqueFd wake);

 private:
  void Run();
  // Blocks until the connection or the queue has something; false when the
  // connection can no longer be waited on.
  bool Wait();
  void Answer(uint64_t id, const Reply& reply);

  sdbus::BusPtr bus_;
  UniqueFd wake_;
  std::function<void(const Error&)> on_lost_;
  std::mutex stop_mu_;   // one Stop at a time
  std::thread thread_;

  std::mutex mu_;                                       // guards the next two
  std::vector<std::function<void(sd_bus*)>> queue_;
  bool ended_ = false;

  // Loop thread only (or after the loop has ended).
  std::map<uint64_t, sdbus::MessagePtr> pending_;
  uint64_t next_id_ = 1;

  TaskGroup tasks_;
};

}  // namespace orvn::dbusapi
