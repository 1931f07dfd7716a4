// Downloads: an order's file back from any k of its providers. The order and its matched slots
// come from the chain mirror; the data shards' providers are asked first, a wave of
// k + ceil(k / 3) gets at once, a failed or bad shard starting the next candidate, and so does a
// holder that has gone quiet (kFetchHedge), beside it; with no candidate left, a holder that
// answered and then failed on the way is asked once more. Each shard goes
// to an unnamed file in the destination folder as it arrives and is hashed on the way; it is
// checked against its slot's on-chain root (the proof of one random leaf, then the whole tree),
// the file is rebuilt from the shard files and decrypted into a staging file of its own in the
// destination folder (recorded in the node's parts ledger while it exists), forced to disk and
// renamed into place only once every chunk opened, under the first free name ("notes (1).txt"
// when "notes.txt" is taken: a file already there is never replaced); then the
// providers that delivered get a speed receipt. A download's memory is a buffer per fetch and the
// rebuild's columns, whatever the size of the file. DownloadService is immutable; several
// downloads may run at once.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/runtime/task.hpp"
#include "base/runtime/task_set.hpp"
#include "features/download/parts_ledger.hpp"
#include "features/download/ports.hpp"
#include "features/download/rebuild.hpp"
#include "features/download/staging.hpp"
#include "features/receipts/service.hpp"
#include "net/wire.hpp"
#include "vortan/core/digest.hpp"
#include "vortan/core/merkle/stream_tree.hpp"

namespace vortan::features::chain_sync {
class ChainSyncService;
}

namespace vortan::features::public_read {
class FilesKey;
}

namespace vortan::features::download {

// One matched slot that can be asked for its shard.
struct FetchCandidate {
  std::optional<receipts::CheckSchedule> schedule;  // none while the slot has no first period
  std::string provider;
  std::string endpoint;
  core::Digest root{};
  std::uint64_t leaf_count = 0;
  std::uint32_t slot = 0;
};

// How one started fetch went: "ok", "bad_data", "error", or "cancelled" (still running when k
// shards were in hand; no duration).
struct ProviderFetchResult {
  std::uint32_t slot = 0;
  std::string provider;
  std::optional<std::uint64_t> ms;
  std::string result;

  friend bool operator==(const ProviderFetchResult&, const ProviderFetchResult&) = default;
};

struct FailedFetch {
  std::uint32_t slot = 0;
  std::string provider;
  std::string reason;  // "bad_data" or "error", as the fetch's result

