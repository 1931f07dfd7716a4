/*
 * Keeps the owner's challenges in the table `retrieval_challenges`. A row enters as 'open', is
 * found by list_expired once its deadline has passed, and drops out of that query when set_state
 * gives it another state. The functions hold nothing themselves and work on the connection they
 * are given.
 */
#include "features/retrieval_challenge/repo.hpp"

#include <limits>
#include <tuple>

namespace vortan::features::retrieval_challenge::repo {

// The range is tested before the cast: 2^63 − 1 is kept as it is, while 2^63 gives 0 instead of
// turning negative.
std::int64_t stored(std::uint64_t value) {
  return value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0
                                                                                     : static_cast<std::int64_t>(value);
}

void insert_open(db::Connection& connection, const OwnerChallenge& challenge, std::int64_t now) {
  // Role and state are fixed in the statement, so the state carried by `challenge` is not used.
  connection.execute(
      "INSERT OR REPLACE INTO retrieval_challenges (challenge_id, order_id, slot, role, leaf_start, leaf_count, "
      "deadline, state, updated_at)\n"
      "                     VALUES (?, ?, ?, 'owner', ?, ?, ?, 'open', ?)",
      challenge.challenge_id, challenge.order_id, challenge.slot, challenge.leaf_start, challenge.leaf_count,
      challenge.deadline, now);
}

std::vector<ExpiredChallenge> list_expired(db::Connection& connection, std::int64_t now) {
  using Row = std::tuple<std::int64_t, std::int64_t>;
  // The comparison is strict: a deadline of 1000 is listed at 1001 but not at 1000.
  const auto rows = connection.query_all<Row>(
      "SELECT challenge_id, deadline FROM retrieval_challenges WHERE role = 'owner' AND state = 'open' AND deadline < ?",
      now);
  std::vector<ExpiredChallenge> expired;
  for (const auto& [id, deadline] : rows) expired.push_back({id, deadline});
  return expired;
}

void set_state(db::Connection& connection, std::int64_t challenge_id, const std::string& state, std::int64_t now) {
  // The state is written as given, and an id without a row changes nothing.
  connection.execute("UPDATE retrieval_challenges SET state = ?, updated_at = ? WHERE challenge_id = ?", state, now,
                     challenge_id);
}

std::vector<OwnerChallenge> list_owner(db::Connection& connection) {
  using Row = std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::string,
                         std::int64_t>;
  // The columns must keep the order of Row and of OwnerChallenge's fields. Most are plain 64-bit
  // integers, so two swapped columns would still compile.
  const auto rows = connection.query_all<Row>(
      "SELECT challenge_id, order_id, slot, leaf_start, leaf_count, deadline, state, updated_at "
      "FROM retrieval_challenges WHERE role = 'owner' ORDER BY challenge_id DESC");
  std::vector<OwnerChallenge> challenges;
  for (const auto& [id, order, slot, start, count, deadline, state, updated_at] : rows) {
    challenges.push_back({id, order, slot, start, count, deadline, state, updated_at});
  }
  return challenges;
}

}  // namespace vortan::features::retrieval_challenge::repo
