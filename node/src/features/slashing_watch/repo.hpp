// The statements of the missed-proof watch on `outbox`: one row per reported check under
// "missed_proof:{provider}:{period}:{step}", 'confirmed' with the report's hash once mined,
// 'failed' with the wallet's answer while the owner turned the report down in the browser wallet
// (or left it unanswered there) and it waits to be asked again, or 'pending' with the reason while
// its send failed otherwise (no ETH for gas, an endpoint that refused it) and every scan tries it
// again. Only the watch writes these rows. Each function runs one statement on the connection it
// is given; callers run it on the blocking pool (db::Pool::run). Throws db::Error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/db/connection.hpp"

namespace vortan::features::slashing_watch::repo {

enum class ReportState { Confirmed, AwaitingApproval, Unsent };

// The row's state under the key; none without a row.
std::optional<ReportState> report_state(db::Connection& connection, const std::string& key);
// The report mined under `tx_hash`: a row waiting to be sent becomes confirmed; a confirmed row
// keeps its hash.
void record_reported(db::Connection& connection, const std::string& key, const std::string& tx_hash,
                     std::int64_t at);
// The report turned down in the wallet with `answer`: it waits for the user. A confirmed row stays.
void record_awaiting_approval(db::Connection& connection, const std::string& key, const std::string& answer,
                              std::int64_t at);
// The report's send failed with `reason` for a cause the user's approval does not change: it waits
// to be sent again. A confirmed row stays.
void record_unsent(db::Connection& connection, const std::string& key, const std::string& reason, std::int64_t at);
// The check needs no report any more (reported by someone, proven, or its dataset empty): a row
// waiting to be sent goes. A confirmed row stays.
void forget_unsent(db::Connection& connection, const std::string& key);
// The keys of the reports that wait for the user's approval, oldest first.
std::vector<std::string> awaiting_approval(db::Connection& connection);
std::int64_t count_awaiting_approval(db::Connection& connection);
// The keys of the reports whose send failed for another cause, oldest first.
std::vector<std::string> unsent(db::Connection& connection);
// How many of them there are, and the reason the oldest was last not sent; none without one.
std::int64_t count_unsent(db::Connection& connection);
std::optional<std::string> oldest_unsent_reason(db::Connection& connection);

}  // namespace vortan::features::slashing_watch::repo
