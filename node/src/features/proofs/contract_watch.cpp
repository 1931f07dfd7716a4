// The contract watch phase of the proof pass.
#include <algorithm>
#include <optional>

#include "base/error.hpp"
#include "base/logging.hpp"
#include "features/proofs/repo.hpp"
#include "features/proofs/service.hpp"
#include "vortan/core/arithmetic.hpp"

namespace vortan::features::proofs {
namespace {

// Shared by the watch pass, the mirror read and the miss reports below, under the logger name of
// the proofs service.
constexpr logging::Logger kContractWatchLog("vortan_node::features::proofs::service");

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Asks watch_slot about each row and releases a shard once two passes in a row give the same
// reason. The reasons of this pass are gathered in a fresh map and replace release_answers_ at the
// end, so a pass that finds no reason, finds another one or fails to read the slot starts the
// count again. A NodeError on one contract is logged and the loop goes on to the next.
runtime::Task<void> ProofService::watch_contracts(PassTime time, const std::vector<storage::StoredShard>& rows) {
  chain::Address provider;
  try {
    provider = chain_->signer_address();
  } catch (const NodeError&) {
    co_return;  // no wallet can sign: nothing here can be done
  }

  // One read of the mirror for every contract; the chain is asked only of a few slots it lacks.
  const MirroredSlots mirrored = co_await mirrored_slots();
  std::size_t fallback_reads_left = kSlotFallbackReadsPerPass;
  std::map<storage::ShardKey, std::string> answers;
  std::map<storage::ShardKey, std::string> previous;
  {
    // Copied under the lock and released at once: the loop below suspends on co_await, and the
    // mutex must not be held across that.
    std::lock_guard lock(release_answers_mutex_);
    previous = release_answers_;
  }
  for (const auto& row : rows) {
    const storage::ShardKey key{row.order_id, row.slot};
    // The read budget applies when a mirror is configured. Without one, each row is read from the
    // chain.
    if (mirror_ && !mirrored.contains(key)) {
      if (fallback_reads_left == 0) {
        // Left as the last pass found it until the sync brings the slot or a later pass reads it.
        if (const auto before = previous.find(key); before != previous.end()) answers.insert(*before);
        // Carrying the earlier answer over keeps a pending release pending; dropping it would make
        // the contract start again from its first call for release.
        continue;
      }
      --fallback_reads_left;
    }
    std::optional<NodeError> failure;
    try {
      const auto reason = co_await watch_slot(row, provider, time, mirrored);
      if (reason) {
        // Stored before the release is tried, so if release_shard throws, the next pass that gets
        // the same reason tries again.
        answers[key] = *reason;
        // One read is not enough to delete a shard: the previous pass must have called for the
        // same release.
        const auto before = previous.find(key);
        if (before != previous.end() && before->second == *reason) {
          co_await storage_->release_shard(row.order_id, row.slot, *reason);
        }
      }
    } catch (const NodeError& error) {
      failure = error;
    }
    if (failure) {
      kContractWatchLog.warn("theo dõi hợp đồng lỗi",
                             {{"order_id", row.order_id}, {"slot", row.slot}, {"error", failure->display()}});
    }
  }
  std::lock_guard lock(release_answers_mutex_);
  // The whole map is replaced, so contracts no longer among the rows drop out of it.
  release_answers_ = std::move(answers);
}

// An empty result can mean no mirror, no signing address, a failed read or a mirror that holds
// nothing for this provider. Callers treat all of these alike, as slots the mirror lacks, so a
// mirror failure is logged here and does not end the pass.
runtime::Task<MirroredSlots> ProofService::mirrored_slots() const {
  if (!mirror_) co_return MirroredSlots{};
  chain::Address provider;
  try {
    provider = chain_->signer_address();
  } catch (const NodeError&) {
    co_return MirroredSlots{};
  }
  std::optional<NodeError> failure;
  try {
    co_return co_await mirror_->slots_of(provider);
  } catch (const NodeError& error) {
    failure = error;
  }
  kContractWatchLog.warn("không đọc được bản sao hợp đồng", {{"error", failure->display()}});
  co_return MirroredSlots{};
}

// Looks in the mirror first and then on the chain. A NodeError from the chain read is passed on to
// the caller.
runtime::Task<std::optional<offers::ChainSlot>> ProofService::slot_of(const storage::StoredShard& row,
                                                                      const MirroredSlots& mirrored) const {
  // The mirror holds a slot under this provider only once it has seen the slot matched to it, so
  // what it says of that slot is of this provider's contract; a slot it lacks (matched a moment
  // ago, or the mirror behind) is the chain's to tell.
  const auto found = mirrored.find({row.order_id, row.slot});
  if (found != mirrored.end()) co_return found->second;
  co_return co_await chain_->get_slot(row.order_id, row.slot);
}

// Returns the reason to release the shard, or nothing to keep it. A slot that cannot be found, or
// whose status is open or unknown, is no ground for deleting data. A matched slot goes on to the
// provider and end-of-schedule tests, and from there to finish_contract.
runtime::Task<std::optional<std::string>> ProofService::watch_slot(const storage::StoredShard& row,
                                                                   chain::Address provider, PassTime time,
                                                                   const MirroredSlots& mirrored) {
  const auto slot = co_await slot_of(row, mirrored);
  if (!slot) co_return std::nullopt;
  switch (slot->status) {
    case offers::SlotStatus::Open:
    case offers::SlotStatus::Unknown:
      co_return std::nullopt;
    case offers::SlotStatus::Terminated:
      co_return std::string(kReleaseTerminated);
    case offers::SlotStatus::Cancelled:
      co_return std::string(kReleaseNotOurs);
    case offers::SlotStatus::Withdrawn:
      co_return std::string(kReleaseWithdrawn);
    case offers::SlotStatus::Matched:
      break;
  }
  // The slot is matched, but to another address than the one this node signs with.
  if (slot->provider != provider) co_return std::string(kReleaseNotOurs);
  // The end is one step past the last check. With first_period 100, step 12 and 30 checks it is
  // 460, while the last check falls in period 448. The saturating arithmetic keeps an oversized
  // schedule from wrapping to an early end, which would finish a running contract.
  const std::uint64_t end = core::saturating_add(slot->first_period, core::saturating_mul(row.step, row.checks));
  // Still running, or its last submission window still open.
  if (time.period < end || time.now < time.timing.deadline(end, row.step)) co_return std::nullopt;
  co_return co_await finish_contract(row, *slot, provider, time.period);
}

// Reports this node's own misses, then withdraws the collateral, and returns the withdrawn reason
// so that the shard can be released. The key is the same on each pass for a given contract, so a
// withdrawal already confirmed in the outbox is recognised and not sent again.
runtime::Task<std::optional<std::string>> ProofService::finish_contract(const storage::StoredShard& row,
                                                                        const offers::ChainSlot& slot,
                                                                        chain::Address provider,
                                                                        std::uint64_t period) {
  const std::string key = "withdraw_collateral:" + std::to_string(row.order_id) + ":" + std::to_string(row.slot);
  if (co_await confirmed_in_outbox(key)) co_return std::string(kReleaseWithdrawn);
  {
    std::lock_guard lock(withdraw_attempts_mutex_);
    // One attempt per period: after a try in period 460, another pass in 460 returns nothing, and
    // a pass in 461 tries again. The period is stored before anything is sent, so a failed
    // withdrawal also waits for the period to change.
    const auto [attempt, first] = withdraw_attempts_.try_emplace({row.order_id, row.slot}, period);
    if (!first && attempt->second == period) co_return std::nullopt;
    attempt->second = period;
  }
  // NodeErrors are absorbed inside this call, so a report that fails does not hold back the
  // withdrawal.
  co_await report_own_misses(row, slot, provider);
  co_await chain_->withdraw_collateral(key, row.order_id, row.slot);
  co_return std::string(kReleaseWithdrawn);
}

// Walks the contract's checks from the first to the last and reports those the chain says were not
// proven. The local record and the outbox are consulted before the chain, which spares a remote
// read for checks already settled.
runtime::Task<void> ProofService::report_own_misses(const storage::StoredShard& row, const offers::ChainSlot& slot,
                                                    chain::Address provider) {
  chain::Address owner;
  try {
    owner = service::parse_owner_address(row.owner);
  } catch (const NodeError&) {
    co_return;
  }
  const std::uint64_t step = std::max<std::uint64_t>(row.step, 1);
  for (std::uint64_t check = 0; check < row.checks; ++check) {
    // With first_period 100 and step 12, check 2 falls in period 124.
    const std::uint64_t period = core::saturating_add(slot.first_period, core::saturating_mul(check, step));
    std::optional<ProofRecord> record;
    try {
      record = co_await pool_.run(
          [](db::Connection& c, const std::string& o, std::uint64_t p, std::uint64_t s) { return repo::get(c, o, p, s); },
          row.owner, period, step);
    } catch (const NodeError&) {
      // An unreadable record counts as no record; the outbox and the chain then decide.
      record.reset();
    }
    if (record && record->state == ProofState::Accepted) continue;

    // The key names owner, period and step but no slot, so contracts of one owner that share a
    // check also share its report.
    const std::string key = "report_missed_proof:" + row.owner + ":" + std::to_string(period) + ":" + std::to_string(step);
    bool reported = false;
    try {
      reported = co_await confirmed_in_outbox(key);
    } catch (const NodeError&) {
      reported = false;
    }
    if (reported) continue;
    bool proven = true;
    try {
      proven = co_await chain_->proven(owner, provider, period, step);
    } catch (const NodeError&) {
      proven = true;  // unknown: not reported on a guess
    }
    if (proven) continue;

    std::string tx;
    std::optional<NodeError> failure;
    try {
      tx = co_await chain_->report_missed_proof(key, owner, provider, period, step);
    } catch (const NodeError& error) {
      failure = error;
    }
    // A refused report is logged and the loop moves on to the next check.
    if (failure) {
      kContractWatchLog.debug("không tự kích hoạt được xử phạt", {{"owner", row.owner},
                                                                    {"period", period},
                                                                    {"step", step},
                                                                    {"error", failure->display()}});
    } else {
      kContractWatchLog.info("đã tự kích hoạt xử phạt cho lần kiểm mình trượt",
                             {{"owner", row.owner}, {"period", period}, {"step", step}, {"tx", tx}});
    }
  }
}
#pragma GCC diagnostic pop

}  // namespace vortan::features::proofs
