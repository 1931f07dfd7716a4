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

void set_state(db::Connection& connection, std::uint64_t challenge_id, ChallengeState state, std::uint64_t now) {
  const std::int64_t id = db::to_i64(challenge_id);
  const std::int64_t updated_at = db::to_i64(now);
  connection.execute(
      "UPDATE retrieval_challenges SET state = ?, updated_at = ? WHERE challenge_id = ? AND role = 'provider'",
      state_name(state), updated_at, id);
}

}  // namespace vortan::features::retrieval_answer::repo
