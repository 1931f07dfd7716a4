#include "base/runtime/waits.hpp"

#include <gtest/gtest.h>

#include <memory>

#include <thread>

#include "base/runtime/virtual_clock.hpp"

namespace vortan::runtime {
namespace {

using namespace std::chrono_literals;

TEST(SleepOrCancelled, CancelledTokenWinsOverALongSleep) {
  runtime::VirtualClock clock(0, runtime::VirtualClock::Mode::Manual);
  CancelToken token;
  token.cancel();
  EXPECT_EQ(block_on(sleep_or_cancelled(clock, token, 60s)), SleepOutcome::Cancelled);
}

TEST(SleepOrCancelled, ElapsesOnTheVirtualClock) {
  runtime::VirtualClock clock(100);
  CancelToken token;
  EXPECT_EQ(block_on(sleep_or_cancelled(clock, token, 3600s)), SleepOutcome::Elapsed);
  EXPECT_EQ(clock.now(), 3700U);
}

TEST(RunProofsPass, CancelledRoundStopsWhereItStood) {
  runtime::VirtualClock clock(0, runtime::VirtualClock::Mode::Manual);
  CancelToken token;
  bool finished = false;
  auto round = [](const runtime::Clock& c, CancelToken t, bool& done) -> Task<int> {
    t.cancel();
    co_await c.sleep(10s);
    done = true;
    co_return 1;
  };
  EXPECT_FALSE(block_on(run_proofs_pass(token, round(clock, token, finished))).has_value());
  EXPECT_FALSE(finished);
}

TEST(RunRetrievalAnswerPass, ReturnsThePassResult) {
  CancelToken token;
  auto pass = []() -> Task<void> { co_return; };
  EXPECT_TRUE(block_on(run_retrieval_answer_pass(token, pass())).has_value());
}

TEST(WaitCancelOrWatch, PublisherGoneIsNotCancelled) {
  CancelToken token;
  std::optional<runtime::WatchSender<int>> sender(std::in_place, 0);
  auto receiver = sender->subscribe();
  sender->send(1);
  EXPECT_EQ(block_on(wait_cancel_or_watch(token, receiver)), WatchOutcome::Changed);
  sender.reset();
  EXPECT_EQ(block_on(wait_cancel_or_watch(token, receiver)), WatchOutcome::PublisherGone);
}

TEST(RecvBroadcastOrCancel, ReportsLagThenTheOldestKeptMessage) {
  CancelToken token;
  runtime::BroadcastSender<int> sender(1);
  auto receiver = sender.subscribe();
  sender.send(1);
  sender.send(2);
  auto lagged = block_on(recv_broadcast_or_cancel(token, receiver));
  ASSERT_TRUE(lagged);
  EXPECT_EQ(std::get<runtime::Lagged>(*lagged).missed, 1U);
  auto message = block_on(recv_broadcast_or_cancel(token, receiver));
  EXPECT_EQ(std::get<int>(*message), 2);
  token.cancel();
  EXPECT_FALSE(block_on(recv_broadcast_or_cancel(token, receiver)).has_value());
}

TEST(StepOrCancelled, NamesTheTokenThatFired) {
  runtime::VirtualClock clock(0, runtime::VirtualClock::Mode::Manual);
  CancelToken first;
  CancelToken second;
  second.cancel();
  auto step = [](const runtime::Clock& c) -> Task<int> {
    co_await c.sleep(1h);
    co_return 1;
  };
  auto outcome = block_on(step_or_cancelled(step(clock), first, second));
  EXPECT_EQ(outcome.index(), 2U);
}

TEST(JobOrChangeOrCancelled, LosingJobKeepsRunningAndIsAwaitedAgain) {
  runtime::Runtime rt(2);
  runtime::VirtualClock clock(0, runtime::VirtualClock::Mode::Manual);
  CancelToken first;
  CancelToken second;
  runtime::WatchSender<int> watched(0);
  auto receiver = watched.subscribe();
  auto job = runtime::spawn_job(rt.executor(), [](const runtime::Clock& c) -> Task<int> {
    co_await c.sleep(10s);
    co_return 42;
  }(clock));

  watched.send(1);
  auto changed = rt.block_on(job_or_change_or_cancelled(job, receiver, first, second));
  ASSERT_EQ(changed.index(), 1U);
  EXPECT_EQ(std::get<WatchOutcome>(changed), WatchOutcome::Changed);
  EXPECT_FALSE(job.is_finished());

  while (clock.sleepers() == 0) std::this_thread::yield();
  clock.advance(10s);
  auto done = rt.block_on(job_or_change_or_cancelled(job, receiver, first, second));
  ASSERT_EQ(done.index(), 0U);
  EXPECT_EQ(std::get<0>(done), 42);
}

// A job that ends in the same turn as the change that wins keeps its value for the next wait.
TEST(JobOrChangeOrCancelled, JobEndingBesideAWinningChangeKeepsItsValue) {
  runtime::Runtime rt(4);
  for (int round = 0; round < 50; ++round) {
    runtime::VirtualClock clock(0, runtime::VirtualClock::Mode::Manual);
    CancelToken first;
    CancelToken second;
    runtime::WatchSender<int> watched(0);
    auto receiver = watched.subscribe();
    auto job = runtime::spawn_job(rt.executor(), [](const runtime::Clock& c) -> Task<std::unique_ptr<int>> {
      co_await c.sleep(10s);
      co_return std::make_unique<int>(42);
    }(clock));
    while (clock.sleepers() == 0) std::this_thread::yield();
    std::thread both([&] {
      clock.advance(10s);
      watched.send(1);
    });
    auto outcome = rt.block_on(job_or_change_or_cancelled(job, receiver, first, second));
    both.join();
    if (outcome.index() == 1) outcome = rt.block_on(job_or_change_or_cancelled(job, receiver, first, second));
    ASSERT_EQ(outcome.index(), 0U) << round;
    ASSERT_TRUE(std::get<0>(outcome)) << round;
    EXPECT_EQ(*std::get<0>(outcome), 42) << round;
  }
}

}  // namespace
}  // namespace vortan::runtime
