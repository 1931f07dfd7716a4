/*
 * Tests how the pool hands out, queues, replaces and closes SQLite connections. Each test builds a
 * pool on a temporary file and drives it from coroutines, and settle() lets spawned tasks reach
 * their next wait before anything is checked. In most tests the pool shares a virtual clock with
 * the fixture, so minutes of idling pass without sleeping. Leases sit in std::optional so that
 * reset() gives a connection back at a chosen moment. The test of the last connection given back
 * uses two runtime threads instead, because it checks a race between threads.
 */
#include "store/db/pool.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime/cancel.hpp"
#include "base/runtime/race.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/virtual_clock.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::db {
namespace {

namespace asio = boost::asio;
using runtime::Task;
using runtime::VirtualClock;

// Lets the work already queued on this single-threaded context run.
Task<void> settle() {
  // Each post goes behind the handlers already queued, so one pass gives them their turn, and the
  // repeats reach work that those handlers queue themselves. It is a bound, not a proof of
  // idleness: a longer chain, or work on another thread, may still be unfinished.
  for (int i = 0; i < 64; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

class PoolTest : public ::testing::Test {
 protected:
  // Replaces the fixture's clock on each call, so advancing it moves time for the latest pool
  // only.
  Pool make_pool(std::size_t max, VirtualClock::Mode mode) {
    clock = std::make_shared<VirtualClock>(1'700'000'000, mode);
    PoolOptions options;
    options.max_connections = max;
    options.clock = clock;
    return Pool(dir / "node.db", options);
  }

  // Outlives the pool, which is a local of the test body and so is destroyed before the fixture's
  // members.
  testing::TempDir dir;
  // Null until make_pool() has run.
  std::shared_ptr<VirtualClock> clock;
};

TEST_F(PoolTest, WaitingTasksAreServedFirstComeFirstServed) {
  Pool pool = make_pool(2, VirtualClock::Mode::Manual);
  runtime::block_on([&]() -> Task<void> {
    auto executor = co_await asio::this_coro::executor;
    std::optional<Lease> first(co_await pool.acquire());
    std::optional<Lease> second(co_await pool.acquire());
    std::vector<int> served;
    // The leases must outlive the tasks that take them, or each would pass on at once and the
    // order could not be seen step by step. Index 0 stays empty, so task i uses held[i].
    std::vector<std::optional<Lease>> held(4);
    for (int i = 1; i <= 3; ++i) {
      // co_spawn gets the lambda itself, not the result of calling it, so asio keeps the captures
      // alive while the coroutine runs. i is copied because the loop variable is gone when the
      // task resumes.
      asio::co_spawn(executor, [&, i]() -> Task<void> {
        held[i].emplace(co_await pool.acquire());
        served.push_back(i);
      }, asio::detached);
    }
    co_await settle();
    EXPECT_TRUE(served.empty());
    // Waiting tasks do not count as connections in use.
    EXPECT_EQ(pool.in_use(), 2u);

    first.reset();
    co_await settle();
    EXPECT_EQ(served, (std::vector<int>{1}));
    second.reset();
    co_await settle();
    EXPECT_EQ(served, (std::vector<int>{1, 2}));
    // Task 1 gives back the connection it took over from first; task 2 still holds the other one,
    // so this alone lets task 3 through.
    held[1].reset();
    co_await settle();
    EXPECT_EQ(served, (std::vector<int>{1, 2, 3}));
    // Three more tasks were served by the same two connections; a hand-over opens none.
    EXPECT_EQ(pool.size(), 2u);
    // Drops the leases of tasks 2 and 3. The count is read without settling, so it has to fall as
    // soon as a lease ends.
    held.clear();
    EXPECT_EQ(pool.in_use(), 0u);
  }());
}

// A crowd waiting for the one connection (a flood of puts, each asking the database): every hand-over
// resumes the next in line only, so serving n waiters costs about n hand-overs, not n times the crowd.
// Measured as the time of a crowd eight times as large against a small one, in the same run.
TEST_F(PoolTest, EachHandOverResumesOnlyTheNextInLine) {
  Pool pool = make_pool(1, VirtualClock::Mode::Manual);
  // Returns the seconds from giving the held connection back until the last waiter has been
  // served.
  const auto serve = [&](int waiters) {
    return runtime::block_on([&]() -> Task<double> {
      auto executor = co_await asio::this_coro::executor;
      std::optional<Lease> held(co_await pool.acquire());
      int served = 0;
      for (int i = 0; i < waiters; ++i) {
        asio::co_spawn(executor, [&]() -> Task<void> {
          // The lease ends with the task, and that end hands the connection to the next in line.
          auto lease = co_await pool.acquire();
          ++served;
        }, asio::detached);
      }
      // All waiters must be queued before the timing starts, or the cost of spawning them would be
      // measured too.
      co_await settle();
      const auto start = std::chrono::steady_clock::now();
      held.reset();
      while (served < waiters) co_await asio::post(executor, asio::use_awaitable);
      co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }());
  };
  // The best of three rounds is kept, so one pause of the machine does not decide the ratio.
  double small = 1e9;
  double large = 1e9;
  for (int round = 0; round < 3; ++round) {
    small = std::min(small, serve(250));
    large = std::min(large, serve(2000));
  }
  // One wake per hand-over gives about 8; waking the whole crowd each time gives about 64.
  EXPECT_LT(large / small, 24.0) << "250 waiters served in " << small << " s, 2000 in " << large << " s";
  // A task counts itself and drops its lease without suspending in between, so a full count means
  // that the last connection is back as well.
  EXPECT_EQ(pool.in_use(), 0u);
}

TEST_F(PoolTest, AWaitLongerThanTheTimeOutFailsAndLeavesTheQueue) {
  // In this mode time moves without a call to advance(), so the wait can run out while held keeps
  // the only connection.
  Pool pool = make_pool(1, VirtualClock::Mode::AutoAdvance);
  runtime::block_on([&]() -> Task<void> {
    std::optional<Lease> held(co_await pool.acquire());
    const auto before = clock->now_precise();
    try {
      co_await pool.run([](Connection&) {});
      ADD_FAILURE() << "got a connection";
    } catch (const NodeError& error) {
      EXPECT_EQ(error.kind(), NodeError::Kind::Db);
      EXPECT_EQ(error.text(), "pool timed out while waiting for an open connection");
    }
    // An exact comparison works because the time is virtual; with a real clock the wait would run
    // slightly over.
    EXPECT_EQ(clock->now_precise() - before, std::chrono::seconds(30));
    held.reset();
    // The timed-out task holds no place in the queue: the next one is served at once.
    const auto value = co_await pool.run([](Connection& c) { return c.query_one<std::int64_t>("SELECT 7"); });
    EXPECT_EQ(value, 7);
  }());
}

TEST_F(PoolTest, ACancelledWaitLeavesTheQueueAtOnce) {
  Pool pool = make_pool(1, VirtualClock::Mode::Manual);
  runtime::block_on([&]() -> Task<void> {
    auto executor = co_await asio::this_coro::executor;
    std::optional<Lease> held(co_await pool.acquire());
    runtime::CancelToken token;
    bool cancelled = false;
    asio::co_spawn(executor, [&]() -> Task<void> {
      // The index follows the argument order: 0 would be a lease, 1 is the cancelled token.
      auto outcome = co_await runtime::race(pool.acquire(), token.cancelled());
      cancelled = outcome.index() == 1;
    }, asio::detached);
    co_await settle();
    token.cancel();
    co_await settle();
    EXPECT_TRUE(cancelled);
    bool served = false;
    // If the cancelled wait still had its place in the queue, the connection given back would go
    // to it and this task would stay unserved.
    asio::co_spawn(executor, [&]() -> Task<void> {
      auto lease = co_await pool.acquire();
      served = true;
    }, asio::detached);
    held.reset();
    co_await settle();
    EXPECT_TRUE(served);
  }());
}

TEST_F(PoolTest, SequentialWorkReusesOneConnectionAndErrorsComeOutAsNodeErrors) {
  Pool pool = make_pool(8, VirtualClock::Mode::Manual);
  runtime::block_on([&]() -> Task<void> {
    // A temporary table is visible only to the connection that made it, so finding it in the next
    // run() proves that the same connection was used.
    co_await pool.run([](Connection& c) { c.execute("CREATE TEMP TABLE marker (x)"); });
    const auto found = co_await pool.run([](Connection& c) {
      return c.query_one<std::int64_t>("SELECT COUNT(*) FROM temp.sqlite_master WHERE name = 'marker'");
    });
    EXPECT_EQ(found, 1);
    EXPECT_EQ(pool.size(), 1u);
    try {
      co_await pool.run([](Connection& c) { c.execute("SELECT * FROM missing_table"); });
      ADD_FAILURE();
    } catch (const NodeError& error) {
      EXPECT_EQ(error.kind(), NodeError::Kind::Db);
      EXPECT_EQ(error.text(), "no such table: missing_table");
    }
    try {
      // An error that the work throws as a NodeError keeps its own kind and is not turned into a
      // Db error.
      co_await pool.run([](Connection&) { throw NodeError::invalid_input("The number is too large."); });
      ADD_FAILURE();
    } catch (const NodeError& error) {
      EXPECT_EQ(error.kind(), NodeError::Kind::InvalidInput);
    }
  }());
}

TEST_F(PoolTest, IdleAndOldConnectionsAreReplaced) {
  Pool pool = make_pool(8, VirtualClock::Mode::Manual);
  // A temporary table lives exactly as long as its connection.
  auto mark = [&] { return pool.run([](Connection& c) { c.execute("CREATE TEMP TABLE marker (x)"); }); };
  auto marked = [&] {
    return pool.run([](Connection& c) {
      return c.query_one<std::int64_t>("SELECT COUNT(*) FROM temp.sqlite_master WHERE name = 'marker'") == 1;
    });
  };
  runtime::block_on([&]() -> Task<void> {
    co_await mark();
    clock->advance(std::chrono::minutes(9));
    EXPECT_TRUE(co_await marked());
    // The check above used the connection, so it has now been idle for 10 minutes. It is 19
    // minutes old, younger than the one that still passes at 27 below, so idleness is what ends
    // it.
    clock->advance(std::chrono::minutes(10));
    EXPECT_FALSE(co_await marked());
    co_await mark();
    // Three steps of 9 minutes bring the new connection to an age of 27 without a long idle spell.
    for (int i = 0; i < 3; ++i) {
      clock->advance(std::chrono::minutes(9));
      EXPECT_TRUE(co_await marked());
    }
    // Idle for only 4 minutes but 31 minutes old, so this time age is what ends it.
    clock->advance(std::chrono::minutes(4));
    EXPECT_FALSE(co_await marked());
    EXPECT_EQ(pool.size(), 1u);
  }());
}

TEST_F(PoolTest, AbandonedWorkKeepsItsConnectionUntilItEnds) {
  Pool pool = make_pool(1, VirtualClock::Mode::Manual);
  // Lets the test decide when the blocking work ends.
  std::promise<void> finish;
  auto finished = finish.get_future().share();
  runtime::block_on([&]() -> Task<void> {
    auto executor = co_await asio::this_coro::executor;
    runtime::CancelToken token;
    std::optional<std::size_t> winner;
    asio::co_spawn(executor, [&]() -> Task<void> {
      // The work never looks at the token, so cancelling ends the wait for its result, not the
      // work itself.
      auto outcome = co_await runtime::race(
          pool.run([](Connection&, const std::shared_future<void>& done) { done.wait(); }, finished), token.cancelled());
      winner = outcome.index();
    }, asio::detached);
    co_await settle();
    token.cancel();
    co_await settle();
    EXPECT_EQ(winner, 1u);
    // The work still uses the connection; handing it on now would give it two users.
    EXPECT_EQ(pool.in_use(), 1u);
    // Has to come before the next run(), which would otherwise wait for the only connection with
    // nothing left to free it.
    finish.set_value();
    // Served once the abandoned work has ended and given its connection back.
    const auto value = co_await pool.run([](Connection& c) { return c.query_one<std::int64_t>("SELECT 1"); });
    EXPECT_EQ(value, 1);
  }());
}

TEST_F(PoolTest, CloseWaitsForConnectionsInUseAndRefusesLaterWork) {
  Pool pool = make_pool(2, VirtualClock::Mode::Manual);
  runtime::block_on([&]() -> Task<void> {
    auto executor = co_await asio::this_coro::executor;
    co_await pool.run([](Connection& c) { c.ping(); });
    std::optional<Lease> held(co_await pool.acquire());
    bool closed = false;
    asio::co_spawn(executor, [&]() -> Task<void> {
      co_await pool.close();
      closed = true;
    }, asio::detached);
    co_await settle();
    EXPECT_FALSE(closed);
    // The pool counts as closed from the start of close(), while the close itself is still waiting
    // for held.
    EXPECT_TRUE(pool.is_closed());
    held.reset();
    co_await settle();
    EXPECT_TRUE(closed);
    EXPECT_EQ(pool.size(), 0u);
    try {
      co_await pool.run([](Connection&) {});
      ADD_FAILURE();
    } catch (const NodeError& error) {
      EXPECT_EQ(error.kind(), NodeError::Kind::Db);
      EXPECT_EQ(error.text(), "attempted to acquire a connection on a closed pool");
    }
  }());
}

// The stop reads the database as closed once the pool's close is done: the last connection, given
// back by another thread while the close waits, is closed by then (its write-ahead log folded back
// and removed), not a moment after.
TEST_F(PoolTest, CloseEndsOnceTheLastConnectionGivenBackIsClosed) {
  runtime::Runtime rt(2);
  // How the two threads interleave differs from run to run, so the race is tried 20 times, each on
  // a new file.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const auto file = dir / ("round-" + std::to_string(round) + ".db");
    Pool pool(file, PoolOptions{});
    std::optional<Lease> held(rt.block_on(pool.acquire()));
    auto& c = held->connection();
    c.execute("PRAGMA journal_mode=WAL");
    c.execute("CREATE TABLE t (v BLOB)");
    // 2000 rows of 512 bytes put about 1 MB through the log, so closing the connection has real
    // work to do and takes noticeable time.
    for (int i = 0; i < 2000; ++i) c.execute("INSERT INTO t VALUES (zeroblob(512))");
    std::atomic<bool> log_left{false};
    auto closing = asio::co_spawn(rt.executor(), [&]() -> Task<void> {
      co_await pool.close();
      // Looked up in the closing coroutine itself, right after close() ends. SQLite removes the
      // log when the last connection to the file closes cleanly.
      log_left = std::filesystem::exists(file.string() + "-wal");
    }, asio::use_future);
    while (!pool.is_closed()) std::this_thread::yield();
    // The loop above ensures that the close has begun; given back earlier, the connection would
    // not be the one it waits for.
    held.reset();
    closing.get();
    EXPECT_FALSE(log_left.load()) << "the close ended before the connection given back was closed";
  }
}

TEST_F(PoolTest, ClosingFailsTheWaitingTasks) {
  Pool pool = make_pool(1, VirtualClock::Mode::Manual);
  runtime::block_on([&]() -> Task<void> {
    auto executor = co_await asio::this_coro::executor;
    std::optional<Lease> held(co_await pool.acquire());
    std::string failure;
    asio::co_spawn(executor, [&]() -> Task<void> {
      try {
        co_await pool.run([](Connection&) {});
      } catch (const NodeError& error) {
        failure = error.text();
      }
    }, asio::detached);
    co_await settle();
    asio::co_spawn(executor, pool.close(), asio::detached);
    co_await settle();
    // The waiter fails while held is still out, so it does not have to wait for the close to end.
    EXPECT_EQ(failure, "attempted to acquire a connection on a closed pool");
    // The spawned close waits for this lease and can only end after it is given back.
    held.reset();
    co_await settle();
  }());
}

}  // namespace
}  // namespace vortan::db
