// The values the steps of an order hand each other: a running upload's job and its progress
// events, a preparation, the queue's requests and entries, a placement's outcome. Plain values,
// safe to copy across tasks; an UploadJob's copies share one flag, one progress cell and one token.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/sentences.hpp"
#include "base/runtime/cancel.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/watch.hpp"
#include "chain/types.hpp"
#include "features/orders/pricing.hpp"
#include "features/orders/repo.hpp"
#include "vortan/codec/stream/erasure.hpp"

namespace vortan::features::orders {

// The handle of one running upload. Copies share the flag, the progress cell and the token.
struct UploadJob {
  UploadJob();

  // Read by the preparation between blocks of work.
  std::shared_ptr<std::atomic<bool>> cancel;
  // The progress cell as the preparation is given it; every job has one.
  std::optional<std::shared_ptr<runtime::WatchSender<std::uint8_t>>> prepare_progress;
  // The same cell, which the pipeline follows.
  std::shared_ptr<runtime::WatchSender<std::uint8_t>> progress;
  // The job's own token, not derived from the node's.
  runtime::CancelToken token;
  // Set while the order transaction waits for the user in the browser wallet: a cancel then only
  // withdraws the request, and the run ends once the wallet can no longer hand back a hash.
  std::shared_ptr<std::atomic<bool>> in_wallet;

  // Sets the flag, then cancels the token. Idempotent.
  void cancel_job() const;
  bool is_cancelled() const { return token.is_cancelled(); }
};

// One upload-progress event.
struct UploadProgress {
  std::string upload_id;              // signed decimal
  std::optional<std::string> status;  // none once the upload has left the queue
  std::uint8_t percent = 0;
  std::optional<std::string> order_id;  // once the upload is an order
  std::optional<std::string> error;     // the user message of the failure

  friend bool operator==(const UploadProgress&, const UploadProgress&) = default;
};

// A preparation as its stored row and staging folder give it back.
struct PreparedUpload {
  std::string name;
  std::vector<chain::Hash> roots;  // one per shard, shard order
  std::vector<std::uint64_t> leaf_counts;
  db::Bytes manifest;
  std::filesystem::path staging_dir;
  std::uint64_t plaintext_len = 0;
  codec::stream::Layout layout;

  friend bool operator==(const PreparedUpload&, const PreparedUpload&) = default;
};

// The running uploads by upload id, each with its one job.
using JobMap = std::unordered_map<std::int64_t, UploadJob>;

inline constexpr std::string_view kRemoveStagingText = "Could not delete the temporary files of this upload: ";
// Why a cancelled upload whose order transaction was already sent is kept, as a failed upload.
inline constexpr std::string_view kSentBeforeCancelText = sentence::kSentBeforeCancel;
// What the row of an upload says once the endpoint no longer knows its order transaction: only what
// is known, since a copy of it held elsewhere may still be mined and paid.
inline constexpr std::string_view kLostByEndpointText = sentence::kOrderLostByNetwork;
// Why an upload whose order transaction the endpoint lost is kept: a copy elsewhere may be mined.
inline constexpr std::string_view kLostKeptText = sentence::kLostOrderKept;
// What the row of an upload says while MetaMask is asked for its order again, the earlier request
// perhaps still open there: each one confirmed would place an order.
inline constexpr std::string_view kRejectEarlierText = sentence::kRejectEarlier;
// What the row of an upload cancelled while MetaMask holds its request says until MetaMask answers
// or the request ends: the prompt open there can still be confirmed, and would be paid.
inline constexpr std::string_view kCancelAskedInWalletText = sentence::kCancelAskedInWallet;
// Begins the row's text when that request ended without an answer.
inline constexpr std::string_view kCancelUnansweredText = sentence::kCancelUnanswered;
// Why an upload whose order MetaMask was asked to send, and never handed back, is kept.
inline constexpr std::string_view kWalletMaySendText = sentence::kWalletMaySend;

// The sentence the interface shows for an error, stored with a failed upload and sent in its
// progress events. The node passes the interface's own; empty: the error's text.
using UserMessage = std::function<std::string(const NodeError&)>;
// The start request, its price as typed.
struct StartUploadRequest {
  std::string path;
  std::uint32_t k = 0;
  std::string price;
  std::uint64_t duration = 0;
};

struct PlaceOrderRequest {
  std::string path;
  std::uint64_t duration = 0;
  pricing::PricingRequest price;
  std::optional<std::uint32_t> k;
};

// What a direct placement answers: the placement, and the quote it was made at.
struct PlacedOrder {
  std::uint64_t order_id = 0;
  std::string tx_hash;
  OrderQuote quote;
};

// One entry of the upload list.
struct UploadView {
  std::optional<std::string> order_id;  // always none for a pending upload
  std::string upload_id;
  std::string name;
  std::string kind;  // "file" or "folder"
  std::uint64_t size_bytes = 0;
  std::int64_t created_at = 0;
  std::string status;
  std::uint8_t percent = 0;  // 0 to 100
  std::optional<std::string> error;
  std::string price;
  std::int64_t duration = 0;
  std::int64_t k = 0;
  std::int64_t total_slots = 0;  // 3k, at most 2^63 - 1

  friend bool operator==(const UploadView&, const UploadView&) = default;
};

// A placement that reached the chain: its order and the transaction.
struct PlacementOutcome {
  std::uint64_t order_id = 0;
  std::string tx_hash;
};

}  // namespace vortan::features::orders
