// Decoding of market and token event logs built word by word, and the stored columns and JSON text
// of every market event: the lenient reading rules, the failures, and the Slashed topic order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chain/events.hpp"
#include "vortan/core/merkle/keccak.hpp"

namespace vortan::chain::events {
namespace {

// The two addresses differ in each byte position, so a swapped owner and provider, or a read that
// is a few bytes off, can't pass unnoticed.
const Address kOwner = *Address::parse("0x00112233445566778899aabbccddeeff00112233");
const Address kProvider = *Address::parse("0xffeeddccbbaa99887766554433221100ffeeddcc");

// The hash covers the whole signature text, parameter types included.
Hash topic0(std::string_view signature) { return core::merkle::keccak256(signature); }

Hash u64_topic(std::uint64_t value) {
  Hash topic{};
  // Integers are big-endian and sit at the end of the word. The value 0x0102 puts 0x02 in byte 31
  // and 0x01 in byte 30, and bytes 0 to 23 stay zero.
  for (std::size_t i = 0; i < 8; ++i) topic[31 - i] = static_cast<std::uint8_t>(value >> (8 * i));
  return topic;
}

Hash address_topic(const Address& address) {
  Hash topic{};
  // An address has 20 bytes, so it fills bytes 12 to 31 after 12 zeros.
  std::copy(address.bytes.begin(), address.bytes.end(), topic.begin() + 12);
  return topic;
}

// Puts the event's own topic 0 in front, so callers list only the indexed parameters, in the order
// of the signature. Tests that need a wrong topic 0 build their list by hand instead.
template <typename E>
std::vector<Hash> topics(std::vector<Hash> indexed) {
  indexed.insert(indexed.begin(), topic0(signature<E>()));
  return indexed;
}

std::string row_json(const MarketEvent& event) { return event_row(event).data; }

TEST(MarketEvents, EachEventNameIsFoundByItsSignatureHash) {
  // The two offer events are spelled out as text, while the others use the signature the decoder
  // itself uses. A signature that drifted from the name table would therefore fail here.
  const std::pair<std::string_view, std::string_view> known[] = {
      {"OfferPosted", "OfferPosted(address,uint256,uint64,uint64,uint32,bool,string)"},
      {"OfferWithdrawn", "OfferWithdrawn(address)"},
      {"OrderPlaced", signature<OrderPlaced>()},
      {"SlotMatched", signature<SlotMatched>()},
      {"MarkedPublic", signature<MarkedPublic>()},
      {"PeriodOpened", signature<PeriodOpened>()},
      {"ProofAccepted", signature<ProofAccepted>()},
      {"OrderCancelled", signature<OrderCancelled>()},
      {"RewardsSettled", signature<RewardsSettled>()},
      {"PaymentReleased", signature<PaymentReleased>()},
      {"ReceiptAccepted", signature<ReceiptAccepted>()},
      {"RetrievalOpened", signature<RetrievalOpened>()},
      {"RetrievalAnswered", signature<RetrievalAnswered>()},
      {"CollateralWithdrawn", signature<CollateralWithdrawn>()},
      {"Slashed", signature<Slashed>()},
  };
  for (const auto& [name, text] : known) {
    EXPECT_EQ(abi::event_name(topic0(text)), name) << text;
  }
  // The token's Transfer is not a market event, so it has no name here. An unknown hash gives
  // nullopt, not an exception.
  EXPECT_EQ(abi::event_name(topic0(signature<Transfer>())), std::nullopt);
  EXPECT_EQ(abi::event_name(Hash{}), std::nullopt);
}

TEST(MarketEvents, OrderPlacedReadsTopicsDataAndManifest) {
  const Bytes manifest = {0xc0, 0xff, 0xee};
  // The price is 10^21, beyond 64 bits, so it checks that the amount is held in full width and
  // stored as a decimal string.
  const auto data = abi::Encoder()
                        .u256(U256("1000000000000000000000"))
                        .u64(20)
                        .u64(2)
                        .u64(10)
                        .u64(1280)
                        .u32(1)
                        .u32(3)
                        .bytes(manifest)
                        .tuple();
  // Non-zero bytes before the last 8 of an indexed id are ignored.
  Hash id = u64_topic(7);
  // Byte 0 is far from the low eight bytes, 24 to 31, so the id must still read as 7.
  id[0] = 0xab;
  const auto event = decode_log<OrderPlaced>(topics<OrderPlaced>({id, address_topic(kOwner)}), data);
  EXPECT_EQ(event.order_id, 7u);
  EXPECT_EQ(event.owner, kOwner);
  EXPECT_EQ(event.manifest, manifest);
  const auto row = event_row(event);
  EXPECT_EQ(row.order_id, 7u);
  EXPECT_EQ(row.owner, kOwner);
  // An order has no provider yet, so the column is empty and not a zero address.
  EXPECT_EQ(row.provider, std::nullopt);
  EXPECT_EQ(row.data,
            R"({"checks":10,"duration":20,"k":1,"n":3,"price":"1000000000000000000000","shard_bytes":1280,"step":2})");
}

TEST(MarketEvents, DataStoppingInsideTheManifestFailsToDecode) {
  // The manifest's 40 bytes take two words, 32 bytes and 8 more with padding. The data is eight
  // head words, the length and those two, 352 bytes in all; cutting 32 leaves a length of 40 with
  // only 32 bytes behind it.
  auto data = abi::Encoder().u256(1).u64(1).u64(1).u64(1).u64(1).u32(1).u32(1).bytes(Bytes(40, 0x5a)).tuple();
  data.resize(data.size() - 32);  // the manifest's second word is gone
  EXPECT_THROW(decode_log<OrderPlaced>(topics<OrderPlaced>({u64_topic(1), address_topic(kOwner)}), data),
               abi::DecodeError);
}

TEST(MarketEvents, TopicCountMustMatchTheIndexedParameters) {
  const auto data = abi::Encoder().u32(0).u256(5).u64(3).tuple();
  // SlotMatched has two indexed parameters, so it needs three topics with the signature's hash.
  // These lists have two and four, and both begin with the right topic 0, so only the count can be
  // at fault.
  for (const auto& list : {topics<SlotMatched>({u64_topic(1)}),
                           topics<SlotMatched>({u64_topic(1), address_topic(kProvider), u64_topic(2)})}) {
    try {
      decode_log<SlotMatched>(list, data);
      FAIL() << "decoded with " << list.size() << " topics";
    } catch (const TopicCountMismatch& e) {
      EXPECT_STREQ(e.what(), "topic list length mismatch");
    }
  }
  // An empty list must be reported as a wrong count, which means the count has to be checked
  // before topic 0 is read.
  EXPECT_THROW(decode_log<SlotMatched>(std::vector<Hash>{}, data), TopicCountMismatch);
}

TEST(MarketEvents, ADifferentTopicZeroIsASignatureMismatch) {
  // MarkedPublic also takes two topics and one data word, so everything fits except topic 0. That
  // makes the signature the only possible reason for the failure.
  const std::vector<Hash> list = {topic0(signature<PeriodOpened>()), u64_topic(4)};
  const auto data = abi::Encoder().bytes32(Hash{}).tuple();
  try {
    decode_log<MarkedPublic>(list, data);
    FAIL();
  } catch (const SignatureMismatch& e) {
    // The exception carries both hashes and the signature text, so a caller can report what was
    // expected and what was found.
    EXPECT_EQ(e.signature, "MarkedPublic(uint64,bytes32)");
    EXPECT_EQ(e.expected, topic0("MarkedPublic(uint64,bytes32)"));
    EXPECT_EQ(e.found, list[0]);
  }
}

TEST(MarketEvents, NarrowWordsKeepTheirLowOrderBytesAndExtraWordsAreIgnored) {
  // 2^32 + 5 needs 33 bits. Its low four bytes are 5, which is what a uint32 field must read.
  const U256 wide_u32 = (U256(1) << 32) + 5;
  // 0x0101 is 257, and its low byte gives a kind of 1. The event has four data fields, so the
  // fifth word, 77, must change nothing.
  const auto data = abi::Encoder().u256(wide_u32).u64(9).u256(200).u256(0x0101).u64(77).tuple();
  const auto event =
      decode_log<PaymentReleased>(topics<PaymentReleased>({u64_topic(3), address_topic(kProvider)}), data);
  EXPECT_EQ(event.slot, 5u);
  EXPECT_EQ(event.period, 9u);
  EXPECT_EQ(event.amount, 200);
  EXPECT_EQ(event.kind, 1u);
  EXPECT_EQ(row_json(event), R"({"amount":"200","kind":1,"period":9,"slot":5})");
}

TEST(MarketEvents, SlashedCarriesProviderBeforeOwner) {
  // The data words are slot, period, miss number, cause, amount to the owner and refund. The
  // refund is 2^65, too large for 64 bits, while the zero beside it checks that an amount of
  // nothing is still stored, as "0".
  const auto data = abi::Encoder().u32(2).u64(8).u32(1).u32(3).u256(0).u256(U256("36893488147419103232")).tuple();
  // Here the provider's topic comes before the owner's. Both are plain addresses, so reading them
  // in the wrong order would decode without an error and store each under the other's column.
  const auto event = decode_log<Slashed>(
      topics<Slashed>({u64_topic(5), address_topic(kProvider), address_topic(kOwner)}), data);
  EXPECT_EQ(event.provider, kProvider);
  EXPECT_EQ(event.owner, kOwner);
  const auto row = event_row(event);
  EXPECT_EQ(row.owner, kOwner);
  EXPECT_EQ(row.provider, kProvider);
  EXPECT_EQ(row.data,
            R"({"amount_to_owner":"0","cause":3,"miss_number":1,"period":8,"refund_to_owner":"36893488147419103232","slot":2})");

  // ProofAccepted has the opposite order, owner and then provider, with the period third. The pair
  // of checks keeps one event's order from being applied to the other.
  const auto proof = decode_log<ProofAccepted>(
      topics<ProofAccepted>({address_topic(kOwner), address_topic(kProvider), u64_topic(8)}),
      abi::Encoder().u64(1).tuple());
  EXPECT_EQ(proof.owner, kOwner);
  EXPECT_EQ(proof.provider, kProvider);
}

TEST(MarketEvents, RetrievalAnsweredWithNoBytesStoresAnEmptyHexString) {
  // Empty bytes still take an offset and a length word of zero, so the data isn't empty and must
  // decode.
  const auto event = decode_log<RetrievalAnswered>(topics<RetrievalAnswered>({u64_topic(9)}),
                                                   abi::Encoder().bytes(Bytes{}).tuple());
  EXPECT_TRUE(event.data.empty());
  EXPECT_EQ(row_json(event), R"({"challenge_id":9,"data":"0x"})");
}

// The row of each remaining event: its columns and the JSON text with ascending keys.
TEST(MarketEvents, RowsOfTheOtherEvents) {
  Hash seed;
  seed.fill(0xab);
  // The expected columns of one row. A nullopt means the column must be empty, not zero.
  struct Case {
    MarketEvent event;
    std::optional<std::uint64_t> order_id;
    std::optional<Address> owner;
    std::optional<Address> provider;
    std::string data;
  };
  // The events are built directly and not decoded from logs, so a failure here points at event_row
  // alone.
  const Case cases[] = {
      {SlotMatched{4, kProvider, 1, U256(500), 12}, 4, std::nullopt, kProvider,
       R"({"collateral":"500","first_period":12,"slot":1})"},
      {MarkedPublic{4, seed}, 4, std::nullopt, std::nullopt, "{}"},
      {PeriodOpened{12, seed}, std::nullopt, std::nullopt, std::nullopt,
       R"({"period":12,"seed":"0xabababababababababababababababababababababababababababababababab"})"},
      {OrderCancelled{4, kOwner, 2, U256(1500000)}, 4, kOwner, std::nullopt, R"({"refund":"1500000","slots":2})"},
      {RewardsSettled{4, 1, U256(0), 0}, 4, std::nullopt, std::nullopt, R"({"check":1,"pool":"0","winners":0})"},
      {ReceiptAccepted{kOwner, kProvider, 3, 1, 18446744073709551615u}, std::nullopt, kOwner, kProvider,
       R"({"period":3,"points":18446744073709551615,"step":1})"},
      {RetrievalOpened{9, 4, kProvider, 2, 64, 8, 1000, U256(7)}, 4, std::nullopt, kProvider,
       R"({"challenge_id":9,"deadline":1000,"leaf_count":8,"leaf_start":64,"refund":"7","slot":2})"},
      {CollateralWithdrawn{4, kProvider, 0, U256(10), U256(0)}, 4, std::nullopt, kProvider,
       R"({"collateral":"10","slot":0,"unpaid":"0"})"},
  };
  // The expected JSON is printed with each column check because it tells which case failed.
  for (const auto& c : cases) {
    const auto row = event_row(c.event);
    EXPECT_EQ(row.order_id, c.order_id) << c.data;
    EXPECT_EQ(row.owner, c.owner) << c.data;
    EXPECT_EQ(row.provider, c.provider) << c.data;
    EXPECT_EQ(row.data, c.data);
  }
}

TEST(MarketEvents, OfferRowsCarryOnlyTheProvider) {
  // offer_row takes only the topics, so an offer's terms never reach the row; the provider is
  // topic 1.
  const auto row = offer_row(std::vector<Hash>{topic0("OfferWithdrawn(address)"), address_topic(kProvider)});
  EXPECT_EQ(row.provider, kProvider);
  EXPECT_EQ(row.order_id, std::nullopt);
  EXPECT_EQ(row.data, "{}");
}

TEST(MarketEvents, DecodeByNameSkipsTheOfferEvents) {
  const auto list = topics<MarkedPublic>({u64_topic(2)});
  const auto data = abi::Encoder().bytes32(Hash{}).tuple();
  const auto event = decode_market_log("MarkedPublic", list, data);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(std::get<MarkedPublic>(*event).order_id, 2u);
  // The topics belong to MarkedPublic, yet the result is nullopt and not a SignatureMismatch. The
  // name alone decides that an offer event is skipped, so its topics are not held against it.
  EXPECT_EQ(decode_market_log("OfferPosted", list, data), std::nullopt);
}

TEST(TokenEvents, TransferReadsSenderRecipientAndValue) {
  // The value is 2^128, which a 128-bit integer couldn't hold, and amount_text must print all 39
  // digits.
  const auto event = decode_log<Transfer>(topics<Transfer>({address_topic(kOwner), address_topic(kProvider)}),
                                          abi::Encoder().u256(U256("340282366920938463463374607431768211456")).tuple());
  EXPECT_EQ(event.from, kOwner);
  EXPECT_EQ(event.to, kProvider);
  EXPECT_EQ(amount_text(event.value), "340282366920938463463374607431768211456");
}

TEST(EventTopics, OrderPlacedAndRetrievalOpenedTopicsNeedTheirExactCount) {
  Hash wide = u64_topic(9);
  wide[0] = 0xff;  // only the last 8 bytes of a uint64 topic count
  // This is no event's hash; these two decoders accept it, unlike decode_log, so their callers
  // must know the event already.
  const Hash any_signature = u64_topic(1234);
  const auto placed = decode_order_placed_topics(std::vector<Hash>{any_signature, wide, address_topic(kOwner)});
  EXPECT_EQ(placed.signature, any_signature) << "topic 0 is copied, not checked";
  EXPECT_EQ(placed.order_id, 9u);
  EXPECT_EQ(placed.owner, kOwner);
  // The challenge id comes before the order id. The values 4 and 9 differ, so a swap would show.
  const auto opened =
      decode_retrieval_opened_topics(std::vector<Hash>{any_signature, u64_topic(4), wide, address_topic(kProvider)});
  EXPECT_EQ(opened.challenge_id, 4u);
  EXPECT_EQ(opened.order_id, 9u);
  EXPECT_EQ(opened.provider, kProvider);

  // OrderPlaced needs three topics and RetrievalOpened four. Each is tried with one too few and
  // one too many, so neither a shortage nor a surplus is let through.
  EXPECT_THROW(decode_order_placed_topics(std::vector<Hash>{any_signature, wide}), TopicCountMismatch);
  EXPECT_THROW(decode_order_placed_topics(std::vector<Hash>(4)), TopicCountMismatch);
  EXPECT_THROW(decode_retrieval_opened_topics(std::vector<Hash>(3)), TopicCountMismatch);
  EXPECT_THROW(decode_retrieval_opened_topics(std::vector<Hash>(5)), TopicCountMismatch);
}

}  // namespace
}  // namespace vortan::chain::events
