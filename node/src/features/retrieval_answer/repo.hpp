// The provider's side of retrieval challenges in `retrieval_challenges` (rows with role
// 'provider'): the state of each challenge this node must answer, and the per-wallet cursor of the
// scan for new ones in the settings. Every unsigned 64-bit value bound goes through db::to_i64
// (NodeError InvalidInput "The number is too large." before any statement runs). Each function
// runs one statement on the connection it is given; callers run it on the blocking pool
// (db::Pool::run).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/hex.hpp"
#include "features/retrieval_answer/types.hpp"
#include "store/db/connection.hpp"

namespace vortan::features::retrieval_answer::repo {

// "open", "answered", "missed".
std::string_view state_name(ChallengeState state);

// The settings key of the scan cursor of one provider address: the first block the scan has not
// covered for it. Kept per address so that another wallet is scanned from its own start.
std::string cursor_key(const hex::Address& provider);

// Sets the state and update time (seconds since 1970) of the provider-role challenge with that
// id. A missing challenge, or one held in the owner role, is left alone without an error. Throws
// NodeError InvalidInput "The number is too large." for an id or time above 2^63 - 1, before any
// statement runs, and db::Error for the database.
void set_state(db::Connection& connection, std::uint64_t challenge_id, ChallengeState state, std::uint64_t now);

// Whether a row of that id exists, in either role.
bool challenge_exists(db::Connection& connection, std::uint64_t challenge_id);
// A provider row with the contract's view; an existing row of that id is left as it is.
void insert_challenge(db::Connection& connection, std::uint64_t challenge_id, const ChainChallenge& challenge,
                      std::uint64_t now);

// The columns of an open-challenge row: challenge_id, order_id, slot, leaf_start, leaf_count,
// deadline, state, updated_at.
using OpenRow = std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                           std::string, std::int64_t>;
// Negative numbers read as 0, a slot outside 0..2^32-2 as 2^32-1, a leaf count outside
// 0..2^32-1 as 0, "open" and "answered" as themselves and any other state as missed.
RetrievalChallenge row_to_challenge(OpenRow row);
std::vector<RetrievalChallenge> map_rows(std::vector<OpenRow> rows);
// The open provider rows, earliest deadline first.
std::vector<RetrievalChallenge> list_open(db::Connection& connection);

}  // namespace vortan::features::retrieval_answer::repo
