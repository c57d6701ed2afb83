/*
 * Runs one sd-bus connection on a single loop thread. Run drains the posted work under mu_, runs
 * it, calls sd_bus_process, and when nothing happened blocks in Wait on the bus fd and the eventfd
 * that Post writes. Defer keeps a ref to the call in pending_ under a fresh id and starts a
 * TaskGroup thread. That thread's Reply comes back through Post, so Answer runs on the loop
 * thread, where it finds the id and sends the return or error. Stop sets ended_, wakes and joins
 * the thread, then drops queued work, pending calls and the bus.
 */
#include "internal/dbusapi/bus_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

#include "internal/common/utf8.h"

namespace orvn::dbusapi {

// The NUL scan runs on ValidUtf8's result, and the common case returns that result untouched;
// otherwise each NUL byte becomes the three-byte UTF-8 encoding of U+FFFD, so the text grows by
// two bytes per NUL.
std::string BusText(std::string_view text) {
  std::string valid = ValidUtf8(text);
  if (valid.find('\0') == std::string::npos) return valid;
  std::string out;
  out.reserve(valid.size() + 8);
  for (char c : valid) {
    if (c == '\0') {
      out += "\xEF\xBF\xBD";
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

// The loop of this thread, and the text of the reply it is building (none
// outside BusLoop::Answer).
thread_local BusLoop* current_loop = nullptr;
thread_local size_t* reply_text_bytes = nullptr;

}  // namespace

// The check compares bytes with the room left rather than computing used + bytes, so a huge count
// cannot overflow, and min() keeps the subtraction from wrapping once used is past the bound.
// Example: used = 16 MiB − 4 and bytes = 5 leave room 4, so the call fails and used becomes 16 MiB
// + 1; after that the room is 0 and every later nonzero charge fails too.
int ChargeReply(size_t bytes) {
  if (reply_text_bytes == nullptr) return 0;
  size_t& used = *reply_text_bytes;
  if (bytes > kMaxReplyTextBytes - std::min(used, kMaxReplyTextBytes)) {
    used = kMaxReplyTextBytes + 1;
    return -EMSGSIZE;
  }
  used += bytes;
  return 0;
}

int AppendText(sd_bus_message* m, std::string_view text) {
  // The text is charged at its length before BusText.
  if (int r = ChargeReply(text.size()); r < 0) return r;
  std::string s = BusText(text);
  return sd_bus_message_append_basic(m, 's', s.c_str());
}

Reply Reply::Ok(std::function<int(sd_bus_message*)> append) {
  Reply r;
  r.append = std::move(append);
  return r;
}

Reply Reply::Fail(std::string name, std::string message) {
  Reply r;
  r.error_name = std::move(name);
  r.error_message = std::move(message);
  return r;
}

// running is raised before the thread exists, so a Wait that starts right after Go cannot see zero
// while the thread is still starting; if std::thread throws, the count is lowered again and false
// returned.
bool TaskGroup::Go(std::function<void()> work) {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    ++state_->running;
  }
  try {
    // The thread holds its own shared_ptr to State, so it can still lock and notify after the
    // TaskGroup itself is gone.
    std::thread([state = state_, work = std::move(work)]() mutable {
      work();
      work = nullptr;   // the work's captures go before the group learns of the end
      std::lock_guard<std::mutex> lock(state->mu);
      if (--state->running == 0) state->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> lock(state_->mu);
    --state_->running;
    return false;
  }
  return true;
}

bool TaskGroup::Idle() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->running == 0;
}

void TaskGroup::Wait() {
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->done.wait(lock, [this] { return state_->running == 0; });
}

Expected<std::unique_ptr<BusLoop>> BusLoop::New(sdbus::BusPtr bus) {
  // Nonblocking, so a write never blocks on a full counter and Wait's read never blocks on an
  // empty one.
  UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return Error::Errno(errno).Wrap("eventfd");
  return std::make_unique<BusLoop>(std::move(bus), std::move(wake));
}

BusLoop::BusLoop(sdbus::BusPtr bus, UniqueFd wake) : bus_(std::move(bus)), wake_(std::move(wake)) {}

// Stop comes first so no Answer can run any more; then the task threads, which capture this and
// call Post, are waited for before the members are destroyed.
BusLoop::~BusLoop() {
  Stop();
  tasks_.Wait();
}

BusLoop* BusLoop::Current() { return current_loop; }

Err BusLoop::Start() {
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error& e) {
    return Error::Errno(e.code().value());
  }
  return std::nullopt;
}

// The work is queued under mu_ before the eventfd write, so a woken loop always finds it; each
// write adds 1 to the counter, and one read in Wait clears it however many posts came.
bool BusLoop::Post(std::function<void(sd_bus*)> work) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (ended_) return false;
    queue_.push_back(std::move(work));
  }
  uint64_t one = 1;
  ssize_t n = ::write(wake_.get(), &one, sizeof one);
  (void)n;   // a full counter still wakes the loop
  return true;
}

void BusLoop::Stop() {
  // stop_mu_ lets only one Stop join thread_; a later Stop finds it no longer joinable.
  std::lock_guard<std::mutex> stop_lock(stop_mu_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set first: Run returns at its next check, and Post refuses work from here on.
    ended_ = true;
  }
  if (thread_.joinable()) {
    uint64_t one = 1;
    ssize_t n = ::write(wake_.get(), &one, sizeof one);
    (void)n;
    thread_.join();
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Pending calls are released unanswered, and the bus is reset only after the join, when the
    // loop thread no longer uses them.
    queue_.clear();
  }
  pending_.clear();
  bus_.reset();
}

