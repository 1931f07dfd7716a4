// The commands through which the renting side looks at a file or folder before uploading it, puts
// uploads into the order service's queue and steers them (cancel, retry, remove), and places one
// file's order in a single call. Each reads the command's JSON argument `req` strictly ("Invalid
// request: {}.") before anything else, runs the order service's operation of the same name
// (features/orders/service.hpp, where the rules are) and answers JSON, or throws NodeError.
// inspect_upload is read-only; the others change the queue. Safe from any task.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/reader.hpp"
#include "base/runtime/task.hpp"
#include "features/orders/pricing.hpp"

namespace vortan::features::orders {
class OrderService;
}

namespace vortan::api::commands {

// A price choice as the interface tags it: an object whose `tag` member is "manual" (beside a
// decimal `price` text) or "market" (beside a u32 `slippage_bps`). `name` is how the messages call
// the record ("internally tagged enum PriceChoice").
features::orders::pricing::PricingRequest read_tagged_price(json::Cursor& cursor, std::string_view name,
                                                            std::string_view tag);

// {path} -> the inspection at the suggested k
runtime::Task<nlohmann::json> inspect_upload(const features::orders::OrderService& orders, const nlohmann::json& req);
// {path, k, price, duration} -> the entry of the queued upload
runtime::Task<nlohmann::json> start_upload(features::orders::OrderService& orders, const nlohmann::json& req);
// {upload_id} -> null once the upload is gone, or the entry of the upload kept for the browser
// wallet, which may still send its order
runtime::Task<nlohmann::json> cancel_upload(features::orders::OrderService& orders, const nlohmann::json& req);
// {upload_id} -> the entry of the upload queued again
runtime::Task<nlohmann::json> retry_upload(features::orders::OrderService& orders, const nlohmann::json& req);
// {upload_id} -> null
runtime::Task<nlohmann::json> remove_upload(features::orders::OrderService& orders, const nlohmann::json& req);
// {path, duration, price: {kind, ...}, k?} -> the placed order, once it is on the market
runtime::Task<nlohmann::json> place_order_file(features::orders::OrderService& orders, const nlohmann::json& req);

// The files list's search text: none for a null `req`, else {query?}.
std::optional<std::string> read_files_query(const nlohmann::json& req);
// {order_id} as an unsigned 64-bit decimal ("Invalid order_id." otherwise).
std::uint64_t read_order_id(const nlohmann::json& req);

}  // namespace vortan::api::commands
