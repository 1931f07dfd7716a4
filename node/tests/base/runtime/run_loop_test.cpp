// The loop of the long-lived tasks on a virtual clock: when passes begin under a delay policy and
// what count of failures the policy is given, the warning of a failed pass, the end on
// cancellation while waiting or during a pass, and the task set's abort, which is no failed pass.
#include "base/runtime/run_loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <optional>
#include <vector>

#include "base/error.hpp"
#include "base/runtime/task_set.hpp"
#include "base/runtime/virtual_clock.hpp"

namespace vortan::runtime {
namespace {

using namespace std::chrono_literals;

// The logging test below expects its warnings under this target.
constexpr logging::Logger kTestLoopLog("vortan_node::tests::run_loop");

// Pass i fails when outcomes[i] is false; the pass numbered `cancel_at` (from 1) cancels the token
// while it runs, and so is abandoned at its next wait: it neither fails nor asks for a pause.
struct Script {
  // A pass beyond the end of this list fails as well.
  std::vector<bool> outcomes;
  // Passes are numbered from 1, so 0 never cancels.
  std::size_t cancel_at = 0;
  FirstPass first_pass = FirstPass::Immediately;
  bool log_retry_in_s = false;
};

// A scripted task on a virtual clock that moves only when nothing else can run.
struct ScriptedLoop {
  explicit ScriptedLoop(Script script) : outcomes(std::move(script.outcomes)), cancel_at(script.cancel_at),
                                         first_pass(script.first_pass), log_retry_in_s(script.log_retry_in_s) {}

  std::vector<bool> outcomes;
  std::size_t cancel_at;
  FirstPass first_pass;
  bool log_retry_in_s;

