/*
 * Keeps the outcome of each missed-proof report as an outbox row and reads it back by state. A
 * scan looks up a check's state first, then records what its send came to, or deletes the waiting
 * row when no report is needed; the key lists feed waiting reports into later scans. The record
 * functions are upserts on the business key, so a row can move between 'pending' and 'failed' but,
 * once 'confirmed', is not changed by them.
 */
#include "features/slashing_watch/repo.hpp"

namespace vortan::features::slashing_watch::repo {
namespace {

// The watch's own keys: the provider's self-report ("report_missed_proof:…") shares the kind and
// goes through the outbox's sending, so its failed rows are not the owner's to approve. GLOB, as
// LIKE would take the key's underscore for any character.
constexpr const char* kWatchRows = "kind = 'report_missed_proof' AND business_key GLOB 'missed_proof:*'";

// An upsert keeps the row's id, so the order follows when a report was first recorded, not its
// latest failure.
std::vector<std::string> keys_in_state(db::Connection& connection, const char* state) {
  return connection.query_all<std::string>(std::string("SELECT business_key FROM outbox WHERE state = ? AND ") +
                                               kWatchRows + " ORDER BY id",
                                           std::string(state));
}

}  // namespace

std::optional<ReportState> report_state(db::Connection& connection, const std::string& key) {
  const auto state = connection.query_optional<std::string>(
      std::string("SELECT state FROM outbox WHERE business_key = ? AND ") + kWatchRows, key);
  if (!state) return std::nullopt;
  if (*state == "confirmed") return ReportState::Confirmed;
  if (*state == "failed") return ReportState::AwaitingApproval;
  if (*state == "pending") return ReportState::Unsent;
  // Another state reads like no row, so the scan goes on to ask the chain.
  return std::nullopt;
}

void record_reported(db::Connection& connection, const std::string& key, const std::string& tx_hash,
                     std::int64_t at) {
  // A first report inserts; a waiting row is updated in place, keeps its created_at and loses its
  // old error. On a confirmed row the WHERE turns the update into a no-op without an error, so a
  // second hash never replaces the first.
  connection.execute(
      "INSERT INTO outbox (business_key, kind, payload, state, tx_hash, created_at, updated_at) "
      "VALUES (?, 'report_missed_proof', '', 'confirmed', ?, ?, ?) "
      "ON CONFLICT(business_key) DO UPDATE SET state = 'confirmed', tx_hash = excluded.tx_hash, error = NULL, "
      "updated_at = excluded.updated_at WHERE outbox.state <> 'confirmed'",
      key, tx_hash, at, at);
}

void record_awaiting_approval(db::Connection& connection, const std::string& key, const std::string& answer,
                              std::int64_t at) {
  connection.execute(
      "INSERT INTO outbox (business_key, kind, payload, state, error, created_at, updated_at) "
      "VALUES (?, 'report_missed_proof', '', 'failed', ?, ?, ?) "
      "ON CONFLICT(business_key) DO UPDATE SET state = 'failed', error = excluded.error, "
      "updated_at = excluded.updated_at WHERE outbox.state <> 'confirmed'",
      key, answer, at, at);
}

void record_unsent(db::Connection& connection, const std::string& key, const std::string& reason, std::int64_t at) {
  // This also takes over a 'failed' row: when the user's scan resends a turned-down report and gas
  // is short, the row becomes 'pending' and timed scans retry it.
  connection.execute(
      "INSERT INTO outbox (business_key, kind, payload, state, error, created_at, updated_at) "
      "VALUES (?, 'report_missed_proof', '', 'pending', ?, ?, ?) "
      "ON CONFLICT(business_key) DO UPDATE SET state = 'pending', error = excluded.error, "
      "updated_at = excluded.updated_at WHERE outbox.state <> 'confirmed'",
      key, reason, at, at);
}

void forget_unsent(db::Connection& connection, const std::string& key) {
  // Deleting a confirmed row would let a later run report the check again, hence the state list.
  connection.execute(
      std::string("DELETE FROM outbox WHERE business_key = ? AND state IN ('failed', 'pending') AND ") + kWatchRows,
      key);
}

std::vector<std::string> awaiting_approval(db::Connection& connection) { return keys_in_state(connection, "failed"); }

std::int64_t count_awaiting_approval(db::Connection& connection) {
  return connection.query_one<std::int64_t>(std::string("SELECT COUNT(*) FROM outbox WHERE state = 'failed' AND ") +
                                            kWatchRows);
}

std::vector<std::string> unsent(db::Connection& connection) { return keys_in_state(connection, "pending"); }

std::int64_t count_unsent(db::Connection& connection) {
  return connection.query_one<std::int64_t>(std::string("SELECT COUNT(*) FROM outbox WHERE state = 'pending' AND ") +
                                            kWatchRows);
}

std::optional<std::string> oldest_unsent_reason(db::Connection& connection) {
  // COALESCE makes a NULL error an empty text, so an empty optional means only that no row is
  // pending.
  return connection.query_optional<std::string>(
      std::string("SELECT COALESCE(error, '') FROM outbox WHERE state = 'pending' AND ") + kWatchRows +
      " ORDER BY id LIMIT 1");
}

}  // namespace vortan::features::slashing_watch::repo
