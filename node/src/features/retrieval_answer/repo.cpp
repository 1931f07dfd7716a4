/*
 * Maps challenges between the contract's status numbers, the state enum and the rows of one table.
 * A row enters with the contract's view through insert_challenge, is returned by list_open while
 * its state is open, and drops out of that list once set_state writes another state. Values too
 * large for a signed 64-bit column are refused on writing, whereas row_to_challenge replaces odd
 * stored values instead of failing. The names from state_name must stay equal to the literals in
 * the query and in row_to_challenge.
 */
#include "features/retrieval_answer/repo.hpp"

#include <limits>

#include "store/db/db.hpp"

namespace vortan::features::retrieval_answer {

// Any status other than 0 and 1 counts as missed, so an unfamiliar number closes the row rather
// than leaving it to be answered.
ChallengeState challenge_state_of_status(std::uint8_t status) {
  switch (status) {
    case 0: return ChallengeState::Open;
    case 1: return ChallengeState::Answered;
    default: return ChallengeState::Missed;
  }
}

namespace repo {
namespace {

// A plain cast would turn -1 into 18446744073709551615; 0 keeps a damaged row from showing a huge
// id, time or leaf index.
std::uint64_t stored_u64(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

}  // namespace

std::string_view state_name(ChallengeState state) {
  switch (state) {
    case ChallengeState::Open: return "open";
    case ChallengeState::Answered: return "answered";
    case ChallengeState::Missed: return "missed";
  }
  // Reached only by a value outside the enum; the switch has no default case, which lets a
  // compiler warn when a new state is not handled.
  return "open";
}

std::string cursor_key(const hex::Address& provider) { return "provider.retrieval.next_block." + provider.text(); }

// Both numbers are converted first, so an oversized one throws while the row is still untouched.
void set_state(db::Connection& connection, std::uint64_t challenge_id, ChallengeState state, std::uint64_t now) {
  const std::int64_t id = db::to_i64(challenge_id);
  const std::int64_t updated_at = db::to_i64(now);
  connection.execute(
      "UPDATE retrieval_challenges SET state = ?, updated_at = ?\n         WHERE challenge_id = ? AND role = 'provider'",
      state_name(state), updated_at, id);
}

bool challenge_exists(db::Connection& connection, std::uint64_t challenge_id) {
  const std::int64_t id = db::to_i64(challenge_id);
  return connection.query_one<std::int64_t>("SELECT COUNT(*) FROM retrieval_challenges WHERE challenge_id = ?", id) > 0;
}

// The conflict clause means that reading the same blocks twice does not reset a row: one already
// marked answered keeps that state and its update time.
void insert_challenge(db::Connection& connection, std::uint64_t challenge_id, const ChainChallenge& challenge,
                      std::uint64_t now) {
  const std::int64_t id = db::to_i64(challenge_id);
  const std::int64_t order_id = db::to_i64(challenge.order_id);
  const std::int64_t leaf_start = db::to_i64(challenge.leaf_start);
  const std::int64_t deadline = db::to_i64(challenge.deadline);
  const std::int64_t updated_at = db::to_i64(now);
  connection.execute(
      "INSERT INTO retrieval_challenges\n             (challenge_id, order_id, slot, role, leaf_start, leaf_count, "
      "deadline, state, updated_at)\n         VALUES (?, ?, ?, 'provider', ?, ?, ?, ?, ?)\n         ON "
      "CONFLICT(challenge_id) DO NOTHING",
      id, order_id, static_cast<std::int64_t>(challenge.slot), leaf_start,
      static_cast<std::int64_t>(challenge.leaf_count), deadline, state_name(challenge.state), updated_at);
}

RetrievalChallenge row_to_challenge(OpenRow row) {
  auto& [id, order_id, slot, leaf_start, leaf_count, deadline, state, updated_at] = row;
  RetrievalChallenge challenge;
  challenge.challenge_id = stored_u64(id);
  challenge.order_id = stored_u64(order_id);
  constexpr std::int64_t max_u32 = std::numeric_limits<std::uint32_t>::max();
  // The comparison is strict because 2^32-1 doubles as the mark for an invalid slot: 7 stays 7,
  // while -1 and 4294967296 both become 4294967295.
  challenge.slot = slot >= 0 && slot < max_u32 ? static_cast<std::uint32_t>(slot) : std::numeric_limits<std::uint32_t>::max();
  challenge.role = "provider";
  challenge.leaf_start = stored_u64(leaf_start);
  // Here the upper bound is included, since 0 is the fallback: 4294967295 is kept and 4294967296
  // reads as 0, an empty range.
  challenge.leaf_count = leaf_count >= 0 && leaf_count <= max_u32 ? static_cast<std::uint32_t>(leaf_count) : 0;
  challenge.deadline = stored_u64(deadline);
  challenge.state = state == "open" ? ChallengeState::Open
                    : state == "answered" ? ChallengeState::Answered
                                          : ChallengeState::Missed;
  challenge.updated_at = stored_u64(updated_at);
  return challenge;
}

// Keeps the order of the rows, on which the order of answering depends.
std::vector<RetrievalChallenge> map_rows(std::vector<OpenRow> rows) {
  std::vector<RetrievalChallenge> challenges;
  challenges.reserve(rows.size());
  for (auto& row : rows) challenges.push_back(row_to_challenge(std::move(row)));
  return challenges;
}

// Answers are sent one after another and each waits for its confirmation, so sorting by deadline
// gives the most urgent challenge the first turn.
std::vector<RetrievalChallenge> list_open(db::Connection& connection) {
  return map_rows(connection.query_all<OpenRow>(
      "SELECT challenge_id, order_id, slot, leaf_start, leaf_count, deadline, state, updated_at\n         FROM "
      "retrieval_challenges WHERE role = 'provider' AND state = 'open' ORDER BY deadline"));
}

}  // namespace repo
}  // namespace vortan::features::retrieval_answer
