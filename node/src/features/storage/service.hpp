// The provider's shard store: the rows of `stored_shards`, the data files `<order>/<slot>.shard`
// under the storage folder with their tree files, admission of incoming shards against the
// capacity, and the leaves and multiproofs of stored shards against their recorded roots.
// `StorageService` is shared by reference counting and safe to call from any number of tasks at
// once: the reservation lock (asynchronous) serialises admissions, and the in-flight map and the
// tree cache each have a short lock of their own, never held across a wait and never together.
// File, hashing and proof work runs on the blocking pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/runtime/cancel.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/sync.hpp"
#include "base/runtime/task.hpp"
#include "features/storage/types.hpp"
#include "net/pace.hpp"
#include "net/stream.hpp"
#include "store/db/pool.hpp"
#include "vortan/core/merkle/stream_tree.hpp"
#include "vortan/core/merkle/tree.hpp"
#include "vortan/core/merkle/tree_file.hpp"

namespace vortan::features::storage {

using SharedTree = std::shared_ptr<const core::merkle::MerkleTree>;
using ShardKey = std::pair<std::uint64_t, std::uint32_t>;  // order id, slot

// How long a put may go without a byte before it is dropped and its reservation released.
inline constexpr runtime::Duration kPutIdleTimeout = std::chrono::seconds(60);
// A put must bring at least kPutRateFloor bytes (or the rest of its shard) in every window of
// kPutRateWindow, so that a sender trickling a byte now and then holds nothing for long.
inline constexpr runtime::Duration kPutRateWindow = std::chrono::seconds(10);
inline constexpr std::uint64_t kPutRateFloor = 128 << 10;
// A whole put takes at most a minute plus its length at kPutAverageRate, the pace of a sender that
// means to deliver.
inline constexpr std::uint64_t kPutAverageRate = 64 << 10;
inline constexpr net::PaceLimits kPutPace{kPutRateWindow, kPutRateFloor, std::chrono::seconds(60), kPutAverageRate};
// Space is reserved as the bytes come, this much at a time ahead of them: a put that has sent
// little holds little, whatever length it declared. It is what one put holds in memory at once,
// the pieces being written and the one being received, so that the pieces need not ask the
// database for every one of them.
inline constexpr std::uint64_t kReserveStep = 4 << 20;

// Puts of one order received at once: beside a stranger's, the owner's is taken too, and the first
// whose shard matches its slot is kept. With that many in flight, the one furthest behind the pace
// floor (its share of kPutRateFloor for the time it has run, less what it brought) gives way to a
// newcomer when it is under that floor, young or not, or has run for kPutGrace; a put slower than
// kPutAverageRate after kPutGrace gives its space to a newcomer that would not fit beside it.
inline constexpr std::size_t kPutsPerOrder = 4;
inline constexpr runtime::Duration kPutGrace = kPutRateWindow;

// The time a put of `length` bytes may take in all.
runtime::Duration put_deadline(std::uint64_t length);
// The most leaves one proof gives, whoever asks: far above any legitimate request (a retrieval
// challenge asks for at most a few hundred), and small enough that a proof stays a few hundred KiB.
inline constexpr std::size_t kMaxProofLeaves = 4096;
// The memory the tree cache may hold (about 14.5 MiB per stored GiB): beyond it the trees used
// least recently are dropped, to be loaded again from their tree files when next needed.
inline constexpr std::size_t kTreeCacheBytes = std::size_t{1} << 30;

// What a shard's slot records of it on chain, for the shard to be kept.
struct ShardFingerprint {
  Digest root{};
  std::uint64_t leaf_count = 0;
};

namespace detail {
// One put being received: the space reserved for it now (what has arrived and the next step), the
// bytes that have arrived, when it began, and whether it was told to give way to another.
struct PutInFlight {
  ShardKey key;
  std::uint64_t length = 0;  // declared
  std::uint64_t reserved = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> received = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::chrono::steady_clock::time_point started{};
  bool keeping = false;                 // its shard matched: it takes the order's place
  std::optional<std::string> gave_way;  // the refusal it ends with, once told to give way
  runtime::CancelToken give_way;        // cancelled when it is told to
};
struct InFlight {
  std::mutex mutex;  // guards the members below
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, PutInFlight> puts;
};
}  // namespace detail

// The admission of one incoming shard: while it lives the space reserved for it (growing as its
// bytes arrive, up to its declared length) counts against the capacity, and it is one of the puts
// of its order in flight. Dropping it releases both. Move-only.
class ShardReservation {
 public:
  ShardReservation(ShardReservation&& other) noexcept;
  ShardReservation& operator=(ShardReservation&&) = delete;
  ~ShardReservation();

