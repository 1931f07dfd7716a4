// The owner's rows of `retrieval_challenges` (role 'owner'): one per challenge this node opened,
// 'open' until a sweep settles it as 'answered' or 'missed'. Blocking; one connection per call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/db/connection.hpp"

namespace vortan::features::retrieval_challenge::repo {

struct OwnerChallenge {
  std::int64_t challenge_id = 0;
  std::int64_t order_id = 0;
  std::int64_t slot = 0;
  std::int64_t leaf_start = 0;
  std::int64_t leaf_count = 0;
  std::int64_t deadline = 0;
  std::string state;
  // When the row was last written: its opening, then its settlement. Not written by insert_open,
  // which takes the time of its own.
  std::int64_t updated_at = 0;

  friend bool operator==(const OwnerChallenge&, const OwnerChallenge&) = default;
};

struct ExpiredChallenge {
  std::int64_t challenge_id = 0;
  std::int64_t deadline = 0;
};

// An unsigned number as the table stores it: 0 from 2^63 on.
std::int64_t stored(std::uint64_t value);

// Writes the row 'open', replacing any row with the same id.
void insert_open(db::Connection& connection, const OwnerChallenge& challenge, std::int64_t now);
// The open owner rows whose deadline lies before `now`.
std::vector<ExpiredChallenge> list_expired(db::Connection& connection, std::int64_t now);
void set_state(db::Connection& connection, std::int64_t challenge_id, const std::string& state, std::int64_t now);
// Every owner row, highest challenge id first.
std::vector<OwnerChallenge> list_owner(db::Connection& connection);

}  // namespace vortan::features::retrieval_challenge::repo
