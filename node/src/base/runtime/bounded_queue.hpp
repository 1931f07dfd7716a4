// A first-in first-out queue with a capacity, many senders and one receiver. A push never waits: it
// is refused when the queue is full or its receiver is gone. The receiver learns that every sender
// is gone once the queue is empty; a sender can see that the receiver is gone. Safe to use from any
// thread; the receiver is used by one task at a time.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "base/runtime/wait_list.hpp"

namespace vortan::runtime {

enum class PushOutcome { Queued, Full, Closed };

namespace detail {
template <class T>
struct QueueState {
  std::shared_ptr<WaitCore> core = make_wait_core();
  std::deque<T> items;  // guarded by core->mutex, like the members below
  std::size_t capacity = 0;
  std::size_t senders = 0;
  bool receiver_gone = false;
};
}  // namespace detail

template <class T>
class QueueReceiver;
template <class T>
class QueueSender;
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_bounded_queue(std::size_t capacity);

template <class T>
class QueueSender {
 public:
  QueueSender(const QueueSender& other) : state_(other.state_) { add_sender(); }
  QueueSender(QueueSender&& other) noexcept : state_(std::move(other.state_)) {}
  QueueSender& operator=(QueueSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~QueueSender() {
    if (!state_) return;
    std::lock_guard lock(state_->core->mutex);
    if (--state_->senders == 0) state_->core->wake_all();
  }

  PushOutcome push(T item) const {
    std::lock_guard lock(state_->core->mutex);
    if (state_->receiver_gone) return PushOutcome::Closed;
    if (state_->items.size() >= state_->capacity) return PushOutcome::Full;
    state_->items.push_back(std::move(item));
    state_->core->wake_all();
    return PushOutcome::Queued;
  }

  // The receiver is gone: nothing pushed will be read any more.
  bool is_closed() const {
    std::lock_guard lock(state_->core->mutex);
    return state_->receiver_gone;
  }

 private:
  template <class U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_bounded_queue(std::size_t capacity);
  explicit QueueSender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) { add_sender(); }
  void add_sender() {
    std::lock_guard lock(state_->core->mutex);
    ++state_->senders;
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class QueueReceiver {
 public:
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& other) noexcept {
    if (this != &other) {
      leave();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  // Marks the queue closed for its senders and drops what it still holds.
  ~QueueReceiver() { leave(); }

  // The oldest item; none once every sender is gone and nothing is left. Cancellable, but an item
  // taken by a wait that loses a race is lost with it: race wait_ready() instead.
  Task<std::optional<T>> receive() { return receive_of(state_); }

  // Completes once an item is queued or every sender is gone; takes nothing, so it may lose a race
  // without losing an item. Cancellable.
  Task<void> wait_ready() { return wait_ready_of(state_); }

  // The oldest item, if one is queued.
  std::optional<T> try_receive() {
    std::lock_guard lock(state_->core->mutex);
    if (state_->items.empty()) return std::nullopt;
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    return std::optional<T>(std::move(item));
  }

 private:
  template <class U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_bounded_queue(std::size_t capacity);
  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

  void leave() {
    if (!state_) return;
    std::deque<T> dropped;
    std::lock_guard lock(state_->core->mutex);
    state_->receiver_gone = true;
    dropped.swap(state_->items);
  }

  static Task<std::optional<T>> receive_of(std::shared_ptr<detail::QueueState<T>> state) {
    std::unique_lock lock(state->core->mutex);
    while (true) {
      if (!state->items.empty()) {
        T item = std::move(state->items.front());
        state->items.pop_front();
        co_return std::optional<T>(std::move(item));
      }
      if (state->senders == 0) co_return std::nullopt;
      co_await state->core->park(std::move(lock));
      lock = std::unique_lock(state->core->mutex);
    }
  }

  static Task<void> wait_ready_of(std::shared_ptr<detail::QueueState<T>> state) {
    std::unique_lock lock(state->core->mutex);
    while (state->items.empty() && state->senders > 0) {
      co_await state->core->park(std::move(lock));
      lock = std::unique_lock(state->core->mutex);
    }
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

// A queue that holds at most `capacity` items. Requires: capacity > 0.
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_bounded_queue(std::size_t capacity) {
  auto state = std::make_shared<detail::QueueState<T>>();
  state->capacity = capacity;
  return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

}  // namespace vortan::runtime
