// The `node://download-progress` payload that a download job sends when it ends, with one row per
// shard fetch it started. Pure; safe from any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string_view>
#include <vector>

namespace vortan {
class NodeError;
}
namespace vortan::features::download {
struct DownloadResult;
struct ProviderFetchResult;
}  // namespace vortan::features::download

namespace vortan::api::views {

// One {ms (null when the fetch did not end), provider, slot, state} per fetch, in list order:
// "ok" is "delivered", "bad_data" "mismatch", "cancelled" "cancelled", any other "timeout".
nlohmann::json provider_outcome_rows(const std::vector<features::download::ProviderFetchResult>& fetches);

// A finished job: {done true, job_id, order_id (decimal text), providers (its fetch rows), saved_to
// (the written file), shards_needed and shards_received (the shards the rebuild used)}.
nlohmann::json download_progress_json(std::string_view job_id, std::uint64_t order_id,
                                      const features::download::DownloadResult& result);
// A failed job: {done true, error (the failure's user message), job_id, order_id, providers (a
// row per provider it asked, none when it failed before asking any), saved_to null, shards_needed
// 0, shards_received 0}.
nlohmann::json download_progress_json(std::string_view job_id, std::uint64_t order_id, const NodeError& failure,
                                      const std::vector<features::download::ProviderFetchResult>& asked = {});

}  // namespace vortan::api::views
