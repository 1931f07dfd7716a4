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
    runtime::block_on(pool.run([](db::Connection& c, std::uint64_t challenge, ChallengeState to,
                                  std::uint64_t at) { set_state(c, challenge, to, at); },
                               id, state, now));
  }

  std::vector<Row> rows() {
    return runtime::block_on(pool.run([](db::Connection& c) {
      return c.query_all<Row>("SELECT challenge_id, role, state, updated_at FROM retrieval_challenges ORDER BY challenge_id");
    }));
  }

  testing::TempDir dir;
  db::Pool pool = runtime::block_on(db::open(dir / "node.db"));
};

TEST_F(RetrievalAnswerRepo, SetsStateAndTimeOfTheProviderChallengeOnly) {
  set(1, ChallengeState::Answered, 20);
  set(2, ChallengeState::Missed, 30);
  set(3, ChallengeState::Missed, 40);
  EXPECT_EQ(rows(), (std::vector<Row>{{1, "provider", "answered", 20}, {2, "owner", "open", 10}}));
  set(1, ChallengeState::Missed, 21);
  EXPECT_EQ(std::get<2>(rows()[0]), "missed");
}

TEST_F(RetrievalAnswerRepo, NumbersTooLargeChangeNothing) {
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

}  // namespace
}  // namespace vortan::features::retrieval_answer::repo
