// The parking place under every primitive of the runtime layer, and under the shared state of other
// layers that coroutines wait on (a pool, a pipe, an endpoint): coroutines that wait for a change of
// some shared state park here under the state's mutex and are woken when it changes. A parked wait
// is cancellable: a cancellation signal removes it and completes it with operation_aborted.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/runtime/task.hpp"

namespace vortan::runtime {

namespace detail {

// A completion handler behind a copyable function, for holding it in shared state. The handler's
// executor and cancellation slot are taken out before it is erased.
template <class... Args>
using Completion = std::function<void(Args...)>;

template <class... Args, class Handler>
Completion<Args...> erase_handler(Handler handler) {
  return [shared = std::make_shared<Handler>(std::move(handler))](Args... args) {
    std::move (*shared)(std::move(args)...);
  };
}

// Posts `completion` to the caller's executor `work` (tracked) and hands the tracked executor to
// the posted function. The caller may resume, end and destroy its context as soon as the
// completion has run, so the completion first waits until the posting thread has let go of every
// copy of the executor it used for the post (a strand's copy touches its service as it goes);
// the wait is the few instructions that remain of the post.
template <class F>
void post_completion(asio::any_io_executor work, F completion) {
  auto released = std::make_shared<std::atomic<bool>>(false);
  {
    auto target = asio::prefer(work, asio::execution::outstanding_work.untracked);
    asio::post(target, [keep = std::move(work), released, completion = std::move(completion)]() mutable {
      released->wait(false);
      completion();
    });
  }
  released->store(true);
  released->notify_all();
}

}  // namespace detail

class WaitCore;

namespace detail {

// The waits parked on any WaitCore by the coroutines of one execution context. A context that is
// torn down with coroutines still parked (a runtime destroyed while a task sleeps) destroys their
// frames here without resuming them: a parked frame often holds the very state it is parked on,
// and that cycle would otherwise outlive the context.
class ParkedWaits final : public asio::execution_context::service {
 public:
  using key_type = ParkedWaits;
  static inline asio::execution_context::id id;

  explicit ParkedWaits(asio::execution_context& context) : asio::execution_context::service(context) {}

  void add(std::weak_ptr<void> waiter, std::function<void()> release) {
    std::lock_guard lock(mutex_);
    // Ended waits are dropped in batches, so that a park costs a constant time on average.
    if (parked_.size() >= prune_at_) {
      std::erase_if(parked_, [](const Entry& entry) { return entry.waiter.expired(); });
      prune_at_ = 2 * parked_.size() + 64;
    }
    parked_.push_back({std::move(waiter), std::move(release)});
  }

 private:
  struct Entry {
    std::weak_ptr<void> waiter;
    std::function<void()> release;
  };

  void shutdown() override {
    std::vector<Entry> parked;
    {
      std::lock_guard lock(mutex_);
      parked.swap(parked_);
    }
    for (Entry& entry : parked) {
      if (!entry.waiter.expired()) entry.release();
    }
  }

