/*
 * Turns a mirrored contract event into the payment rows shown to the data owner. compensation_rows
 * first drops events of other owners, then parses the event's data once, picks kind, reason and
 * amount by the event name, and hands each payment to compensation_json, which looks up the file
 * name and writes the row. Amounts are taken from the data by key, and a missing key gives 0, not
 * an error.
 */
#include "api/views/compensation.hpp"

#include <nlohmann/json.hpp>

#include <string>

#include "api/views/values.hpp"
#include "base/units.hpp"

namespace vortan::api::views {

using nlohmann::json;

namespace {

json data_member(const json& data, std::string_view name) {
  if (!data.is_object()) return nullptr;
  const auto found = data.find(name);
  return found == data.end() ? json(nullptr) : *found;
}

// The type is tested before get, which throws on a non-number; the text "2" and the float 2.0 both
// read as false.
bool is_number_two(const json& value) { return value.is_number_integer() && value.get<std::int64_t>() == 2; }
bool is_number_one(const json& value) { return value.is_number_integer() && value.get<std::int64_t>() == 1; }

}  // namespace

json compensation_json(const features::chain_sync::ChainEvent& event, const json& data, std::string_view kind,
                       std::string_view reason, core::u128 amount, const std::vector<features::orders::FileEntry>& files) {
  const std::int64_t order_id = event.order_id.value_or(0);
  std::string file_name;
  for (const auto& file : files) {
    if (file.order_id == order_id) {
      file_name = file.name;
      break;
    }
  }
  // The kind is part of the id because one Slashed event can give two rows with the same hash and
  // event id, such as first_miss and period_refund.
  return json{{"id", event.tx_hash + "-" + std::to_string(event.id) + "-" + std::string(kind)},
              {"kind", kind},
              {"order_id", std::to_string(order_id)},
              {"file_name", std::move(file_name)},
              {"slot", data_member(data, "slot")},
              {"provider", event.provider ? json(*event.provider) : json(nullptr)},
              {"period", data_member(data, "period")},
              {"reason", reason},
              {"amount", units::u128_text(amount)},
              {"tx_hash", event.tx_hash},
              {"at", event.ts}};
}

std::vector<json> compensation_rows(const features::chain_sync::ChainEvent& event, std::string_view owner,
                                    const std::vector<features::orders::FileEntry>& files) {
  std::vector<json> rows;
  if (owner.empty() || event.owner != owner) return rows;
  const json data = event_json(event);
  if (event.name == "Slashed") {
    const bool second = is_number_two(data_member(data, "miss_number"));
    const std::string_view reason = is_number_one(data_member(data, "cause")) ? "missed_retrieval" : "missed_proof";
    rows.push_back(compensation_json(event, data, second ? "second_miss" : "first_miss", reason,
                                     json_amount(data, "amount_to_owner"), files));
    const core::u128 refund = json_amount(data, "refund_to_owner");
    // With amount_to_owner 300 and refund_to_owner 0 a slash gives one row; a refund of 50 adds a
    // second. The first row is pushed even when its amount is 0.
    if (refund != 0) {
      rows.push_back(compensation_json(event, data, second ? "unpaid_refund" : "period_refund", reason, refund, files));
    }
  } else if (event.name == "OrderCancelled") {
    rows.push_back(compensation_json(event, data, "cancel_refund", "cancelled", json_amount(data, "refund"), files));
  } else if (event.name == "RetrievalOpened") {
    rows.push_back(
        compensation_json(event, data, "retrieval_refund", "retrieval_opened", json_amount(data, "refund"), files));
  }
  return rows;
}

}  // namespace vortan::api::views
