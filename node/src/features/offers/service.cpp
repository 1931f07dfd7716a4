#include "features/offers/service.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <limits>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "base/logging.hpp"
#include "base/sentences.hpp"
#include "base/text.hpp"
#include "base/units.hpp"
#include "chain/signing_key.hpp"
#include "features/offers/repo.hpp"
#include "features/public_read/service.hpp"
#include "features/receipts/service.hpp"
#include "store/db/settings.hpp"
#include "store/outbox/outbox.hpp"
#include "vortan/core/arithmetic.hpp"
#include "vortan/core/merkle/keccak.hpp"

namespace vortan::features::offers {
namespace {

constexpr logging::Logger kOfferServiceLog("vortan_node::features::offers::service");
constexpr std::uint32_t kDraws = 8;
// The key under which the endpoint text carries the peer address; owners read it by the same key.
constexpr const char* kTransportKey = "iroh";
constexpr std::uint64_t kProviderShareBps = 7'500;
constexpr std::uint64_t kBps = 10'000;
constexpr std::uint64_t kShardsPerDataShard = 3;
constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

template <class T>
void put_big_endian(std::uint8_t* out, T value) {
  for (std::size_t i = sizeof(T); i-- > 0;) {
    out[i] = static_cast<std::uint8_t>(value & 0xff);
    value >>= 8;
  }
}

core::u128 native(const U128& value) {
  const auto low = static_cast<std::uint64_t>(value & std::numeric_limits<std::uint64_t>::max());
  const auto high = static_cast<std::uint64_t>(value >> 64);
  return (static_cast<core::u128>(high) << 64) | low;
}

U128 boxed(core::u128 value) {
  U128 out = static_cast<std::uint64_t>(value >> 64);
  out <<= 64;
  out |= static_cast<std::uint64_t>(value);
  return out;
}

std::string decimal(core::u128 value) { return boxed(value).str(); }

core::u128 saturating_mul(core::u128 a, core::u128 b) {
  core::u128 product = 0;
  return __builtin_mul_overflow(a, b, &product) ? ~core::u128{0} : product;
}

core::u128 saturating_add(core::u128 a, core::u128 b) {
  core::u128 sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? ~core::u128{0} : sum;
}

NodeError too_large() { return NodeError::invalid_input(std::string(sentence::kNumberTooLarge)); }

NodeError unauthorized(std::string text) { return NodeError::coded(std::move(text), ErrorCode::Unauthorized); }

// Removes the key's pair from the set being matched when the match ends, however it ends.
class MatchGuard {
 public:
  MatchGuard(std::mutex& mutex, std::set<storage::ShardKey>& slots, storage::ShardKey key)
      : mutex_(mutex), slots_(slots), key_(key) {}
  ~MatchGuard() {
    std::lock_guard lock(mutex_);
    slots_.erase(key_);
  }
  MatchGuard(const MatchGuard&) = delete;
  MatchGuard& operator=(const MatchGuard&) = delete;

 private:
  std::mutex& mutex_;
  std::set<storage::ShardKey>& slots_;
  storage::ShardKey key_;
};

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The receipt's owner: "0x" or "0X" optional, then exactly 40 hex digits of either case.
chain::Address receipt_owner(std::string_view text) {
  text = text::trim(text);
  std::string_view digits = text;
  if (digits.starts_with("0x") || digits.starts_with("0X")) digits.remove_prefix(2);
  if (digits.size() != 40 || !std::all_of(digits.begin(), digits.end(), is_hex_digit)) {
    throw NodeError::invalid_input("The receipt owner is not a valid address.");
  }
  return *chain::Address::parse(digits);
}

std::vector<std::uint8_t> receipt_signature_bytes(std::string_view text) {
  text = text::trim(text);
  while (text.starts_with("0x")) text.remove_prefix(2);
  if (text.size() % 2 != 0 || !std::all_of(text.begin(), text.end(), is_hex_digit)) {
    throw NodeError::invalid_input("The signature is not hex.");
  }
  return text.empty() ? std::vector<std::uint8_t>{} : *hex::decode(text);
}

// The address that signed the receipt's digest, s taken in either half of the group order.
chain::Address receipt_signer(const chain::Hash& digest, const std::vector<std::uint8_t>& signature_bytes) {
  const auto signature = chain::signature_from_bytes(signature_bytes);
  if (!signature) throw unauthorized("Invalid receipt signature.");
  const auto signer = chain::recover_address(digest, *signature);
  if (!signer) throw unauthorized("Invalid receipt signature.");
  return *signer;
}

// --- the mirror's rows as the intake judges them; the mirror keeps the contract's values as text

NodeError unreadable_mirror() { return NodeError::storage("The node's mirror of the market does not read."); }

U128 mirror_amount(std::string_view text) {
  const auto value = units::parse_u128(text);
  if (!value) throw unreadable_mirror();
  return boxed(*value);
}

std::uint64_t mirror_count(std::int64_t value) {
  if (value < 0) throw unreadable_mirror();
  return static_cast<std::uint64_t>(value);
}

chain::Address mirror_address(std::string_view text) {
  const auto address = chain::Address::parse(text);
  if (!address) throw unreadable_mirror();
  return *address;
}

ChainOrder order_of(const chain_sync::ChainOrder& row) {
  ChainOrder order;
  order.owner = mirror_address(row.owner);
  order.price = mirror_amount(row.price);
  order.duration = mirror_count(row.duration);
  order.step = mirror_count(row.step);
  order.checks = mirror_count(row.checks);
  order.per_check = mirror_amount(row.per_check);
  order.shard_bytes = mirror_count(row.shard_bytes);
  order.k = static_cast<std::uint32_t>(std::min<std::uint64_t>(mirror_count(row.k), kMaxU32));
  order.n = static_cast<std::uint32_t>(std::min<std::uint64_t>(mirror_count(row.n), kMaxU32));
  return order;
}

// A provider that never posted reads as an inactive offer, as on the contract.
ChainOffer offer_of(const std::optional<chain_sync::ChainOffer>& row) {
  ChainOffer offer;
  if (!row) return offer;
  offer.price = mirror_amount(row->price);
  offer.capacity_bytes = mirror_count(row->capacity_bytes);
  offer.max_duration = mirror_count(row->max_duration);
  offer.tolerance_bps = static_cast<std::uint32_t>(std::min<std::uint64_t>(mirror_count(row->tolerance_bps), kMaxU32));
  offer.auto_match = row->auto_match;
  offer.active = row->active;
  offer.endpoint.assign(row->endpoint.begin(), row->endpoint.end());
  return offer;
}

// Counts an offer write begun while it lives and ended when it goes, however it ends.
class WriteCount {
 public:
  WriteCount(std::atomic<std::uint64_t>& begun, std::atomic<std::uint64_t>& ended)
      : ended_(ended), number_(++begun) {}
  WriteCount(const WriteCount&) = delete;
  WriteCount& operator=(const WriteCount&) = delete;
  ~WriteCount() { ended_.store(number_); }