  std::uint64_t order_id() const { return key_.first; }
  std::uint32_t slot() const { return key_.second; }
  std::uint64_t length() const { return length_; }

 private:
  friend class StorageService;
  ShardReservation(std::shared_ptr<detail::InFlight> in_flight, std::uint64_t id, ShardKey key, std::uint64_t length)
      : in_flight_(std::move(in_flight)), id_(id), key_(key), length_(length) {}

  std::shared_ptr<detail::InFlight> in_flight_;  // null once moved from
  std::uint64_t id_;
  ShardKey key_;
  std::uint64_t length_;
};

class StorageService {
 public:
  StorageService(db::Pool pool, std::filesystem::path storage_dir, std::uint64_t capacity_bytes,
                 std::shared_ptr<const runtime::Clock> clock, std::size_t tree_cache_bytes = kTreeCacheBytes);

  const std::filesystem::path& storage_dir() const { return storage_dir_; }

  // The folder is the one the user chose and must be there from now on: a missing one is a
  // problem, never made again. Without this call a folder that was missing when the service was
  // made is created with the first shard. Requires: called before the service is shared.
  void hold_chosen_folder() { chosen_ = true; }
  // The device the folder was on when the user chose it, which it must stay on: the folder found
  // on another one is a problem. A folder with a marker is held to its marker instead. Requires:
  // called before the service is shared.
  void expect_device(std::uint64_t device) { device_ = device; }
  // The token that the folder's marker must hold: a folder found without it is not the one chosen,
  // whatever device it is on (a disk renumbered when it comes back keeps its marker). Requires:
  // called before the service is shared.
  void expect_marker(std::string token);
  // Writes a fresh marker into the folder, expects it from now on and returns its token for the
  // caller to record. NodeError Io when it cannot be written. Requires: called before the service
  // is shared.
  runtime::Task<std::string> mark_folder();
  // Removes what puts cut short by the end of an earlier process left in the folder: their part
  // files (each put writes one of its own, which nothing else would ever take up again), and a
  // shard file, with its tree, that took its final name before its row was written (no held row
  // tells of it: it would be neither counted nor ever served), that one only when the rows can be
  // read. Never fails. Requires: no put into the folder has started, in this process or another.
  runtime::Task<void> remove_cut_puts() const;
  // The folder holds the data file of every shard held in a running contract (or being matched),
  // each of its recorded size, and there is at least one: its contents prove it is this node's.
  // Throws NodeError: Db.
  runtime::Task<bool> holds_its_shards() const;
  // The device the folder is expected on: as given to expect_device, else the one it was on when
  // the service was made; none when it was missing then and none was given.
  std::optional<std::uint64_t> device() const { return device_; }

  // What keeps the storage folder from being used, in words, naming the folder: missing, not a
  // folder, not readable and writable, or without the marker expected (else on another device than
  // expected, see device), both told as on another disk than when it was chosen. None
  // while it is sound, and for a folder neither chosen nor seen yet. Runs on the blocking pool.
  runtime::Task<std::optional<std::string>> check_folder() const;

  // `<storage folder>/<order_id>/<slot>.shard`; no file access.
  std::filesystem::path shard_file_path(std::uint64_t order_id, std::uint32_t slot) const;

  // The capacity, the bytes of held rows (0 for a negative sum), the declared bytes being received
  // and what is left (saturating, never below 0).
  runtime::Task<SpaceUsage> usage() const;
  // Gives the folder another capacity, for the puts admitted from now on. NodeError InvalidInput
  // "Allocate at least the {} GB already holding shards." (the bytes held and being received, in
  // gigabytes rounded up) when it is less than those; the capacity stays as it was then.
  runtime::Task<void> resize(std::uint64_t capacity_bytes);

