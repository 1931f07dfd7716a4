// The provider request handler over a real storage service, a real SQLite file with the market's
// mirror written into it, and the real request server on in-memory pipes, with the chain's
// answers held in a small in-memory port: who may read, what a get and a segment answer, what a
// refusal carries, and which speed receipts are kept.
#include "features/offers/server.hpp"

#include <gtest/gtest.h>

#include <boost/multiprecision/cpp_int.hpp>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "base/logging.hpp"
#include "base/runtime/virtual_clock.hpp"
#include "chain/signing_key.hpp"
#include "features/chain_sync/repo.hpp"
#include "features/chain_sync/service.hpp"
#include "features/public_read/service.hpp"
#include "features/receipts/service.hpp"
#include "net/pipe.hpp"
#include "store/db/db.hpp"
#include "support/error_of.hpp"
#include "support/merkle_reference.hpp"
#include "support/stored_shards.hpp"
#include "support/streams.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::features::offers {
namespace {

using test_support::error_of;

// More leaves than the 128 a segment may carry, so the segment tests can ask for a full-sized
// range at either end and for one that runs past the end.
constexpr std::uint64_t kLeaves = 200;
constexpr std::uint64_t kNow = 1'700'000'000;

// One repeated byte makes the whole secret, so the keys, addresses and signatures are built from
// the same secrets in every run, and different bytes give different parties.
chain::SigningKey key_of(std::uint8_t byte) {
  std::array<std::uint8_t, 32> secret{};
  secret.fill(byte);
  return chain::SigningKey::from_secret(secret);
}

// The market as far as receipts ask it: who this provider is, on which chain. Writes are never
// reached here.
class MarketAnswers final : public OffersChain {
 public:
  // Filled in by SetUp, because the fixture builds this object before it has the provider's key.
  chain::Address provider;

