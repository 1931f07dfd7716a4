// Time for the node's services and waits. `SystemClock` reads the real clock; `VirtualClock`
// lets tests move time by hand or jump straight to the next deadline, so a 60-second wait takes
// no time. Both are safe to use from any thread.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>

#include "shared/runtime/wait_list.hpp"

namespace vortan::runtime {

using Duration = std::chrono::milliseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  // Whole seconds since 1970-01-01 00:00:00 UTC.
  virtual std::uint64_t now() const = 0;
  // Waits for the period, counted from this call. Cancellable (throws operation_aborted).
  virtual Task<void> sleep(Duration period) const = 0;
};

class SystemClock final : public Clock {
 public:
  // 0 when the system clock reads a time before 1970.
  std::uint64_t now() const override {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
  }

  Task<void> sleep(Duration period) const override { return wait_until(std::chrono::steady_clock::now() + period); }

 private:
  static Task<void> wait_until(std::chrono::steady_clock::time_point deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

class VirtualClock final : public Clock {
 public:
  enum class Mode {
    Manual,       // time moves only through advance()
    AutoAdvance,  // when a sleep begins, time jumps to the earliest pending deadline once the
                  // work already queued on the sleeper's executor has run
  };

  explicit VirtualClock(std::uint64_t start_seconds = 1'700'000'000, Mode mode = Mode::AutoAdvance)
      : state_(std::make_shared<State>()) {
    state_->now = std::chrono::seconds(start_seconds);
    state_->mode = mode;
  }

  std::uint64_t now() const override {
    std::lock_guard lock(state_->core->mutex);
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(state_->now).count());
  }

  Duration now_precise() const {
    std::lock_guard lock(state_->core->mutex);
    return state_->now;
  }

  void advance(Duration by) const {
    std::lock_guard lock(state_->core->mutex);
    state_->now += by;
    state_->core->wake_all();
  }

  Task<void> sleep(Duration period) const override { return sleep_for(state_, period); }

  // Sleeps that have begun and not yet ended.
  std::size_t sleepers() const {
    std::lock_guard lock(state_->core->mutex);
    return state_->deadlines.size();
  }

 private:
  struct State {
    std::shared_ptr<detail::WaitCore> core = detail::make_core();
    Duration now{};  // guarded by core->mutex, like the members below
    Mode mode = Mode::AutoAdvance;
    std::multiset<Duration> deadlines;
  };

  static void jump_to_earliest(const std::shared_ptr<State>& state) {
    std::lock_guard lock(state->core->mutex);
    if (state->deadlines.empty()) return;
    state->now = std::max(state->now, *state->deadlines.begin());
    state->core->wake_all();
  }

  static Task<void> sleep_for(std::shared_ptr<State> state, Duration period) {
    auto executor = co_await asio::this_coro::executor;
    std::unique_lock lock(state->core->mutex);
    const Duration deadline = state->now + period;
    if (deadline <= state->now) co_return;
    // Leaving (elapsed or cancelled) drops the deadline; in auto mode the next one is then due.
    struct Leave {
      std::shared_ptr<State> state;
      std::multiset<Duration>::iterator entry;
      asio::any_io_executor executor;
      ~Leave() {
        std::lock_guard guard(state->core->mutex);
        state->deadlines.erase(entry);
        if (state->mode == Mode::AutoAdvance && !state->deadlines.empty()) {
          asio::post(executor, [target = state] { jump_to_earliest(target); });
        }
      }
    };
    Leave leave{state, state->deadlines.insert(deadline), executor};
    if (state->mode == Mode::AutoAdvance) asio::post(executor, [state] { jump_to_earliest(state); });
    while (state->now < deadline) {
      co_await state->core->park(std::move(lock));
      lock = std::unique_lock(state->core->mutex);
    }
    lock.unlock();
  }

  std::shared_ptr<State> state_;
};

}  // namespace vortan::runtime
