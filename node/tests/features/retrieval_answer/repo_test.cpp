/*
 * Runs the repository functions for a provider's retrieval challenges against a real database in a
 * temporary directory, and the row mapping and cursor key without one. The fixture seeds one
 * challenge held as provider and one held as owner, so a function that ignored the role would show
 * up in the second row. Each database test changes the table through the pool and then reads it
 * back for an exact comparison.
 */
#include "features/retrieval_answer/repo.hpp"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "store/db/db.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::features::retrieval_answer::repo {
namespace {

using Row = std::tuple<std::int64_t, std::string, std::string, std::int64_t>;

class RetrievalAnswerRepo : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime::block_on(pool.run([](db::Connection& c) {
      c.execute("INSERT INTO retrieval_challenges VALUES (1, 9, 0, 'provider', 0, 4, 500, 'open', 10)");
      c.execute("INSERT INTO retrieval_challenges VALUES (2, 9, 1, 'owner', 0, 4, 500, 'open', 10)");
    }));
  }

  // One update, on the blocking pool as the service runs it.
  void set(std::uint64_t id, ChallengeState state, std::uint64_t now) {
    // The values travel as arguments behind the lambda, which captures nothing. block_on waits for
    // the job and passes on what it throws, which the test of too large numbers relies on.
    runtime::block_on(pool.run([](db::Connection& c, std::uint64_t challenge, ChallengeState to,
                                  std::uint64_t at) { set_state(c, challenge, to, at); },
                               id, state, now));
  }

  std::vector<Row> rows() {
    return runtime::block_on(pool.run([](db::Connection& c) {
      return c.query_all<Row>("SELECT challenge_id, role, state, updated_at FROM retrieval_challenges ORDER BY challenge_id");
    }));
  }

  // The directory must be declared before the pool: the pool opens its file there at construction
  // and is destroyed first.
  testing::TempDir dir;
  db::Pool pool = runtime::block_on(db::open(dir / "node.db"));
};

TEST_F(RetrievalAnswerRepo, SetsStateAndTimeOfTheProviderChallengeOnly) {
  set(1, ChallengeState::Answered, 20);
  set(2, ChallengeState::Missed, 30);
  set(3, ChallengeState::Missed, 40);
  // Row 2 keeps its state because it is held as owner, and id 3 has no row: that update neither
  // throws nor inserts one.
  EXPECT_EQ(rows(), (std::vector<Row>{{1, "provider", "answered", 20}, {2, "owner", "open", 10}}));
  set(1, ChallengeState::Missed, 21);
  // An answered row can still become missed, since set_state overwrites the state without checking
  // the old one.
  EXPECT_EQ(std::get<2>(rows()[0]), "missed");
}

TEST_F(RetrievalAnswerRepo, NumbersTooLargeChangeNothing) {
  // 2^63 is one above the largest signed 64-bit integer, the type the rows are read back as.
  const std::uint64_t too_large = std::uint64_t{1} << 63;
  for (const auto& [id, now] : {std::pair{too_large, std::uint64_t{20}}, std::pair{std::uint64_t{1}, too_large}}) {
    try {
      set(id, ChallengeState::Answered, now);
      ADD_FAILURE();
    } catch (const NodeError& error) {
      EXPECT_EQ(error.kind(), NodeError::Kind::InvalidInput);
      EXPECT_EQ(error.text(), "The number is too large.");
    }
  }
  EXPECT_EQ(rows(), (std::vector<Row>{{1, "provider", "open", 10}, {2, "owner", "open", 10}}));
}

TEST_F(RetrievalAnswerRepo, ChallengesAreInsertedOnceAndListedByDeadline) {
  runtime::block_on(pool.run([](db::Connection& c) {
    insert_challenge(c, 3, ChainChallenge{9, 2, 5, 4, 300, ChallengeState::Open}, 11);
    // Id 3 is already held, so this insert is dropped: the row keeps deadline 300, state open and
    // time 11.
    insert_challenge(c, 3, ChainChallenge{9, 2, 5, 4, 100, ChallengeState::Missed}, 12);
    insert_challenge(c, 2, ChainChallenge{9, 2, 5, 4, 100, ChallengeState::Open}, 12);  // held as 'owner'
    insert_challenge(c, 4, ChainChallenge{8, 0, 0, 1, 400, ChallengeState::Missed}, 12);
  }));
  const auto exists = [this](std::uint64_t id) {
    return runtime::block_on(pool.run([](db::Connection& c, std::uint64_t challenge) { return challenge_exists(c, challenge); }, id));
  };
  EXPECT_TRUE(exists(2));
  EXPECT_TRUE(exists(3));
  EXPECT_FALSE(exists(5));
  const auto open = runtime::block_on(pool.run([](db::Connection& c) { return list_open(c); }));
  // Row 2 is left out for its role and row 4 for its state. Id 3 comes before id 1 because
  // deadline 300 is before 500.
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0], (RetrievalChallenge{3, 9, 2, "provider", 5, 4, 300, ChallengeState::Open, 11}));
  EXPECT_EQ(open[1].challenge_id, 1u);
}

TEST(RetrievalAnswerRows, StoredValuesOutsideTheirRangesReadAsTheirFallbacks) {
  struct Case {
    const char* name;
    OpenRow row;
    RetrievalChallenge expected;
  };
  // Negative numbers read as 0, except the slot, which becomes 4294967295. State names are
  // case-sensitive: "Open" is unknown and falls back to Missed.
  const std::vector<Case> cases{
      {"negative numbers", {-1, -2, -3, -4, -5, -6, "open", -7}, {0, 0, 4294967295u, "provider", 0, 0, 0, ChallengeState::Open, 0}},
      {"slot at 2^32 - 1", {1, 2, 4294967295, 4, 4294967295, 6, "answered", 7},
       {1, 2, 4294967295u, "provider", 4, 4294967295u, 6, ChallengeState::Answered, 7}},
      {"slot just below", {1, 2, 4294967294, 4, 4294967296, 6, "Open", 7},
       {1, 2, 4294967294u, "provider", 4, 0, 6, ChallengeState::Missed, 7}},
  };
  std::vector<OpenRow> rows;
  for (const auto& c : cases) rows.push_back(c.row);
  const auto mapped = map_rows(rows);
  ASSERT_EQ(mapped.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(mapped[i], cases[i].expected) << cases[i].name;
}

// The address is given in capitals and the key holds it in lower case, so the spelling of an
// address cannot split its cursor in two.
TEST(RetrievalAnswerRows, TheCursorKeyNamesTheAddress) {
  EXPECT_EQ(cursor_key(*hex::Address::parse("0x" + std::string(40, 'A'))),
            "provider.retrieval.next_block.0x" + std::string(40, 'a'));
}

}  // namespace
}  // namespace vortan::features::retrieval_answer::repo
