/*
 * Decodes raw contract logs into typed events and flattens market events into rows of order,
 * owner, provider and a JSON text. For a typed event, shape gives the signature and the count of
 * indexed values, and decode_log checks the topics against it before read fills the struct. Around
 * that, event_name maps topic 0 to a name, decode_market_log picks the decoder for a name, and
 * event_row builds the row. The signature, the order of reads and the struct's fields must agree,
 * or values land in the wrong fields.
 */
#include "chain/events.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <type_traits>
#include <utility>

#include "base/hex.hpp"
#include "vortan/core/merkle/keccak.hpp"

namespace vortan::chain {
namespace events {
namespace {

struct Shape {
  // Hashed byte for byte to give topic 0, so a changed type or an added space makes the event
  // unrecognisable.
  std::string_view signature;
  // Indexed values, not counting topic 0: 2 means that a log must carry 3 topics.
  std::size_t indexed;
};

// Indexed values sit in the low-order end of their topics; the high-order bytes are ignored.
struct Topics {
  // A view on the caller's topics, without bounds checks; the code that builds one checks the
  // count first. Index 0 is the signature hash, so indexed values start at 1.
  std::span<const Hash> topics;

  // Big-endian over bytes 24 to 31 of the topic: if byte 30 is 1, byte 31 is 2 and the others are
  // 0, the result is 1 * 256 + 2 = 258.
  std::uint64_t u64(std::size_t i) const {
    std::uint64_t value = 0;
    for (std::size_t b = 24; b < 32; ++b) value = (value << 8) | topics[i][b];
    return value;
  }
  Address address(std::size_t i) const {
    Address value;
    for (std::size_t b = 0; b < 20; ++b) value.bytes[b] = topics[i][12 + b];
    return value;
  }
};

// An empty tag that selects the overload of shape and read for E; the read overloads return
// different types, and a return type alone cannot select one.
template <typename E>
struct Kind {};

constexpr Shape shape(Kind<OrderPlaced>) {
  return {"OrderPlaced(uint64,address,uint256,uint64,uint64,uint64,uint64,uint32,uint32,bytes)", 2};
}
constexpr Shape shape(Kind<SlotMatched>) { return {"SlotMatched(uint64,uint32,address,uint256,uint64)", 2}; }
constexpr Shape shape(Kind<MarkedPublic>) { return {"MarkedPublic(uint64,bytes32)", 1}; }
constexpr Shape shape(Kind<PeriodOpened>) { return {"PeriodOpened(uint64,bytes32)", 1}; }
constexpr Shape shape(Kind<ProofAccepted>) { return {"ProofAccepted(address,address,uint64,uint64)", 3}; }
constexpr Shape shape(Kind<OrderCancelled>) { return {"OrderCancelled(uint64,address,uint32,uint256)", 2}; }
constexpr Shape shape(Kind<RewardsSettled>) { return {"RewardsSettled(uint64,uint64,uint256,uint32)", 2}; }
constexpr Shape shape(Kind<PaymentReleased>) {
  return {"PaymentReleased(uint64,uint32,address,uint64,uint256,uint8)", 2};
}
constexpr Shape shape(Kind<ReceiptAccepted>) { return {"ReceiptAccepted(address,address,uint64,uint64,uint64)", 3}; }
constexpr Shape shape(Kind<RetrievalOpened>) {
  return {"RetrievalOpened(uint64,uint64,address,uint32,uint64,uint32,uint64,uint256)", 3};
}
constexpr Shape shape(Kind<RetrievalAnswered>) { return {"RetrievalAnswered(uint64,bytes)", 1}; }
constexpr Shape shape(Kind<CollateralWithdrawn>) {
  return {"CollateralWithdrawn(uint64,uint32,address,uint256,uint256)", 2};
}
constexpr Shape shape(Kind<Slashed>) {
  return {"Slashed(uint64,uint32,address,address,uint64,uint8,uint8,uint256,uint256)", 3};
}
// Has a shape and a reader but no row and no entry in the name tables below, so it is decoded
// through decode_log<Transfer> directly.
constexpr Shape shape(Kind<Transfer>) { return {"Transfer(address,address,uint256)", 2}; }

// The offer events have a signature but no reader: event_name recognises them, decode_market_log
// gives none for them, and offer_row takes the provider from their topics.
constexpr std::string_view kOfferPosted = "OfferPosted(address,uint256,uint64,uint64,uint32,bool,string)";
constexpr std::string_view kOfferWithdrawn = "OfferWithdrawn(address)";

// Braced initialisers evaluate in order, so the data words are read in signature order.
OrderPlaced read(Kind<OrderPlaced>, const Topics& t, abi::Decoder& d) {
  return {t.u64(1), t.address(2), d.u256(), d.u64(), d.u64(), d.u64(), d.u64(), d.u32(), d.u32(), d.bytes()};
}
SlotMatched read(Kind<SlotMatched>, const Topics& t, abi::Decoder& d) {
  // The address is read before the uint32 although the signature has them the other way round: the
  // uint32 is not indexed, so it is the first word of the data.
  return {t.u64(1), t.address(2), d.u32(), d.u256(), d.u64()};
}
MarkedPublic read(Kind<MarkedPublic>, const Topics& t, abi::Decoder& d) { return {t.u64(1), d.bytes32()}; }
PeriodOpened read(Kind<PeriodOpened>, const Topics& t, abi::Decoder& d) { return {t.u64(1), d.bytes32()}; }
ProofAccepted read(Kind<ProofAccepted>, const Topics& t, abi::Decoder& d) {
  return {t.address(1), t.address(2), t.u64(3), d.u64()};
}
OrderCancelled read(Kind<OrderCancelled>, const Topics& t, abi::Decoder& d) {
  return {t.u64(1), t.address(2), d.u32(), d.u256()};
}
RewardsSettled read(Kind<RewardsSettled>, const Topics& t, abi::Decoder& d) {
  return {t.u64(1), t.u64(2), d.u256(), d.u32()};
}
PaymentReleased read(Kind<PaymentReleased>, const Topics& t, abi::Decoder& d) {
  return {t.u64(1), t.address(2), d.u32(), d.u64(), d.u256(), d.u8()};
}
ReceiptAccepted read(Kind<ReceiptAccepted>, const Topics& t, abi::Decoder& d) {
  return {t.address(1), t.address(2), t.u64(3), d.u64(), d.u64()};
}
RetrievalOpened read(Kind<RetrievalOpened>, const Topics& t, abi::Decoder& d) {
  return {t.u64(1), t.u64(2), t.address(3), d.u32(), d.u64(), d.u32(), d.u64(), d.u256()};
}
RetrievalAnswered read(Kind<RetrievalAnswered>, const Topics& t, abi::Decoder& d) { return {t.u64(1), d.bytes()}; }
CollateralWithdrawn read(Kind<CollateralWithdrawn>, const Topics& t, abi::Decoder& d) {
  return {t.u64(1), t.address(2), d.u32(), d.u256(), d.u256()};
}
Slashed read(Kind<Slashed>, const Topics& t, abi::Decoder& d) {
  return {t.u64(1), t.address(2), t.address(3), d.u32(), d.u64(), d.u8(), d.u8(), d.u256(), d.u256()};
}
Transfer read(Kind<Transfer>, const Topics& t, abi::Decoder& d) { return {t.address(1), t.address(2), d.u256()}; }

Hash topic_of(std::string_view signature) { return core::merkle::keccak256(signature); }

std::string text(const Hash& value) { return hash_text(value); }
// Amounts go into the JSON as text, since 256 bits do not fit a JSON integer of this library.
std::string text(const U256& value) { return amount_text(value); }
std::string text(const Bytes& value) { return hex::encode_prefixed(value); }

// The row's first three values are order id, owner and provider, empty where the event has none.
// The event's trailing bytes value is left out of the JSON, so it cannot be recovered from the
// row.
EventRow row_of(const OrderPlaced& e) {
  // A list of pairs that start with a string becomes a JSON object, and dump writes its keys in
  // alphabetical order, not in the order given here.
  const nlohmann::json data = {{"price", text(e.price)}, {"duration", e.duration}, {"step", e.step},
                               {"checks", e.checks},     {"shard_bytes", e.shard_bytes}, {"k", e.k},
                               {"n", e.n}};
  return {e.order_id, e.owner, std::nullopt, data.dump()};
}
EventRow row_of(const SlotMatched& e) {
  const nlohmann::json data = {{"slot", e.slot}, {"collateral", text(e.collateral)}, {"first_period", e.first_period}};
  return {e.order_id, std::nullopt, e.provider, data.dump()};
}
// The event's bytes32 value is dropped; the row tells just which order was marked.
EventRow row_of(const MarkedPublic& e) { return {e.order_id, std::nullopt, std::nullopt, "{}"}; }
EventRow row_of(const PeriodOpened& e) {
  const nlohmann::json data = {{"period", e.period}, {"seed", text(e.seed)}};
  return {std::nullopt, std::nullopt, std::nullopt, data.dump()};
}
EventRow row_of(const ProofAccepted& e) {
  const nlohmann::json data = {{"period", e.period}, {"step", e.step}};
  return {std::nullopt, e.owner, e.provider, data.dump()};
}
EventRow row_of(const OrderCancelled& e) {
  const nlohmann::json data = {{"slots", e.slots}, {"refund", text(e.refund)}};
  return {e.order_id, e.owner, std::nullopt, data.dump()};
}
EventRow row_of(const RewardsSettled& e) {
  const nlohmann::json data = {{"check", e.check}, {"pool", text(e.pool)}, {"winners", e.winners}};
  return {e.order_id, std::nullopt, std::nullopt, data.dump()};
}
EventRow row_of(const PaymentReleased& e) {
  const nlohmann::json data = {
      {"slot", e.slot}, {"period", e.period}, {"amount", text(e.amount)}, {"kind", e.kind}};
  return {e.order_id, std::nullopt, e.provider, data.dump()};
}
EventRow row_of(const ReceiptAccepted& e) {
  const nlohmann::json data = {{"period", e.period}, {"step", e.step}, {"points", e.points}};
  return {std::nullopt, e.owner, e.provider, data.dump()};
}
EventRow row_of(const RetrievalOpened& e) {
  const nlohmann::json data = {{"challenge_id", e.challenge_id}, {"slot", e.slot},
                               {"leaf_start", e.leaf_start},     {"leaf_count", e.leaf_count},
                               {"deadline", e.deadline},         {"refund", text(e.refund)}};
  return {e.order_id, std::nullopt, e.provider, data.dump()};
}
EventRow row_of(const RetrievalAnswered& e) {
  // The event carries no order id; challenge_id is the value it shares with the row of
  // RetrievalOpened, which does.
  const nlohmann::json data = {{"challenge_id", e.challenge_id}, {"data", text(e.data)}};
  return {std::nullopt, std::nullopt, std::nullopt, data.dump()};
}
EventRow row_of(const CollateralWithdrawn& e) {
  const nlohmann::json data = {{"slot", e.slot}, {"collateral", text(e.collateral)}, {"unpaid", text(e.unpaid)}};
  return {e.order_id, std::nullopt, e.provider, data.dump()};
}
EventRow row_of(const Slashed& e) {
  const nlohmann::json data = {{"slot", e.slot},
                               {"period", e.period},
                               {"miss_number", e.miss_number},
                               {"cause", e.cause},
                               {"amount_to_owner", text(e.amount_to_owner)},
                               {"refund_to_owner", text(e.refund_to_owner)}};
  return {e.order_id, e.owner, e.provider, data.dump()};
}

// The lambda captures nothing, so it converts to a plain function pointer; that gives the entries
// one common type and lets them sit in one array.
template <typename E>
std::pair<std::string_view, MarketEvent (*)(std::span<const Hash>, ByteView)> entry(std::string_view name) {
  return {name, [](std::span<const Hash> topics, ByteView data) { return MarketEvent(decode_log<E>(topics, data)); }};
}

}  // namespace

SignatureMismatch::SignatureMismatch(std::string signature_text, const Hash& expected_topic, const Hash& found_topic)
    : abi::DecodeError("the log is not " + signature_text + ": topic 0 is " + hash_text(found_topic) +
                       ", expected " + hash_text(expected_topic)),
      signature(std::move(signature_text)),
      expected(expected_topic),
      found(found_topic) {}

template <typename E>
std::string_view signature() {
  return shape(Kind<E>{}).signature;
}

template <typename E>
E decode_log(std::span<const Hash> topics, ByteView data) {
  const auto s = shape(Kind<E>{});
  // Comes first because topic 0 and the reads by index below need these topics to exist:
  // OrderPlaced has 2 indexed values and needs 3 topics, and a log with no topics is rejected for
  // any event.
  if (topics.size() != 1 + s.indexed) throw TopicCountMismatch();
  const Hash expected = topic_of(s.signature);
  if (topics[0] != expected) throw SignatureMismatch(std::string(s.signature), expected, topics[0]);
  abi::Decoder decoder(data);
  return read(Kind<E>{}, Topics{topics}, decoder);
}

// The templates are defined in this source file, so other files can link just the instances listed
// here; a new event needs its line too.
#define VORTAN_EVENT(E)                                                      \
  template std::string_view signature<E>();                                 \
  template E decode_log<E>(std::span<const Hash> topics, ByteView data);
VORTAN_EVENT(OrderPlaced)
VORTAN_EVENT(SlotMatched)
VORTAN_EVENT(MarkedPublic)
VORTAN_EVENT(PeriodOpened)
VORTAN_EVENT(ProofAccepted)
VORTAN_EVENT(OrderCancelled)
VORTAN_EVENT(RewardsSettled)
VORTAN_EVENT(PaymentReleased)
VORTAN_EVENT(ReceiptAccepted)
VORTAN_EVENT(RetrievalOpened)
VORTAN_EVENT(RetrievalAnswered)
VORTAN_EVENT(CollateralWithdrawn)
VORTAN_EVENT(Slashed)
VORTAN_EVENT(Transfer)
#undef VORTAN_EVENT

std::optional<MarketEvent> decode_market_log(std::string_view name, std::span<const Hash> topics, ByteView data) {
  // Built once, on the first call. The name just chooses the decoder: decode_log still checks the
  // topics, so a name that does not fit the log throws TopicCountMismatch or SignatureMismatch,
  // while an unknown name gives none.
  static const std::array decoders = {
      entry<OrderPlaced>("OrderPlaced"),         entry<SlotMatched>("SlotMatched"),
      entry<MarkedPublic>("MarkedPublic"),       entry<PeriodOpened>("PeriodOpened"),
      entry<ProofAccepted>("ProofAccepted"),     entry<OrderCancelled>("OrderCancelled"),
      entry<RewardsSettled>("RewardsSettled"),   entry<PaymentReleased>("PaymentReleased"),
      entry<ReceiptAccepted>("ReceiptAccepted"), entry<RetrievalOpened>("RetrievalOpened"),
      entry<RetrievalAnswered>("RetrievalAnswered"), entry<CollateralWithdrawn>("CollateralWithdrawn"),
      entry<Slashed>("Slashed"),
  };
  for (const auto& [known, decode] : decoders) {
    if (known == name) return decode(topics, data);
  }
  return std::nullopt;
}

EventRow event_row(const MarketEvent& event) {
  // Overload resolution picks row_of for the held type, so an event type added to the variant
  // without one does not compile.
  return std::visit([](const auto& e) { return row_of(e); }, event);
}

EventRow offer_row(std::span<const Hash> topics) {
  EventRow row;
  // Topic 0 is not compared; with fewer than two topics the row comes back without a provider
  // instead of an exception.
  if (topics.size() >= 2) row.provider = Topics{topics}.address(1);
  return row;
}

}  // namespace events

OrderPlacedTopics decode_order_placed_topics(std::span<const Hash> topics) {
  // Three topics are the signature hash and the two indexed values. Topic 0 is returned without
  // being compared, so a caller has to match it before relying on the other fields.
  if (topics.size() != 3) throw events::TopicCountMismatch();
  const events::Topics read{topics};
  return {topics[0], read.u64(1), read.address(2)};
}

RetrievalOpenedTopics decode_retrieval_opened_topics(std::span<const Hash> topics) {
  if (topics.size() != 4) throw events::TopicCountMismatch();
  const events::Topics read{topics};
  return {topics[0], read.u64(1), read.u64(2), read.address(3)};
}


namespace abi {

std::optional<std::string_view> event_name(const Hash& topic0) {
  using namespace events;
  struct Named {
    std::string_view name;
    Hash topic;
  };
  // The hashes are computed once, on the first call, and then compared one by one. The names match
  // the strings decode_market_log looks up, apart from the two offer events, which it does not
  // know.
  static const std::array<Named, 15> known = {{
      {"OfferPosted", topic_of(kOfferPosted)},
      {"OfferWithdrawn", topic_of(kOfferWithdrawn)},
      {"OrderPlaced", topic_of(signature<OrderPlaced>())},
      {"SlotMatched", topic_of(signature<SlotMatched>())},
      {"MarkedPublic", topic_of(signature<MarkedPublic>())},
      {"PeriodOpened", topic_of(signature<PeriodOpened>())},
      {"ProofAccepted", topic_of(signature<ProofAccepted>())},
      {"OrderCancelled", topic_of(signature<OrderCancelled>())},
      {"RewardsSettled", topic_of(signature<RewardsSettled>())},
      {"PaymentReleased", topic_of(signature<PaymentReleased>())},
      {"ReceiptAccepted", topic_of(signature<ReceiptAccepted>())},
      {"RetrievalOpened", topic_of(signature<RetrievalOpened>())},
      {"RetrievalAnswered", topic_of(signature<RetrievalAnswered>())},
      {"CollateralWithdrawn", topic_of(signature<CollateralWithdrawn>())},
      {"Slashed", topic_of(signature<Slashed>())},
  }};
  for (const auto& entry : known) {
    if (entry.topic == topic0) return entry.name;
  }
  return std::nullopt;
}

}  // namespace abi
}  // namespace vortan::chain
