#include "base/runtime/task_tracker.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

#include "base/runtime/bounded_queue.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task_set.hpp"

namespace vortan::runtime {
namespace {

using namespace std::chrono_literals;

TEST(TaskTracker, CountsTokensAndEndsAWaitOnceClosedAndEmpty) {
  TaskTracker tracker;
  tracker.close();
  block_on(tracker.wait());  // closed and empty: at once

  TaskTracker running;
  std::optional<TaskTracker::Token> first = running.token();
  auto second = running.token_if_below(2);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(running.token_if_below(2).has_value());
  EXPECT_EQ(running.count(), 2u);
  second.reset();
  EXPECT_EQ(running.count(), 1u);

  Runtime threads(1);
  auto waiting = spawn_job(threads.executor(), running.wait());
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(waiting.is_finished());  // not closed yet
  running.close();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(waiting.is_finished());  // closed, one task still counted
  first.reset();
  threads.block_on(waiting.join());
  EXPECT_EQ(running.count(), 0u);
}

// A tracked task may outlive whatever made its tracker: the last token then holds the last
// reference to the count and its lock, and lets go of them only after the lock. ThreadSanitizer's
// build reports a lock released after its memory was freed otherwise.
TEST(TaskTracker, TheLastTokenOutlivingItsTrackerReleasesCleanly) {
  std::vector<TaskTracker::Token> tokens;
  {
    TaskTracker gone;
    tokens.push_back(gone.token());
    tokens.push_back(gone.token());
  }
  tokens.pop_back();
  tokens.pop_back();
  std::optional<TaskTracker::Token> moved_onto;
  {
    TaskTracker first;
    TaskTracker second;
    moved_onto = first.token();
    moved_onto = second.token();  // releases first's last token, then its state
  }
  moved_onto.reset();
  SUCCEED();
}

TEST(BoundedQueue, RefusesWhenFullOrWithoutItsReceiverAndEndsWhenEverySenderIsGone) {
  auto [sender, receiver] = make_bounded_queue<int>(2);
  EXPECT_EQ(sender.push(1), PushOutcome::Queued);
  EXPECT_EQ(sender.push(2), PushOutcome::Queued);
  EXPECT_EQ(sender.push(3), PushOutcome::Full);
  EXPECT_EQ(block_on(receiver.receive()), std::optional<int>(1));
  EXPECT_EQ(sender.push(4), PushOutcome::Queued);

  std::optional<QueueSender<int>> copy(sender);
  { auto gone = std::move(sender); }
  EXPECT_EQ(block_on(receiver.receive()), std::optional<int>(2));
  EXPECT_EQ(block_on(receiver.receive()), std::optional<int>(4));
  copy.reset();
  EXPECT_EQ(block_on(receiver.receive()), std::nullopt);

  // Waiting for an item takes nothing; the item stays for the next receive.
  auto [later, waiting] = make_bounded_queue<int>(1);
  EXPECT_EQ(later.push(7), PushOutcome::Queued);
  block_on(waiting.wait_ready());
  EXPECT_EQ(waiting.try_receive(), std::optional<int>(7));
  EXPECT_EQ(waiting.try_receive(), std::nullopt);

  auto [orphan, dropped] = make_bounded_queue<int>(1);
  { auto leaving = std::move(dropped); }
  EXPECT_TRUE(orphan.is_closed());
  EXPECT_EQ(orphan.push(1), PushOutcome::Closed);
}

}  // namespace
}  // namespace vortan::runtime
