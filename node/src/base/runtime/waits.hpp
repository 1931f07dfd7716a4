// The waits of the node's long-lived tasks. Each is a fair race between a piece of work (a pause,
// a round, the next message or change) and one or two cancellation tokens, so that shutdown
// reaches every task at its next wait. Neither branch has priority when both are ready.
#pragma once

#include <variant>

#include "base/runtime/broadcast.hpp"
#include "base/runtime/cancel.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/race.hpp"
#include "base/runtime/task_set.hpp"
#include "base/runtime/watch.hpp"

namespace vortan::runtime {

enum class SleepOutcome { Cancelled, Elapsed };
enum class WatchOutcome { Cancelled, Changed, PublisherGone };

// Outcomes of the waits on two tokens: which of them fired.
struct CancelledByFirst {};
struct CancelledBySecond {};

// The token against a sleep of `period` counted from the call.
inline Task<SleepOutcome> sleep_or_cancelled(const Clock& clock, const CancelToken& token,
                                             Duration period) {
  auto outcome = co_await race(token.cancelled(), clock.sleep(period));
  co_return outcome.index() == 0 ? SleepOutcome::Cancelled : SleepOutcome::Elapsed;
}

// The token against one pass of work. None when cancelled; the pass's exception propagates.
template <class T>
Task<std::optional<Value<T>>> pass_or_cancelled(const CancelToken& token, Task<T> pass) {
  auto outcome = co_await race(token.cancelled(), std::move(pass));
  if (outcome.index() == 0) co_return std::nullopt;
  co_return std::move(std::get<1>(outcome));
}

// One round of the proof service against the token.
template <class T>
Task<std::optional<Value<T>>> run_proofs_pass(const CancelToken& token, Task<T> round) {
  return pass_or_cancelled(token, std::move(round));
}

// One pass of the retrieval answers against the token.
template <class T>
Task<std::optional<Value<T>>> run_retrieval_answer_pass(const CancelToken& token, Task<T> pass) {
  return pass_or_cancelled(token, std::move(pass));
}

// The token against the next change of a watched value. Requires: the receiver outlives the wait.
template <class T>
Task<WatchOutcome> wait_cancel_or_watch(const CancelToken& token, WatchReceiver<T>& receiver) {
  auto outcome = co_await race(token.cancelled(), receiver.changed());
  if (outcome.index() == 0) co_return WatchOutcome::Cancelled;
  co_return std::get<1>(outcome) ? WatchOutcome::Changed : WatchOutcome::PublisherGone;
}

// The token against the next receive. None when cancelled. Requires: the receiver outlives it.
template <class T>
Task<std::optional<RecvResult<T>>> recv_broadcast_or_cancel(const CancelToken& token,
                                                                      BroadcastReceiver<T>& receiver) {
  auto outcome = co_await race(token.cancelled(), receiver.recv());
  if (outcome.index() == 0) co_return std::nullopt;
  co_return std::move(std::get<1>(outcome));
}

template <class T>
using StepOutcome = std::variant<Value<T>, CancelledByFirst, CancelledBySecond>;

// One step of a pipeline against two tokens.
template <class T>
Task<StepOutcome<T>> step_or_cancelled(Task<T> step, const CancelToken& first, const CancelToken& second) {
  auto outcome = co_await race(std::move(step), first.cancelled(), second.cancelled());
  switch (outcome.index()) {
    case 0: co_return StepOutcome<T>(std::in_place_index<0>, std::move(std::get<0>(outcome)));
    case 1: co_return StepOutcome<T>(std::in_place_index<1>);
    default: co_return StepOutcome<T>(std::in_place_index<2>);
  }
}

template <class T>
using JobOutcome = std::variant<Value<T>, WatchOutcome, CancelledByFirst, CancelledBySecond>;

// A job running as its own task against a watched value and two tokens. Losing the race leaves
// the job running, and a job that finished in the same turn as the winner keeps its value for the
// next wait; the watch outcome is Changed or PublisherGone. Requires: the job and the receiver
// outlive the wait.
template <class T, class W>
Task<JobOutcome<T>> job_or_change_or_cancelled(JoinHandle<T>& job, WatchReceiver<W>& receiver,
                                               const CancelToken& first, const CancelToken& second) {
  auto outcome = co_await race(job.finished(), receiver.changed(), first.cancelled(), second.cancelled());
  switch (outcome.index()) {
    case 0:
      if constexpr (std::is_void_v<T>) {
        job.take();
        co_return JobOutcome<T>(std::in_place_index<0>);
      } else {
        co_return JobOutcome<T>(std::in_place_index<0>, job.take());
      }
    case 1:
      co_return JobOutcome<T>(std::in_place_index<1>,
                              std::get<1>(outcome) ? WatchOutcome::Changed : WatchOutcome::PublisherGone);
    case 2: co_return JobOutcome<T>(std::in_place_index<2>);
    default: co_return JobOutcome<T>(std::in_place_index<3>);
  }
}

}  // namespace vortan::runtime
