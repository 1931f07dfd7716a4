// The market contract's events and the token's Transfer as the node reads them: typed records
// decoded from a raw log's topics and data, and the columns and JSON text each market event is
// stored with. Pure; safe to use from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "chain/abi.hpp"
#include "chain/types.hpp"

namespace vortan::chain {

namespace abi {
// The name of the market event whose signature hashes to `topic0`; none for any other topic
// (the token's Transfer included).
std::optional<std::string_view> event_name(const Hash& topic0);
}  // namespace abi

namespace events {

struct OrderPlaced {
  std::uint64_t order_id = 0;
  Address owner;
  U256 price;
  std::uint64_t duration = 0;
  std::uint64_t step = 0;
  std::uint64_t checks = 0;
  std::uint64_t shard_bytes = 0;
  std::uint32_t k = 0;
  std::uint32_t n = 0;
  Bytes manifest;
};
struct SlotMatched {
  std::uint64_t order_id = 0;
  Address provider;
  std::uint32_t slot = 0;
  U256 collateral;
  std::uint64_t first_period = 0;
};
struct MarkedPublic {
  std::uint64_t order_id = 0;
  Hash file_key{};
};
struct PeriodOpened {
  std::uint64_t period = 0;
  Hash seed{};
};
struct ProofAccepted {
  Address owner;
  Address provider;
  std::uint64_t period = 0;
  std::uint64_t step = 0;
};
struct OrderCancelled {
  std::uint64_t order_id = 0;
  Address owner;
  std::uint32_t slots = 0;
  U256 refund;
};
struct RewardsSettled {
  std::uint64_t order_id = 0;
  std::uint64_t check = 0;
  U256 pool;
  std::uint32_t winners = 0;
};
struct PaymentReleased {
  std::uint64_t order_id = 0;
  Address provider;
  std::uint32_t slot = 0;
  std::uint64_t period = 0;
  U256 amount;
  std::uint8_t kind = 0;
};
struct ReceiptAccepted {
  Address owner;
  Address provider;
  std::uint64_t period = 0;
  std::uint64_t step = 0;
  std::uint64_t points = 0;
};
struct RetrievalOpened {
  std::uint64_t challenge_id = 0;
  std::uint64_t order_id = 0;
  Address provider;
  std::uint32_t slot = 0;
  std::uint64_t leaf_start = 0;
  std::uint32_t leaf_count = 0;
  std::uint64_t deadline = 0;
  U256 refund;
};
struct RetrievalAnswered {
  std::uint64_t challenge_id = 0;
  Bytes data;
};
struct CollateralWithdrawn {
  std::uint64_t order_id = 0;
  Address provider;
  std::uint32_t slot = 0;
  U256 collateral;
  U256 unpaid;
};
// The contract emits provider before owner here, unlike the proof and receipt events.
struct Slashed {
  std::uint64_t order_id = 0;
  Address provider;
  Address owner;
  std::uint32_t slot = 0;
  std::uint64_t period = 0;
  std::uint8_t miss_number = 0;
  std::uint8_t cause = 0;
  U256 amount_to_owner;
  U256 refund_to_owner;
};
struct Transfer {
  Address from;
  Address to;
  U256 value;
};

// The market events that carry fields.
using MarketEvent = std::variant<OrderPlaced, SlotMatched, MarkedPublic, PeriodOpened, ProofAccepted, OrderCancelled,
                                 RewardsSettled, PaymentReleased, ReceiptAccepted, RetrievalOpened, RetrievalAnswered,
                                 CollateralWithdrawn, Slashed>;

// A log with more or fewer topics than its event has indexed parameters (plus topic 0).
class TopicCountMismatch : public abi::DecodeError {
 public:
  TopicCountMismatch() : abi::DecodeError("topic list length mismatch") {}
};

// A log whose topic 0 is not the hash of the event's signature.
class SignatureMismatch : public abi::DecodeError {
 public:
  SignatureMismatch(std::string signature, const Hash& expected, const Hash& found);
  const std::string signature;
  const Hash expected;
  const Hash found;
};

// The Solidity signature text an event's topic 0 is the hash of.
template <typename E>
std::string_view signature();

// One raw log's topics and data as the event E. Throws TopicCountMismatch, SignatureMismatch, or
// abi::DecodeError when the data ends before a value it needs.
template <typename E>
E decode_log(std::span<const Hash> topics, ByteView data);

// The log as the market event of that name; none for OfferPosted, OfferWithdrawn and any name
// that is not a market event. Throws what decode_log throws.
std::optional<MarketEvent> decode_market_log(std::string_view name, std::span<const Hash> topics, ByteView data);

// The columns a market event is stored with besides its position, name and time.
struct EventRow {
  std::optional<std::uint64_t> order_id;
  std::optional<Address> owner;     // for RetrievalOpened the caller fills it from the mirrored order
  std::optional<Address> provider;
  std::string data = "{}";          // compact JSON object, keys in ascending byte order
};

EventRow event_row(const MarketEvent& event);
// The row of an offer event, which only ever carries its provider in topic 1; a row without
// fields when the topic is missing.
EventRow offer_row(std::span<const Hash> topics);

}  // namespace events

// The indexed values of the two events that features read from receipts and logs of their own,
// with topic 0 copied as it is (not compared with the signature). Throws
// events::TopicCountMismatch unless OrderPlaced has exactly 3 topics and RetrievalOpened 4.
struct OrderPlacedTopics {
  Hash signature{};
  std::uint64_t order_id = 0;
  Address owner;
};
struct RetrievalOpenedTopics {
  Hash signature{};
  std::uint64_t challenge_id = 0;
  std::uint64_t order_id = 0;
  Address provider;
};
OrderPlacedTopics decode_order_placed_topics(std::span<const Hash> topics);
RetrievalOpenedTopics decode_retrieval_opened_topics(std::span<const Hash> topics);

}  // namespace vortan::chain
