// The node's asynchronous runtime: one io_context run by a few threads for coroutines, and a
// separate pool for blocking work (SQLite, hashing, key derivation, erasure coding) reached with
// `co_await run_blocking(...)`. `Runtime` is safe to use from any thread.
//
// GCC 12 destroys some temporaries of a co_await expression twice: never write a capturing lambda
// (or another temporary that owns resources) inside `co_await ...`; name it in a variable first.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/runtime/wait_list.hpp"

namespace vortan::runtime {

// void becomes std::monostate wherever an outcome must be a value.
template <class T>
using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// The process-wide pool of threads for blocking work.
asio::thread_pool& blocking_pool();

namespace detail {

template <class R>
struct BlockingOp {
  std::atomic<bool> done{false};
  Completion<std::exception_ptr, std::optional<Value<R>>> handler;
  asio::any_io_executor work;
  asio::cancellation_slot slot;

  // Releases the caller's executor as it posts, so that abandoned work still running on the pool
  // does not keep the caller's context alive.
  void finish(std::exception_ptr error, std::optional<Value<R>> value) {
    post_completion(std::move(work), [handler = std::move(handler), slot = slot, error, value = std::move(value)]() mutable {
      if (slot.is_connected()) slot.clear();
      handler(error, std::move(value));
    });
  }
};

template <class R, class F>
Task<std::optional<Value<R>>> start_blocking(F work) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, std::optional<Value<R>>)>(
      [](auto handler, F job) {
        auto op = std::make_shared<BlockingOp<R>>();
        op->work = asio::prefer(asio::get_associated_executor(handler, asio::system_executor()),
                                asio::execution::outstanding_work.tracked);
        op->slot = asio::get_associated_cancellation_slot(handler);
        if (op->slot.is_connected()) {
          op->slot.assign([op](asio::cancellation_type) {
            if (!op->done.exchange(true)) {
              op->finish(std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)),
                         std::nullopt);
            }
          });
        }
        op->handler = erase_handler<std::exception_ptr, std::optional<Value<R>>>(std::move(handler));
        asio::post(blocking_pool(), [op, job = std::move(job)]() mutable {
          std::exception_ptr error;
          std::optional<Value<R>> value;
          try {
            if constexpr (std::is_void_v<R>) {
              job();
              value.emplace();
            } else {
              value.emplace(job());
            }
          } catch (...) {
            error = std::current_exception();
          }
          if (!op->done.exchange(true)) op->finish(error, std::move(value));
        });
      },
      asio::use_awaitable, std::move(work));
}

}  // namespace detail

// Runs `work` on the blocking pool and resumes the caller on its own executor with the result
// (or the exception `work` threw). Cancelling the wait abandons it at once with operation_aborted;
// the work itself runs to its end and its result is dropped.
namespace detail {
// Runs the task and leaves its value in `slot`; spawning a task of a type without a default value
// goes through this.
template <class T>
Task<void> store_into(std::optional<Value<T>>& slot, Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    slot.emplace();
  } else {
    slot.emplace(co_await std::move(task));
  }
}
}  // namespace detail

template <class F, class R = std::invoke_result_t<F&>>
Task<R> run_blocking(F work) {
  auto value = co_await detail::start_blocking<R>(std::move(work));
  if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

// An io_context run by `threads` threads from construction to destruction.
class Runtime {
 public:
  explicit Runtime(unsigned threads = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return context_.get_executor(); }
  asio::io_context& context() { return context_; }

  // Runs a coroutine on the runtime and blocks the calling thread (not a runtime thread) until it
  // ends; returns its result or rethrows its exception.
  template <class T>
  T block_on(Task<T> task) {
    std::optional<Value<T>> value;
    asio::co_spawn(context_, detail::store_into(value, std::move(task)), asio::use_future).get();
    if constexpr (!std::is_void_v<T>) return std::move(*value);
  }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// Runs a coroutine to completion on a fresh single-threaded io_context on the calling thread.
// Meant for tests and small programs.
template <class T>
T block_on(Task<T> task) {
  asio::io_context context;
  std::optional<Value<T>> value;
  auto future = asio::co_spawn(context, detail::store_into(value, std::move(task)), asio::use_future);
  context.run();
  future.get();
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

}  // namespace vortan::runtime
