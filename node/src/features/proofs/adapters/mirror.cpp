/*
 * Answers questions about slots and settled checks from the chain sync's stored rows, without a
 * chain read. Each lookup awaits one list from the mirror service, then converts it row by row
 * into an ordered map or set with unsigned keys. A row that cannot be converted is skipped, so the
 * caller sees a missing key, not an error.
 */
#include "features/proofs/adapters/mirror.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "base/units.hpp"

namespace vortan::features::proofs {
namespace {

// Null, zero and negative values all give 0, and 7 gives 7. The sign is tested before the cast,
// which would turn -1 into 2^64 - 1.
std::uint64_t non_negative(std::optional<std::int64_t> value) {
  return value && *value > 0 ? static_cast<std::uint64_t>(*value) : 0;
}

// The mirror's row as the contract's slot; none for a row whose texts do not read back, which the
// watch then asks of the chain.
std::optional<offers::ChainSlot> slot_of_row(const chain_sync::ChainSlot& row) {
  offers::ChainSlot slot;
  const auto root = hex::decode_unprefixed(row.root);
  // An open slot has no provider: the contract's zero address.
  const auto provider = row.provider ? hex::Address::parse(*row.provider) : std::optional(hex::Address{});
  const auto collateral = units::parse_u128(row.collateral);
  // The length test guards the copy below, which writes as many bytes as the row's root holds into
  // `slot.root`.
  if (!root || root->size() != slot.root.size() || !provider || !collateral) return std::nullopt;
  // Tested before the cast to one byte, where 256 would become 0 and pass for another status.
  if (row.status < 0 || row.status > std::numeric_limits<std::uint8_t>::max()) return std::nullopt;
  std::copy(root->begin(), root->end(), slot.root.begin());
  // Unlike the fields above, a missing leaf count or period does not reject the row; it reads as
  // 0.
  slot.leaf_count = non_negative(row.leaf_count);
  slot.provider = *provider;
  slot.status = offers::slot_status_of_byte(static_cast<std::uint8_t>(row.status));
  slot.collateral = *collateral;
  slot.first_period = non_negative(row.first_period);
  slot.last_proof_period = non_negative(row.last_proof_period);
  slot.last_miss_period = non_negative(row.last_miss_period);
  return slot;
}

class ChainSyncSlotMirror final : public SlotMirror {
 public:
  explicit ChainSyncSlotMirror(std::shared_ptr<const chain_sync::ChainSyncService> mirror)
      : mirror_(std::move(mirror)) {}

  runtime::Task<std::map<std::pair<std::uint64_t, std::uint32_t>, offers::ChainSlot>> slots_of(
      chain::Address provider) const override {
    const auto rows = co_await mirror_->list_slots_by_provider(provider.text());
    std::map<std::pair<std::uint64_t, std::uint32_t>, offers::ChainSlot> slots;
    for (const auto& row : rows) {
      // A slot number of 2^32 would wrap to 0 in the key and take the place of slot 0.
      if (row.order_id < 0 || row.slot < 0 || row.slot > std::numeric_limits<std::uint32_t>::max()) continue;
      auto slot = slot_of_row(row);
      // Compared as a parsed address, not as the text the query used.
      if (!slot || slot->provider != provider) continue;
      slots.emplace(std::pair(static_cast<std::uint64_t>(row.order_id), static_cast<std::uint32_t>(row.slot)),
                    std::move(*slot));
    }
    co_return slots;
  }

  // No filter on the provider here: open slots are included, with the zero address.
  runtime::Task<std::map<std::uint32_t, offers::ChainSlot>> order_slots(std::uint64_t order_id) const override {
    const auto rows = co_await mirror_->list_slots(order_id);
    std::map<std::uint32_t, offers::ChainSlot> slots;
    for (const auto& row : rows) {
      if (row.slot < 0 || row.slot > std::numeric_limits<std::uint32_t>::max()) continue;
      if (auto slot = slot_of_row(row)) slots.emplace(static_cast<std::uint32_t>(row.slot), std::move(*slot));
    }
    co_return slots;
  }

  runtime::Task<std::set<std::uint64_t>> settled_checks(std::uint64_t order_id) const override {
    const auto checks = co_await mirror_->settled_checks(order_id);
    std::set<std::uint64_t> settled;
    for (const auto check : checks) {
      // Negative checks are skipped, and the set folds repeated ones into one.
      if (check >= 0) settled.insert(static_cast<std::uint64_t>(check));
    }
    co_return settled;
  }

 private:
  std::shared_ptr<const chain_sync::ChainSyncService> mirror_;
};

}  // namespace

std::shared_ptr<const SlotMirror> make_slot_mirror(std::shared_ptr<const chain_sync::ChainSyncService> mirror) {
  return std::make_shared<ChainSyncSlotMirror>(std::move(mirror));
}

}  // namespace vortan::features::proofs
