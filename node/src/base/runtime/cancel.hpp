// The cancellation token that every long-lived task observes. Copies share one state; a token
// goes from not cancelled to cancelled once. Child tokens are cancelled with their parent, never
// the other way round. Safe to use from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "base/runtime/wait_list.hpp"

namespace vortan::runtime {

class CancelToken {
 public:
  CancelToken() : state_(std::make_shared<State>()) {}

  // Marks the token and all of its descendants cancelled and wakes their waiters. Idempotent.
  void cancel() const { cancel_state(state_); }

  bool is_cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

  // A new token cancelled when this one is (at once when this one already is).
  CancelToken child() const {
    CancelToken child;
    {
      std::lock_guard lock(state_->core->mutex);
      if (!state_->cancelled.load(std::memory_order_relaxed)) {
        std::erase_if(state_->children, [](const auto& weak) { return weak.expired(); });
        state_->children.push_back(child.state_);
        return child;
      }
    }
    child.cancel();
    return child;
  }

  // Completes as soon as the token is cancelled. Cancelling the wait itself (the race that holds
  // it was decided) throws operation_aborted.
  Task<void> cancelled() const { return wait(state_); }

  friend bool operator==(const CancelToken& a, const CancelToken& b) { return a.state_ == b.state_; }

 private:
  struct State {
    std::shared_ptr<WaitCore> core = make_wait_core();
    std::atomic<bool> cancelled{false};
    std::vector<std::weak_ptr<State>> children;  // guarded by core->mutex
  };

  static void cancel_state(const std::shared_ptr<State>& state) {
    std::vector<std::weak_ptr<State>> children;
    {
      std::lock_guard lock(state->core->mutex);
      if (state->cancelled.exchange(true, std::memory_order_acq_rel)) return;
      state->core->wake_all();
      children = std::move(state->children);
    }
    for (auto& weak : children) {
      if (auto child = weak.lock()) cancel_state(child);
    }
  }

  static Task<void> wait(std::shared_ptr<State> state) {
    std::unique_lock lock(state->core->mutex);
    while (!state->cancelled.load(std::memory_order_acquire)) {
      co_await state->core->park(std::move(lock));
      lock = std::unique_lock(state->core->mutex);
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace vortan::runtime
