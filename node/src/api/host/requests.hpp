// The argument records of the hosting commands and their strict readers: a `req` that does not
// fit fails with InvalidInput "Invalid request: {reader's description}." before the command does
// anything. Pure; safe from any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>

namespace vortan::api::host {

struct SetStorageLocationReq {
  std::string path;
  std::uint64_t allocated_bytes = 0;
};

struct PreviewOfferReq {
  std::string price;
  std::uint64_t capacity_bytes = 0;
  std::uint64_t max_duration = 0;  // periods
  std::uint32_t tolerance_bps = 0;
};

struct PostOfferReq {
  std::string price;
  std::uint64_t capacity_bytes = 0;
  std::uint64_t max_duration = 0;
  std::uint32_t tolerance_bps = 0;
  bool auto_match = false;
};

struct EnabledReq {
  bool enabled = false;
};

struct WithdrawCollateralReq {
  std::string order_id;  // decimal text
  std::uint32_t slot = 0;
};

SetStorageLocationReq parse_set_storage_location_req(const nlohmann::json& req);
PreviewOfferReq parse_preview_offer_req(const nlohmann::json& req);
PostOfferReq parse_post_offer_req(const nlohmann::json& req);
// set_auto_match and set_hosting_enabled.
EnabledReq parse_enabled_req(const nlohmann::json& req);
WithdrawCollateralReq parse_withdraw_collateral_req(const nlohmann::json& req);

}  // namespace vortan::api::host
