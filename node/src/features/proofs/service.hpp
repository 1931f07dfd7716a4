// The provider's storage proofs: the market's timing, read once and kept; the digest of a check's
// dataset; the proving and submission of one check; the reward settlement of closed checks; the
// watch over the provider's contracts (releases, its own missed checks, collateral withdrawal);
// each held contract's proof status; and the proof loop, whose every pass runs the due checks,
// the settlement and the contract watch in that order. `ProofService` is built once per storage
// folder and shared by reference counting between the loop, the views and the host commands; its
// timing cell is a once-cell whose first callers wait for one fetch, and its caches each have a
// short lock of their own. Safe from many tasks at once; the loop runs its work one step at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/runtime/cancel.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/sync.hpp"
#include "base/runtime/task.hpp"
#include "features/offers/service.hpp"
#include "features/proofs/ports.hpp"
#include "features/storage/service.hpp"
#include "store/db/pool.hpp"

namespace vortan::features::proofs {

namespace service {

// One slot of a dataset: the callers pass its shard root and leaf count.
struct DatasetRecord {
  core::Digest value{};
  std::uint64_t number = 0;
};

// Keccak-256 of 40 bytes per record in the given order: the value, then the number big-endian.
// The digest of the empty input for no records.
core::Digest dataset_digest(std::span<const DatasetRecord> records);

// An optional "0x" or "0X", then exactly 40 hex digits of either case. NodeError Storage "Invalid
// data owner address: {text}." else.
chain::Address parse_owner_address(std::string_view text);

}  // namespace service

// Why the contract watch gives a shard up: logged, and kept as the released row's error.
inline constexpr std::string_view kReleaseNotOurs = "chỗ không còn thuộc provider";
inline constexpr std::string_view kReleaseTerminated = "hợp đồng bị chấm dứt sau lần trượt thứ hai";
inline constexpr std::string_view kReleaseWithdrawn = "hết hạn, đã rút thế chấp";
// An order's start period reads at most this many of its slots (the market's largest order).
inline constexpr std::uint32_t kMaxOrderSlots = 1024;
// The slot reads of one contract-status build in flight at once: a slow endpoint costs the
// hosting screens a few reads' time, and thousands of contracts held do not become thousands of
// calls at once, which a public endpoint answers by refusing them.
inline constexpr std::size_t kSlotReadsAtOnce = 8;
// With a mirror, the slots it lacks (matched a moment ago, or the mirror behind) that one contract
// watch asks of the chain: the others wait for the sync's next pass, so that a mirror behind costs
// the endpoint a few reads per pass, never one per contract held, and leaves the sync its turn.
inline constexpr std::size_t kSlotFallbackReadsPerPass = 4;
// The reward pools one settlement phase reads: no event tells a pool's amount, only that it was
// shared out, so the checks past this many wait for the next pass.
inline constexpr std::size_t kPoolReadsPerPass = 8;

// The provider's slots as the mirror holds them, by (order id, slot).
using MirroredSlots = std::map<storage::ShardKey, offers::ChainSlot>;

// The time of one proof pass, read once and shared by its phases.
struct PassTime {
  ChainTiming timing;
  std::uint64_t period = 0;  // the current period
  std::uint64_t now = 0;
};

class ProofService {
 public:
  // The sentence users see for an error, kept as a failed check's error (its text when none).
  using UserMessage = std::function<std::string(const NodeError&)>;
  // Told by a proof pass that what keeps the storage folder from being used has changed: its
  // problem in words, or none once the folder is sound again.
  using FolderWatch = std::function<runtime::Task<void>(std::optional<std::string> problem)>;

  ProofService(db::Pool pool, std::shared_ptr<storage::StorageService> storage,
               std::shared_ptr<const offers::OfferService> receipts, std::shared_ptr<const ProofsChain> chain,
               std::shared_ptr<const Prover> prover, std::shared_ptr<const runtime::Clock> clock,
               UserMessage user_message = nullptr);

  // The contract's timing: fetched once through the port and kept; concurrent first callers wait
  // for one fetch. A failed fetch returns the port's error and caches nothing.
  runtime::Task<ChainTiming> timing();
  // The period of the clock's now; none before genesis or when the timing cannot be read.
  runtime::Task<std::optional<std::uint64_t>> current_period();

