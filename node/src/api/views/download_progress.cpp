/*
 * Builds the closing message of a download job, in one overload for success and one for failure.
 * Both send the same keys, except that only the failure carries `error`, and both get their
 * provider rows from provider_outcome_rows, which maps each fetch's result word to the state word
 * sent.
 */
#include "api/views/download_progress.hpp"

#include <nlohmann/json.hpp>

#include <string>

#include "api/error.hpp"
#include "base/error.hpp"
#include "features/download/service.hpp"

namespace vortan::api::views {

namespace {

std::string_view fetch_state(std::string_view result) {
  if (result == "ok") return "delivered";
  if (result == "bad_data") return "mismatch";
  if (result == "cancelled") return "cancelled";
  // An unlisted result lands here, so a new result word reads as a timeout until it gets its own
  // line.
  return "timeout";
}

}  // namespace

nlohmann::json provider_outcome_rows(const std::vector<features::download::ProviderFetchResult>& fetches) {
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& fetch : fetches) {
    // Both branches are wrapped in json because the two sides of ?: need one common type.
    rows.push_back({{"ms", fetch.ms ? nlohmann::json(*fetch.ms) : nlohmann::json(nullptr)},
                    {"provider", fetch.provider},
                    {"slot", fetch.slot},
                    {"state", fetch_state(fetch.result)}});
  }
  return rows;
}

nlohmann::json download_progress_json(std::string_view job_id, std::uint64_t order_id,
                                      const features::download::DownloadResult& result) {
  // One count fills both shard fields, so a finished job that used 4 providers reads 4 of 4; the
  // rows come from the separate list `fastest`.
  const std::size_t used = result.providers.size();
  return {{"done", true},
          {"job_id", job_id},
          {"order_id", std::to_string(order_id)},
          {"providers", provider_outcome_rows(result.fastest)},
          {"saved_to", result.path},
          {"shards_needed", used},
          {"shards_received", used}};
}

nlohmann::json download_progress_json(std::string_view job_id, std::uint64_t order_id, const NodeError& failure,
                                      const std::vector<features::download::ProviderFetchResult>& asked) {
  return {{"done", true},
          {"error", error::user_message(failure)},
          {"job_id", job_id},
          {"order_id", std::to_string(order_id)},
          {"providers", provider_outcome_rows(asked)},
          {"saved_to", nullptr},
          {"shards_needed", 0},
          {"shards_received", 0}};
}

}  // namespace vortan::api::views
