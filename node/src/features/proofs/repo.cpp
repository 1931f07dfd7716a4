/*
 * Maps rows of the proofs table to ProofRecord and back. Both writes are upserts on owner, period
 * and step, so whichever comes first creates the row: start_proving opens an attempt and counts
 * it, and set_state stores what became of it. The reads share one column list, whose order must
 * match the tuple that record_of unpacks by position. States are stored as text through one pair
 * of conversion functions.
 */
#include "features/proofs/repo.hpp"

#include <tuple>

#include "base/error.hpp"
#include "store/db/db.hpp"

namespace vortan::features::proofs {

// These texts are stored in the table, and the statements below also spell out 'proving' and
// 'accepted'; a changed name must change there too, and rows already stored would no longer parse.
std::string_view proof_state_name(ProofState state) {
  switch (state) {
    case ProofState::Proving: return "proving";
    case ProofState::Submitted: return "submitted";
    case ProofState::Accepted: return "accepted";
    case ProofState::Failed: return "failed";
  }
  // Reached only by a value that none of the cases names.
  return "failed";
}

// Compares with the names above, so the two directions cannot drift apart. The match is exact:
// "Accepted" with a capital is refused. A new state must be added to this list as well, or its
// rows cannot be read.
ProofState parse_proof_state(std::string_view text) {
  for (auto state : {ProofState::Proving, ProofState::Submitted, ProofState::Accepted, ProofState::Failed}) {
    if (proof_state_name(state) == text) return state;
  }
  throw NodeError::storage("Unknown proof state: " + std::string(text) + ".");
}

namespace repo {
namespace {

using ProofRow = std::tuple<std::string, std::int64_t, std::int64_t, std::string, std::optional<std::int64_t>,
                            std::optional<std::string>, std::optional<std::string>, std::int64_t, std::int64_t,
                            std::int64_t, std::int64_t>;

// Keep the columns in the order of ProofRow. The text stops after the table name, so each read
// appends its own clause, starting with a space.
constexpr const char* kSelectProof =
    "SELECT owner, period, step, state, prove_ms, tx_hash, error, slots, receipt_points, attempts, updated_at\n"
    "         FROM proofs";

// A bare cast would turn -1 into 18446744073709551615; here it reads as 0.
std::uint64_t clamped(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

ProofRecord record_of(ProofRow row) {
  ProofRecord record;
  record.owner = std::move(std::get<0>(row));
  record.period = clamped(std::get<1>(row));
  record.step = clamped(std::get<2>(row));
  record.state = parse_proof_state(std::get<3>(row));
  if (std::get<4>(row)) record.prove_ms = clamped(*std::get<4>(row));
  record.tx_hash = std::move(std::get<5>(row));
  record.error = std::move(std::get<6>(row));
  record.slots = clamped(std::get<7>(row));
  record.receipt_points = clamped(std::get<8>(row));
  record.attempts = clamped(std::get<9>(row));
  record.updated_at = clamped(std::get<10>(row));
  return record;
}

// One row with an unknown state text makes record_of throw, and the whole list fails with it.
std::vector<ProofRecord> records_of(std::vector<ProofRow> rows) {
  std::vector<ProofRecord> records;
  records.reserve(rows.size());
  for (auto& row : rows) records.push_back(record_of(std::move(row)));
  return records;
}

}  // namespace

std::optional<ProofRecord> get(db::Connection& connection, const std::string& owner, std::uint64_t period,
                               std::uint64_t step) {
  auto row = connection.query_optional<ProofRow>(std::string(kSelectProof) +
                                                     " WHERE owner = ? AND period = ? AND step = ?",
                                                 owner, db::to_i64(period), db::to_i64(step));
  if (!row) return std::nullopt;
  return record_of(std::move(*row));
}

void start_proving(db::Connection& connection, const std::string& owner, std::uint64_t period, std::uint64_t step,
                   std::uint64_t slots, std::uint64_t receipt_points, std::uint64_t updated_at) {
  // In the conflict branch, excluded is the row that was to be inserted and proofs is the stored
  // one, so the count grows from the stored value: a failed check with 2 attempts becomes proving
  // with 3.
  connection.execute(
      "INSERT INTO proofs (owner, period, step, state, slots, receipt_points, attempts, updated_at)\n"
      "VALUES (?, ?, ?, 'proving', ?, ?, 1, ?)\n"
      "ON CONFLICT(owner, period, step) DO UPDATE SET state = 'proving', slots = excluded.slots,\n"
      "  receipt_points = excluded.receipt_points, attempts = proofs.attempts + 1, error = NULL,\n"
      "  updated_at = excluded.updated_at",
      owner, db::to_i64(period), db::to_i64(step), db::to_i64(slots), db::to_i64(receipt_points),
      db::to_i64(updated_at));
}

void set_state(db::Connection& connection, const std::string& owner, std::uint64_t period, std::uint64_t step,
               ProofState state, std::optional<std::uint64_t> prove_ms, const std::optional<std::string>& tx_hash,
               const std::optional<std::string>& error, std::uint64_t updated_at) {
  // An absent time stays an empty optional and is bound as NULL, which COALESCE below needs to
  // fall back on the stored value.
  std::optional<std::int64_t> stored_ms;
  if (prove_ms) stored_ms = db::to_i64(*prove_ms);
  // For example, a row submitted with prove_ms 4200 and then accepted without a time keeps 4200.
  // The error has no COALESCE on purpose of the upsert: an outcome without one clears the text of
  // an earlier failure.
  connection.execute(
      "INSERT INTO proofs (owner, period, step, state, prove_ms, tx_hash, error, updated_at)\n"
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)\n"
      "ON CONFLICT(owner, period, step) DO UPDATE SET state = excluded.state,\n"
      "  prove_ms = COALESCE(excluded.prove_ms, proofs.prove_ms), tx_hash = COALESCE(excluded.tx_hash, proofs.tx_hash),\n"
      "  error = excluded.error, updated_at = excluded.updated_at",
      owner, db::to_i64(period), db::to_i64(step), std::string(proof_state_name(state)), stored_ms, tx_hash, error,
      db::to_i64(updated_at));
}

std::vector<ProofRecord> list_since(db::Connection& connection, std::uint64_t period) {
  return records_of(connection.query_all<ProofRow>(std::string(kSelectProof) +
                                                   " WHERE period >= ? ORDER BY period, owner, step",
                                               db::to_i64(period)));
}

// Owner and step complete the key after the period, so the order has no ties and the limit cuts at
// the same row each time.
std::vector<ProofRecord> list_recent(db::Connection& connection, std::uint64_t limit) {
  return records_of(connection.query_all<ProofRow>(std::string(kSelectProof) +
                                                   " ORDER BY period DESC, owner, step LIMIT ?",
                                               db::to_i64(limit)));
}

// With first_period 10, step 5 and end_period 25 the grid is 10, 15 and 20; an accepted row at 25
// is outside, and one at 12 is off the grid. The parameters are numbered because the first period
// and the step are used more than once.
std::uint64_t count_accepted(db::Connection& connection, const std::string& owner, std::uint64_t first_period,
                             std::uint64_t step, std::uint64_t end_period) {
  return clamped(connection.query_one<std::int64_t>(
      "SELECT COUNT(*) FROM proofs WHERE owner = ?1 AND step = ?3 AND state = 'accepted'\n"
      "  AND period >= ?2 AND period < ?4 AND (period - ?2) % ?3 = 0",
      owner, db::to_i64(first_period), db::to_i64(step), db::to_i64(end_period)));
}

}  // namespace repo
}  // namespace vortan::features::proofs
