// The provider's side of retrieval challenges in `retrieval_challenges` (rows with role
// 'provider'): the state of each challenge this node must answer.
#pragma once

#include <cstdint>
#include <string_view>

#include "store/db/pool.hpp"

namespace vortan::features::retrieval_answer::repo {

enum class ChallengeState { Open, Answered, Missed };

// "open", "answered", "missed".
std::string_view state_name(ChallengeState state);

// Sets the state and update time (seconds since 1970) of the provider-role challenge with that
// id. A missing challenge, or one held in the owner role, is left alone without an error. Throws
// NodeError InvalidInput "The number is too large." for an id or time above 2^63 - 1, before any
// statement runs, and NodeError (kind Db) for the database.
runtime::Task<void> set_state(const db::Pool& pool, std::uint64_t challenge_id, ChallengeState state, std::uint64_t now);

}  // namespace vortan::features::retrieval_answer::repo
