// A channel from a worker thread to the GTK main thread. The worker sends
// values and closes the channel when it ends (its Sender going away closes
// it too); the receiving handlers run on the main context that was current
// when the channel was made, one value at a time, and then once for the
// close. Nothing the worker sends ever touches a widget on its own thread.
//
// `RunInWorker` is the one-shot form every action that takes time uses: the
// work on a thread of its own, its one result handed to the main thread.
#pragma once

#include <glib.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "ui/src/error_chain.h"

namespace orvn::ui {

template <class T>
class MainChannel {
  struct State {
    std::mutex mu;
    std::deque<T> queue;
    bool closed = false;
    bool scheduled = false;
    GMainContext* context = nullptr;
    // Main thread only.
    std::function<void(T&)> on_value;
    std::function<void()> on_close;
    bool finished = false;

    ~State() {
      if (context != nullptr) g_main_context_unref(context);
    }
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) = delete;
    Sender(const Sender&) = delete;
    ~Sender() { Close(); }

    void Send(T value) {
      if (!state_) return;
      std::lock_guard lock(state_->mu);
      state_->queue.push_back(std::move(value));
      ScheduleLocked();
    }
    void Close() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mu);
        state_->closed = true;
        ScheduleLocked();
      }
      state_.reset();
    }

   private:
    void ScheduleLocked() {
      if (state_->scheduled) return;
      state_->scheduled = true;
      auto* hold = new std::shared_ptr<State>(state_);
      g_main_context_invoke_full(state_->context, G_PRIORITY_DEFAULT, &Dispatch, hold,
                                 [](gpointer p) { delete static_cast<std::shared_ptr<State>*>(p); });
    }
    std::shared_ptr<State> state_;
  };

  // Made on the main thread; the handlers run there.
  static Sender Open(std::function<void(T&)> on_value, std::function<void()> on_close) {
    auto state = std::make_shared<State>();
    GMainContext* ctx = g_main_context_ref_thread_default();
    state->context = ctx;
    state->on_value = std::move(on_value);
    state->on_close = std::move(on_close);
    return Sender(std::move(state));
  }

 private:
  static gboolean Dispatch(gpointer data) {
    State& s = **static_cast<std::shared_ptr<State>*>(data);
    for (;;) {
      std::unique_lock lock(s.mu);
      if (s.finished) return G_SOURCE_REMOVE;
      if (!s.queue.empty()) {
        T value = std::move(s.queue.front());
        s.queue.pop_front();
        lock.unlock();
        s.on_value(value);
        continue;
      }
      s.scheduled = false;
      if (!s.closed) return G_SOURCE_REMOVE;
      s.finished = true;
      lock.unlock();
      s.on_close();
      // What the handlers hold (the page, widgets) is released here, on the
      // main thread.
      s.on_value = nullptr;
      s.on_close = nullptr;
      return G_SOURCE_REMOVE;
    }
  }
};

// Runs `work` on a detached thread of its own and then `done` with its
// result on the main context (called on the main thread). `work` touches
// no widget and holds none; `done` holds what it changes weakly (GWeak) and
// drops the result when that is gone. The result type is built from an
// ErrorChain: when no thread can be started, `done` gets that error
// instead, also from the main loop, never before this returns.
template <class Work, class Done>
void RunInWorker(Work work, Done done) {
  using T = std::invoke_result_t<Work&>;
  static_assert(std::is_constructible_v<T, ErrorChain>, "the result must carry an error");
  using Channel = MainChannel<T>;
  auto sender = std::make_shared<typename Channel::Sender>(
      Channel::Open([done = std::move(done)](T& value) mutable { done(value); }, [] {}));
  try {
    std::thread([work = std::move(work), sender]() mutable {
      sender->Send(work());
      sender->Close();
    }).detach();
  } catch (const std::system_error& e) {
    sender->Send(T(ErrorChain::Os(e.code().value()).Wrap("start worker thread")));
  }
}

}  // namespace orvn::ui
