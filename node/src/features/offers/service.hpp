// The provider's offers: its one offer on the market kept in step with the node's peer address,
// the intake of shards that owners send for the slots the market matched to it (checked against
// the offer, the order and the slot's fingerprint, stored, then matched on chain with collateral),
// the reconciliation of matches left unfinished, the read permits of gets and segments, and the
// speed receipts owners sign for it. What a peer asks is answered from what the node holds (its
// mirror of the market, its store), never by a chain read made for that peer. `OfferService` is
// built once and shared by reference counting among the offers task, the request handler and the
// hosting commands; every operation may run from many tasks at once. The offer's writes take one asynchronous lock (`offer_writes_`); the
// endpoint slot and the set of slots being matched have short locks never held across a wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/runtime/clock.hpp"
#include "base/runtime/sync.hpp"
#include "base/runtime/task.hpp"
#include "features/chain_sync/service.hpp"
#include "features/offers/ports.hpp"
#include "features/storage/service.hpp"
#include "net/stream.hpp"
#include "net/wire.hpp"
#include "store/db/pool.hpp"

namespace vortan::features::offers {

namespace service {

// Eight draws, each Keccak-256 of seed ‖ order id (8 bytes) ‖ slot (4 bytes) ‖ draw number (4
// bytes), all big-endian, read as a 256-bit number modulo max(leaf_count, 1). Repeats are dropped,
// not redrawn: 1 to 8 leaf indices, strictly increasing. Deterministic, so that the owner, the
// provider and the contract pick the same leaves.
std::vector<std::uint64_t> check_leaf_indices(std::span<const std::uint8_t, 32> seed, std::uint64_t order_id,
                                              std::uint32_t slot, std::uint64_t leaf_count);

// The slot's first period when the market reports it matched to this node's wallet, else none.
// The port's errors (Locked without a wallet) pass unchanged.
runtime::Task<std::optional<std::uint64_t>> slot_state(const OffersChain& chain, std::uint64_t order_id,
                                                       std::uint32_t slot);

// {"iroh": address} as compact text with its keys sorted: what set_endpoint stores and the offer
// carries. NodeError InvalidInput "The peer address is invalid: {reason}." for a text that is not
// JSON.
std::string endpoint_text(std::string_view address_json);

// "post_offer:{now}:{sequence}:{8 hex digits}": the digits are the first four bytes of Keccak-256
// over the terms' debug text followed by the endpoint text. `sequence` counts the posts of the
// node (its outbox rows of posts), so that each post has its own outbox row: terms posted again
// within one second (out of automatic matching and back), or after a restart within that second,
// are a write of their own, not the earlier post's.
std::string post_offer_key(std::uint64_t now, std::uint64_t sequence, const OfferInput& terms,
                           std::string_view endpoint);
// "withdraw_offer:{now}:{posts}": `posts` is the count of the node's posts so far, so that two
// withdrawals within one second are one write unless an offer was posted between them, which the
// second one takes back.
std::string withdraw_offer_key(std::uint64_t now, std::uint64_t posts);
// `OfferInput { price: 1, capacity_bytes: 2, max_duration: 3, tolerance_bps: 4, auto_match: true }`.
std::string offer_debug_text(const OfferInput& terms);

// "match_slot:{order}:{slot}:{created}": the stored row's creation time keeps the match of a slot
// received again after a release apart from the confirmed match of its earlier copy.
std::string match_slot_key(std::uint64_t order_id, std::uint32_t slot, std::uint64_t created_at);

// The preview of an offer: the collateral of a slot of the full duration and the provider's worst
// and best income over it, for orders of `k` data shards. NodeError InvalidInput "The number is
// too large." when the per-check price, the collateral or n = 3k overflows.
OfferEstimate offer_terms(U128 price, std::uint64_t capacity_bytes, std::uint64_t max_duration, std::uint32_t k,
                          std::uint64_t period_len);

// Every leading "0x" removed, then hex digits of either case; no bytes for an odd count or a
// character that is not a digit.
std::vector<std::uint8_t> decode_or_empty(std::string_view text);

}  // namespace service

// The new checks one owner may have receipted here within a window of time: one beyond them is
// refused until the window has passed, so that one owner cannot grow the table at any pace it
// likes, and an owner who reached the cap once is not refused for good.
inline constexpr std::uint64_t kMaxReceiptsPerOwner = 10'000;
inline constexpr std::chrono::seconds kReceiptWindow = std::chrono::hours(24);

struct ReceiptWindow {
  std::uint64_t most = kMaxReceiptsPerOwner;
  std::chrono::seconds length = kReceiptWindow;
};

// The automatic matching that a posting of the offer carries, decided while the offer's writes are
// held, from the flag the posting would carry otherwise: of two writes that race, the one posted
// last carries what was wanted last.
using MatchingDecision = std::function<runtime::Task<bool>(bool current)>;

// How long a put that the mirror cannot take yet waits for the next event pass: the sync's poll
// (4 s on the public deployments) and a pass, well within the minute an owner's send lets its
// bytes wait on the provider's flow-control credit.
inline constexpr runtime::Duration kMirrorWait = std::chrono::seconds(15);
// The puts of one peer key that may be between their header and their place at once: reading the
// mirror, waiting for its next pass, checking the order. An owner sends one slot of an order to a
// provider, so this lets the puts of a few orders placed together wait; a crowd of keys naming the
// next order ids holds this many puts a key, and every one beyond is answered at once, before any
// database turn.
inline constexpr std::size_t kAdmittingPutsPerPeer = 4;

// The offer that stands as the hosting views show it, with the time it was posted (seconds).
struct ShownOffer {
  ChainOffer offer;
  std::uint64_t posted_at = 0;
};

class OfferService {
 public:
  // `mirror`: the node's mirror of the market, which the puts and gets of peers are checked against
  // (none for a service that takes no put or get).
  OfferService(std::shared_ptr<storage::StorageService> storage, std::shared_ptr<const OffersChain> chain,
               std::shared_ptr<const chain_sync::ChainSyncService> mirror, std::shared_ptr<const runtime::Clock> clock,
               db::Pool pool, ReceiptWindow receipt_window = {});