  chain::Address provider_address() const override { return provider; }
  // The chain id and the market address are part of what a receipt's signature covers. The receipt
  // tests sign with the values of this same object, so signer and service hash the same message.
  std::uint64_t chain_id() const override { return 412346; }
  chain::Address market_address() const override { return *chain::Address::parse("0x" + std::string(40, '9')); }
  runtime::Task<std::uint64_t> period_len() const override { co_return 300; }
  runtime::Task<ChainOffer> get_offer(chain::Address) const override { co_return ChainOffer{}; }
  runtime::Task<std::optional<ChainSlot>> get_slot(std::uint64_t, std::uint32_t) const override { co_return std::nullopt; }
  runtime::Task<LatestBlock> latest_block() const override { co_return LatestBlock{}; }
  runtime::Task<void> ensure_collateral(U128) const override { co_return; }
  runtime::Task<std::string> post_offer(std::string, OfferInput, chain::Bytes) const override { co_return ""; }
  runtime::Task<std::string> withdraw_offer(std::string) const override { co_return ""; }
  runtime::Task<std::string> match_slot(std::string, MatchSlotCall) const override { co_return ""; }
  runtime::Task<bool> write_pending(std::string) const override { co_return false; }
  runtime::Task<bool> write_confirmed(std::string) const override { co_return false; }
};

class ProviderHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A receipt names its provider; without this line the service would check receipts against an
    // empty address and the owner's signatures would not fit.
    market->provider = provider_key.address();
    // The owner's orders 1 to 3 as the sync mirrors them; 2 and 3 made public.
    runtime::block_on(pool.run([owner = owner_key.address().text()](db::Connection& c) {
      chain_sync::OrderTerms terms;
      terms.owner = owner;
      terms.price = "1";
      terms.per_check = "1";
      for (const std::uint64_t order : {1, 2, 3}) chain_sync::upsert_order(c, order, terms, 0);
      // Having a file key is what makes an order public here. Order 1 gets none and is therefore
      // the one that asks for a read permit.
      for (const std::uint64_t order : {2, 3}) chain_sync::set_order_file_key(c, "0x" + std::string(64, '5'), order);
    }));
    // The fixed seed gives the same shard bytes in every run, so a failure can be repeated.
    std::mt19937 generator(9);
    // 200 × 32 - 5 is 6'395 bytes: still 200 leaves, with 27 real bytes in the last one. A get
    // must leave the five padding bytes out, while a segment must include them.
    data.resize(kLeaves * 32 - 5);  // the last leaf is padded with zeros
    for (auto& byte : data) byte = static_cast<char>(generator());
    // Only the first shard's record is kept. Order 2 stores the same bytes, so this root also
    // serves to verify the proofs given for order 2.
    shard = test_support::store_test_shard(*storage, 1, 0, data, owner_key.address().text(), storage::ShardState::Matched);
    test_support::store_test_shard(*storage, 2, 0, data, owner_key.address().text(), storage::ShardState::Matched);
    // Public like order 2 but still in the matching state, so a refused read of it comes from the
    // state and not from a missing permit.
    test_support::store_test_shard(*storage, 3, 0, data, owner_key.address().text(), storage::ShardState::Matching);
  }

  // The permit names the real owner whichever key signs it. Signed by a stranger it is well formed
  // and recovers a valid address, just not the owner's.
  net::wire::ReadAuth permit(const chain::SigningKey& signer, std::uint64_t expiry) const {
    const auto owner = owner_key.address().text();
    const auto digest = chain::personal_message_hash(public_read::read_permit_message(owner, expiry));
    return net::wire::ReadAuth{owner, expiry, chain::signature_text(signer.sign_digest(digest))};
  }

  // One exchange through the request server: the response line and what followed it.
  std::pair<std::string, std::string> exchange(const std::string& request_line) {
    // One pipe for each direction. The server takes the reading end of the first and the writing
    // end of the second; the test keeps the other two.
    auto requests = net::make_pipe();
    auto responses = net::make_pipe();
    auto run = [&]() -> runtime::Task<std::string> {
      co_await testing::send_text(*requests.writer, request_line + "\n", true);
      // The reply is read only after the server has finished, so the response pipe has to hold a
      // whole reply, shard bytes included, with nobody reading yet.
      co_await net::serve_request(std::move(requests.reader), std::move(responses.writer), handler);
      co_return co_await testing::read_to_end(*responses.reader);
    };
    const std::string all = runtime::block_on(run());
    // The first newline ends the JSON line. The body is random bytes and may contain newlines of
    // its own, so it is taken whole from there on.
    const auto line_end = all.find('\n');
    return {all.substr(0, line_end), all.substr(line_end + 1)};
  }

  std::string get_line(std::uint64_t order, std::uint64_t leaf) const {
    return R"({"op":"get","order":)" + std::to_string(order) + R"(,"slot":0,"check_leaf":)" + std::to_string(leaf) + "}";
  }

  // The order of the members is the order of construction: folder, database, clock, storage,
  // market and mirror come before the service, and the handler is made from the finished service.
  testing::TempDir dir;
  db::Pool pool = runtime::block_on(db::open(dir / "node.db"));
  std::shared_ptr<runtime::VirtualClock> clock =
      std::make_shared<runtime::VirtualClock>(kNow, runtime::VirtualClock::Mode::Manual);
  // 1 << 30 bytes is far more than the three small shards take, so the allocation plays no part in
  // these tests.
  std::shared_ptr<storage::StorageService> storage =
      std::make_shared<storage::StorageService>(pool, dir / "storage", 1 << 30, clock);
  std::shared_ptr<MarketAnswers> market = std::make_shared<MarketAnswers>();
  // No sync task runs: a put that waits for its next pass gives up as soon as nothing else is left to run.
  std::shared_ptr<chain_sync::ChainSyncService> mirror =
      std::make_shared<chain_sync::ChainSyncService>(pool, std::make_shared<runtime::VirtualClock>(kNow), 0);
  std::shared_ptr<OfferService> service = std::make_shared<OfferService>(storage, market, mirror, clock, pool);
  std::shared_ptr<net::ShardHandler> handler = make_provider_handler(service);
  chain::SigningKey owner_key = key_of(0x11);
  chain::SigningKey provider_key = key_of(0x22);
  chain::SigningKey stranger_key = key_of(0x33);
  std::string data;
  storage::StoredShard shard;
};

