// The proofs table's two upserts and four reads on a real database file: what each upsert keeps
// and clears, clamping of negative stored values, unknown states, the grid of count_accepted and
// the bounds of the lists.
#include "features/proofs/repo.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "base/runtime/runtime.hpp"
#include "store/db/db.hpp"
#include "support/error_of.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::features::proofs::repo {
namespace {

using test_support::error_of;

// Runs each repository function against a fresh database in a temporary directory, reaching it
// through the pool as tasks that the test waits for. Rows are written with the two upserts, or
// with raw SQL where a test needs values the upserts would not store, and then read back as whole
// records or lists. A row is identified by owner, period and step together. Calls expected to fail
// go to the pool directly, so that error_of can take the error from the task.
class ProofRepoTest : public ::testing::Test {
 protected:
  // Blocks until the work has run on a pooled connection and returns its result, so consecutive
  // calls see each other's writes.
  template <class F>
  auto on_db(F work) {
    return runtime::block_on(pool.run(std::move(work)));
  }

  // Declared before the pool, so it is destroyed after it and the directory outlives the open
  // database.
  vortan::testing::TempDir dir;
  db::Pool pool = runtime::block_on(db::open(dir.path() / "node.db"));
};

TEST_F(ProofRepoTest, UpsertsKeepAndClearWhatTheyShould) {
  on_db([](db::Connection& c) {
    // After the key and state come prove_ms, tx_hash, the error and the time of the update.
    set_state(c, "0xab", 5, 1, ProofState::Accepted, 40, std::string("0xtx"), std::nullopt, 10);
  });
  auto row = on_db([](db::Connection& c) { return get(c, "0xab", 5, 1); });
  ASSERT_TRUE(row);
  // The three zeros are the two numbers that start_proving sets and the attempt count, none of
  // which set_state touches.
  EXPECT_EQ(*row, (ProofRecord{"0xab", 5, 1, ProofState::Accepted, 40, "0xtx", std::nullopt, 0, 0, 0, 10}));

  // A failure keeps prove_ms and tx_hash; a new attempt clears the error and counts.
  on_db([](db::Connection& c) {
    // An empty prove_ms or tx_hash means keep what is stored, as the 40 and the hash below show.
    set_state(c, "0xab", 5, 1, ProofState::Failed, std::nullopt, std::nullopt, std::string("Broke."), 11);
  });
  row = on_db([](db::Connection& c) { return get(c, "0xab", 5, 1); });
  EXPECT_EQ(row->error, "Broke.");
  EXPECT_EQ(row->prove_ms, 40u);
  EXPECT_EQ(row->tx_hash, "0xtx");
  on_db([](db::Connection& c) { start_proving(c, "0xab", 5, 1, 3, 9, 12); });
  row = on_db([](db::Connection& c) { return get(c, "0xab", 5, 1); });
  // The attempt count rises from 0 to 1, while prove_ms and tx_hash survive from the earlier run.
  EXPECT_EQ(*row, (ProofRecord{"0xab", 5, 1, ProofState::Proving, 40, "0xtx", std::nullopt, 3, 9, 1, 12}));
  on_db([](db::Connection& c) { start_proving(c, "0xab", 5, 1, 4, 0, 13); });
  // A second start on the same row adds to the count instead of resetting it.
  EXPECT_EQ(on_db([](db::Connection& c) { return get(c, "0xab", 5, 1); })->attempts, 2u);

  // A new row from start_proving.
  on_db([](db::Connection& c) { start_proving(c, "0xcd", 6, 2, 1, 0, 14); });
  // A row created by start_proving begins at attempt 1, not 0.
  EXPECT_EQ(*on_db([](db::Connection& c) { return get(c, "0xcd", 6, 2); }),
            (ProofRecord{"0xcd", 6, 2, ProofState::Proving, std::nullopt, std::nullopt, std::nullopt, 1, 0, 1, 14}));
  // Same owner and period with another step is a different row.
  EXPECT_FALSE(on_db([](db::Connection& c) { return get(c, "0xcd", 6, 3); }));
}

TEST_F(ProofRepoTest, ReadingClampsAndRefusesUnknownStates) {
  on_db([](db::Connection& c) {
    // Written as raw SQL because the upserts take unsigned numbers and could not store these.
    c.execute("INSERT INTO proofs (owner, period, step, state, prove_ms, attempts, updated_at) "
              "VALUES ('0xab', 1, 1, 'failed', -5, -2, -1)");
  });
  const auto row = on_db([](db::Connection& c) { return get(c, "0xab", 1, 1); });
  EXPECT_EQ(row->prove_ms, 0u);
  EXPECT_EQ(row->attempts, 0u);
  EXPECT_EQ(row->updated_at, 0u);

  on_db([](db::Connection& c) {
    c.execute("PRAGMA ignore_check_constraints = ON");
    c.execute("INSERT INTO proofs (owner, period, step, state) VALUES ('0xab', 2, 1, 'lost')");
  });
  // One unreadable row fails the whole list; it is not skipped.
  const auto error = error_of(pool.run([](db::Connection& c) { return list_since(c, 0); }));
  EXPECT_EQ(error.kind(), NodeError::Kind::Storage);
  EXPECT_EQ(error.text(), "Unknown proof state: lost.");

  const auto big = error_of(pool.run([](db::Connection& c) {
    // SQLite integers are signed 64-bit, so 2^64 - 1 does not fit and is refused rather than
    // stored as a negative number.
    start_proving(c, "0xab", std::numeric_limits<std::uint64_t>::max(), 1, 0, 0, 0);
  }));
  EXPECT_EQ(big.text(), "The number is too large.");
}

TEST_F(ProofRepoTest, ListsAndAcceptedCountOnTheGrid) {
  on_db([](db::Connection& c) {
    for (std::uint64_t period : {4, 6, 7, 8, 10}) {
      set_state(c, "0xab", period, 2, ProofState::Accepted, std::nullopt, std::nullopt, std::nullopt, 1);
    }
    set_state(c, "0xab", 12, 2, ProofState::Failed, std::nullopt, std::nullopt, std::string("x"), 1);
    // This row and the next lie on the grid at 6, so just the owner and step filters keep them out
    // of the count.
    set_state(c, "0xcd", 6, 2, ProofState::Accepted, std::nullopt, std::nullopt, std::nullopt, 1);
    set_state(c, "0xab", 6, 3, ProofState::Accepted, std::nullopt, std::nullopt, std::nullopt, 1);
  });
  // Grid 4, 6, 8 below 10: the row at 7 is off the grid, the one at 10 past the end.
  EXPECT_EQ(on_db([](db::Connection& c) { return count_accepted(c, "0xab", 4, 2, 10); }), 3u);
  // The end is exclusive, so a range that ends where it starts is empty.
  EXPECT_EQ(on_db([](db::Connection& c) { return count_accepted(c, "0xab", 4, 2, 4); }), 0u);

  // The lower bound is inclusive and the order ascending: 8, 10 and 12, the failed row among them.
  const auto since = on_db([](db::Connection& c) { return list_since(c, 8); });
  ASSERT_EQ(since.size(), 3u);
  EXPECT_EQ(since[0].period, 8u);
  EXPECT_EQ(since[2].period, 12u);
  // Newest first, cut off at the limit.
  const auto recent = on_db([](db::Connection& c) { return list_recent(c, 3); });
  ASSERT_EQ(recent.size(), 3u);
  EXPECT_EQ(recent[0].period, 12u);
  EXPECT_EQ(recent[1].period, 10u);
  EXPECT_EQ(recent[2].period, 8u);
  EXPECT_TRUE(on_db([](db::Connection& c) { return list_recent(c, 0); }).empty());
  // Three rows share period 6; ties are ordered by owner and then by step.
  const auto six = on_db([](db::Connection& c) { return list_since(c, 6); });
  EXPECT_EQ(six[0].owner, "0xab");
  EXPECT_EQ(six[0].step, 2u);
  EXPECT_EQ(six[1].step, 3u);
  EXPECT_EQ(six[2].owner, "0xcd");
}

}  // namespace
}  // namespace vortan::features::proofs::repo
