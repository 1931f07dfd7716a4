// A broadcast channel with a bounded backlog: every receiver sees every message sent after it
// subscribed, unless it falls more than `capacity` messages behind; it then learns how many it
// missed and goes on from the oldest message still kept. Safe to use from any thread; one
// receiver object is used by one task at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <variant>

#include "base/runtime/wait_list.hpp"

namespace vortan::runtime {

// The receiver fell behind by `missed` messages.
struct Lagged {
  std::uint64_t missed;
};
// Every sender is gone and every message has been received.
struct Closed {};

template <class T>
using RecvResult = std::variant<T, Lagged, Closed>;

template <class T>
class BroadcastReceiver;

namespace detail {
template <class T>
struct BroadcastState {
  std::shared_ptr<WaitCore> core = make_wait_core();
  std::size_t capacity;
  std::deque<T> backlog;  // guarded by core->mutex, like the members below
  std::uint64_t first = 0;  // sequence number of backlog.front()
  std::size_t senders = 0;
  std::size_t receivers = 0;

  std::uint64_t next() const { return first + backlog.size(); }
};
}  // namespace detail

template <class T>
class BroadcastSender {
 public:
  // Requires: capacity > 0.
  explicit BroadcastSender(std::size_t capacity) : state_(std::make_shared<detail::BroadcastState<T>>()) {
    state_->capacity = capacity;
    state_->senders = 1;
  }
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
    std::lock_guard lock(state_->core->mutex);
    ++state_->senders;
  }
  BroadcastSender& operator=(const BroadcastSender&) = delete;
  ~BroadcastSender() {
    std::lock_guard lock(state_->core->mutex);
    if (--state_->senders == 0) state_->core->wake_all();
  }

  // Sends to every current receiver; returns how many there were.
  std::size_t send(T message) {
    std::lock_guard lock(state_->core->mutex);
    state_->backlog.push_back(std::move(message));
    if (state_->backlog.size() > state_->capacity) {
      state_->backlog.pop_front();
      ++state_->first;
    }
    state_->core->wake_all();
    return state_->receivers;
  }

  // A receiver of the messages sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& other) noexcept : state_(std::move(other.state_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&&) = delete;
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->core->mutex);
    --state_->receivers;
  }

  // The next message, Lagged when messages were lost, or Closed. Requires: the receiver outlives
  // the wait.
  Task<RecvResult<T>> recv() {
    std::unique_lock lock(state_->core->mutex);
    while (true) {
      if (next_ < state_->first) {
        const std::uint64_t missed = state_->first - next_;
        next_ = state_->first;
        co_return RecvResult<T>(std::in_place_index<1>, Lagged{missed});
      }
      if (next_ < state_->next()) {
        T message = state_->backlog[static_cast<std::size_t>(next_ - state_->first)];
        ++next_;
        co_return RecvResult<T>(std::in_place_index<0>, std::move(message));
      }
      if (state_->senders == 0) co_return RecvResult<T>(std::in_place_index<2>, Closed{});
      co_await state_->core->park(std::move(lock));
      lock = std::unique_lock(state_->core->mutex);
    }
  }

 private:
  friend class BroadcastSender<T>;
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->core->mutex);
    ++state_->receivers;
    next_ = state_->next();
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;
};

}  // namespace vortan::runtime