 private:
  std::atomic<std::uint64_t>& ended_;
  const std::uint64_t number_;
};

// Whether the mirror has applied a pass of the market's logs: from then on, a provider it holds
// no offer of has posted none.
runtime::Task<bool> mirror_has_passed(const chain_sync::ChainSyncService& mirror) {
  const auto cursor = co_await db::kv_get(mirror.pool(), std::string(chain_sync::kCursorKey));
  co_return cursor.has_value() && !mirror.behind.load();
}

// Whether the offer, as mirrored, takes new shards.
bool takes_puts(const std::optional<chain_sync::ChainOffer>& row) { return row && row->active && row->auto_match; }

ChainSlot slot_of(const chain_sync::ChainSlot& row) {
  ChainSlot slot;
  const auto root = service::decode_or_empty(row.root);
  if (root.size() != slot.root.size()) throw unreadable_mirror();
  std::copy(root.begin(), root.end(), slot.root.begin());
  slot.leaf_count = mirror_count(row.leaf_count);
  if (row.provider) slot.provider = mirror_address(*row.provider);
  slot.status = row.status >= 0 && row.status <= 0xff ? slot_status_of_byte(static_cast<std::uint8_t>(row.status))
                                                      : SlotStatus::Unknown;
  slot.collateral = mirror_amount(row.collateral);
  slot.first_period = mirror_count(row.first_period.value_or(0));
  slot.last_proof_period = mirror_count(row.last_proof_period.value_or(0));
  slot.last_miss_period = mirror_count(row.last_miss_period.value_or(0));
  return slot;
}

// The outbox rows of offer posts begin with this.
constexpr std::string_view kPostOfferPrefix = "post_offer:";

}  // namespace

SlotStatus slot_status_of_byte(std::uint8_t status) {
  switch (status) {
    case 0: return SlotStatus::Open;
    case 1: return SlotStatus::Matched;
    case 2: return SlotStatus::Terminated;
    case 3: return SlotStatus::Cancelled;
    case 4: return SlotStatus::Withdrawn;
    default: return SlotStatus::Unknown;
  }
}

namespace service {

std::vector<std::uint64_t> check_leaf_indices(std::span<const std::uint8_t, 32> seed, std::uint64_t order_id,
                                              std::uint32_t slot, std::uint64_t leaf_count) {
  const std::uint64_t modulus = std::max<std::uint64_t>(leaf_count, 1);
  std::array<std::uint8_t, 48> input{};
  std::copy(seed.begin(), seed.end(), input.begin());
  put_big_endian(input.data() + 32, order_id);
  put_big_endian(input.data() + 40, slot);
  std::vector<std::uint64_t> indices;
  indices.reserve(kDraws);
  for (std::uint32_t draw = 0; draw < kDraws; ++draw) {
    put_big_endian(input.data() + 44, draw);
    const auto hash = core::merkle::keccak256(core::ByteSlice(input));
    core::u128 rest = 0;
    for (const std::uint8_t byte : hash) rest = (rest * 256 + byte) % modulus;
    const auto index = static_cast<std::uint64_t>(rest);
    const auto at = std::lower_bound(indices.begin(), indices.end(), index);
    if (at == indices.end() || *at != index) indices.insert(at, index);
  }
  return indices;
}

runtime::Task<std::optional<std::uint64_t>> slot_state(const OffersChain& chain, std::uint64_t order_id,
                                                       std::uint32_t slot) {
  const chain::Address own = chain.provider_address();
  const auto read = co_await chain.get_slot(order_id, slot);
  if (read && read->status == SlotStatus::Matched && read->provider == own) co_return read->first_period;
  co_return std::nullopt;
}

std::string offer_debug_text(const OfferInput& terms) {
  return "OfferInput { price: " + terms.price.str() + ", capacity_bytes: " + std::to_string(terms.capacity_bytes) +
         ", max_duration: " + std::to_string(terms.max_duration) +
         ", tolerance_bps: " + std::to_string(terms.tolerance_bps) +
         ", auto_match: " + (terms.auto_match ? "true" : "false") + " }";
}

std::string post_offer_key(std::uint64_t now, std::uint64_t sequence, const OfferInput& terms,
                           std::string_view endpoint) {
  const std::string text = offer_debug_text(terms) + std::string(endpoint);
  const auto digest = core::merkle::keccak256(std::string_view(text));
  return std::string(kPostOfferPrefix) + std::to_string(now) + ":" + std::to_string(sequence) + ":" +
         hex::encode(std::span<const std::uint8_t>(digest.data(), 4));
}

std::string withdraw_offer_key(std::uint64_t now, std::uint64_t posts) {
  return "withdraw_offer:" + std::to_string(now) + ":" + std::to_string(posts);
}

std::string endpoint_text(std::string_view address_json) {
  try {
    // nlohmann::json keeps object keys sorted, so the text is the same for the same address.
    return nlohmann::json{{kTransportKey, nlohmann::json::parse(address_json)}}.dump();
  } catch (const nlohmann::json::exception& error) {
    throw NodeError::invalid_input(std::string("The peer address is invalid: ") + error.what() + ".");
  }
}

std::string match_slot_key(std::uint64_t order_id, std::uint32_t slot, std::uint64_t created_at) {
  return "match_slot:" + std::to_string(order_id) + ":" + std::to_string(slot) + ":" + std::to_string(created_at);
}

OfferEstimate offer_terms(U128 price, std::uint64_t capacity_bytes, std::uint64_t max_duration, std::uint32_t k,
                          std::uint64_t period_len) {
  const std::uint64_t step = core::check_step(max_duration, period_len);
  const std::uint64_t checks = core::div_ceil_nonzero(max_duration, step);
  std::uint64_t step_seconds = 0;
  if (__builtin_mul_overflow(step, period_len, &step_seconds)) step_seconds = std::numeric_limits<std::uint64_t>::max();
  const auto per_check = core::storage_cost(native(price), capacity_bytes, step_seconds);
  if (!per_check) throw too_large();
  core::u128 collateral = 0;
  if (__builtin_mul_overflow(*per_check, core::u128{checks}, &collateral)) throw too_large();
  const core::u128 base = saturating_mul(*per_check, kProviderShareBps) / kBps;
  const std::uint64_t shares = std::max<std::uint32_t>(k, 1);
  const std::uint64_t slots = kShardsPerDataShard * shares;
  if (slots > std::numeric_limits<std::uint32_t>::max()) throw too_large();
  const core::u128 bonus = saturating_mul(*per_check - base, slots) / shares;
  const core::u128 best = saturating_add(base, bonus);
  return OfferEstimate{decimal(collateral), decimal(saturating_mul(base, checks)),
                       decimal(saturating_mul(best, checks))};
}

std::vector<std::uint8_t> decode_or_empty(std::string_view text) {
  while (text.starts_with("0x")) text.remove_prefix(2);
  if (text.size() % 2 != 0 || !std::all_of(text.begin(), text.end(), is_hex_digit)) return {};
  if (text.empty()) return {};
  return *hex::decode(text);
}

}  // namespace service

OfferService::OfferService(std::shared_ptr<storage::StorageService> storage, std::shared_ptr<const OffersChain> chain,
                           std::shared_ptr<const chain_sync::ChainSyncService> mirror,
                           std::shared_ptr<const runtime::Clock> clock, db::Pool pool, ReceiptWindow receipt_window)
    : storage_(std::move(storage)), chain_(std::move(chain)), clock_(std::move(clock)), mirror_(std::move(mirror)),
      pool_(std::move(pool)), receipt_window_(receipt_window) {}

// --------------------------------------------------------------------------------------------- intake

bool OfferService::enter_admission(const std::string& peer) {
  if (peer.empty()) return true;
  std::lock_guard lock(waiting_mutex_);
  std::size_t& admitting = admitting_puts_[peer];
  if (admitting >= kAdmittingPutsPerPeer) return false;
  ++admitting;
  return true;
}

void OfferService::leave_admission(const std::string& peer) {
  if (peer.empty()) return;
  std::lock_guard lock(waiting_mutex_);
  const auto entry = admitting_puts_.find(peer);
  if (entry != admitting_puts_.end() && --entry->second == 0) admitting_puts_.erase(entry);
}

bool OfferService::posted_lately() const {
  std::lock_guard lock(waiting_mutex_);
  return last_post_ && clock_->monotonic() - *last_post_ < kMirrorWait;
}

runtime::Task<void> OfferService::accept_shard(std::uint64_t order_id, std::uint32_t slot, std::uint64_t len,
                                               net::ByteReader& stream, std::string peer) {
  // Before the mirror is read: a peer's puts beyond its share are answered without a database turn
  // or a wait, so that a crowd of keys holds a few puts a key between their header and their place,
  // and neither the mirror's pass nor the owner's puts queue behind the rest.
  if (!enter_admission(peer)) {
    throw NodeError::coded("This peer has its share of puts being admitted already.", ErrorCode::NotReady);
  }
  struct Admitting {
    OfferService& service;
    const std::string& peer;
    bool left = false;
    void leave() {
      if (!left) service.leave_admission(peer);
      left = true;
    }
    ~Admitting() { leave(); }
  } admitting{*this, peer};
  const std::string provider = chain_->provider_address().text();
  auto order_row = co_await mirror_->get_order(order_id);
  auto offer_row = co_await mirror_->get_offer(provider);
  // No owner waits on an offer that takes no puts and that this node did not just post: the put
  // is answered now, as it would be once the order arrives.
  const bool answers_now = !order_row && !takes_puts(offer_row) && !posted_lately();
  if (!answers_now && (!order_row || !takes_puts(offer_row))) {
    // An order placed a moment ago, or an offer posted or switched to matching a moment ago: the
    // owner sends its shards right after the placement, before the sync's next pass has seen it,
    // and a refusal of the offer would leave this provider out of the order for good. That pass
    // comes at its own pace and serves every put that waits for it; a made-up id waits as long and
    // costs the chain nothing, and nothing of its body is read meanwhile. Awaited on a line of its
    // own: GCC 12 frees the temporaries of a condition that holds a co_await twice.
    const bool passed = co_await mirror_->next_pass(kMirrorWait);
    if (passed) {
      order_row = co_await mirror_->get_order(order_id);
      offer_row = co_await mirror_->get_offer(provider);
    }
  }
  if (!order_row && answers_now) {
    if (offer_row && offer_row->active) {
      throw NodeError::coded(std::string(sentence::kProviderNotAutoMatch), ErrorCode::ProviderUnavailable);
    }
    throw NodeError::coded(std::string(sentence::kNoActiveOffer), ErrorCode::ProviderUnavailable);
  }
  if (!order_row) {
    throw NodeError::coded("This order is not in the node's mirror of the market yet.", ErrorCode::NotReady);
  }
  const ChainOrder order = order_of(*order_row);
  const ChainOffer offer = offer_of(offer_row);
  if (!offer.active) throw NodeError::coded(std::string(sentence::kNoActiveOffer), ErrorCode::ProviderUnavailable);
  if (!offer.auto_match) {
    throw NodeError::coded(std::string(sentence::kProviderNotAutoMatch), ErrorCode::ProviderUnavailable);
  }
  if (slot >= order.n) throw NodeError::invalid_input("The slot index is out of range for this order.");
  const auto mirrored_slot = co_await mirror_->get_slot(order_id, slot);
  if (!mirrored_slot) {
    throw NodeError::not_found("Slot " + std::to_string(order_id) + "/" + std::to_string(slot) + " not found.");
  }
  const ChainSlot on_chain = slot_of(*mirrored_slot);
  if (on_chain.status != SlotStatus::Open) {
    throw NodeError::coded(std::string(sentence::kSlotNotOpen), ErrorCode::Conflict);
  }
  // Before any byte is reserved or read: a sender cannot make the node take more than the order's
  // shard size.
  if (len != order.shard_bytes) {
    throw NodeError::invalid_input("The shard length differs from the order's shard size.");
  }
  const bool fits = core::at_least_bps_below(native(order.price), native(offer.price), offer.tolerance_bps) &&
                    order.duration <= offer.max_duration && order.shard_bytes <= offer.capacity_bytes;
  if (!fits) throw NodeError::coded("The order does not fit this provider's offer.", ErrorCode::Conflict);
  core::u128 collateral = 0;
  if (__builtin_mul_overflow(native(order.per_check), core::u128{order.checks}, &collateral)) {
    throw NodeError::invalid_input("The slot price overflows.");
  }

  {
    const storage::ShardReservation reservation = co_await storage_->reserve_space(order_id, slot, len);
    // Admitted: the put holds its order's place from here on, counted by the storage service.
    admitting.leave();
    std::optional<storage::StoredFile> received;
    try {
      // The put carries no proof of its sender: of the puts of this order, the first whose shard
      // matches its slot is kept, and nothing else takes the slot's file.
      received = co_await storage_->store_shard(reservation, stream,
                                                storage::ShardFingerprint{on_chain.root, on_chain.leaf_count});
    } catch (const NodeError& error) {
      if (error.code() == ErrorCode::RootMismatch) {
        kOfferServiceLog.warn("mảnh nhận được không khớp dấu vân tay trên chuỗi", {{"order_id", order_id}, {"slot", slot}});
      }
      // The sender is told only the error's code: the reason stays here, for whoever reads why.
      kOfferServiceLog.info("không nhận được mảnh", {{"order_id", order_id}, {"slot", slot}, {"error", error.display()}});
      throw;
    }
    const storage::StoredFile& stored = *received;
    storage::NewStoredShard row;
    row.order_id = order_id;
    row.slot = slot;
    row.owner = order.owner.text();
    row.root = stored.root;
    row.leaf_count = stored.leaf_count;
    row.size = len;
    row.path = stored.path;
    row.price = order.price;
    row.duration = order.duration;
    row.step = order.step;
    row.checks = order.checks;
    row.per_check = order.per_check;
    row.collateral = boxed(collateral);
    co_await storage_->record_shard(std::move(row), storage::ShardState::Matching);
  }
  kOfferServiceLog.info("mảnh khớp dấu vân tay, khoá thế chấp và khớp chỗ", {{"order_id", order_id}, {"slot", slot}});
  const auto recorded = co_await storage_->find_shard(order_id, slot);
  if (!recorded) throw NodeError::storage("The shard record is missing.");
  co_await match_shard(*recorded);
}

// --------------------------------------------------------------------------------------------- matching

runtime::Task<std::optional<std::uint64_t>> OfferService::slot_state(std::uint64_t order_id, std::uint32_t slot) const {
  return service::slot_state(*chain_, order_id, slot);
}

bool OfferService::is_matching(const storage::ShardKey& key) const {
  std::lock_guard lock(matching_mutex_);
  return matching_slots_.contains(key);
}

runtime::Task<void> OfferService::submit_match(const storage::StoredShard& shard) {
  co_await chain_->ensure_collateral(shard.collateral);
  const LatestBlock block = co_await chain_->latest_block();
  MatchSlotCall call;
  call.order_id = shard.order_id;
  call.slot = shard.slot;
  call.collateral = shard.collateral;
  call.block_number = block.number;
  auto indices = service::check_leaf_indices(block.hash, shard.order_id, shard.slot, shard.leaf_count);
  auto proof = co_await storage_->prove_leaves(shard, std::move(indices));
  call.leaves = std::move(proof.leaves);
  call.proof = std::move(proof.nodes);
  std::string key = service::match_slot_key(shard.order_id, shard.slot, shard.created_at);
  const std::string tx = co_await chain_->match_slot(std::move(key), std::move(call));
  // The match is mined and did not revert: the contract gave the slot to this wallet. A read that
  // fails now (an endpoint rate-limiting the match's burst of calls) or still shows the slot open
  // (an endpoint a block behind) does not undo that: the row stays matching, the shard stays, and
  // the reconciliation records the slot once a read shows it.
  std::optional<ChainSlot> read;
  std::optional<NodeError> unread;
  try {
    read = co_await chain_->get_slot(shard.order_id, shard.slot);
  } catch (const NodeError& error) {
    unread = error;
  }
  if (unread || (read && read->status == SlotStatus::Open)) {
    kOfferServiceLog.info("giao dịch khớp chỗ đã xác nhận, chỗ chưa đọc được: giữ mảnh",
                          {{"order_id", shard.order_id},
                           {"slot", shard.slot},
                           {"tx", tx},
                           {"error", unread ? unread->display() : std::string("the slot still reads as open")}});
    co_return;
  }
  const bool own = read && read->status == SlotStatus::Matched && read->provider == chain_->provider_address();
  if (!own) throw NodeError::chain("The match transaction succeeded but the slot does not belong to this provider.");
  co_await storage_->mark_matched(shard.order_id, shard.slot, tx, read->first_period);
  kOfferServiceLog.info("đã khớp chỗ", {{"order_id", shard.order_id}, {"slot", shard.slot}, {"tx", tx}});
}

namespace {

// Whether a failed match says nothing against the shard: the chain endpoint could not be reached,
// refused for its rate or answered with something other than a revert, the wallet is locked, or
// the node's network failed. A revert or a slot found not to be this provider's does.
bool failure_says_nothing_of_the_shard(const NodeError& failure) {
  if (failure.kind() == NodeError::Kind::Network) return true;
  if (failure.kind() == NodeError::Kind::Coded) return failure.code() == ErrorCode::Locked;
  if (failure.kind() != NodeError::Kind::Chain || !failure.chain_failure()) return false;
  return failure.chain_failure()->reason != ChainFailure::Reason::Reverted;
}

}  // namespace

runtime::Task<void> OfferService::match_shard(const storage::StoredShard& shard) {
  const storage::ShardKey key{shard.order_id, shard.slot};
  {
    std::lock_guard lock(matching_mutex_);
    if (!matching_slots_.insert(key).second) {
      throw NodeError::coded("This slot is already being matched.", ErrorCode::Conflict);
    }
  }
  const MatchGuard guard(matching_mutex_, matching_slots_, key);
  std::optional<NodeError> failure;
  try {
    co_await submit_match(shard);
  } catch (const NodeError& error) {
    failure = error;
  }
  if (!failure) co_return;
  std::optional<std::uint64_t> first_period;
  try {
    first_period = co_await slot_state(shard.order_id, shard.slot);
  } catch (const NodeError&) {
    // The slot's standing is unknown: it is treated as not this provider's.
  }
  if (first_period) {
    std::string no_tx;
    co_await storage_->mark_matched(shard.order_id, shard.slot, std::move(no_tx), first_period);
    co_return;
  }
  bool kept = true;
  const std::string key_text = service::match_slot_key(shard.order_id, shard.slot, shard.created_at);
  try {
    kept = co_await chain_->write_pending(key_text);
    // A match mined under this row's key took the slot for this provider, whatever a read or a
    // later step says now (a reconciliation's collateral check after the match spent the USDG).
    if (!kept) kept = co_await chain_->write_confirmed(key_text);
  } catch (const NodeError&) {
    // Unknown: the shard is kept, as for a match that may still be mined.
  }
  if (!kept && failure_says_nothing_of_the_shard(*failure)) {
    // The endpoint refused or could not be reached, which may last an hour and more: the shard
    // stays 'matching' and the reconciliation matches it once the chain answers, so that the
    // owner's next put is refused as held instead of carrying the whole shard again.
    kept = true;
  }
  if (kept) {
    // The match is out and may still take the slot with this shard's collateral, or has taken it,
    // or could not go out: the shard stays 'matching' and the reconciliation settles the row by the
    // slot's standing.
    kOfferServiceLog.info("giao dịch khớp chỗ còn chờ hoặc đã xác nhận, giữ mảnh",
                          {{"order_id", shard.order_id}, {"slot", shard.slot}, {"error", failure->display()}});
    throw *failure;
  }
  kOfferServiceLog.warn("khớp chỗ thất bại",
                        {{"order_id", shard.order_id}, {"slot", shard.slot}, {"error", failure->display()}});
  std::string reason = failure->display();
  co_await storage_->discard_shard(shard.order_id, shard.slot, std::move(reason));
  throw *failure;
}

runtime::Task<void> OfferService::reconcile_shards() {
  const auto rows = co_await storage_->list_by_state(storage::ShardState::Matching);
  for (const auto& row : rows) {
    if (is_matching({row.order_id, row.slot})) continue;
    std::optional<NodeError> failure;
    try {
      const auto on_chain = co_await chain_->get_slot(row.order_id, row.slot);
      const bool matched = on_chain && on_chain->status == SlotStatus::Matched;
      if (on_chain && on_chain->status == SlotStatus::Open) {
        co_await match_shard(row);
      } else if (matched && chain_->provider_address() == on_chain->provider) {
        std::string no_tx;
        co_await storage_->mark_matched(row.order_id, row.slot, std::move(no_tx), on_chain->first_period);
      } else {
        std::string reason = "Slot no longer open.";
        co_await storage_->discard_shard(row.order_id, row.slot, std::move(reason));
      }
    } catch (const NodeError& error) {
      failure = error;
    }
    if (failure) {
      kOfferServiceLog.warn("đối soát mảnh lỗi",
                            {{"order_id", row.order_id}, {"slot", row.slot}, {"error", failure->display()}});
    }
  }
}

// --------------------------------------------------------------------------------------------- the offer

void OfferService::set_endpoint(std::string_view address_json) {
  std::string text = service::endpoint_text(address_json);
  std::unique_lock lock(endpoint_mutex_);
  endpoint_ = std::move(text);
}

std::optional<std::string> OfferService::endpoint() const {
  std::shared_lock lock(endpoint_mutex_);
  return endpoint_;
}

runtime::Task<std::uint64_t> OfferService::posts_so_far() const {
  co_return co_await pool_.run([](db::Connection& c) { return outbox::count_with_prefix(c, kPostOfferPrefix); });
}

runtime::Task<std::string> OfferService::send_offer(const OfferInput& terms, std::string endpoint) {
  const WriteCount counted(offer_writes_begun_, offer_writes_ended_);
  std::string key = service::post_offer_key(clock_->now(), co_await posts_so_far(), terms, endpoint);
  chain::Bytes endpoint_bytes(endpoint.begin(), endpoint.end());
  {
    std::lock_guard lock(waiting_mutex_);
    last_post_ = clock_->monotonic();
  }
  std::string tx = co_await chain_->post_offer(std::move(key), terms, std::move(endpoint_bytes));
  kOfferServiceLog.info("đã đăng chào giá", {{"price", terms.price.str()},
                                             {"capacity", terms.capacity_bytes},
                                             {"auto_match", terms.auto_match}});
  co_return tx;
}

runtime::Task<std::string> OfferService::post_offer(const OfferInput& terms, std::string endpoint) {
  const auto writing = co_await offer_writes_.lock();
  co_return co_await send_offer(terms, std::move(endpoint));
}

runtime::Task<std::uint64_t> OfferService::standing_capacity() const {
  const auto offer = co_await current_offer();
  co_return offer ? offer->capacity_bytes : 0;
}

runtime::Task<std::string> OfferService::publish_offer(OfferInput terms, MatchingDecision decide) {
  const auto writing = co_await offer_writes_.lock();
  auto current = endpoint();
  if (!current) throw NodeError::coded(std::string(sentence::kNetworkNotReady), ErrorCode::NotReady);
  // The offer stands for the folder's free storage: its allocation less the shards it holds and
  // the space reserved for those being received (the window's limit is the same). A new posting
  // may keep the capacity of the offer that stands, though shards have come in since: an update of
  // the price alone leaves the capacity as it was.
  const storage::SpaceUsage space = co_await storage_->usage();
  std::uint64_t standing = 0;
  if (terms.capacity_bytes > space.free) standing = co_await standing_capacity();
  if (terms.capacity_bytes > space.free && terms.capacity_bytes > standing) {
    throw NodeError::invalid_input(
        sentence::fill(sentence::kCapacityAboveFree, {std::to_string(terms.capacity_bytes), std::to_string(space.free)}));
  }
  if (decide) terms.auto_match = co_await decide(terms.auto_match);
  co_return co_await send_offer(terms, std::move(*current));
}

runtime::Task<std::optional<std::string>> OfferService::fit_offer_to_storage() {
  const auto writing = co_await offer_writes_.lock();
  const ChainOffer offer = co_await chain_->get_offer(chain_->provider_address());
  if (!offer.active) co_return std::nullopt;
  const storage::SpaceUsage space = co_await storage_->usage();
  if (offer.capacity_bytes <= space.free) co_return std::nullopt;
  if (space.free == 0) {
    throw NodeError::invalid_input(
        sentence::fill(sentence::kCapacityAboveFree, {std::to_string(offer.capacity_bytes), "0"}));
  }
  std::string current = endpoint().value_or(std::string(offer.endpoint.begin(), offer.endpoint.end()));
  const OfferInput terms{offer.price, space.free, offer.max_duration, offer.tolerance_bps, offer.auto_match};
  co_return co_await send_offer(terms, std::move(current));
}

runtime::Task<std::optional<ChainOffer>> OfferService::current_offer() const {
  const chain::Address own = chain_->provider_address();
  auto offer = co_await chain_->get_offer(own);
  if (!offer.active) co_return std::nullopt;
  co_return offer;
}

runtime::Task<std::optional<ShownOffer>> OfferService::shown_offer() const {
  const chain::Address own = chain_->provider_address();
  const std::uint64_t begun = offer_writes_begun_.load();
  const std::uint64_t ended = offer_writes_ended_.load();
  std::optional<chain_sync::ChainOffer> row;
  if (mirror_) row = co_await mirror_->get_offer(own.text());
  const auto posted_at = [&]() -> std::uint64_t {
    if (row && row->active && row->posted_at > 0) return static_cast<std::uint64_t>(row->posted_at);
    return clock_->now();
  };
  if (mirror_ && offer_writes_mirrored_.load() == begun) {
    // Awaited on a line of its own: GCC 12 frees the temporaries of a condition that holds a
    // co_await twice.
    bool passed = row.has_value();
    if (!passed) passed = co_await mirror_has_passed(*mirror_);
    if (passed) {
      const ChainOffer mirrored = offer_of(row);
      if (!mirrored.active) co_return std::nullopt;
      co_return ShownOffer{mirrored, posted_at()};
    }
  }
  const auto& reader = view_chain_ ? view_chain_ : chain_;
  const ChainOffer read = co_await reader->get_offer(own);
  // Held by the mirror only once every write begun before the reads has ended and the mirror
  // shows what the chain does; a write still on its way would be mined after the read.
  if (ended == begun && offer_of(row) == read) {
    std::uint64_t mirrored = offer_writes_mirrored_.load();
    while (mirrored < begun && !offer_writes_mirrored_.compare_exchange_weak(mirrored, begun)) {
    }
  }
  if (!read.active) co_return std::nullopt;
  co_return ShownOffer{read, posted_at()};
}

runtime::Task<std::string> OfferService::withdraw_offer() {
  const auto writing = co_await offer_writes_.lock();
  const WriteCount counted(offer_writes_begun_, offer_writes_ended_);
  std::string key = service::withdraw_offer_key(clock_->now(), co_await posts_so_far());
  std::string tx = co_await chain_->withdraw_offer(std::move(key));
  {
    // What this node posted before is withdrawn: no put waits for it to show.
    std::lock_guard lock(waiting_mutex_);
    last_post_.reset();
  }
  kOfferServiceLog.info("đã rút chào giá");
  co_return tx;
}

runtime::Task<std::string> OfferService::set_auto_match(bool enabled) {
  co_return co_await set_auto_match([enabled](bool) -> runtime::Task<bool> { co_return enabled; });
}

runtime::Task<std::string> OfferService::set_auto_match(MatchingDecision decide) {
  const auto writing = co_await offer_writes_.lock();
  const chain::Address own = chain_->provider_address();
  const ChainOffer offer = co_await chain_->get_offer(own);
  if (!offer.active) throw NodeError::not_found(std::string(sentence::kNoOfferPosted));
  const bool enabled = co_await decide(offer.auto_match);
  co_return co_await repost_matching(offer, enabled);
}

runtime::Task<std::optional<std::string>> OfferService::keep_auto_match(MatchingDecision decide) {
  const auto writing = co_await offer_writes_.lock();
  const chain::Address own = chain_->provider_address();
  const ChainOffer offer = co_await chain_->get_offer(own);
  if (!offer.active) co_return std::nullopt;
  const bool enabled = co_await decide(offer.auto_match);
  if (enabled == offer.auto_match) co_return std::nullopt;
  co_return co_await repost_matching(offer, enabled);
}

runtime::Task<std::string> OfferService::repost_matching(const ChainOffer& offer, bool enabled) {
  std::string current = endpoint().value_or(std::string(offer.endpoint.begin(), offer.endpoint.end()));
  const OfferInput terms{offer.price, offer.capacity_bytes, offer.max_duration, offer.tolerance_bps, enabled};
  co_return co_await send_offer(terms, std::move(current));
}

runtime::Task<bool> OfferService::reconcile_offer() {
  const auto writing = offer_writes_.try_lock();
  if (!writing) co_return false;
  // Read inside the lock: a withdrawal or a switch that came first is what this post starts from.
  auto current = endpoint();
  if (!current) co_return true;
  const chain::Address own = chain_->provider_address();
  const ChainOffer offer = co_await chain_->get_offer(own);
  if (!offer.active) co_return true;
  if (std::string(offer.endpoint.begin(), offer.endpoint.end()) == *current) co_return true;
  kOfferServiceLog.info("địa chỉ mạng đã đổi, đăng lại chào giá");
  const OfferInput terms{offer.price, offer.capacity_bytes, offer.max_duration, offer.tolerance_bps, offer.auto_match};
  co_await send_offer(terms, std::move(*current));
  co_return true;
}

// --------------------------------------------------------------------------------------------- reads

runtime::Task<void> OfferService::check_read_permit(std::uint64_t order_id,
                                                    const std::optional<net::wire::ReadAuth>& auth) const {
  const auto order = co_await mirror_->get_order(order_id);
  // An order the mirror does not hold is one whose shard this node cannot hold: puts are taken
  // only of mirrored orders.
  if (!order) throw NodeError::not_found(std::string(sentence::kOrderNotFound));
  if (order->file_key) co_return;
  if (!auth) throw unauthorized("This data is not public: the owner's read permit is required.");
  public_read::verify_read_permit(*auth, order->owner, clock_->now());
}

// --------------------------------------------------------------------------------------------- receipts

runtime::Task<void> OfferService::accept_receipt(std::string owner, std::uint64_t period, std::uint64_t step,
                                                 std::uint64_t points, std::string signature) {
  const chain::Address owner_address = receipt_owner(owner);
  const auto signature_bytes = receipt_signature_bytes(signature);
  const chain::Address provider = chain_->provider_address();
  const receipts::SpeedReceipt receipt{owner_address, provider, period, step, points};
  const chain::Hash digest = receipts::speed_receipt_digest(chain_->chain_id(), chain_->market_address(), receipt);
  if (receipt_signer(digest, signature_bytes) != owner_address) {
    throw unauthorized("The receipt was not signed by the data owner.");
  }
  std::string owner_text = owner_address.text();
  if (!co_await storage_->has_matched_shard(owner_text)) {
    throw unauthorized("The data owner has no contract with this provider.");
  }
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (period > max || step > max || points > max) throw too_large();
  std::string signature_text = hex::encode_prefixed(signature_bytes);
  const bool changed = co_await pool_.run(
      [this](db::Connection& c, const std::string& who, std::uint64_t at, std::uint64_t every, std::uint64_t score,
             const std::string& text) {
        // A check not yet held counts against the owner's window.
        if (!repo::has_receipt(c, who, at, every) && !count_new_receipt(who)) {
          throw NodeError::coded("This data owner has sent too many receipts lately.", ErrorCode::Conflict);
        }
        return repo::upsert_receipt(c, who, at, every, score, text);
      },
      owner_text, period, step, points, std::move(signature_text));
  if (changed) {
    kOfferServiceLog.debug("nhận biên nhận tốc độ",
                           {{"owner", owner_text}, {"period", period}, {"step", step}, {"points", points}});
  }
}

bool OfferService::count_new_receipt(const std::string& owner) {
  const std::uint64_t now = clock_->now();
  const auto length = static_cast<std::uint64_t>(receipt_window_.length.count());
  std::lock_guard lock(receipt_windows_mutex_);
  std::erase_if(receipt_windows_, [&](const auto& entry) { return now - entry.second.start >= length; });
  auto& window = receipt_windows_.try_emplace(owner, WindowCount{now, 0}).first->second;
  if (window.count >= receipt_window_.most) return false;
  ++window.count;
  return true;
}

runtime::Task<std::optional<ReceivedReceipt>> OfferService::received_receipt(std::string owner, std::uint64_t period,
                                                                             std::uint64_t step) const {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (period > max || step > max) throw too_large();
  const auto row = co_await pool_.run(
      [](db::Connection& c, const std::string& who, std::uint64_t at, std::uint64_t every) {
        return repo::find_receipt(c, who, at, every);
      },
      owner, period, step);
  if (!row) co_return std::nullopt;
  co_return ReceivedReceipt{std::move(owner), period, step, row->first, service::decode_or_empty(row->second)};
}

}  // namespace vortan::features::offers
