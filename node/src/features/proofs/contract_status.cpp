// Where each contract the provider holds stands, for the hosting screens.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "features/proofs/repo.hpp"
#include "features/proofs/service.hpp"
#include "vortan/core/arithmetic.hpp"

namespace vortan::features::proofs {
namespace {

constexpr std::uint64_t kRecentMissChecks = 10;
constexpr std::uint64_t kProviderShareBps = 7'500;
constexpr std::uint64_t kBasisPoints = 10'000;
constexpr std::uint64_t kLargestBound = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

std::string_view chain_status_name(offers::SlotStatus status) {
  switch (status) {
    case offers::SlotStatus::Open: return "open";
    case offers::SlotStatus::Matched: return "matched";
    case offers::SlotStatus::Terminated: return "terminated";
    case offers::SlotStatus::Cancelled: return "cancelled";
    case offers::SlotStatus::Withdrawn: return "withdrawn";
    case offers::SlotStatus::Unknown: break;
  }
  return "unknown";
}

// 2 terminated after a second miss; 1 a miss within the last 10 checks; 0 otherwise.
std::uint32_t miss_count_of(const storage::StoredShard& row, const std::optional<offers::ChainSlot>& slot,
                            std::optional<std::uint64_t> current) {
  if (slot && slot->status == offers::SlotStatus::Terminated) return 2;
  if (slot && current) {
    const std::uint64_t missed = slot->last_miss_period;
    if (missed != 0 && missed != std::numeric_limits<std::uint64_t>::max()) {
      const std::uint64_t since = *current > missed ? *current - missed : 0;
      if (since < core::saturating_mul(kRecentMissChecks, std::max<std::uint64_t>(row.step, 1))) return 1;
    }
  }
  return row.error == kReleaseTerminated ? 2 : 0;
}

// accepted × (per_check × 7500 / 10000), each product saturating at 2^128 − 1.
std::string earned_of(const storage::U128& per_check, std::uint64_t accepted) {
  const chain::U256 cap(std::numeric_limits<chain::U128>::max());
  const chain::U256 product = chain::U256(per_check) * kProviderShareBps;
  const chain::U256 share = std::min(product, cap) / kBasisPoints;
  const chain::U256 earned = share * accepted;
  return chain::amount_text(std::min(earned, cap));
}

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {

// The slot on chain, or nothing when it cannot be read (shown as not read).
runtime::Task<std::optional<offers::ChainSlot>> slot_or_none(std::shared_ptr<const ProofsChain> chain,
                                                             std::uint64_t order_id, std::uint32_t slot) {
  try {
    co_return co_await chain->get_slot(order_id, slot);
  } catch (const NodeError&) {
    co_return std::nullopt;
  }
}

// Reads the slots of `rows` at the positions that `next` hands out, one after another, into `slots`.
runtime::Task<void> read_some_slots(std::shared_ptr<const ProofsChain> chain,
                                    const std::vector<const storage::StoredShard*>& rows,
                                    const std::vector<std::size_t>& read_rows, std::atomic<std::size_t>& next,
                                    std::vector<std::optional<offers::ChainSlot>>& slots) {
  for (std::size_t at = next++; at < read_rows.size(); at = next++) {
    const storage::StoredShard& row = *rows[read_rows[at]];
    slots[read_rows[at]] = co_await slot_or_none(chain, row.order_id, row.slot);
  }
}

// The slots of `rows`, in their order: the mirror's where it holds them; of the others at most
// `most_reads`, read side by side by kSlotReadsAtOnce readers, so that a slow or dead endpoint costs
// the view a few reads' time-outs, not one per contract held. A released shard's slot is not read.
runtime::Task<std::vector<std::optional<offers::ChainSlot>>> read_slots(
    const std::shared_ptr<const ProofsChain>& chain, const std::vector<const storage::StoredShard*>& rows,
    const MirroredSlots& mirrored, std::size_t most_reads) {
  namespace asio = boost::asio;
  const auto executor = co_await asio::this_coro::executor;
  std::vector<std::size_t> read_rows;
  std::vector<std::optional<offers::ChainSlot>> slots(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i]->state == storage::ShardState::Released) continue;
    const auto found = mirrored.find({rows[i]->order_id, rows[i]->slot});
    if (found != mirrored.end()) {
      slots[i] = found->second;
    } else if (read_rows.size() < most_reads) {
      read_rows.push_back(i);
    }
  }
  if (read_rows.empty()) co_return slots;
  std::atomic<std::size_t> next{0};
  using Readers = decltype(asio::co_spawn(executor, read_some_slots(chain, rows, read_rows, next, slots), asio::deferred));
  std::vector<Readers> readers;
  for (std::size_t i = 0; i < std::min(kSlotReadsAtOnce, read_rows.size()); ++i) {
    readers.push_back(asio::co_spawn(executor, read_some_slots(chain, rows, read_rows, next, slots), asio::deferred));
  }
  auto [order, errors] = co_await asio::experimental::make_parallel_group(std::move(readers))
                             .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  for (const auto& error : errors) {
    if (error) std::rethrow_exception(error);
  }
  co_return slots;
}

}  // namespace