void BusLoop::Defer(sd_bus_message* call, std::function<Reply()> work) {
  // Ids only grow, so a late reply for an erased id never matches another call.
  uint64_t id = next_id_++;
  // Taking a reference keeps the call alive after the handler returns.
  pending_.emplace(id, sdbus::MessagePtr(sd_bus_message_ref(call)));
  bool started = tasks_.Go([this, id, work = std::move(work)] {
    Reply reply = work();
    // The reply goes back through Post because only the loop thread may touch pending_ and the
    // bus; if the loop has ended, Post drops it.
    Post([this, id, reply = std::move(reply)](sd_bus*) { Answer(id, reply); });
  });
  if (!started) {
    pending_.erase(id);
    // No thread could start, so the entry is removed and the caller gets EAGAIN at once.
    sd_bus_reply_method_errno(call, EAGAIN, nullptr);
  }
}

void BusLoop::Answer(uint64_t id, const Reply& reply) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  sdbus::MessagePtr call = std::move(it->second);
  pending_.erase(it);
  // A call sent without expecting a reply is consumed here with no answer.
  if (sd_bus_message_get_expect_reply(call.get()) <= 0) return;

  if (!reply.error_name.empty()) {
    sdbus::BusError error;
    std::string message = BusText(reply.error_message);
    sd_bus_error_set(error.get(), reply.error_name.c_str(), message.c_str());
    sd_bus_reply_method_error(call.get(), error.get());
    return;
  }
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_return(call.get(), &raw);
  if (r >= 0) {
    sdbus::MessagePtr ret(raw);
    size_t text_bytes = 0;
    // The counter is set only while append runs, so ChargeReply on this thread counts just this
    // reply, starting from 0 each time.
    reply_text_bytes = &text_bytes;
    if (reply.append) r = reply.append(ret.get());
    reply_text_bytes = nullptr;
    if (r >= 0) r = sd_bus_send(nullptr, ret.get(), nullptr);
    if (r >= 0) return;
  }
  // The caller gets an error in place of the reply that could not be sent.
  if (r == -EMSGSIZE) {
    // -EMSGSIZE, as ChargeReply returns it, becomes LimitsExceeded; 16u << 20 shifted right by 20
    // prints as 16.
    sd_bus_reply_method_errorf(call.get(), SD_BUS_ERROR_LIMITS_EXCEEDED,
                               "reply too large to send (over %zu MiB of text)",
                               kMaxReplyTextBytes >> 20);
    return;
  }
  // Any other failure to build or send becomes an errno reply with the positive code.
  sd_bus_reply_method_errno(call.get(), -r, nullptr);
}

void BusLoop::Run() {
  // Lets handlers that sd_bus_process dispatches find this loop through Current.
  current_loop = this;
  sd_bus* bus = bus_.get();
  int r = 0;
  for (;;) {
    std::vector<std::function<void(sd_bus*)>> work;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (ended_) return;
      // Swapping takes the whole queue at once and runs it without holding mu_, so work may itself
      // call Post.
      work.swap(queue_);
    }
    for (auto& w : work) w(bus);

    // A positive result means more may be waiting, and work that just ran may have queued
    // messages, so either case goes round again without blocking.
    r = sd_bus_process(bus, nullptr);
    if (r < 0) break;
    if (r > 0 || !work.empty()) continue;
    if (!Wait()) {
      r = -ENOTCONN;
      break;
    }
  }
  // The connection is gone: later work has nowhere to go.
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Reached only by break; the Stop path returns early at the ended_ check and never calls
    // on_lost_.
    ended_ = true;
    queue_.clear();
  }
  if (on_lost_) on_lost_(sdbus::ToError(r));
}

bool BusLoop::Wait() {
  sd_bus* bus = bus_.get();
  int fd = sd_bus_get_fd(bus);
  int events = sd_bus_get_events(bus);
  if (fd < 0 || events < 0) return false;
  // sd-bus gives an absolute CLOCK_MONOTONIC deadline in microseconds, or UINT64_MAX for none. It
  // is rounded up to milliseconds (1500 µs left gives 2 ms, so poll never wakes early), capped at
  // 60000 ms, and set to 0 once the deadline has passed.
  uint64_t until = 0;
  int timeout_ms = -1;
  if (sd_bus_get_timeout(bus, &until) >= 0 && until != UINT64_MAX) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t now_us = uint64_t(now.tv_sec) * 1000000u + uint64_t(now.tv_nsec) / 1000u;
    if (until <= now_us) {
      timeout_ms = 0;
    } else {
      uint64_t ms = (until - now_us + 999) / 1000;
      timeout_ms = ms > 60000 ? 60000 : int(ms);
    }
  }
  // The bus fd waits for the events sd-bus asks for; the eventfd wakes the loop for Post and Stop.
  pollfd fds[2] = {{fd, short(events), 0}, {wake_.get(), POLLIN, 0}};
  int n = ::poll(fds, 2, timeout_ms);
  // EINTR counts as a wake-up, and the loop just goes round.
  if (n < 0 && errno != EINTR) return false;
  if (n > 0 && (fds[1].revents & POLLIN) != 0) {
    uint64_t count = 0;
    // Reading resets the eventfd counter to zero, so the next poll blocks again.
    ssize_t got = ::read(wake_.get(), &count, sizeof count);
    (void)got;
  }
  return true;
}

}  // namespace orvn::dbusapi
