/*
 * Turns typed arguments into the exact bytes of a contract call and pairs reads with the function
 * that decodes their answer. A read builder encodes its arguments behind a selector and returns a
 * Read, which carries its target contract; decode_result in the header later rejects empty data,
 * runs the stored decoder and turns a DecodeError into a NodeError. A write builder stops at the
 * calldata and wraps it in MarketCall or TokenCall, so the type says which contract it is for.
 * Nothing here sends, waits or keeps state. The order of encoder and decoder calls is the wire
 * layout, so it must follow the contract's parameter and field order.
 */
#include "chain/calls.hpp"

#include <string>

#include "base/error.hpp"
#include "base/sentences.hpp"

namespace vortan::chain {

namespace detail {

// Runs before a Decoder is built, so an empty answer gets its own sentence instead of being
// reported as malformed data. The error carries no ChainFailure, unlike the one for a failed
// decode.
void require_return_data(std::string_view name, ByteView data) {
  if (data.empty()) {
    throw NodeError::chain(sentence::fill(sentence::kCallReturnedNoData, {name}));
  }
}

// Must throw on every path: it is declared noreturn, and the catch block in decode_result has no
// return after calling it. The Malformed reason lets a caller tell undecodable data from other
// chain errors without reading the text.
void throw_decode_failure(std::string_view name, const abi::DecodeError& error) {
  throw NodeError::chain(sentence::fill(sentence::kResultNotDecoded, {name, error.what()}),
                         ChainFailure{.reason = ChainFailure::Reason::Malformed});
}

}  // namespace detail

namespace calls {
namespace {

// The selectors are fixed: the contracts' interface, not our spelling of it, decides them.
constexpr abi::Selector kGenesis{0xa7, 0xf0, 0xb3, 0xde};
constexpr abi::Selector kPeriodLen{0xd8, 0x90, 0x1d, 0x20};
constexpr abi::Selector kWindowLen{0xab, 0xe1, 0x10, 0x93};
constexpr abi::Selector kStepTiming{0x54, 0xd3, 0xa7, 0x24};
constexpr abi::Selector kGetOrder{0xcd, 0xf9, 0xd0, 0x7c};
constexpr abi::Selector kGetSlot{0x0c, 0xf7, 0xcd, 0x7a};
constexpr abi::Selector kGetOffer{0xeb, 0x75, 0xc4, 0x10};
constexpr abi::Selector kPublicKey{0xaa, 0x10, 0xbb, 0x41};
constexpr abi::Selector kPeriodSeed{0xeb, 0x7c, 0x41, 0x70};
constexpr abi::Selector kRewardPool{0xae, 0xaf, 0xf6, 0x93};
constexpr abi::Selector kDatasetSlots{0xf7, 0x80, 0x8a, 0x31};
constexpr abi::Selector kProven{0x5d, 0x78, 0x96, 0x32};
constexpr abi::Selector kGetChallenge{0x9d, 0x7d, 0xb5, 0xbe};
// This selector and the next go to the token, not the market; so do kApprove, kTransfer and kMint
// below. Sending one to the other contract would still compile, since both kinds share a type.
constexpr abi::Selector kBalanceOf{0x70, 0xa0, 0x82, 0x31};
constexpr abi::Selector kAllowance{0xdd, 0x62, 0xed, 0x3e};
constexpr abi::Selector kPostOffer{0x35, 0x8c, 0xfd, 0x28};
constexpr abi::Selector kWithdrawOffer{0xaa, 0x35, 0x2c, 0xa4};
constexpr abi::Selector kMatchSlot{0x76, 0x41, 0x57, 0x11};
constexpr abi::Selector kPlaceOrder{0x93, 0x25, 0x0f, 0xa7};
constexpr abi::Selector kCancelOrder{0xfb, 0x95, 0x88, 0xf2};
constexpr abi::Selector kMarkPublic{0xbd, 0x9f, 0x3f, 0x6e};
constexpr abi::Selector kOpenPeriod{0xc9, 0x5b, 0xc4, 0x15};
constexpr abi::Selector kSubmitProof{0x38, 0x35, 0x63, 0x29};
constexpr abi::Selector kSettleRewards{0xd2, 0xd3, 0xb1, 0x0d};
constexpr abi::Selector kWithdrawCollateral{0xd1, 0x6f, 0x90, 0x66};
constexpr abi::Selector kReportMissedProof{0xf4, 0x35, 0x9d, 0xee};
constexpr abi::Selector kOpenRetrieval{0xe2, 0x6e, 0x68, 0x02};
constexpr abi::Selector kAnswerRetrieval{0xe6, 0x81, 0x6d, 0x33};
constexpr abi::Selector kReportMissedRetrieval{0x77, 0xd3, 0x31, 0x7d};
constexpr abi::Selector kApprove{0x09, 0x5e, 0xa7, 0xb3};
constexpr abi::Selector kTransfer{0xa9, 0x05, 0x9c, 0xbb};
constexpr abi::Selector kMint{0x40, 0xc1, 0x0f, 0x19};

// The readers are plain functions because Read::decode is a bare function pointer, which cannot
// hold captured state.
std::uint64_t read_u64(abi::Decoder& d) { return d.u64(); }
U256 read_u256(abi::Decoder& d) { return d.u256(); }
Hash read_bytes32(abi::Decoder& d) { return d.bytes32(); }
bool read_bool(abi::Decoder& d) { return d.boolean(); }

// The values come off the decoder in wire order, one after another; the named locals keep that
// order plain.
std::array<std::uint64_t, 3> read_three_u64(abi::Decoder& d) {
  const auto first = d.u64();
  const auto second = d.u64();
  return {first, second, d.u64()};
}

std::array<Hash, 2> read_two_bytes32(abi::Decoder& d) {
  const auto first = d.bytes32();
  return {first, d.bytes32()};
}

// The assignments follow the returned layout, not a free choice of order. Swapping two neighbours
// of one type, such as duration and shard_bytes, would compile and decode without an error but put
// the values in the wrong fields.
MarketOrder read_order(abi::Decoder& d) {
  MarketOrder order;
  order.owner = d.address();
  order.price = d.u256();
  order.duration = d.u64();
  order.shard_bytes = d.u64();
  order.k = d.u32();
  order.n = d.u32();
  order.per_check = d.u256();
  order.step = d.u64();
  order.checks = d.u64();
  return order;
}

// The status is passed on as its raw number, with no check against known states. The three periods
// at the end share a type, so only their order here tells them apart.
MarketSlot read_slot(abi::Decoder& d) {
  MarketSlot slot;
  slot.root = d.bytes32();
  slot.leaf_count = d.u64();
  slot.provider = d.address();
  slot.status = d.u8();
  slot.collateral = d.u256();
  slot.first_period = d.u64();
  slot.last_proof_period = d.u64();
  slot.last_miss_period = d.u64();
  return slot;
}

// The endpoint is taken as bytes and not checked as UTF-8, so odd text in it does not cost the
// caller the rest of the offer.
MarketOffer read_offer(abi::Decoder& d) {
  MarketOffer offer;
  offer.price = d.u256();
  offer.capacity_bytes = d.u64();
  offer.max_duration = d.u64();
  offer.tolerance_bps = d.u32();
  offer.auto_match = d.boolean();
  offer.active = d.boolean();
  offer.endpoint = d.bytes();
  return offer;
}

// Entries belong together by index: order_ids[0] goes with slots[0]. The two lists are decoded
// independently and their lengths are not compared here.
DatasetSlots read_dataset_slots(abi::Decoder& d) {
  DatasetSlots dataset;
  dataset.order_ids = d.u64_list();
  dataset.slots = d.u32_list();
  return dataset;
}

Challenge read_challenge(abi::Decoder& d) {
  Challenge challenge;
  challenge.order_id = d.u64();
  challenge.slot = d.u32();
  challenge.first_leaf = d.u64();
  challenge.leaf_count = d.u32();
  challenge.deadline = d.u64();
  challenge.status = d.u8();
  return challenge;
}

// R is deduced from the decoder, so a builder whose declared result differs from what its decoder
// yields does not compile. The name is held as a view; the callers pass string literals, which
// outlive any Read.
template <class R>
Read<R> market_read(std::string_view name, const abi::Selector& selector, const abi::Encoder& arguments,
                    R (*decode)(abi::Decoder&)) {
  return Read<R>{name, Contract::Market, arguments.calldata(selector), decode};
}

// Without arguments the encoder is empty and the calldata is the four selector bytes alone, as for
// withdraw_offer.
MarketCall market(const abi::Selector& selector, const abi::Encoder& arguments = {}) {
  return MarketCall{arguments.calldata(selector)};
}

}  // namespace

Read<std::uint64_t> genesis() { return market_read("genesis", kGenesis, {}, &read_u64); }
Read<std::uint64_t> period_len() { return market_read("periodLen", kPeriodLen, {}, &read_u64); }
Read<std::uint64_t> window_len() { return market_read("windowLen", kWindowLen, {}, &read_u64); }

Read<std::array<std::uint64_t, 3>> step_timing(std::uint64_t step) {
  return market_read("stepTiming", kStepTiming, abi::Encoder().u64(step), &read_three_u64);
}

Read<MarketOrder> get_order(std::uint64_t order_id) {
  return market_read("getOrder", kGetOrder, abi::Encoder().u64(order_id), &read_order);
}

// Under the contract ABI a u32 fills a whole 32-byte word like a u64, so this calldata is 4 + 32 +
// 32 = 68 bytes.
Read<MarketSlot> get_slot(std::uint64_t order_id, std::uint32_t slot) {
  return market_read("getSlot", kGetSlot, abi::Encoder().u64(order_id).u32(slot), &read_slot);
}

Read<MarketOffer> get_offer(const Address& provider) {
  return market_read("getOffer", kGetOffer, abi::Encoder().address(provider), &read_offer);
}

Read<std::array<Hash, 2>> public_key(std::uint64_t order_id) {
  return market_read("publicKey", kPublicKey, abi::Encoder().u64(order_id), &read_two_bytes32);
}

Read<Hash> period_seed(std::uint64_t period) {
  return market_read("periodSeed", kPeriodSeed, abi::Encoder().u64(period), &read_bytes32);
}

Read<U256> reward_pool(std::uint64_t order_id, std::uint64_t check) {
  return market_read("rewardPool", kRewardPool, abi::Encoder().u64(order_id).u64(check), &read_u256);
}

// Takes the same four arguments in the same order as proven. Both addresses have one type, so
// passing the provider first compiles and asks about a different pair.
Read<DatasetSlots> dataset_slots(const Address& owner, const Address& provider, std::uint64_t period,
                                 std::uint64_t step) {
  return market_read("datasetSlots", kDatasetSlots, abi::Encoder().address(owner).address(provider).u64(period).u64(step),
                     &read_dataset_slots);
}

Read<bool> proven(const Address& owner, const Address& provider, std::uint64_t period, std::uint64_t step) {
  return market_read("proven", kProven, abi::Encoder().address(owner).address(provider).u64(period).u64(step),
                     &read_bool);
}

Read<Challenge> get_challenge(std::uint64_t challenge_id) {
  return market_read("getChallenge", kGetChallenge, abi::Encoder().u64(challenge_id), &read_challenge);
}

// Borrows the calldata of the write builder rather than encoding again, so the simulated call and
// the transaction cannot drift apart when the arguments change. The name is the contract
// function's, which is what error texts show.
Read<std::uint64_t> open_retrieval_id(std::uint64_t order_id, std::uint32_t slot, std::uint64_t first_leaf,
                                      std::uint32_t leaf_count) {
  return Read<std::uint64_t>{"openRetrieval", Contract::Market,
                             open_retrieval(order_id, slot, first_leaf, leaf_count).calldata, &read_u64};
}

// Built by hand because market_read fixes the target to the market, while this call goes to the
// token.
Read<U256> balance_of(const Address& account) {
  return Read<U256>{"balanceOf", Contract::Usdg, abi::Encoder().address(account).calldata(kBalanceOf), &read_u256};
}

Read<U256> allowance(const Address& owner, const Address& spender) {
  return Read<U256>{"allowance", Contract::Usdg, abi::Encoder().address(owner).address(spender).calldata(kAllowance),
                    &read_u256};
}

// The endpoint is the one argument of variable length: its place in the six-word head holds an
// offset, and the text follows the head. For a three-byte endpoint the offset is 6 * 32 = 192, and
// the calldata is 4 + 192 + 32 (length) + 32 (padded text) = 260 bytes.
MarketCall post_offer(const U256& price, std::uint64_t capacity_bytes, std::uint64_t max_duration,
                      std::uint32_t tolerance_bps, bool auto_match, std::string_view endpoint) {
  return market(kPostOffer, abi::Encoder()
                                .u256(price)
                                .u64(capacity_bytes)
                                .u64(max_duration)
                                .u32(tolerance_bps)
                                .boolean(auto_match)
                                .text(endpoint));
}

MarketCall withdraw_offer() { return market(kWithdrawOffer); }

// Both lists have the same type, so a swap compiles. They are laid out in turn after the six-word
// head: with two hashes in the first, its offset is 192 and the second's is 192 + 32 + 64 = 288.
MarketCall match_slot(std::uint64_t order_id, std::uint32_t slot, const U256& amount, std::uint64_t value,
                      std::span<const Hash> first_list, std::span<const Hash> second_list) {
  return market(kMatchSlot, abi::Encoder()
                                .u64(order_id)
                                .u32(slot)
                                .u256(amount)
                                .u64(value)
                                .bytes32_list(first_list)
                                .bytes32_list(second_list));
}

// Only k is passed as a number; no argument carries the n that get_order returns. An empty list or
// manifest still takes its offset and a zero length, so the later arguments keep their places.
MarketCall place_order(const U256& price, std::uint64_t duration, std::uint64_t shard_bytes, std::uint32_t k,
                       std::span<const Hash> shard_roots, std::span<const std::uint64_t> leaf_counts,
                       ByteView sealed_manifest) {
  return market(kPlaceOrder, abi::Encoder()
                                 .u256(price)
                                 .u64(duration)
                                 .u64(shard_bytes)
                                 .u32(k)
                                 .bytes32_list(shard_roots)
                                 .u64_list(leaf_counts)
                                 .bytes(sealed_manifest));
}

MarketCall cancel_order(std::uint64_t order_id) { return market(kCancelOrder, abi::Encoder().u64(order_id)); }

// The key goes into the calldata as it is, readable by anyone who can read the chain, and a sent
// transaction cannot take it back.
MarketCall mark_public(std::uint64_t order_id, const Hash& file_key) {
  return market(kMarkPublic, abi::Encoder().u64(order_id).bytes32(file_key));
}

MarketCall open_period(std::uint64_t period) { return market(kOpenPeriod, abi::Encoder().u64(period)); }

// No argument names the provider, though proven and report_missed_proof take one. receipt_points
// sits between the two byte strings in the head, while the strings' contents follow it in the
// order given.
MarketCall submit_proof(const Address& owner, std::uint64_t period, std::uint64_t step, ByteView proof,
                        std::uint64_t receipt_points, ByteView receipt_signature) {
  return market(kSubmitProof, abi::Encoder()
                                  .address(owner)
                                  .u64(period)
                                  .u64(step)
                                  .bytes(proof)
                                  .u64(receipt_points)
                                  .bytes(receipt_signature));
}

MarketCall settle_rewards(std::uint64_t order_id, std::uint64_t check) {
  return market(kSettleRewards, abi::Encoder().u64(order_id).u64(check));
}

MarketCall withdraw_collateral(std::uint64_t order_id, std::uint32_t slot) {
  return market(kWithdrawCollateral, abi::Encoder().u64(order_id).u32(slot));
}

MarketCall report_missed_proof(const Address& owner, const Address& provider, std::uint64_t period,
                               std::uint64_t step) {
  return market(kReportMissedProof, abi::Encoder().address(owner).address(provider).u64(period).u64(step));
}

// open_retrieval_id reuses this calldata, so a change to the arguments here changes that read as
// well.
MarketCall open_retrieval(std::uint64_t order_id, std::uint32_t slot, std::uint64_t first_leaf,
                          std::uint32_t leaf_count) {
  return market(kOpenRetrieval, abi::Encoder().u64(order_id).u32(slot).u64(first_leaf).u32(leaf_count));
}

// The leaves travel as one byte string with no count or boundaries added, while the proof nodes go
// as a list of 32-byte words.
MarketCall answer_retrieval(std::uint64_t challenge_id, ByteView leaves, std::span<const Hash> proof_nodes) {
  return market(kAnswerRetrieval, abi::Encoder().u64(challenge_id).bytes(leaves).bytes32_list(proof_nodes));
}

MarketCall report_missed_retrieval(std::uint64_t challenge_id) {
  return market(kReportMissedRetrieval, abi::Encoder().u64(challenge_id));
}

// The token writes return TokenCall, which does not convert to the MarketCall that
// ChainAdapter::send_once takes, so they cannot be sent to the market through it by mistake.
TokenCall approve(const Address& spender, const U256& amount) {
  return TokenCall{abi::Encoder().address(spender).u256(amount).calldata(kApprove)};
}

TokenCall transfer(const Address& recipient, const U256& amount) {
  return TokenCall{abi::Encoder().address(recipient).u256(amount).calldata(kTransfer)};
}

// Minting is not part of the ERC-20 standard, unlike the two writes above, so this call works only
// where the token contract offers it and lets the sender use it.
TokenCall mint(const Address& recipient, const U256& amount) {
  return TokenCall{abi::Encoder().address(recipient).u256(amount).calldata(kMint)};
}

}  // namespace calls
}  // namespace vortan::chain
