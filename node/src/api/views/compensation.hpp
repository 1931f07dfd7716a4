// The data owner's compensation rows: one JSON row per payment the market made back to it, built
// from one mirrored contract event (a provider slashed for a missed proof or retrieval, an order
// cancelled, a retrieval challenge opened), and the choice of the rows one event gives. Pure and
// safe from any thread; nothing here can fail.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string_view>
#include <vector>

#include "vortan/core/arithmetic.hpp"
#include "features/chain_sync/repo.hpp"
#include "features/orders/service.hpp"

namespace vortan::api::views {

// The row {amount, at, file_name, id, kind, order_id, period, provider, reason, slot, tx_hash}:
// `id` "{tx_hash}-{event id}-{kind}"; `order_id` the event's order id as text ("0" without one);
// `file_name` the name of the first of `files` with that order id (empty when none); `slot` and
// `period` copied from the event's data as they are (null when absent or when the data is no
// object); `provider` the event's (or null); `at` the event's time.
nlohmann::json compensation_json(const features::chain_sync::ChainEvent& event, const nlohmann::json& data,
                                 std::string_view kind, std::string_view reason, core::u128 amount,
                                 const std::vector<features::orders::FileEntry>& files);

// The rows one event gives the owner `owner` (the node's address text), in this order:
// - "Slashed": "first_miss" (or "second_miss" when `miss_number` is the number 2) with
//   `amount_to_owner`, then, unless `refund_to_owner` is 0, "period_refund" (or "unpaid_refund")
//   with it; the reason "missed_retrieval" when `cause` is the number 1, else "missed_proof";
// - "OrderCancelled": "cancel_refund", reason "cancelled", `refund`;
// - "RetrievalOpened": "retrieval_refund", reason "retrieval_opened", `refund`.
// Only events whose owner is exactly `owner` give rows: a provider is not paid back through its
// owner's challenge or cancellation. Other names, and an empty `owner`, give none. An amount that
// is absent, no text or no decimal counts 0.
std::vector<nlohmann::json> compensation_rows(const features::chain_sync::ChainEvent& event, std::string_view owner,
                                              const std::vector<features::orders::FileEntry>& files);

}  // namespace vortan::api::views
