// A counter of running tasks: each tracked task holds a token for its whole life, the count can be
// read at any time, and once the tracker is closed a wait ends when the count is zero. Closing
// neither stops tasks nor refuses new tokens. Copies share one counter. Safe to use from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "base/runtime/wait_list.hpp"

namespace vortan::runtime {

class TaskTracker {
  struct State {
    std::shared_ptr<WaitCore> core = make_wait_core();
    std::size_t count = 0;  // guarded by core->mutex, like `closed`
    bool closed = false;
  };

 public:
  // Counts one task while it lives.
  class Token {
   public:
    Token(Token&& other) noexcept : state_(std::move(other.state_)) {}
    Token& operator=(Token&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    ~Token() { release(); }

   private:
    friend class TaskTracker;
    explicit Token(std::shared_ptr<State> state) : state_(std::move(state)) {}

    void release() {
      if (!state_) return;
      // The last token may hold the last reference to the state, and with it the mutex: the
      // reference goes only once the lock is let go.
      const std::shared_ptr<State> state = std::move(state_);
      std::lock_guard lock(state->core->mutex);
      if (--state->count == 0) state->core->wake_all();
    }

    std::shared_ptr<State> state_;
  };

  TaskTracker() : state_(std::make_shared<State>()) {}

  Token token() const {
    std::lock_guard lock(state_->core->mutex);
    ++state_->count;
    return Token(state_);
  }

  // A token when fewer than `limit` tasks are counted, the check and the count in one step.
  std::optional<Token> token_if_below(std::size_t limit) const {
    std::lock_guard lock(state_->core->mutex);
    if (state_->count >= limit) return std::nullopt;
    ++state_->count;
    return Token(state_);
  }

  std::size_t count() const {
    std::lock_guard lock(state_->core->mutex);
    return state_->count;
  }

  void close() const {
    std::lock_guard lock(state_->core->mutex);
    state_->closed = true;
    state_->core->wake_all();
  }

  // Completes once the tracker is closed and counts no task.
  Task<void> wait() const { return wait_of(state_); }

 private:
  static Task<void> wait_of(std::shared_ptr<State> state) {
    std::unique_lock lock(state->core->mutex);
    while (!state->closed || state->count > 0) {
      co_await state->core->park(std::move(lock));
      lock = std::unique_lock(state->core->mutex);
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace vortan::runtime
