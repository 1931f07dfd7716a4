// The JSON of the records that commands answer and events carry (quotes, uploads, placements,
// downloads, challenge outcomes, price points, new phrases, market offers, order and upload
// progress): every field always present, an absent optional value written as null, objects with
// their keys in byte order. Pure and safe from any thread; none of them can fail.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <vector>

namespace vortan::features {
namespace download {
struct DownloadResult;
struct ProviderFetchResult;
}  // namespace download
namespace keys {
struct NewChallenge;
}
namespace market_data {
struct BookOffer;
struct PricePoint;
}  // namespace market_data
namespace orders {
struct OrderProgress;
struct OrderQuote;
struct PlacedOrder;
struct UploadInspection;
struct UploadProgress;
struct UploadView;
}  // namespace orders
namespace retrieval_challenge {
struct ChallengeOutcome;
}
}  // namespace vortan::features

namespace vortan::api::views {

// {challenge_id (null when none), leaf_count, leaf_start, outcome}
nlohmann::json challenge_outcome_json(const features::retrieval_challenge::ChallengeOutcome& outcome);
// The order with the quote it was placed at: {checks, duration, k, n, order_id, per_check, price,
// shard_bytes, step, total_cost, tx_hash}.
nlohmann::json placed_order_json(const features::orders::PlacedOrder& placed);
// {checks, duration, fitting_offers, k, market_available, n, per_check, price, send_rate (bytes a
// second, or null), send_window (seconds), shard_bytes, slot_price, step, total_cost}. With
// send_rate and send_window the upload dialog warns before the order is placed when a shard would
// take longer to send than its provider is given, instead of the send failing after the order was
// paid for.
nlohmann::json order_quote_json(const features::orders::OrderQuote& quote);
// One pending upload: {created_at, duration, error, k, kind, name, order_id, percent, price,
// size_bytes, status, total_slots, upload_id}.
nlohmann::json pending_upload_json(const features::orders::UploadView& upload);
// The same for each, in list order.
nlohmann::json upload_entries_json(const std::vector<features::orders::UploadView>& uploads);
// {encrypted_bytes, estimated, file_count, k, kind, n, name, path, shard_bytes, size_bytes}
nlohmann::json inspect_upload_json(const features::orders::UploadInspection& inspection);
// {error, order_id, percent, status, upload_id}: the payload of `node://upload-progress`.
nlohmann::json upload_progress_json(const features::orders::UploadProgress& progress);
// {matched_slots, order_id, stage, total_slots}: the payload of `node://order-progress`.
nlohmann::json order_progress_json(const features::orders::OrderProgress& progress);
// One provider's fetch in a download: {ms (null when not measured), provider, result, slot}.
nlohmann::json speed_result_json(const features::download::ProviderFetchResult& fetch);
// {bytes, failed, fastest, order_id, path, reconstructed, timings, total_ms}: `timings` one
// object per fetch, `fastest` the providers of the shards the rebuild used, `failed` one
// [slot, provider] pair per fetch whose provider failed.
nlohmann::json download_result_json(const features::download::DownloadResult& result);
// [{at, price}, ...] in list order.
nlohmann::json price_history_json(const std::vector<features::market_data::PricePoint>& points);
// {confirm_indices, recovery_phrase}
nlohmann::json new_phrase_json(const features::keys::NewChallenge& phrase);
// One object per offer, in list order: {auto_match (always true: only offers that match
// automatically are listed), capacity_bytes, max_duration, posted_at, price, provider,
// tolerance_bps}.
nlohmann::json offer_json(const std::vector<features::market_data::BookOffer>& offers);

}  // namespace vortan::api::views
