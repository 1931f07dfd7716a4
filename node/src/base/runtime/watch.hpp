// A watch cell: one publisher holds the current value and any number of receivers follow its
// changes. Each value has a version; a receiver remembers the last version it has seen. When the
// publisher is destroyed the receivers learn that it is gone. Safe to use from any thread; one
// receiver object is used by one task at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "base/runtime/wait_list.hpp"

namespace vortan::runtime {

template <class T>
class WatchReceiver;

namespace detail {
template <class T>
struct WatchState {
  std::shared_ptr<WaitCore> core = make_wait_core();
  T value;  // guarded by core->mutex, like the members below
  std::uint64_t version = 0;
  bool closed = false;

  explicit WatchState(T initial) : value(std::move(initial)) {}
};
}  // namespace detail

template <class T>
class WatchSender {
 public:
  explicit WatchSender(T initial) : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  ~WatchSender() { close(); }
  WatchSender(WatchSender&& other) noexcept : state_(std::move(other.state_)) {}
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;

  // Replaces the value and wakes every receiver.
  void send(T value) {
    std::lock_guard lock(state_->core->mutex);
    state_->value = std::move(value);
    ++state_->version;
    state_->core->wake_all();
  }

  T borrow() const {
    std::lock_guard lock(state_->core->mutex);
    return state_->value;
  }

  // A receiver that has seen the current value.
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

 private:
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->core->mutex);
    state_->closed = true;
    state_->core->wake_all();
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
 public:
  // The current value; marks it seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->core->mutex);
    seen_ = state_->version;
    return state_->value;
  }

  T borrow() const {
    std::lock_guard lock(state_->core->mutex);
    return state_->value;
  }

  bool has_changed() const {
    std::lock_guard lock(state_->core->mutex);
    return state_->version != seen_;
  }

  // Waits for a version this receiver has not seen and marks it seen: true. False when the
  // publisher is gone and nothing new is left to see. Requires: the receiver outlives the wait.
  Task<bool> changed() {
    std::unique_lock lock(state_->core->mutex);
    while (true) {
      if (state_->version != seen_) {
        seen_ = state_->version;
        co_return true;
      }
      if (state_->closed) co_return false;
      co_await state_->core->park(std::move(lock));
      lock = std::unique_lock(state_->core->mutex);
    }
  }

 private:
  friend class WatchSender<T>;
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->core->mutex);
    seen_ = state_->version;
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

}  // namespace vortan::runtime
