/*
 * Turns the JSON argument of each hosting command into a typed record. Each parser hands
 * read_request a list that ties a JSON key to the member it fills, so a new field needs both the
 * member and an entry in that list.
 */
#include "api/host/requests.hpp"

#include <nlohmann/json.hpp>

#include "api/commands/request.hpp"

namespace vortan::api::host {

using commands::read_request;
using json::required;

SetStorageLocationReq parse_set_storage_location_req(const nlohmann::json& req) {
  using R = SetStorageLocationReq;
  return read_request<R>(req, "struct R", required("path", &R::path), required("allocated_bytes", &R::allocated_bytes));
}

// The price stays text here, as amounts run to 128 bits; parse_amount reads such text into a
// number.
PreviewOfferReq parse_preview_offer_req(const nlohmann::json& req) {
  using R = PreviewOfferReq;
  return read_request<R>(req, "struct R", required("price", &R::price), required("capacity_bytes", &R::capacity_bytes),
                         required("max_duration", &R::max_duration), required("tolerance_bps", &R::tolerance_bps));
}

PostOfferReq parse_post_offer_req(const nlohmann::json& req) {
  using R = PostOfferReq;
  return read_request<R>(req, "struct R", required("price", &R::price), required("capacity_bytes", &R::capacity_bytes),
                         required("max_duration", &R::max_duration), required("tolerance_bps", &R::tolerance_bps),
                         required("auto_match", &R::auto_match));
}

EnabledReq parse_enabled_req(const nlohmann::json& req) {
  using R = EnabledReq;
  return read_request<R>(req, "struct R", required("enabled", &R::enabled));
}

// order_id is text and not yet checked as a number; parse_order_id does that separately.
WithdrawCollateralReq parse_withdraw_collateral_req(const nlohmann::json& req) {
  using R = WithdrawCollateralReq;
  return read_request<R>(req, "struct R", required("order_id", &R::order_id), required("slot", &R::slot));
}

}  // namespace vortan::api::host
