// The statements of `proofs`: one row per check (owner text, period, step), written only by two
// upserts. Every unsigned value goes through db::to_i64 before a statement runs (NodeError
// InvalidInput "The number is too large."); negative stored integers read as 0; an unknown state
// text fails the read with NodeError Storage "Unknown proof state: {}.". Each function runs on the
// connection it is given; callers run it on the blocking pool (db::Pool::run).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "features/proofs/types.hpp"
#include "store/db/connection.hpp"

namespace vortan::features::proofs::repo {

std::optional<ProofRecord> get(db::Connection& connection, const std::string& owner, std::uint64_t period,
                               std::uint64_t step);
// A new attempt: state proving, slots and points set, attempts + 1 (1 for a new row), error
// cleared; prove_ms and tx_hash kept.
void start_proving(db::Connection& connection, const std::string& owner, std::uint64_t period, std::uint64_t step,
                   std::uint64_t slots, std::uint64_t receipt_points, std::uint64_t updated_at);
// An outcome: prove_ms and tx_hash replaced only when given, error replaced (cleared when none);
// slots, points and attempts untouched (0 on a new row).
void set_state(db::Connection& connection, const std::string& owner, std::uint64_t period, std::uint64_t step,
               ProofState state, std::optional<std::uint64_t> prove_ms, const std::optional<std::string>& tx_hash,
               const std::optional<std::string>& error, std::uint64_t updated_at);
// Rows of `period` and later: by period, then owner, then step.
std::vector<ProofRecord> list_since(db::Connection& connection, std::uint64_t period);
// At most `limit` rows: newest period first, then owner, then step.
std::vector<ProofRecord> list_recent(db::Connection& connection, std::uint64_t limit);
// Accepted rows of the owner and step on the grid first_period + k × step below end_period.
std::uint64_t count_accepted(db::Connection& connection, const std::string& owner, std::uint64_t first_period,
                             std::uint64_t step, std::uint64_t end_period);

}  // namespace vortan::features::proofs::repo
