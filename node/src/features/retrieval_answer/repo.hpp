// The provider's side of retrieval challenges in `retrieval_challenges` (rows with role
// 'provider'): the state of each challenge this node must answer. Each function runs one
// statement on the connection it is given; callers run it on the blocking pool (db::Pool::run).
#pragma once

#include <cstdint>
#include <string_view>

#include "store/db/connection.hpp"

namespace vortan::features::retrieval_answer::repo {

enum class ChallengeState { Open, Answered, Missed };

// "open", "answered", "missed".
std::string_view state_name(ChallengeState state);

// Sets the state and update time (seconds since 1970) of the provider-role challenge with that
// id. A missing challenge, or one held in the owner role, is left alone without an error. Throws
// NodeError InvalidInput "The number is too large." for an id or time above 2^63 - 1, before any
// statement runs, and db::Error for the database.
void set_state(db::Connection& connection, std::uint64_t challenge_id, ChallengeState state, std::uint64_t now);

}  // namespace vortan::features::retrieval_answer::repo