  const runtime::Clock& clock() const { return *clock_; }
  storage::StorageService& storage() const { return *storage_; }

  // --- intake and matching

  // Takes in one shard of a put: the checks against the mirror (the order, the offer, the slot,
  // `len` against the order's shard size), admission, the bytes (at most `len` of them), the
  // fingerprint check, the row in state matching, then match_shard. Returns once the slot is
  // matched on chain. A put of an order the mirror does not hold yet, or to an offer it holds as
  // not matching, waits once for the next event pass (at most kMirrorWait), its body unread: an
  // owner sends its shards right after the placement. `peer` (the sender's key; none for the node's
  // own callers, which are not counted) may have kAdmittingPutsPerPeer puts before their place at
  // once; one more is answered NotReady "This peer has its share of puts being admitted already."
  // before the mirror is read. A put of an order the mirror does not hold while the offer takes no
  // puts and this node posted none within kMirrorWait is answered at once (ProviderUnavailable, as
  // below). Refusals: NodeError Coded NotReady "This
  // order is not in the node's mirror of the market yet." after that wait, Coded ProviderUnavailable "This provider
  // has no active offer." or "This provider has auto-match turned off.", NotFound "Slot {}/{} not
  // found.", InvalidInput "The slot index is out of range for this order.", "The shard length
  // differs from the order's shard size." or "The slot price overflows.", Coded Conflict "This
  // slot is no longer open." or "The order does not fit this provider's offer.", Coded
  // RootMismatch "The shard does not match its on-chain fingerprint." (nothing of it kept),
  // Storage "The node's mirror of the market does not read." and the errors of admission, storage
  // and matching. A put carries no proof of its sender, so puts of one order
  // run side by side and the first whose shard matches is kept (StorageService::reserve_space,
  // store_shard). Nothing before the match asks the chain.
  runtime::Task<void> accept_shard(std::uint64_t order_id, std::uint32_t slot, std::uint64_t len,
                                   net::ByteReader& stream, std::string peer = {});

