/*
 * Exercises the coroutine tools that tasks are built from: cancellation, races, blocking work, the
 * virtual clock, channels, task sets, locks and the parking of waits beneath them. Tests start
 * coroutines with block_on, on a Runtime where several threads are needed, and check both the
 * result and what became of the side that lost, was aborted or was left waiting. Waits use a
 * manual virtual clock where time must stand still and short real sleeps where threads must meet.
 * The later tests destroy a runtime with tasks still parked and watch through weak pointers that
 * their frames go too.
 */
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "base/runtime/broadcast.hpp"
#include "base/runtime/cancel.hpp"
#include "base/runtime/race.hpp"
#include "base/runtime/sync.hpp"
#include "base/runtime/task_set.hpp"
#include "base/runtime/virtual_clock.hpp"
#include "base/runtime/watch.hpp"

namespace vortan::runtime {
namespace {

using namespace std::chrono_literals;

// Goes to the back of the executor's queue and resumes from there, which gives other ready tasks a
// turn.
Task<void> yield_once() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

Task<int> value_after(const Clock& clock, Duration delay, int value) {
  co_await clock.sleep(delay);
  co_return value;
}

TEST(CancelToken, ChildrenFollowTheirParentOnly) {
  CancelToken root;
  CancelToken child = root.child();
  CancelToken sibling = root.child();
  CancelToken grandchild = child.child();

  child.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(sibling.is_cancelled());

  // The second call checks that cancelling twice does no harm.
  root.cancel();
  root.cancel();
  EXPECT_TRUE(root.is_cancelled());
  EXPECT_TRUE(sibling.is_cancelled());
  // A child made after the cancellation starts out cancelled, so a late task cannot miss it.
  EXPECT_TRUE(root.child().is_cancelled());
}

TEST(CancelToken, CancelFromAnotherThreadWakesTheWaiter) {
  Runtime rt(2);
  CancelToken token;
  // The thread holds a copy of the token, and copies share one state: cancelling the copy wakes
  // the waiter on the original.
  std::thread canceller([token] {
    std::this_thread::sleep_for(20ms);
    token.cancel();
  });
  rt.block_on(token.cancelled());
  canceller.join();
  EXPECT_TRUE(token.is_cancelled());
}

TEST(Race, LoserIsDroppedAtItsPendingWait) {
  SystemClock clock;
  bool side_effect = false;
  auto loser = [](const Clock& c, bool& flag) -> Task<void> {
    co_await c.sleep(10s);
    // Reached only if the loser runs on after its wait, which the race must prevent.
    flag = true;
  };
  const auto started = std::chrono::steady_clock::now();
  auto outcome = block_on(race(loser(clock, side_effect), value_after(clock, 1ms, 7)));
  ASSERT_EQ(outcome.index(), 1U);
  EXPECT_EQ(std::get<1>(outcome), 7);
  EXPECT_FALSE(side_effect);
  // The limit lies below the loser's 10 s, so a race that waited for its loser would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(Race, WinnerExceptionPropagates) {
  VirtualClock clock(0, VirtualClock::Mode::Manual);
  // The co_return after the throw makes this lambda a coroutine. Without it the exception would
  // leave the call itself, before any race began, and the test would pass without testing the
  // race.
  auto failing = []() -> Task<int> {
    throw std::runtime_error("round failed");
    co_return 0;
  };
  // No clock is handed to block_on, so the manual clock stands still and the other branch cannot
  // finish first.
  EXPECT_THROW(block_on(race(failing(), value_after(clock, 1h, 1))), std::runtime_error);
}

TEST(Race, ReadyBranchesWinWithEqualChance) {
  auto ready = [](int value) -> Task<int> { co_return value; };
  int wins[3] = {0, 0, 0};
  for (int round = 0; round < 300; ++round) {
    auto outcome = block_on(race(ready(0), ready(1), ready(2)));
    ++wins[outcome.index()];
  }
  // An even chance gives about 100 wins each with a spread of about 8, so 50 leaves ample room for
  // luck. A race that favoured its first ready branch would give 300, 0, 0.
  for (int count : wins) EXPECT_GT(count, 50);
}

TEST(Race, OuterCancellationReachesTheBranches) {
  VirtualClock clock(0, VirtualClock::Mode::Manual);
  CancelToken token;
  bool inner_finished = false;
  auto inner = [](const Clock& c, bool& flag) -> Task<void> {
    // A race within a race: when the outer one is decided, the cancellation has to pass through
    // this one to the two sleeps it waits on.
    co_await race(c.sleep(1h), c.sleep(2h));
    flag = true;
  };
  auto outcome = block_on(race(inner(clock, inner_finished), [](CancelToken t) -> Task<void> {
    // Gives the other branch a turn to reach its own wait before this one ends the race.
    co_await yield_once();
    t.cancel();
    co_await t.cancelled();
  }(token)));
  EXPECT_EQ(outcome.index(), 1U);
  EXPECT_FALSE(inner_finished);
}

TEST(RunBlocking, ReturnsValueOrRethrowsOnTheCallersExecutor) {
  EXPECT_EQ(block_on(run_blocking([] { return 6 * 7; })), 42);
  // The exception is thrown on another thread and must come out at the caller's co_await.
  EXPECT_THROW(block_on(run_blocking([]() -> int { throw std::logic_error("bad"); })), std::logic_error);
}

TEST(RunBlocking, CancelledWaitIsAbandonedAtOnce) {
  CancelToken token;
  token.cancel();
  bool after_wait = false;
  auto work = [](bool& flag) -> Task<void> {
    // The blocking job cannot be interrupted: it sleeps its 300 ms to the end, and only the wait
    // for it is given up.
    co_await run_blocking([] { std::this_thread::sleep_for(300ms); });
    flag = true;
  };
  const auto started = std::chrono::steady_clock::now();
  auto outcome = block_on(race(token.cancelled(), work(after_wait)));
  EXPECT_EQ(outcome.index(), 0U);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 250ms);
  // Waits until the job has surely ended, to show that its completion does not resume the
  // abandoned coroutine. `after_wait` has to outlive this moment, as the coroutine refers to it.
  std::this_thread::sleep_for(350ms);
  EXPECT_FALSE(after_wait);
}

TEST(VirtualClock, SixtySecondWaitTakesNoTime) {
  VirtualClock clock(1'000);
  const auto started = std::chrono::steady_clock::now();
  // In the default mode a sleep moves the clock itself, so no driver is passed. Starting at 1'000,
  // the clock then shows 1'060.
  block_on(clock.sleep(60s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(clock.now(), 1'060U);
  EXPECT_EQ(clock.sleepers(), 0U);
}

TEST(VirtualClock, IdleDriverEndsConcurrentSleepsInDeadlineOrder) {
  VirtualClock clock(0, VirtualClock::Mode::Manual);
  // Handing the clock to block_on lets it jump to the nearest deadline when all is idle. It stops
  // at 5 s, where the race is decided, not at 60 s.
  auto outcome = block_on(race(value_after(clock, 60s, 60), value_after(clock, 5s, 5)), clock);
  EXPECT_EQ(outcome.index(), 1U);
  EXPECT_EQ(clock.now(), 5U);
  auto both = [](const Clock& c) -> Task<int> {
    int total = co_await value_after(c, 10s, 1);
    total += co_await value_after(c, 50s, 2);
    co_return total;
  };
  EXPECT_EQ(block_on(both(clock), clock), 3);
  // 5 s from the race plus 10 s and 50 s slept one after the other.
  EXPECT_EQ(clock.now(), 65U);
}

TEST(Watch, ReceiverSeesChangesThenPublisherGone) {
  // Held in an optional so that the publisher can be destroyed in the middle of the test.
  std::optional<WatchSender<int>> sender(std::in_place, 1);
  auto receiver = sender->subscribe();
  // The value present at subscription counts as seen; only later sends are changes.
  EXPECT_FALSE(receiver.has_changed());
  sender->send(2);
  EXPECT_TRUE(block_on(receiver.changed()));
  EXPECT_EQ(receiver.borrow(), 2);
  sender->send(3);
  sender.reset();
  EXPECT_TRUE(block_on(receiver.changed()));  // the last value is still delivered
  EXPECT_EQ(receiver.borrow(), 3);
  // False means that the publisher is gone and no unseen value is left.
  EXPECT_FALSE(block_on(receiver.changed()));
}

TEST(Broadcast, LaggedReceiverLearnsTheCountThenGetsTheOldestKept) {
  std::optional<BroadcastSender<int>> sender(std::in_place, 2);
  auto receiver = sender->subscribe();
  // Room for two messages: of 0 to 4 only 3 and 4 are kept, so the receiver has missed three.
  for (int i = 0; i < 5; ++i) sender->send(i);

  auto first = block_on(receiver.recv());
  // The answer is a message, a count of missed ones or the end of the channel, at index 0, 1 and
  // 2.
  ASSERT_EQ(first.index(), 1U);
  EXPECT_EQ(std::get<Lagged>(first).missed, 3U);
  EXPECT_EQ(std::get<int>(block_on(receiver.recv())), 3);
  EXPECT_EQ(std::get<int>(block_on(receiver.recv())), 4);

  sender.reset();
  EXPECT_EQ(block_on(receiver.recv()).index(), 2U);
}

TEST(Broadcast, SubscriberSeesOnlyLaterMessages) {
  BroadcastSender<int> sender(8);
  // The result is the number of receivers the message went to; with none it is 0 and the message
  // is lost.
  EXPECT_EQ(sender.send(1), 0U);
  auto receiver = sender.subscribe();
  EXPECT_EQ(sender.send(2), 1U);
  EXPECT_EQ(std::get<int>(block_on(receiver.recv())), 2);
}

TEST(TaskSet, DrainsCompletedAbortedAndFailedTasks) {
  Runtime rt(2);
  VirtualClock clock(0, VirtualClock::Mode::Manual);
  TaskSet tasks(rt.executor());
  tasks.spawn([]() -> Task<void> { co_return; }());
  tasks.spawn([]() -> Task<void> {
    throw std::runtime_error("pass failed");
    co_return;
  }());
  // The clock goes in as a parameter, not a capture. A coroutine's frame keeps its parameters,
  // while the captures of this temporary lambda would be gone at the end of the statement, before
  // the task resumes.
  tasks.spawn([](const Clock& c) -> Task<void> { co_await c.sleep(1h); }(clock));
  EXPECT_EQ(tasks.size(), 3U);

  // The clock stands still, so the sleeping task cannot be among the first two to end.
  auto first = rt.block_on(tasks.join_next());
  auto second = rt.block_on(tasks.join_next());
  ASSERT_TRUE(first && second);
  tasks.abort_all();
  auto results = rt.block_on(tasks.join_all());
  ASSERT_EQ(results.size(), 1U);
  EXPECT_EQ(results[0].outcome, TaskResult::Outcome::Aborted);

  std::vector<TaskResult::Outcome> early{first->outcome, second->outcome};
  // On two threads either task may end first, so the outcomes are sorted before they are compared.
  std::sort(early.begin(), early.end());
  EXPECT_EQ(early[0], TaskResult::Outcome::Completed);
  EXPECT_EQ(early[1], TaskResult::Outcome::Failed);
  EXPECT_EQ(tasks.size(), 0U);
  // Joining an empty set answers at once with nothing instead of waiting for a task that will not
  // come.
  EXPECT_FALSE(rt.block_on(tasks.join_next()).has_value());
}

TEST(TaskSet, DestroyingTheSetAbortsItsTasks) {
  Runtime rt(2);
  VirtualClock clock(0, VirtualClock::Mode::Manual);
  auto frames_alive = std::make_shared<std::atomic<int>>(0);
  // Counts live coroutine frames: a local of this type goes up when the body begins and down when
  // its frame is unwound or destroyed.
  struct Alive {
    std::shared_ptr<std::atomic<int>> count;
    explicit Alive(std::shared_ptr<std::atomic<int>> c) : count(std::move(c)) { ++*count; }
    ~Alive() { --*count; }
  };
  {
    TaskSet tasks(rt.executor());
    for (int i = 0; i < 3; ++i) {
      tasks.spawn([](const Clock& c, std::shared_ptr<std::atomic<int>> count) -> Task<void> {
        Alive alive(std::move(count));
        co_await c.sleep(1h);
      }(clock, frames_alive));
    }
    while (*frames_alive < 3) std::this_thread::sleep_for(1ms);
  }
  // Polled for a second or so, as the frames may still be going away on the runtime's threads when
  // the set's destructor has returned.
  for (int i = 0; i < 1000 && *frames_alive > 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(*frames_alive, 0);
}

TEST(AsyncRwLock, WritersAreExclusiveUnderContention) {
  Runtime rt(4);
  AsyncRwLock<int> lock(0);
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<bool> violated{false};

  auto reader = [](AsyncRwLock<int>& l, std::atomic<int>& r, std::atomic<int>& w, std::atomic<bool>& bad) -> Task<void> {
    for (int i = 0; i < 200; ++i) {
      auto guard = co_await l.read();
      ++r;
      if (w.load() != 0) bad = true;
      // Yielding with the guard held invites the other tasks in, so a lock that let a writer
      // through would be caught.
      co_await yield_once();
      --r;
    }
  };
  auto writer = [](AsyncRwLock<int>& l, std::atomic<int>& r, std::atomic<int>& w, std::atomic<bool>& bad) -> Task<void> {
    for (int i = 0; i < 200; ++i) {
      auto guard = co_await l.write();
      // A writer must find itself alone: no other writer, which would make the count 2, and no
      // reader.
      if (++w != 1 || r.load() != 0) bad = true;
      const int before = *guard;
      // Read, yield, then write: two writers inside together would both write the same number and
      // an increment would be lost.
      co_await yield_once();
      *guard = before + 1;
      --w;
    }
  };
  TaskSet tasks(rt.executor());
  for (int i = 0; i < 4; ++i) {
    tasks.spawn(reader(lock, readers, writers, violated));
    tasks.spawn(writer(lock, readers, writers, violated));
  }
  for (const auto& result : rt.block_on(tasks.join_all())) EXPECT_EQ(result.outcome, TaskResult::Outcome::Completed);
  EXPECT_FALSE(violated);
  // Four writers with 200 increments each; a smaller number means that two of them overlapped.
  EXPECT_EQ(*rt.block_on(lock.read()), 800);
}

TEST(AsyncMutex, CancelledLockWaitLeavesTheQueue) {
  Runtime rt(2);
  AsyncMutex<int> mutex(0);
  auto guard = mutex.try_lock();
  ASSERT_TRUE(guard);
  CancelToken token;
  token.cancel();
  // The mutex is held by `guard`, so the lock has to queue, and the cancelled token wins the race
  // and drops that wait.
  auto outcome = rt.block_on(race(token.cancelled(), mutex.lock()));
  EXPECT_EQ(outcome.index(), 0U);
  // Releases the mutex. Had the dropped wait kept its place in the queue, the mutex could be
  // handed to it and the next lock would wait forever.
  guard.reset();
  auto again = rt.block_on(mutex.lock());
  EXPECT_EQ(*again, 0);
}

TEST(AsyncOnceCell, ConcurrentFirstReadersShareOneInitialisation) {
  Runtime rt(4);
  AsyncOnceCell<int> cell;
  std::atomic<int> runs{0};
  auto reader = [](AsyncOnceCell<int>& c, std::atomic<int>& n) -> Task<int> {
    co_return co_await c.get_or_init([&n]() -> Task<int> {
      ++n;
      // Keeps the first initialisation open for a turn, so that other readers arrive while it is
      // still running and have to wait for its value.
      co_await yield_once();
      co_return 99;
    });
  };
  TaskSet tasks(rt.executor());
  std::atomic<int> sum{0};
  for (int i = 0; i < 8; ++i) {
    tasks.spawn([](AsyncOnceCell<int>& c, std::atomic<int>& n, std::atomic<int>& s, auto read) -> Task<void> {
      s += co_await read(c, n);
    }(cell, runs, sum, reader));
  }
  rt.block_on(tasks.join_all());
  EXPECT_EQ(runs, 1);
  // Every reader got 99, including those that did not run the initialiser.
  EXPECT_EQ(sum, 8 * 99);
  EXPECT_EQ(cell.get(), 99);
}

TEST(AsyncOnceCell, FailedInitialisationLeavesTheCellEmpty) {
  AsyncOnceCell<int> cell;
  EXPECT_THROW(block_on(cell.get_or_init([]() -> Task<int> {
                 throw std::runtime_error("chain unreachable");
                 co_return 0;
               })),
               std::runtime_error);
  EXPECT_FALSE(cell.get());
  // The failure is not remembered: the next caller runs its own initialiser.
  EXPECT_EQ(block_on(cell.get_or_init([]() -> Task<int> { co_return 5; })), 5);
}

}  // namespace
}  // namespace vortan::runtime

namespace vortan::runtime {
namespace {

// A task parked on a wait whose state its own frame holds (a sleep on a clock the task keeps, a
// race's state): destroying the runtime destroys the parked frame, so nothing is left behind.
TEST(RuntimeTeardown, FramesStillParkedAreDestroyed) {
  // Weak pointers watch the frame without keeping it alive: one sees the wait state, the other a
  // plain object that the frame owns.
  std::weak_ptr<WaitCore> gone;
  std::weak_ptr<int> frame_local;
  {
    Runtime rt(2);
    auto core = make_wait_core();
    gone = core;
    auto marker = std::make_shared<int>(1);
    frame_local = marker;
    asio::co_spawn(
        rt.executor(),
        [](std::shared_ptr<WaitCore> held, std::shared_ptr<int> kept) -> Task<void> {
          std::unique_lock lock(held->mutex);
          // The park takes over the held lock, so no wake can slip in between locking and
          // registering.
          co_await held->park(std::move(lock));
          (void)kept;
        }(std::move(core), std::move(marker)),
        asio::detached);
    // The task's frame now owns the core. The strong pointer taken here lasts for one check only;
    // one kept longer would hold the core alive past the runtime.
    const auto parked = [&] {
      const auto held = gone.lock();
      std::lock_guard lock(held->mutex);
      return held->has_waiters();
    };
    for (int i = 0; i < 400 && !parked(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Without this the test could destroy a frame that had not parked yet, and would prove nothing
    // about parked ones.
    ASSERT_TRUE(parked());
  }
  EXPECT_TRUE(frame_local.expired());
  EXPECT_TRUE(gone.expired());
}

// A wait parked on a list of its own is not resumed by the core's wake_all, only by its list's
// wake: the wakes of the owner's other state do not reach it.
TEST(WaitCoreList, AWaitOnAListIsWokenByItsOwnWakeAlone) {
  // A single thread runs resumptions in turn, which the check after wake_all relies on.
  Runtime rt(1);
  struct Shared {
    std::shared_ptr<WaitCore> core = make_wait_core();
    WaitCore::List list;
    int parked = 0;  // guarded by core->mutex, like `woken`
    bool woken = false;
  };
  auto shared = std::make_shared<Shared>();
  asio::co_spawn(
      rt.executor(),
      [](std::shared_ptr<Shared> state) -> Task<void> {
        std::unique_lock lock(state->core->mutex);
        // Counted under the mutex that the park then takes over.
        ++state->parked;
        co_await state->core->park(std::move(lock), state->list);
        std::lock_guard relock(state->core->mutex);
        state->woken = true;
      }(shared),
      asio::detached);
  // Reads a field under the core's mutex, as the task changes both of them on the runtime's
  // thread.
  const auto read = [&](auto field) {
    std::lock_guard lock(shared->core->mutex);
    return field(*shared);
  };
  // Parked once its count is seen: the park lets go of the mutex only once it is registered.
  for (int i = 0; i < 400 && read([](Shared& s) { return s.parked; }) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(read([](Shared& s) { return s.parked; }), 1);
  {
    // The mutex is held around this wake and the one below, as it guards the lists of waits.
    std::lock_guard lock(shared->core->mutex);
    shared->core->wake_all();
  }
  // On the runtime's one thread a resumption from wake_all would run before this.
  rt.block_on([]() -> Task<void> { co_return; }());
  EXPECT_FALSE(read([](Shared& s) { return s.woken; }));
  {
    std::lock_guard lock(shared->core->mutex);
    // Names the list the task parked on, so this wake must reach it.
    shared->core->wake(shared->list);
  }
  // At most 400 steps of 5 ms, about two seconds, so a lost wake fails the test instead of hanging
  // it.
  for (int i = 0; i < 400 && !read([](Shared& s) { return s.woken; }); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(read([](Shared& s) { return s.woken; }));
}

// A race whose branches still wait on timers as the runtime goes, while their caller waits on the
// race: destroying the runtime destroys the branches, and with them the caller's frame.
TEST(RuntimeTeardown, ACallerWaitingOnARaceIsDestroyedWithItsBranches) {
  std::weak_ptr<int> caller_local;
  std::atomic<int> waiting{0};
  // Declared outside the block, because the branches refer to the clock and the counter until the
  // runtime destroys them.
  SystemClock clock;
  {
    Runtime rt(2);
    auto marker = std::make_shared<int>(1);
    caller_local = marker;
    auto branch = [](const Clock& c, std::atomic<int>& count) -> Task<void> {
      // Counted before the sleep, so a count of 2 tells that both branches have started and that
      // the caller is inside the race.
      ++count;
      co_await c.sleep(1h);
    };
    asio::co_spawn(
        rt.executor(),
        [](Task<void> first, Task<void> second, std::shared_ptr<int> kept) -> Task<void> {
          co_await race(std::move(first), std::move(second));
          (void)kept;
        }(branch(clock, waiting), branch(clock, waiting), std::move(marker)),
        asio::detached);
    for (int i = 0; i < 400 && waiting < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(waiting, 2);
  }
  // The marker was moved into the caller's frame, its only owner, so it expires only if that frame
  // was destroyed.
  EXPECT_TRUE(caller_local.expired());
}

}  // namespace
}  // namespace vortan::runtime
