// A clock for tests: time moves by hand or jumps straight to the next deadline, so a 60-second
// wait takes no time. Safe to use from any thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdint>
#include <memory>
#include <set>

#include "base/runtime/clock.hpp"
#include "base/runtime/runtime.hpp"

namespace vortan::runtime {

class VirtualClock final : public Clock {
 public:
  enum class Mode {
    Manual,       // time moves only through advance()
    AutoAdvance,  // when sleeps begin or end, time jumps to the earliest pending deadline once
                  // a hop through the sleeper's executor passes with no sleep beginning or ending.
                  // For exact idle-time jumps drive the task with block_on(task, clock).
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

  std::chrono::steady_clock::time_point monotonic() const override {
    return std::chrono::steady_clock::time_point(now_precise());
  }

  void advance(Duration by) const {
    std::lock_guard lock(state_->core->mutex);
    state_->now += by;
    state_->core->wake_all();
  }

  Task<void> sleep(Duration period) const override { return sleep_for(state_, period); }

  // Moves time to the earliest pending deadline and wakes its sleepers; false when none is pending.
  bool jump_to_earliest() const { return jump(state_); }

  // Sleeps that have begun and not yet ended.
  std::size_t sleepers() const {
    std::lock_guard lock(state_->core->mutex);
    return state_->deadlines.size();
  }

 private:
  struct State {
    std::shared_ptr<WaitCore> core = make_wait_core();
    Duration now{};  // guarded by core->mutex, like the members below
    Mode mode = Mode::AutoAdvance;
    std::multiset<Duration> deadlines;
    std::uint64_t activity = 0;  // sleeps begun or ended
    bool jump_pending = false;
  };

  static bool jump(const std::shared_ptr<State>& state) {
    std::lock_guard lock(state->core->mutex);
    if (state->deadlines.empty()) return false;
    state->now = std::max(state->now, *state->deadlines.begin());
    state->core->wake_all();
    return true;
  }

  // Called with the mutex held whenever a sleep begins or ends.
  static void note_activity(const std::shared_ptr<State>& state, const asio::any_io_executor& executor) {
    ++state->activity;
    if (state->mode != Mode::AutoAdvance || state->jump_pending) return;
    state->jump_pending = true;
    post_jump(state, executor, state->activity);
  }

  static void post_jump(std::shared_ptr<State> state, asio::any_io_executor executor, std::uint64_t seen) {
    asio::post(executor, [state, executor, seen] {
      {
        std::lock_guard lock(state->core->mutex);
        if (state->activity != seen) {
          post_jump(state, executor, state->activity);
          return;
        }
        state->jump_pending = false;
      }
      jump(state);
    });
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
        if (!state->deadlines.empty()) note_activity(state, executor);
      }
    };
    Leave leave{state, state->deadlines.insert(deadline), executor};
    note_activity(state, executor);
    while (state->now < deadline) {
      co_await state->core->park(std::move(lock));
      lock = std::unique_lock(state->core->mutex);
    }
    lock.unlock();
  }

  std::shared_ptr<State> state_;
};

// Runs a coroutine to completion on a fresh single-threaded io_context on the calling thread,
// moving the virtual clock to the next deadline whenever nothing else is ready to run. Work on the
// blocking pool counts as pending: the clock waits for it.
template <class T>
T block_on(Task<T> task, const VirtualClock& clock) {
  asio::io_context context;
  std::optional<Value<T>> value;
  bool done = false;
  std::exception_ptr error;
  asio::co_spawn(context, detail::store_into(value, std::move(task)), [&](std::exception_ptr e) {
    done = true;
    error = e;
  });
  auto guard = asio::make_work_guard(context);
  while (!done) {
    context.restart();
    context.poll();
    if (done) break;
    if (!clock.jump_to_earliest()) context.run_one();
  }
  // Abandoned blocking work may still hold the context; let it let go before the context ends.
  guard.reset();
  context.restart();
  context.run();
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

}  // namespace vortan::runtime
