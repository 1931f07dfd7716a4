// Tasks that run on their own: `TaskSet` holds the node's long-lived tasks, joins them in the
// order they end and aborts those still running when it is destroyed; `JoinHandle` is one job
// whose result can be awaited (and the wait raced) without disturbing the job. Each task runs
// on its own strand, and aborting is delivered there. Safe to use from any thread.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/runtime/runtime.hpp"

namespace vortan::runtime {

namespace detail {

// One spawned coroutine with the signal that aborts it.
struct Spawned {
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
  bool started = false;  // touched on the strand only, like abort_requested
  bool abort_requested = false;

  explicit Spawned(asio::any_io_executor executor) : strand(asio::make_strand(std::move(executor))) {}

  // A coroutine that has not taken its first step is not signalled (a spawn cancelled that early
  // cannot report it); it sees the request when it starts.
  void abort(const std::shared_ptr<Spawned>& self) {
    asio::dispatch(strand, [self] {
      self->abort_requested = true;
      if (self->started) self->signal.emit(asio::cancellation_type::terminal);
    });
  }

  // Runs `body` unless an abort came first. Runs on the strand.
  template <class T>
  static Task<T> guarded(std::shared_ptr<Spawned> self, Task<T> body) {
    self->started = true;
    if (self->abort_requested) throw boost::system::system_error(asio::error::operation_aborted);
    co_return co_await std::move(body);
  }
};

inline bool is_operation_aborted(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace detail

struct TaskResult {
  enum class Outcome { Completed, Aborted, Failed };
  Outcome outcome;
  std::exception_ptr error;  // the exception of a failed task
};

class TaskSet {
 public:
  explicit TaskSet(asio::any_io_executor executor) : executor_(std::move(executor)), state_(std::make_shared<State>()) {}
  ~TaskSet() { abort_all(); }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  void spawn(Task<void> task) {
    auto spawned = std::make_shared<detail::Spawned>(executor_);
    std::uint64_t id;
    {
      std::lock_guard lock(state_->core->mutex);
      id = state_->next_id++;
      state_->running.emplace(id, spawned);
    }
    auto on_done = [state = state_, spawned, id](std::exception_ptr error) {
      TaskResult result{TaskResult::Outcome::Completed, nullptr};
      if (error) {
        const bool aborted = spawned->abort_requested && detail::is_operation_aborted(error);
        result = aborted ? TaskResult{TaskResult::Outcome::Aborted, nullptr} : TaskResult{TaskResult::Outcome::Failed, error};
      }
      std::lock_guard lock(state->core->mutex);
      state->running.erase(id);
      state->finished.push_back(std::move(result));
      state->core->wake_all();
    };
    asio::co_spawn(spawned->strand, detail::Spawned::guarded(spawned, std::move(task)),
                   asio::bind_cancellation_slot(spawned->signal.slot(), asio::bind_executor(spawned->strand, on_done)));
  }

  // Tasks not yet joined, running or finished.
  std::size_t size() const {
    std::lock_guard lock(state_->core->mutex);
    return state_->running.size() + state_->finished.size();
  }

  // Asks every running task to stop at its pending wait.
  void abort_all() {
    std::vector<std::shared_ptr<detail::Spawned>> running;
    {
      std::lock_guard lock(state_->core->mutex);
      for (auto& [id, spawned] : state_->running) running.push_back(spawned);
    }
    for (auto& spawned : running) spawned->abort(spawned);
  }

  // The result of the next task to end, or none when the set is empty.
  Task<std::optional<TaskResult>> join_next() { return join_next_of(state_); }

  // Waits for every task and returns their results in the order they ended.
  Task<std::vector<TaskResult>> join_all() { return join_all_of(state_); }

 private:
  struct State {
    std::shared_ptr<WaitCore> core = make_wait_core();
    std::uint64_t next_id = 0;  // guarded by core->mutex, like the members below
    std::unordered_map<std::uint64_t, std::shared_ptr<detail::Spawned>> running;
    std::deque<TaskResult> finished;
  };

  static Task<std::optional<TaskResult>> join_next_of(std::shared_ptr<State> state) {
    std::unique_lock lock(state->core->mutex);
    while (true) {
      if (!state->finished.empty()) {
        auto result = std::move(state->finished.front());
        state->finished.pop_front();
        co_return result;
      }
      if (state->running.empty()) co_return std::nullopt;
      co_await state->core->park(std::move(lock));
      lock = std::unique_lock(state->core->mutex);
    }
  }

  static Task<std::vector<TaskResult>> join_all_of(std::shared_ptr<State> state) {
    std::vector<TaskResult> results;
    while (auto result = co_await join_next_of(state)) results.push_back(std::move(*result));
    co_return results;
  }

  asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
};

// A job spawned on its own; awaiting it never cancels it.
template <class T>
class JoinHandle {
 public:
  // The job's value, or its exception rethrown. A cancelled wait leaves the job running.
  // May be awaited again after a cancelled wait; the value is taken by the first wait that gets it.
  Task<T> join() { return join_of(state_); }

  // Waits for the job's end without taking its value, so a wait that loses a race drops nothing;
  // `take` then gives the value. A cancelled wait leaves the job running.
  Task<void> finished() { return finished_of(state_); }

  // The finished job's value, or its exception rethrown. Requires: is_finished(), and the value
  // not taken yet.
  T take() {
    std::lock_guard lock(state_->core->mutex);
    if (state_->error) std::rethrow_exception(state_->error);
    if constexpr (!std::is_void_v<T>) return std::move(*state_->value);
  }

  bool is_finished() const {
    std::lock_guard lock(state_->core->mutex);
    return state_->done;
  }

  // Asks the job to stop at its pending wait.
  void abort() { state_->spawned->abort(state_->spawned); }

 private:
  template <class U>
  friend JoinHandle<U> spawn_job(asio::any_io_executor executor, Task<U> job);

  struct State {
    std::shared_ptr<WaitCore> core = make_wait_core();
    std::shared_ptr<detail::Spawned> spawned;
    bool done = false;  // guarded by core->mutex, like the members below
    std::exception_ptr error;
    std::optional<Value<T>> value;
  };

  static Task<void> finished_of(std::shared_ptr<State> state) {
    std::unique_lock lock(state->core->mutex);
    while (!state->done) {
      co_await state->core->park(std::move(lock));
      lock = std::unique_lock(state->core->mutex);
    }
  }

  static Task<T> join_of(std::shared_ptr<State> state) {
    std::unique_lock lock(state->core->mutex);
    while (!state->done) {
      co_await state->core->park(std::move(lock));
      lock = std::unique_lock(state->core->mutex);
    }
    if (state->error) std::rethrow_exception(state->error);
    if constexpr (!std::is_void_v<T>) co_return std::move(*state->value);
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

template <class T>
JoinHandle<T> spawn_job(asio::any_io_executor executor, Task<T> job) {
  JoinHandle<T> handle;
  auto state = handle.state_;
  state->spawned = std::make_shared<detail::Spawned>(std::move(executor));
  // The value travels through the state, so a job may yield a type that has no default value.
  auto run = [](std::shared_ptr<typename JoinHandle<T>::State> target, Task<T> body) -> Task<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      target->value.emplace();
    } else {
      target->value.emplace(co_await std::move(body));
    }
  };
  auto on_done = [state](std::exception_ptr error) {
    std::lock_guard lock(state->core->mutex);
    state->done = true;
    state->error = error;
    if (error) state->value.reset();
    state->core->wake_all();
  };
  asio::co_spawn(state->spawned->strand, detail::Spawned::guarded(state->spawned, run(state, std::move(job))),
                 asio::bind_cancellation_slot(state->spawned->signal.slot(),
                                              asio::bind_executor(state->spawned->strand, on_done)));
  return handle;
}

}  // namespace vortan::runtime
