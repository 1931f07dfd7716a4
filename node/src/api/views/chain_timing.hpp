// The market's timing as the views use it: read from the contract once per run and kept in the
// node's timing cell, with the last good reading stored in the settings ("chain.timing") so that
// the views keep working when the chain cannot be reached at start. Independent of the proof
// service's own copy. Safe from any task; at most one load runs at a time per cell.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/runtime/sync.hpp"
#include "base/runtime/task.hpp"
#include "features/proofs/types.hpp"

namespace vortan::chain {
class ChainClient;
}
namespace vortan::db {
class Pool;
}

namespace vortan::api::views {

using features::proofs::ChainTiming;
using TimingCell = runtime::AsyncOnceCell<ChainTiming>;

inline constexpr std::string_view kTimingSetting = "chain.timing";

// "{genesis},{period_len},{window_len}" in decimal.
std::string timing_setting_text(const ChainTiming& timing);
// The stored text split at every comma; the pieces that read as unsigned 64-bit decimals (an
// optional "+", digits only, no overflow) are kept, the others skipped. Exactly three kept pieces
// are genesis, period_len and window_len; none for any other count.
std::optional<ChainTiming> parse_timing_setting(std::string_view text);

// The cell's value; else one load: genesis(), periodLen(), windowLen() of the market in this
// order, the first failure ending the reads; on success the settings copy is written and the cell
// filled. After a failed read the settings copy fills the cell (and is not written back). Throws
// NodeError, leaving the cell empty: Db when the settings write or read fails; the chain error of
// the failed read (kind Chain, the call error's text) when there is no usable settings copy.
// Requires: the cell, the client and the pool outlive the call.
runtime::Task<ChainTiming> chain_timing(TimingCell& cell, const chain::ChainClient& chain, const db::Pool& pool);

}  // namespace vortan::api::views