  std::mutex mutex_;
  std::vector<Entry> parked_;
  std::size_t prune_at_ = 64;
};

}  // namespace detail

// For a coroutine that takes something once a park wakes it (a reader its bytes): a wake already on
// its way when the coroutine was cancelled still resumes it, as when a race it ran in was decided
// by another branch meanwhile, and whatever it took then would be thrown away with it. Called
// after each park with the coroutine's cancellation state (asio::this_coro::cancellation_state),
// it ends such a coroutine as a cancelled park does, with operation_aborted, before it takes.
inline void leave_if_cancelled(const asio::cancellation_state& state) {
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

// A shared mutex with the coroutines parked on it. Its owner keeps its state under `mutex`.
// Safe to use from any thread.
class WaitCore : public std::enable_shared_from_this<WaitCore> {
  struct Waiter;

 public:
  std::mutex mutex;  // guards the owner's state, `waiters_` and every List's waits

  // Waits on one part of the owner's state that only their own wake() ends, not wake_all(): where
  // many coroutines wait on many parts (every connection's accept loop of an endpoint), a change
  // of one part then resumes only those waiting on it. Guarded by `mutex`. Requires: it outlives
  // the waits parked on it.
  class List {
   public:
    List() = default;
    List(const List&) = delete;
    List& operator=(const List&) = delete;

   private:
    friend class WaitCore;
    std::vector<std::shared_ptr<Waiter>> waiters_;
  };

  // Parks the calling coroutine until wake_all() or a cancellation. The lock (on `mutex`) is
  // released only once the coroutine is registered, so a wake that follows the caller's check of
  // the state cannot be missed. A cancelled park throws operation_aborted.
  Task<void> park(std::unique_lock<std::mutex> lock) { return park_on(waiters_, std::move(lock)); }
  // The same on `list`, until wake(list) or a cancellation.
  Task<void> park(std::unique_lock<std::mutex> lock, List& list) { return park_on(list.waiters_, std::move(lock)); }

  // Wakes every coroutine parked by park(lock); each one checks the state again. Requires:
  // `mutex` held.
  void wake_all() { wake_queue(waiters_); }
  // Wakes every coroutine parked on `list`. Requires: `mutex` held.
  void wake(List& list) { wake_queue(list.waiters_); }

  bool has_waiters() const { return !waiters_.empty(); }

 private:
  using Queue = std::vector<std::shared_ptr<Waiter>>;

  struct Waiter {
    detail::Completion<boost::system::error_code> handler;
    asio::any_io_executor work;  // keeps the waiter's context running while it is parked
    asio::cancellation_slot slot;
    Queue* queue = nullptr;  // where it is parked
  };

  Task<void> park_on(Queue& queue, std::unique_lock<std::mutex> lock) {
    return asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code)>(
        [self = shared_from_this(), &queue](auto handler, std::unique_lock<std::mutex> held) mutable {
          self->register_waiter(queue, std::move(handler), std::move(held));
        },
        asio::use_awaitable, std::move(lock));
  }

  static void wake_queue(Queue& queue) {
    auto waiters = std::move(queue);
    queue.clear();
    for (auto& waiter : waiters) complete(*waiter, {});
  }

  template <class Handler>
  void register_waiter(Queue& queue, Handler handler, std::unique_lock<std::mutex> held) {
    auto waiter = std::make_shared<Waiter>();
    waiter->queue = &queue;
    waiter->work = asio::prefer(asio::get_associated_executor(handler, asio::system_executor()),
                                asio::execution::outstanding_work.tracked);
    waiter->slot = asio::get_associated_cancellation_slot(handler);
    if (waiter->slot.is_connected()) {
      waiter->slot.assign([weak = std::weak_ptr<Waiter>(waiter), self = shared_from_this()](asio::cancellation_type) {
        auto target = weak.lock();
        if (!target) return;
        std::lock_guard lock(self->mutex);
        if (!target->handler) return;
        std::erase(*target->queue, target);
        complete(*target, asio::error::operation_aborted);
      });
    }
    waiter->handler = detail::erase_handler<boost::system::error_code>(std::move(handler));
    auto& context = asio::query(waiter->work, asio::execution::context);
    asio::use_service<detail::ParkedWaits>(context).add(
        waiter, [weak = std::weak_ptr<Waiter>(waiter), core = weak_from_this()] { release(weak, core); });
    queue.push_back(std::move(waiter));
    held.unlock();
  }

  // The context of a parked wait is going away: the wait leaves the queue and its handler (with
  // the frame behind it) is destroyed unrun, outside the mutex, since a frame's destructors may
  // take it.
  static void release(const std::weak_ptr<Waiter>& weak, const std::weak_ptr<WaitCore>& weak_core) {
    auto target = weak.lock();
    auto core = weak_core.lock();
    if (!target || !core) return;
    detail::Completion<boost::system::error_code> handler;
    {
      std::lock_guard lock(core->mutex);
      if (!target->handler) return;
      std::erase(*target->queue, target);
      handler = std::exchange(target->handler, nullptr);
    }
    if (target->slot.is_connected()) target->slot.clear();
    handler = nullptr;
  }

  // Hands the handler to its own executor; never runs it inline, since the caller holds `mutex`.
  static void complete(Waiter& waiter, boost::system::error_code ec) {
    auto handler = std::exchange(waiter.handler, nullptr);
    detail::post_completion(std::move(waiter.work), [handler = std::move(handler), slot = waiter.slot, ec]() mutable {
      if (slot.is_connected()) slot.clear();
      handler(ec);
    });
  }

  std::vector<std::shared_ptr<Waiter>> waiters_;
};

inline std::shared_ptr<WaitCore> make_wait_core() { return std::make_shared<WaitCore>(); }

}  // namespace vortan::runtime
