/*
 * Turns one stored challenge row into the JSON entry the interface shows, with the stored state
 * mapped to one of three status words on the way.
 */
#include "api/views/challenges.hpp"

#include <nlohmann/json.hpp>

namespace vortan::api::views {

// The returned views point at string literals, not into `state`, so they stay valid after the row
// is gone.
std::string_view challenge_status(std::string_view state) {
  if (state == "answered") return "answered";
  if (state == "open" || state.empty()) return "open";
  return "missed";
}

// The refund is the same constant for each row, not a value read from it.
nlohmann::json retrieval_challenge_json(const features::retrieval_challenge::repo::OwnerChallenge& row,
                                        const std::optional<std::string>& provider, std::string_view file_name) {
  return nlohmann::json{{"challenge_id", std::to_string(row.challenge_id)},
                        {"order_id", std::to_string(row.order_id)},
                        {"file_name", file_name},
                        {"slot", row.slot},
                        {"provider", provider ? nlohmann::json(*provider) : nlohmann::json(nullptr)},
                        {"leaf_start", row.leaf_start},
                        {"leaf_count", row.leaf_count},
                        {"opened_at", row.updated_at},
                        {"deadline", row.deadline},
                        {"status", challenge_status(row.state)},
                        {"refund", kRetrievalRefund}};
}

}  // namespace vortan::api::views
