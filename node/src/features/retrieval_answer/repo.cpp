#include "features/retrieval_answer/repo.hpp"

#include "store/db/db.hpp"

namespace vortan::features::retrieval_answer::repo {

std::string_view state_name(ChallengeState state) {
  switch (state) {
    case ChallengeState::Open: return "open";
    case ChallengeState::Answered: return "answered";
    case ChallengeState::Missed: return "missed";
  }
  return "open";
}

runtime::Task<void> set_state(const db::Pool& pool, std::uint64_t challenge_id, ChallengeState state, std::uint64_t now) {
  const std::int64_t id = db::to_i64(challenge_id);
  const std::string_view name = state_name(state);
  const std::int64_t updated_at = db::to_i64(now);
  co_await pool.run(
      [](db::Connection& connection, std::string_view text, std::int64_t time, std::int64_t challenge) {
        connection.execute(
            "UPDATE retrieval_challenges SET state = ?, updated_at = ? WHERE challenge_id = ? AND role = 'provider'",
            text, time, challenge);
      },
      name, updated_at, id);
}

}  // namespace vortan::features::retrieval_answer::repo