  // Locks the shard's collateral and matches its slot on chain, then settles the row: matched, or
  // discarded as rejected when the slot is not this provider's after a failure. A failure whose
  // match transaction may still be mined, or was mined under the row's key, leaves the row
  // matching for the reconciliation (the error is passed on), and so does a failure that says
  // nothing against the shard (the endpoint unreachable or refusing, the wallet locked): the
  // owner's next put is refused as held rather than carrying it again. A confirmed match whose slot
  // does not read yet (the read fails, or the
  // endpoint still shows the slot open) succeeds and leaves the row matching for the
  // reconciliation to record. NodeError Coded Conflict "This slot is already being matched." while
  // another match of the slot runs here.
  runtime::Task<void> match_shard(const storage::StoredShard& shard);
  runtime::Task<std::optional<std::uint64_t>> slot_state(std::uint64_t order_id, std::uint32_t slot) const;
  // One pass over the rows left in matching: each is matched again, recorded as matched, or
  // discarded, by what the market says of its slot; a row that fails is logged and left. Fails
  // only when the rows cannot be listed.
  runtime::Task<void> reconcile_shards();

  // --- the offer

  // Stores {"iroh": address} as the endpoint text (compact, keys sorted). NodeError InvalidInput
  // "The peer address is invalid: {reason}." for a text that is not JSON; the slot keeps its value.
  void set_endpoint(std::string_view address_json);
  std::optional<std::string> endpoint() const;

  // Posts the terms with the endpoint under post_offer_key.
  runtime::Task<std::string> post_offer(const OfferInput& terms, std::string endpoint);
  // Posts the terms with the node's endpoint, their automatic matching as `decide` (when given)
  // makes it of the asked one, once the terms have passed their checks. NodeError Coded NotReady
  // "The node's network is not ready yet.", InvalidInput "The offered capacity ({} bytes) is larger
  // than the free storage ({} bytes)." when the capacity passes both the allocation less what is
  // stored and reserved and the capacity of the active offer on chain (a re-post keeps what stands).
  runtime::Task<std::string> publish_offer(OfferInput terms, MatchingDecision decide = nullptr);
  // The provider's offer while it is active, else none.
  runtime::Task<std::optional<ChainOffer>> current_offer() const;
  // The reads of shown_offer go through `chain` (a client whose reads can wait behind duties).
  // Requires: called before the service is shared.
  void read_shown_offer_through(std::shared_ptr<const OffersChain> chain) { view_chain_ = std::move(chain); }
  // The active offer as a view shows it, else none: the mirror's, with its posting time, while the
  // mirror holds what this service last wrote (a mirror that has made a pass and holds no row of
  // this provider holds no offer); otherwise the chain's, read once, posted now as far as the
  // mirror tells. A window that reads it again and again costs the endpoint nothing once the mirror
  // has caught up. Throws NodeError: the mirror's (Storage) and the chain read's.
  runtime::Task<std::optional<ShownOffer>> shown_offer() const;
  runtime::Task<std::string> withdraw_offer();
  // Posts the active offer again with the flag. NodeError NotFound "No offer has been posted yet.".
  runtime::Task<std::string> set_auto_match(bool enabled);
  // The same with the flag that `decide` makes of the offer's own.
  runtime::Task<std::string> set_auto_match(MatchingDecision decide);
  // Posts the active offer again when `decide` wants another flag than it has; none when nothing
  // was posted (no active offer, or its flag as wanted).
  runtime::Task<std::optional<std::string>> keep_auto_match(MatchingDecision decide);
  // Posts the active offer again when its endpoint is not the node's; nothing to do without an
  // endpoint or an active offer. False, with nothing done, while another write of the offer holds
  // its writes (a matching change waits for its receipt): the caller looks again later rather than
  // wait behind it.
  runtime::Task<bool> reconcile_offer();
  // Brings the active offer down to the folder's free storage when it promises more: its other
  // terms stay. None when nothing was posted (no active offer, or it fits). Requires: the storage
  // was given its new capacity first. Throws what the posting throws; NodeError InvalidInput
  // kCapacityAboveFree when nothing is free, which a posting cannot offer.
  runtime::Task<std::optional<std::string>> fit_offer_to_storage();

  // --- reads and receipts

  // Public orders (the mirror holds their published key) are read by anyone; the others need the
  // owner's read permit. NodeError NotFound "Order not found." for an order the mirror does not
  // hold, Coded Unauthorized "This data is not public: the owner's read permit is required." and
  // the permit's refusals. Asks nothing of the chain.
  runtime::Task<void> check_read_permit(std::uint64_t order_id, const std::optional<net::wire::ReadAuth>& auth) const;