runtime::Task<std::vector<ContractProofStatus>> ProofService::contract_proof_status() {
  const auto current = co_await current_period();
  const auto shards = co_await storage_->list_shards();
  std::vector<const storage::StoredShard*> held;
  for (const auto& row : shards) {
    if (row.state == storage::ShardState::Matching || row.state == storage::ShardState::Matched ||
        row.state == storage::ShardState::Released) {
      held.push_back(&row);
    }
  }
  // With a mirror the screens cost the endpoint a few reads at most: the slots it lacks past them
  // show as not read until the sync brings them, rather than one read per contract held per build.
  const auto mirrored = co_await mirrored_slots();
  const std::size_t most_reads = mirror_ ? kSlotFallbackReadsPerPass : held.size();
  const auto slots = co_await read_slots(chain_, held, mirrored, most_reads);
  std::vector<ContractProofStatus> records;
  for (std::size_t i = 0; i < held.size(); ++i) {
    const auto& row = *held[i];
    const auto& slot = slots[i];

    ContractProofStatus record;
    record.order_id = row.order_id;
    record.slot = row.slot;
    record.owner = row.owner;
    record.state = std::string(storage::shard_state_name(row.state));
    record.size = row.size;
    record.price = chain::amount_text(chain::U256(row.price));
    record.duration = row.duration;
    record.step = row.step;
    record.checks = row.checks;
    record.error = row.error;
    record.miss_count = miss_count_of(row, slot, current);
    record.first_period = slot && slot->first_period != 0 ? std::optional(slot->first_period) : row.first_period;
    record.chain_status = slot ? std::optional(std::string(chain_status_name(slot->status))) : std::nullopt;
    // The collateral locked at the match, and beside it what the chain still holds of it: less after
    // a first miss (its share went to the owner), nothing once the contract was terminated or its
    // collateral came back, which a released shard's slot is. Shown side by side so that a provider
    // sees what a miss cost, rather than a locked amount that silently shrank to what is left.
    const storage::U128 locked = row.collateral != 0 || !slot ? row.collateral : slot->collateral;
    record.collateral = chain::amount_text(chain::U256(locked));
    record.collateral_remaining =
        row.state == storage::ShardState::Released ? "0" : chain::amount_text(chain::U256(slot ? slot->collateral : row.collateral));

    std::uint64_t accepted = 0;
    const std::uint64_t step = std::max<std::uint64_t>(row.step, 1);
    if (record.first_period) {
      const std::uint64_t first = *record.first_period;
      const std::uint64_t end = core::saturating_add(first, core::saturating_mul(row.checks, step));
      if (first > kLargestBound || step > kLargestBound || end > kLargestBound) {
        throw NodeError::invalid_input("The number is too large.");
      }
      accepted = co_await pool_.run(
          [](db::Connection& c, const std::string& o, std::uint64_t f, std::uint64_t s, std::uint64_t e) {
            return repo::count_accepted(c, o, f, s, e);
          },
          row.owner, first, step, end);
    }
    record.earned = earned_of(row.per_check, accepted);

    if (record.first_period && current) {
      const auto last = core::latest_schedule_point({*record.first_period, step, row.checks}, *current);
      if (last) {
        auto receipt = co_await receipts_->received_receipt(row.owner, *last, step);
        if (!receipt && *last >= step && *last - step >= *record.first_period) {
          receipt = co_await receipts_->received_receipt(row.owner, *last - step, step);
        }
        if (receipt) record.speed_points = receipt->points;
      }
    }
    records.push_back(std::move(record));
  }
  co_return records;
}
#pragma GCC diagnostic pop

}  // namespace vortan::features::proofs