  friend bool operator==(const FailedFetch&, const FailedFetch&) = default;
};

struct DownloadResult {
  std::uint64_t order_id = 0;
  std::string path;  // the destination as text, bytes that are no UTF-8 replaced by U+FFFD
  std::uint64_t bytes = 0;
  std::uint64_t total_ms = 0;
  bool reconstructed = false;  // a recovery shard was among those used
  std::vector<ProviderFetchResult> fastest;  // in the order the fetches ended, "cancelled" last
  std::vector<std::string> providers;        // of the k shards used, in the order they arrived
  std::vector<FailedFetch> failed;           // "bad_data" and "error", in the order they ended
};

// What the caller of a download keeps beside it: what became of each provider asked, written as
// the fetching ends (also when the download then fails), and the set the download's speed
// receipts are spawned into, which the caller joins (without one they run on their own).
struct DownloadTrail {
  std::vector<ProviderFetchResult> asked;
  runtime::TaskSet* follow_ups = nullptr;
};

struct DownloadRequest {
  std::filesystem::path destination;
  std::optional<net::wire::ReadAuth> auth;  // none for a public read
  std::uint64_t order_id = 0;
  std::array<std::uint8_t, 32> file_key{};
  std::optional<std::string> owner;  // speed receipts are issued only with it
  DownloadTrail* trail = nullptr;  // kept by the caller until the download has ended
  // The folder the file is the archive of, when it is one (a folder was uploaded): the archive
  // is unpacked beside it into a folder of that name and removed.
  std::optional<std::string> folder;
};

// A fetch whose provider has shown nothing for this long (no header, no next piece of the body)
// gets the next candidate started beside it, once: a holder that is gone, frozen or silent does
// not hold the download, and a slow one is not cut. A holder that answered and then failed on the
// way (cut for its pace, its stream broken) is asked once more when no candidate is left to ask
// instead: what stalls a loaded machine or a path for a while does not end the download.
inline constexpr std::chrono::milliseconds kFetchHedge{3'000};

// The widest piece of a shard a fetch reads before it hands it to disk.
inline constexpr std::uint64_t kShardPiece = 1 << 20;

// Buffers of a staged shard: the piece being read and those being written and hashed beside it.
inline constexpr std::size_t kStagedPieces = 4;

// A fetched shard on its way to disk: each piece is written to a file of its own beside the
// download's destination and hashed on the blocking pool as it arrives, a few pieces side by side,
// and taken into the shard's tree in their order, so that a shard costs a few pieces of memory
// whatever its size, and the tree that is checked is that of the bytes the rebuild reads back. The
// file's name is removed as soon as it is made: nothing of it outlives the download, however that
// ends. The fetch uses it from one task; once the fetch has ended it may be read from any thread.
class StagedShard final : public ShardSink {
 public:
  // For a shard of `shard_bytes`, beside the destination. Blocking. Throws NodeError (Io).
  static std::shared_ptr<StagedShard> create(const std::filesystem::path& destination, std::uint64_t order_id,
                                             std::uint64_t shard_bytes);

  std::span<std::uint8_t> buffer() override;
  // Writes and hashes the piece on the blocking pool, while the next one is read into another
  // buffer; once every buffer is taken, waits for the oldest piece first. Throws NodeError (Io)
  // when a piece cannot be written; a piece past the shard's size is dropped, and the shard can
  // then match nothing.
  runtime::Task<void> take(std::size_t length) override;
  // Waits for every piece taken. Throws NodeError (Io) as take does. Requires: called before
  // matches() and source().
  runtime::Task<void> settle();

  // Why a piece could not be kept: this node's failure, not the provider's.
  const std::optional<NodeError>& failure() const { return failure_; }
  // True only when exactly the shard's size arrived and its tree has this root and leaf count.
  bool matches(const core::Digest& root, std::uint64_t leaves) const;
  // The shard's bytes, read back from the file for the rebuild.
  ShardSource source(std::uint32_t index) const;

  struct State;
  explicit StagedShard(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  struct Piece {
    std::size_t buffer = 0;
    std::size_t length = 0;
    runtime::JoinHandle<core::merkle::HashedGroups> job;
  };
  // Takes the oldest piece into the tree once it is written.
  runtime::Task<void> settle_oldest();

  std::shared_ptr<State> state_;  // shared with the pieces being written, which may outlive a dropped fetch
  std::deque<Piece> pieces_;      // taken and not yet in the tree, oldest first
  std::size_t current_ = 0;       // which of the state's buffers is read into next
  std::uint64_t taken_ = 0;       // bytes handed to pieces so far
  std::optional<NodeError> failure_;
};

// One fetch task: what it asks and what it checks the answer against.
struct FetchState {
  std::filesystem::path destination;  // the shard is staged beside it
  std::string endpoint;
  std::optional<net::wire::ReadAuth> auth;
  std::shared_ptr<const ShardFetcher> fetcher;
  std::uint64_t order_id = 0;
  std::uint64_t check_leaf = 0;  // drawn below the leaf count (0 when there is none)
  std::uint64_t shard_bytes = 0;
  core::Digest root{};
  std::uint64_t leaf_count = 0;
  std::uint32_t slot = 0;
  // When the provider last showed it was at work (the fetch's start, its header, each piece of its
  // body), as steady_clock ticks.
  std::shared_ptr<std::atomic<std::int64_t>> heard;
};

// What one fetch task gives: the shard when it passed every check, else whether it was rejected
// (a check failed) or failed (the fetch itself did, or this node could not stage the shard: then
// `local_failure` says why, and the download ends with it).
struct ShardOutcome {
  enum class Kind { Delivered, Rejected, Failed };
  std::uint64_t ms = 0;
  std::uint32_t slot = 0;
  Kind kind = Kind::Failed;
  std::shared_ptr<const StagedShard> shard;
  std::optional<NodeError> local_failure;
  std::string failure;  // why a failed fetch failed, as its error tells it
  bool answered = false;  // the provider's answer came, header first: it was there and had the shard
};

// The file's name in the destination folder: the manifest's name when it is one plain component
// (not empty, no separator, not "." or ".."), else "vortan-{order id}.bin".
std::string destination_name(std::string_view manifest_name, std::uint64_t order_id);

// The folder an uploaded folder's archive of that name holds: the name without its ".tar", when
// it is a plain name with one.
std::optional<std::string> archived_folder(std::string_view name);

// Unpacks the folder's archive beside it: into a staging folder of its own (recorded in the
// ledger when there is one), then moved to the folder's name or the first free "name (n)". The
// archive is removed once its folder is in place. An archive the pack step did not write, or one
// that cannot be unpacked (the disk), is left as it is, and none is answered. Blocking.
std::optional<std::filesystem::path> unpack_folder(const std::filesystem::path& archive, const std::string& folder,
                                                   std::uint64_t order_id, const PartsLedger* ledger);

FetchState new_fetch_state(const DownloadRequest& request, std::shared_ptr<const ShardFetcher> fetcher,
                           std::uint64_t shard_bytes, const FetchCandidate& candidate);

// Fetches the shard into a staged shard and checks it: exactly shard_bytes long, the check leaf's
// proof leads to the root, and the whole tree has the slot's root and leaf count. Never throws for
// what the provider does.
runtime::Task<ShardOutcome> fetch_verified_shard(FetchState state);

// How long one speed receipt may take to reach its provider.
inline constexpr std::chrono::seconds kReceiptTimeLimit{30};

class DownloadService {
 public:
  // `receipts` may be null: then no speed receipt is issued; `parts` may be null: then the staging
  // files are recorded nowhere.
  DownloadService(std::shared_ptr<chain_sync::ChainSyncService> mirror, std::shared_ptr<const ShardFetcher> fetcher,
                  std::shared_ptr<receipts::ReceiptService> receipts, std::shared_ptr<const ReadPermits> permits,
                  std::shared_ptr<const public_read::FilesKey> files_key,
                  std::shared_ptr<const PartsLedger> parts = nullptr);

  // The whole download. Throws NodeError: NotFound "Order not found.", InvalidInput "Invalid k." or
  // "Invalid shard size.", Db, the hex reader's errors for a slot's root, ProviderUnavailable "Not
  // enough providers hold this file to rebuild it." (nothing fetched), sentence::kNoShardCame (no
  // asked provider sent a shard) or sentence::kTooFewValidShards (shards came but too few passed
  // their checks; either also once every candidate could have had the fetcher's longest fetch in
  // turn), the rebuild's errors (nothing left in the folder), and Io for the
  // folder, the staging file and the rename.
  runtime::Task<DownloadResult> download_file(DownloadRequest request) const;

  // The owner's download into the folder: the key and name from the order's sealed manifest, with
  // the owner's read permit; an uploaded folder comes back as a folder. Throws what download_file throws, and NotFound "Order not found." or
  // "The file manifest is not available yet.", the files key's errors, Unauthorized "This
  // encryption key cannot open the file's manifest.", the hex reader's errors for the key, and the
  // permit's errors. `trail` as DownloadRequest has it.
  runtime::Task<DownloadResult> download_own_file(std::uint64_t order_id, std::filesystem::path folder,
                                                  DownloadTrail* trail = nullptr) const;

  // The download of an order its owner made public, as "vortan-{order id}.bin" in the folder,
  // without a permit or receipts. Throws what download_file throws, NotFound "Order not found.",
  // Unauthorized "The owner has not made this file public.", and the hex reader's errors.
  runtime::Task<DownloadResult> download_public(std::uint64_t order_id, std::filesystem::path folder) const;

 private:
  // Sends each delivering provider its speed receipt on a task of its own, apart from the
  // download, each within kReceiptTimeLimit: in the trail's set when it has one.
  void issue_receipts(boost::asio::any_io_executor executor, const DownloadResult& result,
                      const std::vector<FetchCandidate>& candidates, runtime::TaskSet* follow_ups) const;

  std::shared_ptr<chain_sync::ChainSyncService> mirror_;
  std::shared_ptr<const ShardFetcher> fetcher_;
  std::shared_ptr<receipts::ReceiptService> receipts_;
  std::shared_ptr<const ReadPermits> permits_;
  std::shared_ptr<const public_read::FilesKey> files_key_;
  std::shared_ptr<const PartsLedger> parts_;
};

}  // namespace vortan::features::download
