// A wake-up signal between two tasks that remembers at most one wake-up: notifying while nobody
// waits stores one permit, which the next wait takes at once; notifying again before then changes
// nothing. Safe to use from any thread.
#pragma once

#include <memory>

#include "base/runtime/wait_list.hpp"

namespace vortan::runtime {

class WakeSignal {
 public:
  // Wakes one waiting task, or stores the permit for the next wait.
  void notify() {
    std::lock_guard held(core_->mutex);
    permit_ = true;
    core_->wake_all();
  }

  // Completes once a permit is there and takes it. Cancellable (throws operation_aborted).
  // Requires: the signal outlives the wait.
  Task<void> wait() {
    std::unique_lock held(core_->mutex);
    while (!permit_) {
      co_await core_->park(std::move(held));
      held = std::unique_lock(core_->mutex);
    }
    permit_ = false;
  }

 private:
  std::shared_ptr<WaitCore> core_ = make_wait_core();
  bool permit_ = false;  // guarded by core_->mutex
};

}  // namespace vortan::runtime
