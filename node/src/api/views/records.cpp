/*
 * Copies service records field by field into JSON objects for the API. The single-record functions
 * are the building blocks: upload lists reuse pending_upload_json and download results reuse
 * speed_result_json, so a changed key there shows up in both places. Optional values go through
 * or_null, which keeps their keys present. The library's default object type sorts its keys, so
 * the order of the initializers has no effect on the output.
 */
#include "api/views/records.hpp"

#include <nlohmann/json.hpp>

#include <optional>

#include "features/download/service.hpp"
#include "features/keys/service.hpp"
#include "features/market_data/service.hpp"
#include "features/orders/service.hpp"
#include "features/retrieval_challenge/service.hpp"

namespace vortan::api::views {

using nlohmann::json;

namespace {

// Presence is what counts, not the value: an optional holding 0 or an empty string is written as
// that value, and an empty optional becomes null. Both branches are built as json so that the
// conditional has a single type.
template <class T>
json or_null(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

}  // namespace

// Only challenge_id can be null; the leaf range is written as it stands whatever the outcome.
json challenge_outcome_json(const features::retrieval_challenge::ChallengeOutcome& outcome) {
  return json{{"outcome", outcome.outcome},
              {"challenge_id", or_null(outcome.challenge_id)},
              {"leaf_start", outcome.leaf_start},
              {"leaf_count", outcome.leaf_count}};
}

// Flattens the order and its quote into one object, so the quote's fields sit beside order_id and
// tx_hash instead of under a key of their own. The fields about offers, slot price and sending are
// left out; order_quote_json carries those.
json placed_order_json(const features::orders::PlacedOrder& placed) {
  const auto& quote = placed.quote;
  return json{{"order_id", placed.order_id},
              {"tx_hash", placed.tx_hash},
              {"price", quote.price},
              {"k", quote.k},
              {"n", quote.n},
              {"shard_bytes", quote.shard_bytes},
              {"duration", quote.duration},
              {"step", quote.step},
              {"checks", quote.checks},
              {"per_check", quote.per_check},
              {"total_cost", quote.total_cost}};
}

// send_rate is the one optional here. Its null means that no rate is known, which a reader must
// keep apart from a rate of 0, while send_window is written even then.
json order_quote_json(const features::orders::OrderQuote& quote) {
  return json{{"k", quote.k},
              {"n", quote.n},
              {"shard_bytes", quote.shard_bytes},
              {"duration", quote.duration},
              {"step", quote.step},
              {"checks", quote.checks},
              {"price", quote.price},
              {"per_check", quote.per_check},
              {"slot_price", quote.slot_price},
              {"total_cost", quote.total_cost},
              {"fitting_offers", quote.fitting_offers},
              {"market_available", quote.market_available},
              {"send_rate", or_null(quote.send_rate)},
              {"send_window", quote.send_window}};
}

// order_id and error are null while the upload has none, so upload_id is the key that identifies a
// row throughout. The slot count goes out as total_slots, not as the n used in quotes.
json pending_upload_json(const features::orders::UploadView& upload) {
  return json{{"order_id", or_null(upload.order_id)},
              {"upload_id", upload.upload_id},
              {"name", upload.name},
              {"kind", upload.kind},
              {"size_bytes", upload.size_bytes},
              {"created_at", upload.created_at},
              {"status", upload.status},
              {"percent", upload.percent},
              {"error", or_null(upload.error)},
              {"price", upload.price},
              {"duration", upload.duration},
              {"k", upload.k},
              {"total_slots", upload.total_slots}};
}

// Starts from an explicit array, so that no uploads give [] and not null, which a default json
// value would be.
json upload_entries_json(const std::vector<features::orders::UploadView>& uploads) {
  json list = json::array();
  for (const auto& upload : uploads) list.push_back(pending_upload_json(upload));
  return list;
}

// Copies the inspection as it stands. The estimated flag travels with the sizes, so a reader can
// tell whether to present them as estimates.
json inspect_upload_json(const features::orders::UploadInspection& inspection) {
  return json{{"path", inspection.path},
              {"name", inspection.name},
              {"kind", inspection.kind},
              {"size_bytes", inspection.size_bytes},
              {"file_count", inspection.file_count},
              {"encrypted_bytes", inspection.encrypted_bytes},
              {"k", inspection.k},
              {"n", inspection.n},
              {"shard_bytes", inspection.shard_bytes},
              {"estimated", inspection.estimated}};
}

// Status is optional here, unlike in pending_upload_json, so a listener must accept null for it as
// well as for order_id and error.
json upload_progress_json(const features::orders::UploadProgress& progress) {
  return json{{"upload_id", progress.upload_id},
              {"status", or_null(progress.status)},
              {"percent", progress.percent},
              {"order_id", or_null(progress.order_id)},
              {"error", or_null(progress.error)}};
}

// Both slot counts are passed on without a check of one against the other; no percentage is
// derived here.
json order_progress_json(const features::orders::OrderProgress& progress) {
  return json{{"order_id", progress.order_id},
              {"stage", progress.stage},
              {"matched_slots", progress.matched_slots},
              {"total_slots", progress.total_slots}};
}

// A fetch without a measured time keeps its row with ms null, so it is not mistaken for one that
// took 0 ms.
json speed_result_json(const features::download::ProviderFetchResult& fetch) {
  return json{{"slot", fetch.slot}, {"provider", fetch.provider}, {"ms", or_null(fetch.ms)}, {"result", fetch.result}};
}

// The keys do not follow the member names: timings is built from result.fastest, and the key
// fastest carries result.providers. Swapping them to match the names would change what readers of
// the JSON receive.
json download_result_json(const features::download::DownloadResult& result) {
  json timings = json::array();
  for (const auto& fetch : result.fastest) timings.push_back(speed_result_json(fetch));
  json failed = json::array();
  // A failure is a two-element array, slot first and reason second, not an object. Calling
  // json::array states this outright instead of leaving the shape to the library's reading of a
  // braced list.
  for (const auto& failure : result.failed) failed.push_back(json::array({failure.slot, failure.reason}));
  return json{{"order_id", result.order_id},
              {"path", result.path},
              {"bytes", result.bytes},
              {"total_ms", result.total_ms},
              {"reconstructed", result.reconstructed},
              {"timings", std::move(timings)},
              {"fastest", result.providers},
              {"failed", std::move(failed)}};
}

// The points are neither sorted nor thinned out, so their order in time is whatever the caller
// supplies.
json price_history_json(const std::vector<features::market_data::PricePoint>& points) {
  json list = json::array();
  for (const auto& point : points) list.push_back(json{{"at", point.at}, {"price", point.price}});
  return list;
}

// The result holds the recovery phrase itself, so any copy or log of this object reveals it.
json new_phrase_json(const features::keys::NewChallenge& phrase) {
  return json{{"recovery_phrase", phrase.recovery_phrase}, {"confirm_indices", phrase.confirm_indices}};
}

// auto_match is a constant and not read from the offer. The caller must pass a list already
// limited to offers that match automatically, or the others would be mislabelled.
json offer_json(const std::vector<features::market_data::BookOffer>& offers) {
  json list = json::array();
  for (const auto& offer : offers) {
    list.push_back(json{{"provider", offer.provider},
                        {"price", offer.price},
                        {"capacity_bytes", offer.capacity_bytes},
                        {"max_duration", offer.max_duration},
                        {"tolerance_bps", offer.tolerance_bps},
                        {"auto_match", true},
                        {"posted_at", offer.posted_at}});
  }
  return list;
}

}  // namespace vortan::api::views
