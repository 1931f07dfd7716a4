// The owner's files list for the renting page: the uploads still in the local queue, then one
// entry per order of the node's wallet with its money, schedule, slot counts and status; and the
// order total that the list shows as `locked`. Reads only. Safe from any task.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "api/views/chain_timing.hpp"
#include "base/runtime/task.hpp"
#include "vortan/core/arithmetic.hpp"

namespace vortan::features::chain_sync {
class ChainSyncService;
}
namespace vortan::features::orders {
class OrderService;
struct UploadView;
}  // namespace vortan::features::orders

namespace vortan::api::views {

// An order's check interval and count as the mirror holds them.
struct OrderSchedule {
  std::int64_t step = 0;
  std::int64_t checks = 0;
};

// per_check × checks × max(slots, 0), each product saturating at 2^128 - 1. With a schedule:
// every = max(step, 1), checks = max(checks, 0). Without one: d = max(duration, 0), every =
// core::check_count(d, period_len), checks = ceil(d / every). per_check is the `per_check` text
// (parse_u128); when that reads 0, the storage cost of one check at `price` for max(shard_bytes, 0)
// bytes over every × period_len seconds (0 when that overflows).
core::u128 order_total_cost(std::uint64_t period_len, std::optional<OrderSchedule> schedule, std::string_view price,
                            std::string_view per_check, std::int64_t shard_bytes, std::int64_t duration,
                            std::int64_t slots);

// A queued upload as the list and the queue commands show it: {created_at, duration, error, k,
// kind, name, order_id (null), percent, price, size_bytes, status, total_slots, upload_id}.
nlohmann::json upload_entry_json(const features::orders::UploadView& upload);

// What the files list is built from besides the services.
struct FilesContext {
  ChainTiming timing;      // genesis 0 and period length 1 when the timing cannot be had
  bool timing_known = true;  // false with that stand-in: no check is then known to be overdue
  std::uint64_t now = 0;   // the node clock
  std::string owner;       // the wallet address text, "" without a wallet
  std::string web_url;     // the public reading page's site
};

// The list: the queued uploads newest first, then the wallet's orders highest id first, each
// kept when there is no search text or its lower-cased name holds the lower-cased text. Money from
// every mirrored event of the owner's orders; each order's proofs accepted and checks missed. An order is at risk while one of its
// matched slots has a proof overdue: a miss with no later proof, or a check past its window
// unproven. Throws NodeError (Db) of any read.
runtime::Task<nlohmann::json> files_view(const features::orders::OrderService& orders,
                                         const features::chain_sync::ChainSyncService& mirror, FilesContext context,
                                         std::optional<std::string> search);

// What each of the owner's orders shows in its files row besides its progress, as one text per
// order id in decimal: the row's status and the id of the order's newest mirrored event (which
// moves its money). The publisher compares it so that a change the row would show reloads the
// window's list. Three reads whatever the number of orders. Throws NodeError (Db).
runtime::Task<std::map<std::string, std::string>> order_row_facts(const features::chain_sync::ChainSyncService& mirror,
                                                                  FilesContext context);

}  // namespace vortan::api::views