  VirtualClock clock{1'700'000'000, VirtualClock::Mode::Manual};
  CancelToken cancel;
  std::vector<Duration> starts;           // virtual time at which each pass began
  std::vector<std::uint32_t> asked;       // the failure counts the policy was given

  // Runs the loop to its end on the calling thread, filling `starts` and `asked`. The pass and the
  // policy hold `this`, so the object must stay in place until it returns. A script needs a
  // cancel_at that is reached, as cancellation is what ends the loop.
  void run() {
    const Duration begin = clock.now_precise();
    std::function<Task<void>()> pass = [this, begin]() -> Task<void> {
      starts.push_back(clock.now_precise() - begin);
      const std::size_t number = starts.size();
      // Cancelling before the sleep makes that sleep the wait at which the pass is dropped, so the
      // throw below it is not reached.
      if (number == cancel_at) cancel.cancel();
      // This millisecond shows up in the expected start times, which tells a pause counted from
      // the end of a pass from one counted from its start.
      co_await clock.sleep(1ms);  // a pass takes time of its own
      if (number > outcomes.size() || !outcomes[number - 1]) throw NodeError::network("pass " + std::to_string(number));
    };
    // The policy gives each count its own pause, so a wrong count shows in the start times: 0
    // failures give 100 s, 1 gives 10 s, 3 give 30 s.
    LoopOptions options{.log = kTestLoopLog,
                        .failure_message = "a pass failed",
                        .log_retry_in_s = log_retry_in_s,
                        .first_pass = first_pass,
                        .delay = [this](std::uint32_t failures) {
                          asked.push_back(failures);
                          return failures == 0 ? Duration(100s) : Duration(10s) * failures;
                        }};
    // The clock is handed over so that block_on can move it to the next deadline once the loop has
    // nothing to do but wait.
    block_on(run_loop(clock, cancel, std::move(options), std::move(pass)), clock);
  }
};

// One script with the start times and failure counts it must produce. `asked` is one shorter than
// `starts` when the first pass is immediate, since the pass that cancels asks for no pause.
struct Case {
  const char* name;
  std::vector<bool> outcomes;
  std::size_t cancel_at;
  FirstPass first_pass;
  std::vector<Duration> starts;
  std::vector<std::uint32_t> asked;
};

TEST(RunLoop, PassesBeginWhenThePolicySaysForTheCountOfFailures) {
  // In the last row pass 1 fails at 1 ms and waits 10 s, so pass 2 begins at 10'001 ms. Waits of
  // 20 s and 30 s follow, each after a pass of 1 ms, giving 30'002 and 60'003. Pass 4 succeeds,
  // the count falls to 0 and the pause is 100 s: 160'004. In the middle row the policy is asked
  // once before any pass has run, with 0.
  const Case cases[] = {
      {"all succeed, the first at once", {true, true, true}, 3, FirstPass::Immediately,
       {0ms, 100'001ms, 200'002ms}, {0, 0}},
      {"the first after the delay", {true, true}, 2, FirstPass::AfterDelay, {100s, 200'001ms}, {0, 0}},
      {"failures in a row, then a success resets the count", {false, false, false, true, false}, 5,
       FirstPass::Immediately, {0ms, 10'001ms, 30'002ms, 60'003ms, 160'004ms}, {1, 2, 3, 0}},
  };
  for (const auto& row : cases) {
    ScriptedLoop loop(Script{.outcomes = row.outcomes, .cancel_at = row.cancel_at, .first_pass = row.first_pass});
    loop.run();
    EXPECT_EQ(loop.starts, row.starts) << row.name;
    EXPECT_EQ(loop.asked, row.asked) << row.name;
  }
}

TEST(RunLoop, AFailedPassIsLoggedUnderTheTasksTargetAndTheLoopGoesOn) {
  for (const bool with_retry : {false, true}) {
    logging::Capture capture;
    // Passes 1 and 3 fail and pass 2 succeeds. Pass 4 is scripted to fail too, but cancels first,
    // so two warnings are due.
    ScriptedLoop loop(Script{.outcomes = {false, true, false, false}, .cancel_at = 4, .log_retry_in_s = with_retry});
    loop.run();
    const auto warnings = capture.find("a pass failed");
    ASSERT_EQ(warnings.size(), 2u) << "the pass that cancels is abandoned before it fails, and is not logged";
    EXPECT_EQ(warnings[0].level, logging::Level::Warn);
    EXPECT_EQ(warnings[0].target, "vortan_node::tests::run_loop");
    EXPECT_EQ(warnings[0].field("error"), "network: pass 1");
    EXPECT_EQ(warnings[1].field("error"), "network: pass 3");
    if (with_retry) {
      // The policy's pause for one failure in a row, in whole seconds.
      EXPECT_EQ(warnings[0].field("retry_in_s"), "10");
    } else {
      EXPECT_FALSE(warnings[0].field("retry_in_s").has_value());
    }
  }
}

TEST(RunLoop, CancellationDuringAWaitEndsTheLoopWithoutAnotherPass) {
  // Only the clock, the token and `starts` of this object are used; the test brings its own pass
  // and options, and the script's outcomes play no part.
  ScriptedLoop loop(Script{.outcomes = {true, true}});
  std::function<Task<void>()> cancel_later = [&]() -> Task<void> {
    co_await loop.clock.sleep(50s);  // inside the first 100-second pause
    loop.cancel.cancel();
  };
  const Duration begin = loop.clock.now_precise();
  // This pass takes no virtual time, so the pause runs from 0 to 100 s and the cancellation at 50
  // s falls in its middle.
  std::function<Task<void>()> pass = [&]() -> Task<void> {
    loop.starts.push_back(loop.clock.now_precise() - begin);
    co_return;
  };
  LoopOptions options{.log = kTestLoopLog, .failure_message = "a pass failed", .delay = [](std::uint32_t) {
                        return Duration(100s);
                      }};
  // Both tasks run under one block_on, so that the same driver moves the clock for the canceller
  // and for the loop.
  auto both = [&]() -> Task<void> {
    auto executor = co_await asio::this_coro::executor;
    TaskSet tasks(executor);
    tasks.spawn(cancel_later());
    tasks.spawn(run_loop(loop.clock, loop.cancel, std::move(options), std::move(pass)));
    const auto results = co_await tasks.join_all();
    // Cancellation is a normal end: the loop returns, and is reported neither as aborted nor as
    // failed.
    for (const auto& result : results) EXPECT_EQ(result.outcome, TaskResult::Outcome::Completed);
  };
  block_on(both(), loop.clock);
  EXPECT_EQ(loop.starts, (std::vector<Duration>{0ms}));
  // The clock stopped at the cancellation; a loop that waited out its pause would have left it at
  // 100 s.
  EXPECT_EQ(loop.clock.now_precise() - begin, 50s);
}

TEST(RunLoop, AnAbortedTaskEndsAsAbortedWithoutAWarning) {
  logging::Capture capture;
  VirtualClock clock{1'700'000'000, VirtualClock::Mode::Manual};
  bool pass_began = false;
  std::function<Task<void>()> pass = [&]() -> Task<void> {
    pass_began = true;
    // Far longer than the 10 s after which the task is aborted, so the abort strikes inside the
    // pass.
    co_await clock.sleep(3600s);
  };
  LoopOptions options{.log = kTestLoopLog, .failure_message = "a pass failed", .delay = [](std::uint32_t) {
                        return Duration(1s);
                      }};
  auto abort_during_pass = [&]() -> Task<std::optional<TaskResult>> {
    auto executor = co_await asio::this_coro::executor;
    TaskSet tasks(executor);
    // Nothing cancels this fresh token, so the abort alone can end the loop.
    tasks.spawn(run_loop(clock, CancelToken(), std::move(options), std::move(pass)));
    co_await clock.sleep(10s);
    tasks.abort_all();
    // An aborted task still has to be joined; its result tells how it ended.
    co_return co_await tasks.join_next();
  };
  const auto result = block_on(abort_during_pass(), clock);
  EXPECT_TRUE(pass_began);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->outcome, TaskResult::Outcome::Aborted);
  // The abort unwinds through the pass, and the loop must not take that for a failure worth a
  // warning.
  EXPECT_TRUE(capture.find("a pass failed").empty());
}

TEST(DoublingDelay, DoublesPerFailureUpToTheCap) {
  struct Row {
    Duration base;
    std::uint32_t failures;
    Duration expected;
  };
  // 200 ms doubled 8 times is 51.2 s; a ninth doubling would give 102.4 s and is held at 60 s.
  // Four billion failures must also end at the cap, not overflow. With no failure the base comes
  // back as it is, even above the cap: 90 s stays 90 s, and one failure brings it to 60 s.
  const Row rows[] = {
      {200ms, 0, 200ms}, {200ms, 1, 400ms},  {200ms, 8, 51'200ms}, {200ms, 9, 60s},
      {1s, 5, 32s},      {1s, 4'000'000'000u, 60s}, {90s, 0, 90s},  {90s, 1, 60s},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(doubling_delay(row.base, row.failures, 60s), row.expected) << row.base.count() << " " << row.failures;
  }
}

TEST(ErrorText, IsTheExceptionsTextOrUnknown) {
  // The text begins with the kind of the error, here "chain".
  EXPECT_EQ(error_text(std::make_exception_ptr(NodeError::chain("down"))), "chain: down");
  // Anything can be thrown in C++, and an int carries no text to show.
  EXPECT_EQ(error_text(std::make_exception_ptr(42)), "unknown error");
}

}  // namespace
}  // namespace vortan::runtime
