// A one-shot channel: one value from one sender to one receiver. The receiver learns when the
// sender is gone without sending, and the sender learns whether anybody still listens. Both ends
// may live on any thread; a receive is cancellable.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/runtime/wait_list.hpp"

namespace vortan::runtime {

namespace detail {

template <class T>
struct OneShotState {
  std::shared_ptr<WaitCore> core = make_wait_core();
  std::optional<T> value;        // guarded by core->mutex
  bool sender_open = true;       // guarded by core->mutex
  bool receiver_open = true;     // guarded by core->mutex
};

}  // namespace detail

template <class T>
class OneShotReceiver;

template <class T>
class OneShotSender {
 public:
  OneShotSender(OneShotSender&& other) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    close();
    state_ = std::move(other.state_);
    return *this;
  }
  ~OneShotSender() { close(); }

  // Hands the value over; false (and the value dropped) when the receiver is gone or a value was
  // sent already. Never blocks.
  bool send(T value) {
    if (!state_) return false;
    std::lock_guard held(state_->core->mutex);
    if (!state_->receiver_open || state_->value || !state_->sender_open) return false;
    state_->value.emplace(std::move(value));
    state_->sender_open = false;
    state_->core->wake_all();
    return true;
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> oneshot();
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}

  void close() {
    if (!state_) return;
    std::lock_guard held(state_->core->mutex);
    state_->sender_open = false;
    state_->core->wake_all();
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver(OneShotReceiver&& other) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    close();
    state_ = std::move(other.state_);
    return *this;
  }
  ~OneShotReceiver() { close(); }

  // The value when it has been sent already, without waiting; none otherwise.
  std::optional<T> try_recv() {
    std::lock_guard held(state_->core->mutex);
    return std::exchange(state_->value, std::nullopt);
  }

  // The value once it is sent; none when the sender is gone without sending. Cancellable (throws
  // operation_aborted). Requires: the receiver outlives the wait; one wait at a time.
  Task<std::optional<T>> recv() {
    auto state = state_;
    std::unique_lock held(state->core->mutex);
    while (!state->value && state->sender_open) {
      co_await state->core->park(std::move(held));
      held = std::unique_lock(state->core->mutex);
    }
    co_return std::exchange(state->value, std::nullopt);
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> oneshot();
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}

  void close() {
    if (!state_) return;
    std::lock_guard held(state_->core->mutex);
    state_->receiver_open = false;
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace vortan::runtime
