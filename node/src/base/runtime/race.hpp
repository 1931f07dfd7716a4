// A race of two to four asynchronous branches. The first branch to finish decides the outcome;
// the others are cancelled where they wait (a sleep stops, a parked wait leaves its queue, a
// round of work is abandoned at its pending step) and the race resumes its caller once they have
// unwound, so a branch may refer to the caller's locals. Branches start in a cyclic order from a
// random index, so when several are ready at once each wins with equal chance.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>

#include <array>
#include <exception>
#include <functional>
#include <optional>
#include <random>
#include <tuple>
#include <utility>
#include <variant>

#include "base/runtime/runtime.hpp"

namespace vortan::runtime {

namespace detail {

inline std::size_t random_start(std::size_t n) {
  thread_local std::minstd_rand generator{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(generator);
}

template <class... Ts>
struct RaceState {
  using Outcome = std::variant<Value<Ts>...>;
  static constexpr std::size_t count = sizeof...(Ts);

  asio::strand<asio::any_io_executor> strand;
  std::array<asio::cancellation_signal, count> signals;
  std::array<bool, count> started{};
  std::array<bool, count> finished{};
  bool stopping = false;  // the race is decided or cancelled: branches not yet started never run
  std::size_t remaining = count;
  std::tuple<std::optional<Value<Ts>>...> values;
  std::optional<Outcome> outcome;  // the winner's value
  std::exception_ptr error;        // or the winner's exception
  bool decided = false;
  Completion<std::exception_ptr, std::optional<Outcome>> handler;
  asio::any_io_executor work;
  asio::cancellation_slot outer_slot;

  explicit RaceState(asio::any_io_executor executor) : strand(asio::make_strand(executor)) {}

  // Runs on the strand, like everything else that touches the state. A branch that has not
  // started yet is not signalled (a spawn cancelled before its first step cannot report it); it
  // sees `stopping` when it starts and ends at once.
  void cancel_others(std::size_t except) {
    stopping = true;
    for (std::size_t i = 0; i < count; ++i) {
      if (i != except && started[i] && !finished[i]) signals[i].emit(asio::cancellation_type::terminal);
    }
  }

  template <std::size_t I>
  void branch_done(std::exception_ptr branch_error) {
    finished[I] = true;
    if (!decided) {
      decided = true;
      if (branch_error) {
        error = branch_error;
      } else {
        outcome.emplace(std::in_place_index<I>, std::move(*std::get<I>(values)));
      }
      cancel_others(I);
    }
    if (--remaining == 0) {
      post_completion(std::move(work), [handler = std::move(handler), slot = outer_slot, e = error, o = std::move(outcome)]() mutable {
        if (slot.is_connected()) slot.clear();
        handler(e, std::move(o));
      });
    }
  }
};

// Branch values travel through the state rather than the spawn's completion, so a branch may
// yield a type that has no default value.
template <std::size_t I, class State, class T>
Task<void> run_branch(std::shared_ptr<State> state, Task<T> branch) {
  state->started[I] = true;
  if (state->stopping) throw boost::system::system_error(asio::error::operation_aborted);
  if constexpr (std::is_void_v<T>) {
    co_await std::move(branch);
    std::get<I>(state->values).emplace();
  } else {
    std::get<I>(state->values).emplace(co_await std::move(branch));
  }
}

template <std::size_t I, class State, class T>
void start_branch(const std::shared_ptr<State>& state, Task<T>& branch) {
  asio::co_spawn(state->strand, run_branch<I>(state, std::move(branch)),
                 asio::bind_cancellation_slot(state->signals[I].slot(),
                                              asio::bind_executor(state->strand, [state](std::exception_ptr error) {
                                                state->template branch_done<I>(error);
                                              })));
}

// Starts the branches in cyclic order from a random index and hands the outcome to `handler`.
template <class State, class Handler, class... Ts, std::size_t... Is>
void launch_race(std::index_sequence<Is...>, std::shared_ptr<State> state, Handler handler, Task<Ts>... branches) {
  using Outcome = typename State::Outcome;
  state->work = asio::prefer(asio::get_associated_executor(handler, asio::system_executor()),
                             asio::execution::outstanding_work.tracked);
  state->outer_slot = asio::get_associated_cancellation_slot(handler);
  if (state->outer_slot.is_connected()) {
    // Cancelling the race cancels every branch still running; the first to unwind decides. The
    // slot belongs to the caller's frame, which the state holds through `handler`: it holds the
    // state only weakly, or the two would keep each other alive.
    state->outer_slot.assign([weak = std::weak_ptr<State>(state)](asio::cancellation_type) {
      auto held = weak.lock();
      if (!held) return;
      asio::dispatch(held->strand, [held] { held->cancel_others(State::count); });
    });
  }
  state->handler = erase_handler<std::exception_ptr, std::optional<Outcome>>(std::move(handler));
  auto tasks = std::make_tuple(std::move(branches)...);
  std::array<std::function<void()>, State::count> starters = {
      std::function<void()>([&state, &tasks] { start_branch<Is>(state, std::get<Is>(tasks)); })...};
  const std::size_t first = random_start(State::count);
  for (std::size_t k = 0; k < State::count; ++k) starters[(first + k) % State::count]();
}

// The initiation has no state of its own: a capturing temporary inside a co_await expression is
// destroyed twice by GCC 12.
template <class... Ts>
struct RaceInitiation {
  template <class Handler, class State>
  void operator()(Handler handler, std::shared_ptr<State> state, Task<Ts>... branches) const {
    launch_race(std::index_sequence_for<Ts...>{}, std::move(state), std::move(handler), std::move(branches)...);
  }
};

// Only the branches (their frames and their completions) own the state, and the state owns the
// caller's handler. Branches that are destroyed unfinished, as when their context is torn down
// while they wait, so take the caller's frame with them instead of leaving it and the state
// holding each other.
template <class... Ts>
Task<std::optional<std::variant<Value<Ts>...>>> run_race(Task<Ts>... branches) {
  using State = RaceState<Ts...>;
  using Outcome = typename State::Outcome;
  auto state = std::make_shared<State>(co_await asio::this_coro::executor);
  auto outcome = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, std::optional<Outcome>)>(
      RaceInitiation<Ts...>{}, asio::use_awaitable, std::move(state), std::move(branches)...);
  co_return outcome;
}

}  // namespace detail

// Runs the branches concurrently and returns the outcome of the first to finish, tagged by its
// index (void branches give std::monostate). When the first to finish threw, the race rethrows
// its exception. Requires: 2 to 4 branches.
template <class... Ts>
Task<std::variant<Value<Ts>...>> race(Task<Ts>... branches) {
  static_assert(sizeof...(Ts) >= 2 && sizeof...(Ts) <= 4, "a race has two to four branches");
  auto outcome = co_await detail::run_race<Ts...>(std::move(branches)...);
  co_return std::move(*outcome);
}

}  // namespace vortan::runtime