  // Keeps the receipt when it is the owner's, signed for this provider on this chain, from an owner
  // with a matched shard here, and has more points than the one stored for its check. NodeError
  // InvalidInput "The receipt owner is not a valid address.", "The signature is not hex.", "The
  // number is too large."; Coded Unauthorized "Invalid receipt signature.", "The receipt was not
  // signed by the data owner.", "The data owner has no contract with this provider."; Coded
  // Conflict "This data owner has sent too many receipts lately." for a new check beyond the
  // owner's window; the port's errors.
  runtime::Task<void> accept_receipt(std::string owner, std::uint64_t period, std::uint64_t step,
                                     std::uint64_t points, std::string signature);
  // The stored receipt of the owner text exactly as given. NodeError InvalidInput "The number is too
  // large." for a period or step above 2^63 - 1.
  runtime::Task<std::optional<ReceivedReceipt>> received_receipt(std::string owner, std::uint64_t period,
                                                                 std::uint64_t step) const;

 private:
  // The capacity of the active offer on chain; 0 without one.
  runtime::Task<std::uint64_t> standing_capacity() const;
  runtime::Task<void> submit_match(const storage::StoredShard& shard);
  // The offer posts this node has written to its outbox, in any state: the count that sets each
  // post's and withdrawal's key apart from the ones before it, over restarts as well.
  runtime::Task<std::uint64_t> posts_so_far() const;
  // The post itself. Requires: offer_writes_ is held.
  runtime::Task<std::string> send_offer(const OfferInput& terms, std::string endpoint);
  // The active offer posted again with the flag, the node's endpoint (else its own) and its other
  // terms. Requires: offer_writes_ is held.
  runtime::Task<std::string> repost_matching(const ChainOffer& offer, bool enabled);
  bool is_matching(const storage::ShardKey& key) const;
  // Counts a put of `peer` as being admitted: false, counting nothing, when the peer has
  // kAdmittingPutsPerPeer already. leave_admission ends the count of one.
  bool enter_admission(const std::string& peer);
  void leave_admission(const std::string& peer);
  // Whether this node posted its offer within kMirrorWait: its mirror may not show it yet.
  bool posted_lately() const;
  // Counts one new check of the owner in its current window: false when the window is full.
  bool count_new_receipt(const std::string& owner);

  std::shared_ptr<storage::StorageService> storage_;
  std::shared_ptr<const OffersChain> chain_;
  std::shared_ptr<const runtime::Clock> clock_;
  std::shared_ptr<const chain_sync::ChainSyncService> mirror_;
  db::Pool pool_;

  // The offer writes begun, and the last of them that has ended, counted from 1 (writes are
  // serialised, so each count only grows); the count of the writes the mirror was last found to
  // hold. shown_offer trusts the mirror while the last is the count begun.
  std::atomic<std::uint64_t> offer_writes_begun_{0};
  std::atomic<std::uint64_t> offer_writes_ended_{0};
  mutable std::atomic<std::uint64_t> offer_writes_mirrored_{0};
  std::shared_ptr<const OffersChain> view_chain_;

  // Serialises the offer's writes, so that a write that reads the offer first (a re-post, the
  // auto-match switch) never undoes one that came before it.
  runtime::AsyncMutex<> offer_writes_;
  mutable std::shared_mutex endpoint_mutex_;  // guards endpoint_
  std::optional<std::string> endpoint_;
  mutable std::mutex matching_mutex_;  // guards matching_slots_
  std::set<storage::ShardKey> matching_slots_;
  mutable std::mutex waiting_mutex_;  // guards admitting_puts_ and last_post_
  // The puts being admitted, per peer key; a key is dropped once none of its puts is.
  std::map<std::string, std::size_t> admitting_puts_;
  std::optional<std::chrono::steady_clock::time_point> last_post_;
  struct WindowCount {
    std::uint64_t start = 0;  // the clock's seconds
    std::uint64_t count = 0;
  };
  const ReceiptWindow receipt_window_;
  std::mutex receipt_windows_mutex_;  // guards receipt_windows_
  // Only owners with a matched shard here reach it, and a window that has passed is dropped.
  std::map<std::string, WindowCount> receipt_windows_;
};

}  // namespace vortan::features::offers