  // Proves and submits the owner's check at `period`, however many attempts failed before. The
  // transaction hash; none when there was nothing to do (accepted, already proven, empty dataset)
  // or when the contract shows the check proven after a failure. Other failures after the dataset
  // was read are recorded in the check's row as failed first.
  runtime::Task<std::optional<std::string>> submit_check(core::Digest seed, std::string owner, std::uint64_t period,
                                                         std::uint64_t step, ChainTiming timing);

  // The period's sampling seed, opening the period on chain ("open_period:{period}") while it is
  // zero. NodeError Chain "Period {period} has no sampling seed yet." when it stays zero.
  runtime::Task<core::Digest> ensure_seed(std::uint64_t period);

  // Requires: called before the service is shared.
  void watch_folder(FolderWatch watch) { folder_watch_ = std::move(watch); }
  // The contract watch, the contract statuses and the settlement read the slots and the settled
  // checks from `mirror`: the watch and the statuses ask the chain of at most
  // kSlotFallbackReadsPerPass slots it lacks per pass or build, the settlement of none. Without one, every slot is asked of
  // the chain. Requires: called before the service is shared.
  void read_slots_from(std::shared_ptr<const SlotMirror> mirror) { mirror_ = std::move(mirror); }

  // One pass of the proof loop over the matched shards: the storage folder's check, the due
  // checks, then the reward settlement, then the contract watch.
  runtime::Task<PassSummary> run_round();

  // Reward settlement over the pass's matched rows: for each order (its lowest slot's row), every
  // check that is over for every provider of the order and whose pool is not empty is settled
  // through the outbox under "settle_rewards:{order}:{check}:{start period}". A check the mirror
  // shows settled is not read; at most kPoolReadsPerPass pools are read, the rest wait for the
  // next pass. Logs its failures; an order whose reads fail is skipped and the others go on.
  runtime::Task<void> settle_closed_checks(PassTime time, const std::vector<storage::StoredShard>& rows);
  // The largest first period among this provider's slot and the order's other matched slots; kept
  // for the order. With a mirror, its slots as the mirror holds them, and none while the mirror
  // does not hold this provider's slot as matched (the order waits for the sync); without one, at
  // most kMaxOrderSlots read from the chain, up to the first the contract does not know.
  runtime::Task<std::optional<std::uint64_t>> order_start(std::uint64_t order_id, std::uint32_t own_slot,
                                                          std::uint64_t own_first_period, std::uint64_t period);

  // The contract watch over the pass's matched rows: reads each slot (from the mirror when the
  // service has one, in one read for them all; of the slots it lacks, kSlotFallbackReadsPerPass
  // from the chain, the others left as they were until a later pass), releases the shards whose
  // slot ended or is no longer this provider's, and withdraws the collateral of contracts that ran
  // their course (after reporting this provider's own missed checks). A shard is released only
  // when two passes in a row call for the same release. Skipped without a signing wallet; one
  // row's failure is logged and never stops the others.
  runtime::Task<void> watch_contracts(PassTime time, const std::vector<storage::StoredShard>& rows);
  // Drops what the caches hold of orders and slots no longer among the pass's matched rows, so that
  // they hold the contracts of now, not of the node's whole life.
  void forget_all_but(const std::vector<storage::StoredShard>& rows);
  // The release that this pass's reads call for (a reason), or none; withdraws the collateral of a
  // finished contract on the way, at most once per slot and period.
  runtime::Task<std::optional<std::string>> watch_slot(const storage::StoredShard& row, chain::Address provider,
                                                       PassTime time, const MirroredSlots& mirrored = {});
  // Reports each check of the finished contract that neither a local accepted proof nor the
  // contract shows as proven, under "report_missed_proof:{owner}:{period}:{step}". Never fails.
  runtime::Task<void> report_own_misses(const storage::StoredShard& row, const offers::ChainSlot& slot,
                                        chain::Address provider);

  // One record per stored shard that is matching, matched or released, in the order of the
  // stored-shard listing (newest first). Takes the slot of each matching and matched one from the
  // mirror, and reads from the chain at most kSlotFallbackReadsPerPass of those it does not hold as
  // this provider's (every one without a mirror), kSlotReadsAtOnce at a time; the others, and a
  // failed read, show as not read.
  // Any other failure ends it with no records.
  runtime::Task<std::vector<ContractProofStatus>> contract_proof_status();

