// The owner's table of speed receipts signed, `receipts_signed`: one row per provider and check,
// the latest receipt. Blocking; one connection per call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "store/db/connection.hpp"

namespace vortan::features::receipts::repo {

struct SignedReceipt {
  std::string provider;  // as the slot row spells it
  std::int64_t period = 0;
  std::int64_t step = 0;
  std::int64_t points = 0;
  std::string signature;
};

// The points of the receipt signed last for the provider's check, if any.
std::optional<std::int64_t> signed_points(db::Connection& connection, const std::string& provider,
                                          std::int64_t period, std::int64_t step);
// Inserts the row or replaces its points and signature.
void save_receipt(db::Connection& connection, const SignedReceipt& receipt);

}  // namespace vortan::features::receipts::repo