  // Admits a shard of `length` bytes and reserves its first kReserveStep of them, beside the other
  // puts of its order (a stranger's put cannot keep the owner's out). NodeError Coded Conflict:
  // "Another shard of this order is being received." (kPutsPerOrder in flight, none of them under
  // the pace floor or past kPutGrace), "This provider already holds a slot of this order." (a held row of the
  // order, this slot included, or a put of it being kept), "Not enough storage space." (stored +
  // reserved + length above the capacity, equal admitted, once the puts slower than
  // kPutAverageRate past kPutGrace have given their space up). A put that gives way ends with the
  // refusal that the newcomer would have had.
  runtime::Task<ShardReservation> reserve_space(std::uint64_t order_id, std::uint32_t slot, std::uint64_t length);

  // Receives the reserved shard from the stream into `<slot>.shard.part`, hashing its tree as the
  // bytes come, renames it to `<slot>.shard`, then saves and caches the tree. Reads at most the
  // declared length. A stream that ends early fails with NodeError Network "The shard is shorter
  // than declared.", one that
  // sends nothing for kPutIdleTimeout, or nothing in a window of kPutRateWindow, with Network "The
  // shard stream stalled.", one below the rate floor with Network "The shard stream is too slow.",
  // one past put_deadline with Network "The shard took too long to arrive.", and one whose next
  // bytes no longer fit with Coded Conflict "Not enough storage space."; one whose tree is not
  // `expected` with Coded RootMismatch "The shard does not match its on-chain fingerprint."; one
  // told to give way with its Coded Conflict. These, and any write failure (Io), leave no part
  // file, and no file of the shard. The first put of the order that gets this far is kept: the
  // others of its order end with Conflict "This provider already holds a slot of this order.".
  runtime::Task<StoredFile> store_shard(const ShardReservation& reservation, net::ByteReader& stream,
                                        std::optional<ShardFingerprint> expected = std::nullopt);

  // Copies at most the reservation's length of the stream into a new `part` file, forced to disk,
  // growing the reservation ahead of the bytes and feeding each piece to `tree` once it is written,
  // and returns the count copied (less than the length when the stream ended first). The part file
  // is removed on any failure, the stall, the rate floor and the deadline included.
  runtime::Task<std::uint64_t> write_shard_file(std::filesystem::path part, net::ByteReader& stream,
                                                const ShardReservation& reservation,
                                                std::shared_ptr<core::merkle::StreamTree> tree);
  // Reserves the shard's space up to `upto` bytes, and a step beyond where that fits. NodeError
  // Coded Conflict "Not enough storage space." when `upto` no longer fits beside what is stored
  // and reserved for others.
  runtime::Task<void> grow_reservation(const ShardReservation& reservation, std::uint64_t upto);

  // Writes the row in `state`, replacing an older one of the same order and slot.
  runtime::Task<void> record_shard(NewStoredShard shard, ShardState state);
  runtime::Task<std::optional<StoredShard>> find_shard(std::uint64_t order_id, std::uint32_t slot) const;
  // The row while it is matched; NodeError NotFound "Shard {order}/{slot} is not stored here." else.
  runtime::Task<StoredShard> get_shard(std::uint64_t order_id, std::uint32_t slot) const;
  runtime::Task<std::vector<StoredShard>> list_by_state(ShardState state) const;
  runtime::Task<std::vector<StoredShard>> list_shards() const;
  runtime::Task<bool> has_matched_shard(std::string owner) const;
  runtime::Task<void> mark_matched(std::uint64_t order_id, std::uint32_t slot, std::string tx,
                                   std::optional<std::uint64_t> first_period);
  runtime::Task<void> set_state(std::uint64_t order_id, std::uint32_t slot, ShardState state,
                                std::optional<std::string> error, std::uint64_t updated_at);
  // Deletes the shard's files, then marks its row rejected with the error text.
  runtime::Task<void> discard_shard(std::uint64_t order_id, std::uint32_t slot, std::string error);
  // Drops the cached tree first, then removes the tree file and the data file (missing files are
  // no error). The order's folder, part files and the row stay.
  runtime::Task<void> delete_shard_files(std::uint64_t order_id, std::uint32_t slot);
  // Gives up a shard that this provider no longer keeps: removes the data and tree files at the
  // row's path (missing ones are no error), logs, then marks the row released with `reason` as its
  // error. NodeError NotFound "Shard {order}/{slot} is not stored here." without a row; Storage
  // "The shard file lies outside the storage folder." when the row's path, links resolved, is not
  // below the storage folder: then nothing is removed. A failure leaves the row's state as it was.
  runtime::Task<void> release_shard(std::uint64_t order_id, std::uint32_t slot, std::string reason);