  // The warnings of the hosting screens, in this order: each failed proof of the last 8640 periods
  // that is less than ten of its own checks old (every failed one when the period is unknown);
  // each released shard whose contract was terminated after a second miss; then each due check
  // (owner, period, step, in that order, once however many slots it covers) whose window is open
  // and past its middle while its proof is missing or still being made. Without the timing, or
  // before genesis, the last kind is left out. Any read failure, an unknown proof state among
  // them, ends it with no alerts. A terminated contract found in `causes` names the miss that
  // ended it (and, when its proof failed here, how). The market's first misses of this provider's
  // proofs that this node holds no failed proof of come after the terminations, one per owner,
  // period and step; the storage folder's problem after them, dated when it was first found.
  runtime::Task<std::vector<Alert>> alerts(TerminationCauses causes = {}, std::vector<ChainMiss> first_misses = {});

  const std::shared_ptr<const runtime::Clock>& clock() const { return clock_; }

 private:
  // Steps after the dataset is known; the caller records a failure.
  runtime::Task<std::string> prove_and_submit(chain::Address owner_address, chain::Address provider, core::Digest seed,
                                              std::string owner, std::uint64_t period, std::uint64_t step,
                                              ChainTiming timing, std::vector<DatasetSlot> dataset);
  // Records the check as accepted, keeping what its row had.
  runtime::Task<void> record_proven(const std::string& owner, std::uint64_t period, std::uint64_t step);
  // Whether the contract shows the check proven; false when the read fails too.
  runtime::Task<bool> proven_after_failure(chain::Address owner, chain::Address provider, std::uint64_t period,
                                           std::uint64_t step) const;

  // The provider's slots in the mirror; empty without a mirror, a signing wallet or a readable mirror.
  runtime::Task<MirroredSlots> mirrored_slots() const;
  // The row's slot: the mirror's when it holds it, else the chain's.
  runtime::Task<std::optional<offers::ChainSlot>> slot_of(const storage::StoredShard& row,
                                                          const MirroredSlots& mirrored) const;

  // Whether the outbox row under the key is confirmed.
  runtime::Task<bool> confirmed_in_outbox(std::string business_key) const;
  // One order of the settlement phase, given its lowest slot's row; each pool read takes one of
  // `pool_reads_left`, and the order stops when none is left. Failures are the caller's.
  runtime::Task<void> settle_order(PassTime time, const storage::StoredShard& row, std::size_t& pool_reads_left);
  // A finished contract: its withdrawal (with the self-reports before it) and the release it calls for.
  runtime::Task<std::optional<std::string>> finish_contract(const storage::StoredShard& row,
                                                            const offers::ChainSlot& slot, chain::Address provider,
                                                            std::uint64_t period);

  // The pass's look at the storage folder: logs and tells the watch when its state changed.
  runtime::Task<void> check_storage_folder();

  db::Pool pool_;
  std::shared_ptr<storage::StorageService> storage_;
  std::shared_ptr<const offers::OfferService> receipts_;
  std::shared_ptr<const ProofsChain> chain_;
  std::shared_ptr<const SlotMirror> mirror_;
  std::shared_ptr<const Prover> prover_;
  std::shared_ptr<const runtime::Clock> clock_;
  UserMessage user_message_;
  runtime::AsyncOnceCell<ChainTiming> timing_;

  // Each lock below guards the members after it up to the next lock, is held for one lookup,
  // insertion, copy or swap, never across a wait, and never together with another.
  std::mutex withdraw_attempts_mutex_;
  // (order, slot) → the period of its last withdrawal attempt: one attempt per slot and period.
  std::map<storage::ShardKey, std::uint64_t> withdraw_attempts_;
  std::mutex settled_checks_mutex_;
  // (order, check) → the start period under which the check needs no more settling.
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> settled_checks_;
  std::mutex order_starts_mutex_;
  // order → (period when computed, start period).
  std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> order_starts_;
  FolderWatch folder_watch_;
  std::mutex folder_mutex_;
  // The folder's problem as the last pass found it; none while it is sound.
  std::optional<std::string> folder_problem_;
  // When the alerts first found the folder unusable; none while they find it sound.
  std::optional<std::uint64_t> folder_unusable_since_;
  std::mutex release_answers_mutex_;
  // (order, slot) → the release that the previous contract watch called for.
  std::map<storage::ShardKey, std::string> release_answers_;
};

}  // namespace vortan::features::proofs