TEST_F(ProviderHandlerTest, ReadPermitsGateNonPublicOrdersOnly) {
  struct Case {
    std::string name;
    std::uint64_t order;
    std::optional<net::wire::ReadAuth> auth;
    std::optional<std::string> refusal;  // none: allowed
  };
  const std::string no_permit = "This data is not public: the owner's read permit is required.";
  // A permit with good owner and expiry whose signature is two bytes long, so the signature's form
  // is the one thing left to refuse.
  net::wire::ReadAuth bad_signature = permit(owner_key, kNow + 60);
  bad_signature.sig = "0x1234";
  // Orders 1 and 2 face the same kinds of permit. For the public order even an expired or wrongly
  // signed one does no harm, as it is not needed. An expiry equal to the present second already
  // counts as expired, and 604'801 seconds is one more than seven days.
  const std::vector<Case> table{
      {"public, no permit", 2, std::nullopt, std::nullopt},
      {"public, expired permit", 2, permit(owner_key, kNow), std::nullopt},
      {"public, signature not the owner's", 2, permit(stranger_key, kNow + 60), std::nullopt},
      {"owner's permit", 1, permit(owner_key, kNow + 60), std::nullopt},
      {"no permit", 1, std::nullopt, no_permit},
      {"expired", 1, permit(owner_key, kNow), "The read permit has expired or is valid for too long."},
      {"valid for too long", 1, permit(owner_key, kNow + 604'801), "The read permit has expired or is valid for too long."},
      {"bad signature", 1, bad_signature, "Invalid read permit signature."},
      {"signed by another key", 1, permit(stranger_key, kNow + 60), "The read permit was not signed by the data owner."},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    if (!row.refusal) {
      // An allowed row has nothing to compare: a refusal would throw out of block_on and fail the
      // test.
      runtime::block_on(service->check_read_permit(row.order, row.auth));
      continue;
    }
    const auto error = error_of(service->check_read_permit(row.order, row.auth));
    EXPECT_EQ(error.code(), ErrorCode::Unauthorized);
    EXPECT_EQ(error.text(), *row.refusal);
  }
  // An order the mirror does not know is reported as not found, not as a missing permit.
  const auto unknown = error_of(service->check_read_permit(9, std::nullopt));
  EXPECT_EQ(unknown.kind(), NodeError::Kind::NotFound);
  EXPECT_EQ(unknown.text(), "Order not found.");
}

TEST_F(ProviderHandlerTest, AGetSendsTheShardWithAProofOfItsCheckLeaf) {
  // The first leaf, one from the middle and the last. Leaf 199 is the padded one, so its proof
  // holds only if the padding was hashed as zeros.
  for (const std::uint64_t leaf : {std::uint64_t{0}, std::uint64_t{77}, kLeaves - 1}) {
    const auto [line, body] = exchange(get_line(2, leaf));
    const auto response = nlohmann::json::parse(line);
    ASSERT_TRUE(response["ok"].get<bool>()) << line;
    // The announced length is that of the real data, 6'395 bytes, not the padded 6'400, and the
    // body matches it byte for byte.
    EXPECT_EQ(response["len"], data.size());
    EXPECT_EQ(body, data);
    core::Digest leaf_value{};
    const auto leaf_bytes = *hex::decode(response["leaf"].get<std::string>());
    std::copy(leaf_bytes.begin(), leaf_bytes.end(), leaf_value.begin());
    std::vector<core::Digest> nodes;
    for (const auto& node : response["proof"]) {
      const auto bytes = *hex::decode(node.get<std::string>());
      nodes.emplace_back();
      std::copy(bytes.begin(), bytes.end(), nodes.back().begin());
    }
    const std::vector<std::uint64_t> indices{leaf};
    const std::vector<core::Digest> leaves{leaf_value};
    // The proof is checked by the reference verifier of the test support, against the root
    // recorded when the shard was stored, so prover and verifier do not share a mistake.
    EXPECT_TRUE(test_support::naive_verify(shard.root, kLeaves, indices, leaves, nodes)) << leaf;
  }
}

TEST_F(ProviderHandlerTest, RefusalsCarryOnlyTheirCode) {
  // The requests fail at different points: no permit, unknown order, leaf 200 of 0 to 199, an
  // empty segment, a slot with no shard, a put that the mirror never confirms, and an owner that
  // is no address.
  const std::vector<std::pair<std::string, std::string>> table{
      {get_line(1, 0), R"({"ok":false,"err":"UNAUTHORIZED"})"},
      {get_line(9, 0), R"({"ok":false,"err":"NOT_FOUND"})"},
      {get_line(2, kLeaves), R"({"ok":false,"err":"INVALID_INPUT"})"},
      {R"({"op":"segment","order":2,"slot":0,"start":0,"count":0})", R"({"ok":false,"err":"INVALID_INPUT"})"},
      {R"({"op":"segment","order":2,"slot":1,"start":0,"count":1})", R"({"ok":false,"err":"NOT_FOUND"})"},
      {R"({"op":"put","order":1,"slot":0,"len":3})", R"({"ok":false,"err":"PROVIDER_UNAVAILABLE"})"},
      {R"({"op":"receipt","owner":"nope","period":1,"step":1,"points":1,"signature":"0x"})",
       R"({"ok":false,"err":"INVALID_INPUT"})"},
  };
  for (const auto& [request, expected] : table) {
    const auto [line, body] = exchange(request);
    // The whole line is compared, so an error text such as those the permit test reads from the
    // service would fail here if it went out on the wire.
    EXPECT_EQ(line, expected) << request;
    EXPECT_EQ(body, "");
  }
}

// A put the provider refuses is logged with its code, one of a length no shard has (refused
// before the intake) as much as one the intake turns down.
TEST_F(ProviderHandlerTest, ARefusedPutIsLoggedWithItsCode) {
  struct Case {
    std::uint64_t len;
    std::string code;
  };
  // The lengths sit on both sides of the limit: 2^47 still gets as far as the intake, 2^48 and
  // above are refused first. The largest 64-bit value is there because any rounding up of it would
  // wrap to a small number.
  const std::vector<Case> table{
      {std::uint64_t{1} << 47, "PROVIDER_UNAVAILABLE"}, {std::uint64_t{1} << 48, "INVALID_INPUT"},
      {std::uint64_t{1} << 50, "INVALID_INPUT"},         {std::uint64_t{1} << 62, "INVALID_INPUT"},
      {std::numeric_limits<std::uint64_t>::max(), "INVALID_INPUT"},
  };
  for (const auto& row : table) {
    // A fresh capture for each row, so the count of one below belongs to this row. The clock
    // stands still, so all five refusals fall in one log window and kRefusedPutLogBurst must be at
    // least five for each to be logged.
    logging::Capture logs;
    const auto [line, body] = exchange(R"({"op":"put","order":1,"slot":4,"len":)" + std::to_string(row.len) + "}");
    EXPECT_EQ(line, R"({"ok":false,"err":")" + row.code + R"("})") << row.len;
    // The search uses the exact Vietnamese message of the log line, which says that a shard was
    // refused; changing the message means changing it here too.
    const auto refusals = logs.find("từ chối mảnh");
    ASSERT_EQ(refusals.size(), 1u) << row.len;
    EXPECT_EQ(refusals.front().level, logging::Level::Info) << row.len;
    EXPECT_EQ(refusals.front().field("order"), "1") << row.len;
    EXPECT_EQ(refusals.front().field("slot"), "4") << row.len;
    EXPECT_EQ(refusals.front().field("code"), row.code) << row.len;
  }
}

// A crowd's refused puts cost the log a few lines a window: the first ones as they came, the next
// ones of the window counted into the first line logged after it.
TEST_F(ProviderHandlerTest, RefusedPutsAreLoggedAFewAWindowWithTheCountOfTheRest) {
  logging::Capture logs;
  const std::string put = R"({"op":"put","order":1,"slot":0,"len":3})";
  // Five more than a window logs, and these five are the number that the first line of the next
  // window has to report.
  const int crowd = static_cast<int>(kRefusedPutLogBurst) + 5;
  // The sender gets the same answer whether or not the refusal is logged; the limit concerns the
  // log alone.
  for (int i = 0; i < crowd; ++i) EXPECT_EQ(exchange(put).first, R"({"ok":false,"err":"PROVIDER_UNAVAILABLE"})");
  ASSERT_EQ(logs.find("từ chối mảnh").size(), kRefusedPutLogBurst);
  for (const auto& line : logs.find("từ chối mảnh")) EXPECT_EQ(line.field("refused_since"), "0");

  // Advancing by exactly the window's length is enough to open the next one.
  clock->advance(kRefusedPutLogWindow);
  EXPECT_EQ(exchange(put).first, R"({"ok":false,"err":"PROVIDER_UNAVAILABLE"})");
  const auto refusals = logs.find("từ chối mảnh");
  ASSERT_EQ(refusals.size(), kRefusedPutLogBurst + 1);
  EXPECT_EQ(refusals.back().field("code"), "PROVIDER_UNAVAILABLE");
  // The line counts the five refusals that were passed over, without itself and without those
  // logged in the former window.
  EXPECT_EQ(refusals.back().field("refused_since"), "5");
}

TEST_F(ProviderHandlerTest, GetsRefuseShardsNotMatchedOrChangedOnDisk) {
  // A shard that is stored but not yet matched gets the same answer as one that is absent.
  const auto unmatched = error_of(handler->get(3, 0, 0, std::nullopt));
  EXPECT_EQ(unmatched.kind(), NodeError::Kind::NotFound);
  EXPECT_EQ(unmatched.text(), "Shard 3/0 is not stored here.");
  const auto out_of_range = error_of(handler->get(2, 0, kLeaves, std::nullopt));
  EXPECT_EQ(out_of_range.text(), "The check leaf is out of range.");

  // One byte shorter than recorded. The get must report a storage error instead of sending a shard
  // that no longer agrees with its announced length.
  std::filesystem::resize_file(storage->shard_file_path(2, 0), data.size() - 1);
  const auto truncated = error_of(handler->get(2, 0, 0, std::nullopt));
  EXPECT_EQ(truncated.kind(), NodeError::Kind::Storage);
}

TEST_F(ProviderHandlerTest, SegmentsGiveOneTo128LeavesInsideTheShard) {
  struct Case {
    std::uint64_t start;
    std::uint32_t count;
    std::string refusal;  // empty: answered
  };
  const std::string bad_count = "The leaf count must be between 1 and 128.";
  const std::string out = "The requested range is out of bounds.";
  // The edges of both rules. From leaf 72 a run of 128 ends exactly at 200, from 73 it would need
  // leaf 200, which does not exist. The last row adds 1 to the largest 64-bit start: the sum wraps
  // to 0, so a plain comparison of start plus count would let it pass.
  const std::vector<Case> table{{0, 0, bad_count},           {0, 129, bad_count},     {0, 4'294'967'295u, bad_count},
                                {0, 128, ""},                {kLeaves - 128, 128, ""}, {kLeaves - 1, 1, ""},
                                {kLeaves - 127, 128, out},   {kLeaves, 1, out},       {~std::uint64_t{0}, 1, out}};
  for (const auto& row : table) {
    SCOPED_TRACE(std::to_string(row.start) + "+" + std::to_string(row.count));
    if (!row.refusal.empty()) {
      const auto error = error_of(handler->segment(2, 0, row.start, row.count, std::nullopt));
      EXPECT_EQ(error.kind(), NodeError::Kind::InvalidInput);
      EXPECT_EQ(error.text(), row.refusal);
      continue;
    }
    const auto reply = runtime::block_on(handler->segment(2, 0, row.start, row.count, std::nullopt));
    // A segment is made of whole leaves, so its length is always a multiple of 32, even when it
    // ends with the short last leaf.
    ASSERT_EQ(reply.data.size(), row.count * 32u);
    // substr stops at the end of the data and resize adds the zeros. For the last leaf alone that
    // is 27 bytes of data and five zeros.
    std::string expected = data.substr(row.start * 32, row.count * 32);
    expected.resize(row.count * 32, '\0');
    EXPECT_EQ(std::string(reply.data.begin(), reply.data.end()), expected);
    std::vector<std::uint64_t> indices;
    std::vector<core::Digest> leaves(row.count);
    // The leaf values for the check are cut from the reply itself, so the proof is tested against
    // the bytes a reader would actually receive.
    for (std::uint32_t i = 0; i < row.count; ++i) {
      indices.push_back(row.start + i);
      std::copy_n(reply.data.begin() + 32 * i, 32, leaves[i].begin());
    }
    EXPECT_TRUE(test_support::naive_verify(shard.root, kLeaves, indices, leaves, reply.proof));
  }
  EXPECT_EQ(error_of(handler->segment(3, 0, 0, 0, std::nullopt)).kind(), NodeError::Kind::InvalidInput)
      << "the count is checked before the shard is looked up";
}

// ------------------------------------------------------------------------------------------ receipts

const boost::multiprecision::uint256_t kGroupOrder(
    "0xfffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");

// The fixture gives the owner matched shards in orders 1 and 2, which a receipt needs to be taken
// at all; the tests here build on that.
class ReceiptIntakeTest : public ProviderHandlerTest {
 protected:
  std::vector<std::uint8_t> signature_bytes(std::uint64_t period, std::uint64_t step, std::uint64_t points,
                                            const chain::SigningKey& signer) const {
    // The signature covers owner, provider, period, step and points, besides the chain and market.
    // A receipt sent with any other number therefore recovers a different key, or none.
    const receipts::SpeedReceipt receipt{owner_key.address(), provider_key.address(), period, step, points};
    const auto signature = signer.sign_digest(
        receipts::speed_receipt_digest(market->chain_id(), market->market_address(), receipt));
    // The layout is 65 bytes: r in 0 to 31, s in 32 to 63 and the recovery byte, 27 or 28, at
    // index 64. Tests that alter a signature rely on these positions.
    std::vector<std::uint8_t> bytes(signature.r.begin(), signature.r.end());
    bytes.insert(bytes.end(), signature.s.begin(), signature.s.end());
    bytes.push_back(static_cast<std::uint8_t>(27 + signature.y_parity));
    return bytes;
  }
  std::string signed_text(std::uint64_t period, std::uint64_t step, std::uint64_t points) const {
    return hex::encode_prefixed(signature_bytes(period, step, points, owner_key));
  }
  // Throws when the receipt is refused, which fails the calling test; it does not say whether a
  // row changed.
  void accept(std::uint64_t period, std::uint64_t step, std::uint64_t points, std::string signature) {
    runtime::block_on(service->accept_receipt(owner_key.address().text(), period, step, points, std::move(signature)));
  }
  NodeError refusal(std::string owner, std::uint64_t period, std::uint64_t step, std::uint64_t points,
                    std::string signature) {
    return error_of(service->accept_receipt(std::move(owner), period, step, points, std::move(signature)));
  }
  // Looks the receipt up under the owner's address as the key prints it. An empty result means
  // that nothing was stored for that period and step.
  std::optional<ReceivedReceipt> stored(std::uint64_t period, std::uint64_t step = 1) {
    return runtime::block_on(service->received_receipt(owner_key.address().text(), period, step));
  }
};

TEST_F(ReceiptIntakeTest, EveryRecoveryByteOfTheTableIsTakenAndNoOther) {
  struct Case {
    int v;  // -1: drop the last byte, 256: add a byte
    bool accepted;
  };
  // Offsets from the signer's own recovery bit p: v = base + p, or the other bit.
  constexpr int kOther = 1000;
  // The accepted bytes are 0, 27, 35 and 37 plus the signer's bit. The rejected ones 2, 26, 29 and
  // 34 lie right beside these pairs, and the last two rows give 64 and 66 bytes. The mark of 1000
  // lies above any byte value, so it cannot be taken for one.
  const std::vector<Case> table{{0, true},           {27, true},          {35, true},  {37, true},  {kOther + 0, false},
                                {kOther + 27, false}, {kOther + 35, false}, {2, false},  {26, false}, {29, false},
                                {34, false},          {-1, false},         {256, false}};
  std::uint64_t period = 100;
  for (const auto& row : table) {
    SCOPED_TRACE(row.v);
    // A period of its own for each row, 101 to 113, so that a receipt stored by an earlier row
    // cannot pass for this one's.
    ++period;
    auto signature = signature_bytes(period, 1, 5, owner_key);
    const int parity = signature[64] - 27;
    const bool other_bit = row.v >= kOther;
    const bool takes_bit = other_bit || row.v == 0 || row.v == 27 || row.v == 35 || row.v == 37;
    if (row.v == -1) {
      signature.pop_back();
    } else if (row.v == 256) {
      signature.push_back(0);
    } else {
      const int base = other_bit ? row.v - kOther : row.v;
      // With a signer's bit of 1, the row 27 writes 28, while the row kOther + 27 writes 27, a
      // permitted byte that points to the wrong key. Bases outside the table are written as they
      // are.
      signature[64] = static_cast<std::uint8_t>(takes_bit ? base + (other_bit ? 1 - parity : parity) : base);
    }
    const auto text = hex::encode_prefixed(signature);
    if (row.accepted) {
      accept(period, 1, 5, text);
      ASSERT_TRUE(stored(period));
      // The recovery byte is kept in the form in which it was sent, not turned into 27 or 28.
      EXPECT_EQ(stored(period)->signature, signature) << "stored as received";
      continue;
    }
    const auto error = refusal(owner_key.address().text(), period, 1, 5, text);
    EXPECT_EQ(error.code(), ErrorCode::Unauthorized);
    // The other recovery bit recovers another key, or none.
    if (other_bit && error.text() != "Invalid receipt signature.") {
      EXPECT_EQ(error.text(), "The receipt was not signed by the data owner.");
    } else {
      EXPECT_EQ(error.text(), "Invalid receipt signature.");
    }
    // A refused receipt leaves no row behind.
    EXPECT_FALSE(stored(period));
  }
}

TEST_F(ReceiptIntakeTest, AHighSSignatureIsTakenAsItCame) {
  // For a signature (r, s), the pair (r, n - s) with the other recovery bit, n being the group
  // order, recovers the same key. The test builds that twin and expects it to be taken.
  auto signature = signature_bytes(7, 2, 9, owner_key);
  boost::multiprecision::uint256_t s;
  // Reads s as a big-endian number from its 32 bytes.
  boost::multiprecision::import_bits(s, signature.begin() + 32, signature.begin() + 64);
  const boost::multiprecision::uint256_t high = kGroupOrder - s;
  std::vector<std::uint8_t> high_bytes;
  boost::multiprecision::export_bits(high, std::back_inserter(high_bytes), 8);
  // export_bits leaves out leading zero bytes, so a number of 31 bytes gets one zero in front.
  // Without this the copy would shift s by a byte.
  high_bytes.insert(high_bytes.begin(), 32 - high_bytes.size(), 0);
  std::copy(high_bytes.begin(), high_bytes.end(), signature.begin() + 32);
  // Negating s flips the recovery bit; with the old one the signature would recover another key.
  signature[64] = static_cast<std::uint8_t>(signature[64] == 27 ? 28 : 27);
  accept(7, 2, 9, hex::encode_prefixed(signature));
  EXPECT_EQ(stored(7, 2)->signature, signature);
}

TEST_F(ReceiptIntakeTest, OnlyMorePointsReplaceAStoredReceipt) {
  logging::Capture logs;
  accept(5, 1, 10, signed_text(5, 1, 10));
  // Equal and fewer points are not an error: the call succeeds and the stored receipt stays.
  for (const std::uint64_t points : {10, 3}) accept(5, 1, points, signed_text(5, 1, points));
  EXPECT_EQ(stored(5)->points, 10u);
  // Points and signature belong together: a row with the points of one receipt and the signature
  // of another could not be proved to anyone.
  EXPECT_EQ(stored(5)->signature, *hex::decode(signed_text(5, 1, 10)));
  accept(5, 1, 11, signed_text(5, 1, 11));
  EXPECT_EQ(stored(5)->points, 11u);
  EXPECT_EQ(stored(5)->signature, *hex::decode(signed_text(5, 1, 11)));
  // Four receipts were sent, but the log line is written for the one with 10 points and the one
  // with 11, which changed the row.
  EXPECT_EQ(logs.find("nhận biên nhận tốc độ").size(), 2u) << "the two receipts that changed a row";
}

TEST_F(ReceiptIntakeTest, ReceiptsAreCheckedInTheirOrder) {
  const std::string owner = owner_key.address().text();
  std::string upper = owner.substr(2);
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // signed_text already begins with 0x, so the text sent begins with 0x0x.
  accept(1, 1, 1, "0x" + signed_text(1, 1, 1));  // a doubled prefix
  // Blanks around both texts, the 0X prefix and upper-case digits in the owner are all accepted.
  // The lookup after it finds the row under the usual spelling, so the intake stores the address
  // and not the text it was given.
  runtime::block_on(service->accept_receipt("  0X" + upper + " ", 2, 1, 1, " " + signed_text(2, 1, 1) + "\t"));
  EXPECT_TRUE(stored(2));
  EXPECT_FALSE(runtime::block_on(service->received_receipt("0x" + upper, 2, 1))) << "the owner text is compared exactly";

  struct Case {
    std::string name;
    std::string owner;
    std::uint64_t points;
    std::string signature;
    std::string text;
  };
  // 2^63 is one more than a signed 64-bit integer can hold, and that is what an SQLite integer
  // column stores.
  const std::string two_to_63 = "9223372036854775808";
  // Each row spoils one thing. The row with 2^63 points carries a valid signature for that number,
  // so the refusal comes from the size and not from the signer. An address has 40 digits, and 41
  // characters of it with the prefix leave 39.
  const std::vector<Case> table{
      {"39 digits", owner.substr(0, 41), 1, signed_text(3, 1, 1), "The receipt owner is not a valid address."},
      {"41 digits", owner + "0", 1, signed_text(3, 1, 1), "The receipt owner is not a valid address."},
      {"upper-case signature prefix", owner, 1, "0X" + signed_text(3, 1, 1).substr(2), "The signature is not hex."},
      {"odd signature", owner, 1, signed_text(3, 1, 1) + "0", "The signature is not hex."},
      {"signed for other points", owner, 2, signed_text(3, 1, 1), "The receipt was not signed by the data owner."},
      {"points 2^63", owner, std::stoull(two_to_63), signed_text(3, 1, std::stoull(two_to_63)), "The number is too large."},
  };
  for (const auto& row : table) {
    const auto error = refusal(row.owner, 3, 1, row.points, row.signature);
    EXPECT_EQ(error.text(), row.text) << row.name;
  }
  // All rows used period 3, so this one lookup shows that none of them was stored.
  EXPECT_FALSE(stored(3));
  EXPECT_EQ(error_of(service->received_receipt(owner, std::stoull(two_to_63), 1)).text(), "The number is too large.");
}

TEST_F(ReceiptIntakeTest, OwnersWithoutAMatchedShardAreRefused) {
  // Puts every shard back to the matching state directly in the database. The signature sent next
  // is valid, so the missing contract is the only reason left for a refusal.
  runtime::block_on(pool.run([](db::Connection& c) { c.execute("UPDATE stored_shards SET state = 'matching'"); }));
  const auto no_contract = refusal(owner_key.address().text(), 1, 1, 1, signed_text(1, 1, 1));
  EXPECT_EQ(no_contract.code(), ErrorCode::Unauthorized);
  EXPECT_EQ(no_contract.text(), "The data owner has no contract with this provider.");
  runtime::block_on(pool.run([](db::Connection& c) { c.execute("UPDATE stored_shards SET state = 'matched'"); }));

  // Receipts stored earlier, however many, do not hold the owner's new ones out.
  runtime::block_on(pool.run([](db::Connection& c, const std::string& owner) {
    // The recursive query writes periods 1 to kMaxReceiptsPerOwner at step 1 in one statement,
    // past the intake and its checks. The receipt sent afterwards takes the next period, so it is
    // a new check and not a better receipt for an old one.
    c.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
              "INSERT INTO receipts_received (owner, period, step, points, signature) SELECT ?, i, 1, 0, '0x' FROM n",
              static_cast<std::int64_t>(kMaxReceiptsPerOwner), owner);
  }, owner_key.address().text()));
  accept(kMaxReceiptsPerOwner + 1, 1, 1, signed_text(kMaxReceiptsPerOwner + 1, 1, 1));
  EXPECT_EQ(stored(kMaxReceiptsPerOwner + 1)->points, 1u);
  // Anything that is not hex gives an empty result instead of an error. The doubled prefix is
  // dropped here too: "0aB" after it has three digits and gives nothing, "0aBc" gives two bytes.
  EXPECT_EQ(service::decode_or_empty("0xzz"), std::vector<std::uint8_t>{});
  EXPECT_EQ(service::decode_or_empty("0x0x0aB"), std::vector<std::uint8_t>{});
  EXPECT_EQ(service::decode_or_empty("0x0x0aBc"), (std::vector<std::uint8_t>{0x0a, 0xbc}));
}

// An owner that sends new checks as fast as it can fills its window; a better receipt of a check
// it holds still counts, and once the window has passed its new checks are taken again.
TEST_F(ReceiptIntakeTest, AnOwnersNewChecksAreCappedPerWindowAndTheCapFrees) {
  // A limit of three an hour keeps the test short. Only the service is replaced; the handler was
  // made from the former one, so the test calls the service directly.
  service = std::make_shared<OfferService>(storage, market, mirror, clock, pool, ReceiptWindow{.most = 3, .length = std::chrono::hours(1)});
  for (std::uint64_t period = 1; period <= 3; ++period) accept(period, 1, 1, signed_text(period, 1, 1));
  const auto full = refusal(owner_key.address().text(), 4, 1, 1, signed_text(4, 1, 1));
  // A full window is a Conflict, unlike the Unauthorized of a wrong signer, since the receipt
  // itself is in order.
  EXPECT_EQ(full.code(), ErrorCode::Conflict);
  EXPECT_EQ(full.text(), "This data owner has sent too many receipts lately.");
  EXPECT_FALSE(stored(4));
  // Period 2 already has a row, so the better receipt is no new check and gets through although
  // the window is full.
  accept(2, 1, 5, signed_text(2, 1, 5));
  EXPECT_EQ(stored(2)->points, 5u);

  clock->advance(std::chrono::minutes(59));
  EXPECT_EQ(refusal(owner_key.address().text(), 4, 1, 1, signed_text(4, 1, 1)).code(), ErrorCode::Conflict);
  // The three receipts all came at the same second, so at exactly one hour, 59 minutes plus this
  // one, they leave the window together.
  clock->advance(std::chrono::minutes(1));
  accept(4, 1, 1, signed_text(4, 1, 1));
  EXPECT_EQ(stored(4)->points, 1u);
}

}  // namespace
}  // namespace vortan::features::offers