  // The leaves at the indices with their multiproof against the shard's tree. NodeError
  // InvalidInput "Too many leaves requested." above kMaxProofLeaves indices (before any work),
  // "Invalid leaf indices." for an empty, unsorted or out-of-range list; the failures of load_tree.
  runtime::Task<LeafProof> prove_leaves(const StoredShard& shard, std::vector<std::uint64_t> indices);

  // The shard's tree: cached, else from its tree file, else rebuilt from the data file and checked
  // against the recorded root and leaf count. NodeError Storage "The data on disk does not match its
  // fingerprint." when the rebuild differs; that answer is remembered until the data file's length
  // or modification time changes, so that later requests do not hash the file again.
  runtime::Task<SharedTree> load_tree(const StoredShard& shard);

  // Builds and saves the tree of the data file, which must be `expected_size` bytes long (NodeError
  // Storage "The shard size on disk is wrong."). Neither checks a fingerprint nor caches.
  runtime::Task<SharedTree> spawn_tree_job(std::filesystem::path data_file, std::uint64_t expected_size);

  // The number of trees held in the cache, and the bytes of their nodes.
  std::size_t cached_trees() const;
  std::size_t cached_tree_bytes() const;

 private:
  struct BuiltTree {
    SharedTree tree;
    core::merkle::FileStamp stamp;  // the data file as it was before hashing
  };
  runtime::Task<BuiltTree> build_job(std::filesystem::path data_file, std::uint64_t expected_size) const;
  // The tree of a shard hashed while it arrived, not saved yet.
  runtime::Task<SharedTree> finish_tree_job(std::shared_ptr<core::merkle::StreamTree> stream_tree);
  // Takes the order's place for the reservation's put, telling the others of its order to give
  // way; false when another put of the order has it.
  bool keep(const ShardReservation& reservation);
  // The put's stop and its count of arrived bytes.
  std::pair<runtime::CancelToken, std::shared_ptr<std::atomic<std::uint64_t>>> put_watch(
      const ShardReservation& reservation) const;
  // Why the put was told to give way, if it was.
  std::optional<std::string> gave_way(const ShardReservation& reservation) const;
  // Drops the cached tree, then removes the tree file and the data file at `path`.
  runtime::Task<void> remove_shard_files(ShardKey key, std::filesystem::path path);
  SharedTree cached(const ShardKey& key) const;
  void cache(const ShardKey& key, SharedTree tree);

  db::Pool pool_;
  std::filesystem::path storage_dir_;
  // The device the folder must be on: the one recorded at its choice, else the one that held it
  // when this service was made; none when neither is known.
  std::optional<std::uint64_t> device_;
  std::optional<std::string> marker_;  // the token of the folder's marker, when it has one
  bool chosen_ = false;
  std::atomic<std::uint64_t> capacity_bytes_;  // changed only by resize, under both locks
  std::shared_ptr<const runtime::Clock> clock_;
  std::shared_ptr<detail::InFlight> in_flight_ = std::make_shared<detail::InFlight>();
  runtime::AsyncMutex<> reservation_lock_;  // serialises reserve_space and grow_reservation; taken before in_flight_->mutex

  struct CachedTree {
    SharedTree tree;
    std::size_t bytes = 0;
    std::uint64_t last_use = 0;
  };
  std::size_t tree_cache_bytes_;
  mutable std::mutex trees_mutex_;  // guards trees_, trees_bytes_, uses_ and mismatched_
  mutable std::map<ShardKey, CachedTree> trees_;
  std::size_t trees_bytes_ = 0;
  mutable std::uint64_t uses_ = 0;
  // Shards whose data did not match their fingerprint, with the data file as it was then.
  std::map<ShardKey, core::merkle::FileStamp> mismatched_;
};

// The blocking proof job: opens the data file as the leaf source and proves the indices on the
// tree. NodeError Io for an open or read failure, InvalidInput "Invalid leaf indices." for a
// refused list.
LeafProof multiproof_job(const std::filesystem::path& data_file, const core::merkle::MerkleTree& tree,
                         std::span<const std::uint64_t> indices);

}  // namespace vortan::features::storage
