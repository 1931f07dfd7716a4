// The provider's side of the market on the dev chain: the offers port's reads, its collateral check
// and its outbox-backed writes, then the whole intake of a put (checks, storage, fingerprint,
// match with collateral through the verifying test market) and the settling of unfinished matches.
// The provider is account 2, the owner account 1, the market's admin account 0.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/multiprecision/cpp_int.hpp>

#include <algorithm>
#include <filesystem>
#include <atomic>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "base/hex.hpp"
#include "base/runtime/cancel.hpp"
#include "base/runtime/task_set.hpp"
#include "base/runtime/virtual_clock.hpp"
#include "features/chain_sync/adapters/chain.hpp"
#include "features/chain_sync/service.hpp"
#include "features/chain_sync/task.hpp"
#include "base/runtime/runtime.hpp"
#include "features/offers/adapters/chain.hpp"
#include "features/offers/server.hpp"
#include "features/offers/service.hpp"
#include "net/node_key.hpp"
#include "net/quic/peer_net.hpp"
#include "net/wire.hpp"
#include "store/db/db.hpp"
#include "chain/signing_key.hpp"
#include "features/public_read/service.hpp"
#include "support/calldata.hpp"
#include "support/dev_chain.hpp"
#include "support/error_of.hpp"
#include "support/holding_rpc_proxy.hpp"
#include "support/key_sender.hpp"
#include "support/merkle_reference.hpp"
#include "support/peer_exchanges.hpp"
#include "support/streams.hpp"
#include "support/test_node.hpp"
#include "test_support/temp_dir.hpp"
#include "vortan/core/merkle/keccak.hpp"

namespace vortan::features::offers {
namespace {

using nlohmann::json;
using test_support::address_word;
using test_support::calldata;
using test_support::error_of;
using test_support::word;

constexpr std::uint64_t kShardLeaves = 300;
constexpr std::uint64_t kOrderPrice = 1'000'000;
constexpr std::uint64_t kOrderDuration = 20;
const chain::SigningOptions kQuickPolls{std::chrono::milliseconds(20)};
const std::string kAddressJson = R"({"id":"ab","addrs":[{"Relay":"https://relay.example/"}]})";

std::string shard_bytes(std::uint32_t seed) {
  std::mt19937 generator(seed);
  std::string data(kShardLeaves * 32, '\0');
  for (auto& byte : data) byte = static_cast<char>(generator());
  return data;
}

std::string bytes4_word(std::string_view signature) { return test_support::selector(signature) + std::string(56, '0'); }

class OffersDevChain : public test_support::DevChainTest {
 protected:
  void SetUp() override {
    DevChainTest::SetUp();
    rebuild();
  }

  const std::string& account(std::size_t index) const { return deployment().accounts.at(index).address; }
  chain::Address address(std::size_t index) const { return *chain::Address::parse(account(index)); }
  json send(std::size_t from, const std::string& data) const {
    return chain().send_transaction(account(from), deployment().market, data);
  }

  std::shared_ptr<const OffersChain> make_port(std::optional<std::size_t> wallet,
                                               chain::SigningOptions signing = kQuickPolls,
                                               std::optional<std::string> rpc_url = std::nullopt) const {
    auto settings = test_support::chain_settings(deployment());
    if (rpc_url) settings.rpc_url = *rpc_url;
    auto client = chain::connect_provider(settings);
    if (wallet) {
      client = client.with_sender(std::make_shared<test_support::KeySender>(
          deployment().rpc_url, deployment().accounts.at(*wallet).private_key, signing));
    }
    return make_offers_chain(chain::ChainAdapter{client, pool, clock});
  }

  // A fresh service over the same database and folder: a restart of the node.
  void rebuild(chain::SigningOptions signing = kQuickPolls) {
    storage = std::make_shared<storage::StorageService>(pool, dir / "storage", 1 << 30, clock);
    port = make_port(2, signing);
    service = std::make_shared<OfferService>(storage, port, mirror, clock, pool);
    service->set_endpoint(kAddressJson);
  }

  // The provider's mirror of the market brought up to the chain's head, as its sync task keeps it.
  void sync() const {
    const auto source = chain_sync::make_event_source(chain::connect_provider(test_support::chain_settings(deployment())));
    while (runtime::block_on(chain_sync::apply_round(*mirror, *source)) > 0) {
    }
  }
  // The mirror made again from the chain: after a revert of the chain, whose blocks it had seen.
  void resync() const {
    runtime::block_on(pool.run([](db::Connection& c) {
      for (const char* table : {"chain_offers", "chain_orders", "chain_slots", "chain_events"}) {
        c.execute(std::string("DELETE FROM ") + table);
      }
      c.execute("DELETE FROM kv WHERE key = ?", std::string(chain_sync::kCursorKey));
    }));
    sync();
  }

  std::string post(const OfferInput& terms) { return runtime::block_on(service->post_offer(terms, *service->endpoint())); }
  OfferInput fitting_offer() const { return OfferInput{kOrderPrice, 1 << 20, 1000, 0, true}; }

  // Order 1 of the owner: slot 0 has the root of `data`, slots 1 and 2 other roots.
  void place_order(const std::string& data) const {
    const auto bytes = std::vector<std::uint8_t>(data.begin(), data.end());
    const std::string root = hex::encode(test_support::naive_root(bytes));
    const std::string other_root(64, '7');
    const std::string roots = word(3) + root + other_root + other_root;
    const std::string leaf_counts = word(3) + word(kShardLeaves) + word(1) + word(1);
    chain().send_transaction(account(1), deployment().usdg,
                             calldata("approve(address,uint256)", {address_word(deployment().market), std::string(64, 'f')}));
    send(1, calldata("placeOrder(uint256,uint64,uint64,uint32,bytes32[],uint64[],bytes)",
                     {word(kOrderPrice), word(kOrderDuration), word(data.size()), word(1), word(7 * 32),
                      word(7 * 32 + 4 * 32), word(7 * 32 + 8 * 32), roots, leaf_counts,
                      word(1) + "c0" + std::string(62, '0')}));
  }

  void put(std::uint64_t order, std::uint32_t slot, const std::string& data) {
    sync();
    testing::TextReader stream(data, 1 << 14);
    runtime::block_on(service->accept_shard(order, slot, data.size(), stream));
  }
  NodeError refused_put(std::uint64_t order, std::uint32_t slot, const std::string& data, std::uint64_t len) {
    sync();
    auto stream = std::make_shared<testing::TextReader>(data, 1 << 14);
    auto run = [](std::shared_ptr<OfferService> s, std::uint64_t o, std::uint32_t i, std::uint64_t n,
                  std::shared_ptr<testing::TextReader> r) -> runtime::Task<void> { co_await s->accept_shard(o, i, n, *r); };
    return error_of(run(service, order, slot, len, stream));
  }

  // How a put of the slot ended: "stored" (and matched), or the refusal.
  runtime::Task<std::string> put_outcome(std::uint64_t order, std::uint32_t slot, net::ByteReader& stream) {
    try {
      co_await service->accept_shard(order, slot, data_size, stream);
      co_return "stored";
    } catch (const NodeError& error) {
      co_return error.text();
    }
  }

  void set_slot_status(std::uint64_t order, std::uint32_t slot, std::uint8_t status) const {
    send(0, calldata("setSlotStatus(uint64,uint32,uint8)", {word(order), word(slot), word(status)}));
  }
  void force_revert(std::string_view function, std::string_view refusal) const {
    send(0, calldata("forceRevert(bytes4,bytes4)",
                     {bytes4_word(function), refusal.empty() ? std::string(64, '0') : bytes4_word(refusal)}));
  }

  std::uint64_t nonce(std::size_t index) const {
    const auto count = chain().rpc("eth_getTransactionCount", json::array({account(index), "latest"})).get<std::string>();
    return std::stoull(count, nullptr, 16);
  }
  chain::U256 usdg_balance(std::size_t index) const {
    const auto data = chain().call(deployment().usdg, calldata("balanceOf(address)", {address_word(account(index))}));
    return chain::U256("0x" + data.substr(2));
  }

  using OutboxRow = std::tuple<std::string, std::string, std::string, std::optional<std::string>,
                               std::optional<std::string>, std::int64_t>;
  std::vector<OutboxRow> outbox() {
    return runtime::block_on(pool.run([](db::Connection& c) {
      return c.query_all<OutboxRow>("SELECT business_key, kind, state, tx_hash, error, attempts FROM outbox ORDER BY id");
    }));
  }
  std::optional<storage::StoredShard> row(std::uint64_t order, std::uint32_t slot) {
    return runtime::block_on(storage->find_shard(order, slot));
  }

  testing::TempDir dir;
  db::Pool pool = runtime::block_on(db::open(dir / "node.db"));
  // Stopped unless a test moves it: business keys and row times are then the test's own.
  std::shared_ptr<runtime::VirtualClock> clock =
      std::make_shared<runtime::VirtualClock>(1'700'000'000, runtime::VirtualClock::Mode::Manual);
  // No sync task runs beside it unless a test starts one: a put that waits for its next pass
  // gives up as soon as nothing else is left to run.
  std::shared_ptr<chain_sync::ChainSyncService> mirror =
      std::make_shared<chain_sync::ChainSyncService>(pool, std::make_shared<runtime::VirtualClock>(), 0);
  std::shared_ptr<storage::StorageService> storage;
  std::shared_ptr<const OffersChain> port;
  std::shared_ptr<OfferService> service;
  std::uint64_t data_size = kShardLeaves * 32;
};

// The dev chain's port, except that once a match is mined the next slot reads answer as a
// rate-limited endpoint (failed) or one a block behind (the slot still open) would.
class SlotReadsAfterMatch final : public OffersChain {
 public:
  enum class Answer { Fail, Open };
  SlotReadsAfterMatch(std::shared_ptr<const OffersChain> chain, Answer answer, int reads)
      : chain_(std::move(chain)), answer_(answer), reads_(reads) {}

  chain::Address provider_address() const override { return chain_->provider_address(); }
  std::uint64_t chain_id() const override { return chain_->chain_id(); }
  chain::Address market_address() const override { return chain_->market_address(); }
  runtime::Task<std::uint64_t> period_len() const override { return chain_->period_len(); }
  runtime::Task<ChainOffer> get_offer(chain::Address provider) const override { return chain_->get_offer(provider); }
  runtime::Task<std::optional<ChainSlot>> get_slot(std::uint64_t order_id, std::uint32_t slot) const override {
    auto read = co_await chain_->get_slot(order_id, slot);
    if (!matched_ || spoiled_ >= reads_) co_return read;
    ++spoiled_;
    if (answer_ == Answer::Fail) throw NodeError::chain("HTTP status 429 Too Many Requests");
    read->status = SlotStatus::Open;
    read->provider = chain::Address{};
    co_return read;
  }
  runtime::Task<LatestBlock> latest_block() const override { return chain_->latest_block(); }
  runtime::Task<void> ensure_collateral(U128 amount) const override { return chain_->ensure_collateral(amount); }
  runtime::Task<std::string> post_offer(std::string key, OfferInput terms, chain::Bytes endpoint) const override {
    return chain_->post_offer(std::move(key), terms, std::move(endpoint));
  }
  runtime::Task<std::string> withdraw_offer(std::string key) const override { return chain_->withdraw_offer(std::move(key)); }
  runtime::Task<std::string> match_slot(std::string key, MatchSlotCall call) const override {
    std::string tx = co_await chain_->match_slot(std::move(key), std::move(call));
    matched_ = true;
    co_return tx;
  }
  runtime::Task<bool> write_pending(std::string key) const override { return chain_->write_pending(std::move(key)); }
  runtime::Task<bool> write_confirmed(std::string key) const override {
    return chain_->write_confirmed(std::move(key));
  }

  int spoiled() const { return spoiled_; }

 private:
  std::shared_ptr<const OffersChain> chain_;
  Answer answer_;
  int reads_;
  mutable bool matched_ = false;
  mutable int spoiled_ = 0;
};

// ------------------------------------------------------------------------------------------ the port

TEST_F(OffersDevChain, UnknownOffersAndSlotsReadAsInactiveOrNone) {
  const auto offer = runtime::block_on(port->get_offer(address(5)));
  EXPECT_FALSE(offer.active);
  EXPECT_EQ(offer.price, 0u);
  EXPECT_FALSE(runtime::block_on(port->get_slot(99, 0)));
  EXPECT_EQ(runtime::block_on(port->period_len()), deployment().period_len);
  EXPECT_EQ(port->chain_id(), deployment().chain_id);
  EXPECT_EQ(port->provider_address(), address(2));
}

TEST_F(OffersDevChain, SlotStatusBytesMapToTheirStatus) {
  place_order(shard_bytes(1));
  EXPECT_FALSE(runtime::block_on(port->get_slot(1, 3))) << "past the order's slots";
  const std::vector<std::pair<std::uint8_t, SlotStatus>> table{
      {0, SlotStatus::Open},      {1, SlotStatus::Matched},   {2, SlotStatus::Terminated}, {3, SlotStatus::Cancelled},
      {4, SlotStatus::Withdrawn}, {5, SlotStatus::Unknown},   {6, SlotStatus::Unknown},    {255, SlotStatus::Unknown}};
  for (const auto& [status, expected] : table) {
    set_slot_status(1, 1, status);
    const auto slot = runtime::block_on(port->get_slot(1, 1));
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot->status, expected) << int(status);
    EXPECT_EQ(slot->leaf_count, 1u);
  }
}

TEST_F(OffersDevChain, AnOfferPriceAbove128BitsIsRefused) {
  post(fitting_offer());
  // The offer's price is the first word of _offers[provider], the mapping in storage slot 1.
  const auto key = core::merkle::keccak256(*hex::decode(address_word(account(2)) + word(1)));
  const std::string slot = hex::encode_prefixed(key);
  ASSERT_EQ(chain::U256(chain().rpc("eth_getStorageAt", json::array({deployment().market, slot, "latest"})).get<std::string>()),
            kOrderPrice) << "the storage layout moved";
  const std::vector<std::pair<std::string, bool>> table{{"0x" + std::string(32, 'f'), true},
                                                        {"0x1" + std::string(32, '0'), false}};
  for (const auto& [price, reads] : table) {
    std::string value = price.substr(2);
    value = std::string(64 - value.size(), '0') + value;
    chain().rpc("anvil_setStorageAt", json::array({deployment().market, slot, "0x" + value}));
    if (reads) {
      EXPECT_EQ(runtime::block_on(port->get_offer(address(2))).price, std::numeric_limits<U128>::max());
    } else {
      const auto error = error_of(port->get_offer(address(2)));
      EXPECT_EQ(error.kind(), NodeError::Kind::Chain);
      EXPECT_EQ(error.text(), "The amount is too large.");
    }
  }
}

TEST_F(OffersDevChain, CollateralNeedsTheWholeBalanceAndApprovesOnce) {
  const U128 balance = static_cast<U128>(usdg_balance(2));
  const auto before = nonce(2);
  const auto short_by_one = error_of(port->ensure_collateral(balance + 1));
  EXPECT_EQ(short_by_one.code(), ErrorCode::InsufficientFunds);
  EXPECT_EQ(short_by_one.text(), "Not enough USDG to lock the collateral.");
  EXPECT_EQ(nonce(2), before) << "a refused check sends nothing";
  runtime::block_on(port->ensure_collateral(balance));
  EXPECT_EQ(nonce(2), before + 1) << "one approval";
  runtime::block_on(port->ensure_collateral(balance));
  EXPECT_EQ(nonce(2), before + 1) << "the approval stands";
  EXPECT_EQ(error_of(make_port(std::nullopt)->ensure_collateral(1)).code(), ErrorCode::Locked);
}

TEST_F(OffersDevChain, OutboxRowsGoFromFailedToConfirmedAndAreNeverSentTwice) {
  const auto endpoint = [](std::string_view text) { return chain::Bytes(text.begin(), text.end()); };
  force_revert("postOffer(uint256,uint64,uint64,uint32,bool,string)", "NoOffer()");
  const auto refused = error_of(port->post_offer("post_offer:k", fitting_offer(), endpoint("first")));
  EXPECT_EQ(refused.kind(), NodeError::Kind::Chain);
  ASSERT_EQ(outbox().size(), 1u);
  EXPECT_EQ(std::get<2>(outbox()[0]), "failed");
  const auto first_payload = runtime::block_on(pool.run([](db::Connection& c) {
    return c.query_one<std::string>("SELECT payload FROM outbox");
  }));

  force_revert("postOffer(uint256,uint64,uint64,uint32,bool,string)", "");
  OfferInput retried = fitting_offer();
  retried.price = 7;
  const auto hash = runtime::block_on(port->post_offer("post_offer:k", retried, endpoint("second")));
  const auto offer = runtime::block_on(port->get_offer(address(2)));
  EXPECT_EQ(offer.price, 7u) << "the retry sends its own data";
  EXPECT_EQ(std::string(offer.endpoint.begin(), offer.endpoint.end()), "second");
  EXPECT_EQ(outbox()[0], (OutboxRow{"post_offer:k", "post_offer", "confirmed", hash, std::nullopt, 1}));
  EXPECT_EQ(runtime::block_on(pool.run([](db::Connection& c) { return c.query_one<std::string>("SELECT payload FROM outbox"); })),
            first_payload) << "the row keeps its first payload";

  const auto sent = nonce(2);
  EXPECT_EQ(runtime::block_on(port->post_offer("post_offer:k", fitting_offer(), endpoint("third"))), hash);
  EXPECT_EQ(nonce(2), sent) << "a confirmed key sends nothing";
  EXPECT_EQ(std::get<5>(outbox()[0]), 1);

  const auto locked = error_of(make_port(std::nullopt)->withdraw_offer("withdraw_offer:1"));
  EXPECT_EQ(locked.code(), ErrorCode::Locked);
  EXPECT_EQ(outbox()[1], (OutboxRow{"withdraw_offer:1", "withdraw_offer", "failed", std::nullopt,
                                    "No wallet to sign the transaction: create, import or connect one first.", 0}));
  const auto payload = runtime::block_on(pool.run([](db::Connection& c) {
    return c.query_one<std::string>("SELECT payload FROM outbox WHERE kind = 'withdraw_offer'");
  }));
  EXPECT_EQ(payload, "0xaa352ca4");
}

// ------------------------------------------------------------------------------------------ intake

class IntakeDevChain : public OffersDevChain {
 protected:
  void SetUp() override {
    OffersDevChain::SetUp();
    post(fitting_offer());
    place_order(data);
    sync();
  }
  const std::string data = shard_bytes(3);
};

TEST_F(IntakeDevChain, ACorrectPutEndsMatchedWithTheCollateralTaken) {
  const auto before = usdg_balance(2);
  put(1, 0, data);
  const auto stored = row(1, 0);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->state, storage::ShardState::Matched);
  ASSERT_TRUE(stored->match_tx);
  EXPECT_EQ(stored->match_tx->size(), 66u);
  EXPECT_TRUE(stored->first_period);
  EXPECT_EQ(stored->owner, account(1));
  const auto order = *runtime::block_on(mirror->get_order(1));
  EXPECT_EQ(stored->collateral, U128(order.per_check) * order.checks);
  EXPECT_EQ(before - usdg_balance(2), chain::U256(stored->collateral));
  const auto slot = *runtime::block_on(port->get_slot(1, 0));
  EXPECT_EQ(slot.status, SlotStatus::Matched);
  EXPECT_EQ(slot.provider, address(2));
  EXPECT_EQ(slot.collateral, stored->collateral);
  EXPECT_TRUE(std::filesystem::exists(dir / "storage" / "1" / "0.shard"));
  EXPECT_TRUE(std::filesystem::exists(dir / "storage" / "1" / "0.tree"));
  for (const auto& entry : std::filesystem::directory_iterator(dir / "storage" / "1")) {
    EXPECT_NE(entry.path().extension(), ".part") << entry.path();
  }
  EXPECT_EQ(std::get<0>(outbox().at(1)), "match_slot:1:0:1700000000");
}

TEST_F(IntakeDevChain, AShardThatIsNotTheSlotsIsRefusedAndRemoved) {
  const auto error = refused_put(1, 0, shard_bytes(4), data.size());
  EXPECT_EQ(error.code(), ErrorCode::RootMismatch);
  EXPECT_EQ(error.text(), "The shard does not match its on-chain fingerprint.");
  EXPECT_FALSE(std::filesystem::exists(dir / "storage" / "1" / "0.shard"));
  EXPECT_FALSE(std::filesystem::exists(dir / "storage" / "1" / "0.tree"));
  EXPECT_FALSE(row(1, 0));
  EXPECT_EQ(runtime::block_on(storage->usage()).reserved, 0u);
}

TEST_F(IntakeDevChain, PutsThatDoNotFitAreRefusedBeforeAnythingIsStored) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::uint64_t order;
    std::uint32_t slot;
    std::int64_t len_change;
    std::optional<ErrorCode> code;
    NodeError::Kind kind;
    std::string text;
  };
  const auto repost = [this](std::function<void(OfferInput&)> change) {
    return [this, change] {
      OfferInput terms = fitting_offer();
      change(terms);
      clock->advance(std::chrono::seconds(1));
      post(terms);
    };
  };
  const auto nothing = [] {};
  const std::vector<Case> table{
      {"no offer", [this] { runtime::block_on(service->withdraw_offer()); }, 1, 0, 0, ErrorCode::ProviderUnavailable,
       NodeError::Kind::Coded, "This provider has no active offer."},
      {"auto-match off", repost([](OfferInput& t) { t.auto_match = false; }), 1, 0, 0, ErrorCode::ProviderUnavailable,
       NodeError::Kind::Coded, "This provider has auto-match turned off."},
      {"an order the mirror does not hold", nothing, 7, 0, 0, ErrorCode::NotReady, NodeError::Kind::Coded,
       "This order is not in the node's mirror of the market yet."},
      {"slot n", nothing, 1, 3, 0, std::nullopt, NodeError::Kind::InvalidInput,
       "The slot index is out of range for this order."},
      {"slot cancelled", [this] { set_slot_status(1, 0, 3); }, 1, 0, 0, ErrorCode::Conflict, NodeError::Kind::Coded,
       "This slot is no longer open."},
      {"one byte short", nothing, 1, 0, -1, std::nullopt, NodeError::Kind::InvalidInput,
       "The shard length differs from the order's shard size."},
      {"one byte over", nothing, 1, 0, 1, std::nullopt, NodeError::Kind::InvalidInput,
       "The shard length differs from the order's shard size."},
      {"price below the offer", repost([](OfferInput& t) { t.price = kOrderPrice + 1; }), 1, 0, 0, ErrorCode::Conflict,
       NodeError::Kind::Coded, "The order does not fit this provider's offer."},
      {"price within the tolerance", repost([](OfferInput& t) { t.price = kOrderPrice + 1, t.tolerance_bps = 1; }), 1, 0,
       0, std::nullopt, NodeError::Kind::InvalidInput, ""},
      {"too long", repost([](OfferInput& t) { t.max_duration = kOrderDuration - 1; }), 1, 0, 0, ErrorCode::Conflict,
       NodeError::Kind::Coded, "The order does not fit this provider's offer."},
      {"too large", repost([this](OfferInput& t) { t.capacity_bytes = data.size() - 1; }), 1, 0, 0, ErrorCode::Conflict,
       NodeError::Kind::Coded, "The order does not fit this provider's offer."},
  };
  for (const auto& row_case : table) {
    SCOPED_TRACE(row_case.name);
    const auto snapshot = chain().snapshot();
    row_case.prepare();
    const std::uint64_t len = data.size() + row_case.len_change;
    if (row_case.text.empty()) {
      // A fitting order: the put goes through to the match; the row is then undone below.
      put(row_case.order, row_case.slot, data);
      EXPECT_EQ(row(1, 0)->state, storage::ShardState::Matched);
    } else {
      sync();
      auto stream = std::make_shared<testing::TextReader>(data);
      auto run = [](std::shared_ptr<OfferService> s, std::uint64_t o, std::uint32_t i, std::uint64_t n,
                    std::shared_ptr<testing::TextReader> r) -> runtime::Task<void> { co_await s->accept_shard(o, i, n, *r); };
      const auto error = error_of(run(service, row_case.order, row_case.slot, len, stream));
      EXPECT_EQ(error.kind(), row_case.kind);
      EXPECT_EQ(error.text(), row_case.text);
      if (row_case.code) {
        EXPECT_EQ(error.code(), *row_case.code);
      }
      EXPECT_EQ(stream->given(), 0u) << "no byte was read";
      EXPECT_FALSE(std::filesystem::exists(dir / "storage" / "1"));
      EXPECT_FALSE(row(1, 0));
    }
    chain().revert(snapshot);
    resync();
    std::filesystem::remove_all(dir / "storage");
    runtime::block_on(pool.run([](db::Connection& c) { c.execute("DELETE FROM stored_shards"); }));
  }
}

// A reader that gives nothing until its gate opens, then the text.
class GatedReader final : public net::ByteReader {
 public:
  GatedReader(std::string text, runtime::CancelToken gate) : inner_(std::move(text), 1 << 14), gate_(std::move(gate)) {}
  runtime::Task<std::size_t> read_some(std::span<std::uint8_t> buffer) override {
    co_await gate_.cancelled();
    co_return co_await inner_.read_some(buffer);
  }

 private:
  testing::TextReader inner_;
  runtime::CancelToken gate_;
};

// Two puts of one order at once are both taken: the one whose shard matches its slot is kept, the
// other refused for its fingerprint.
TEST_F(IntakeDevChain, TwoConcurrentPutsOfOneOrderAreTakenAndTheMatchingOneKept) {
  runtime::CancelToken gate;
  GatedReader first(data, gate);
  testing::TextReader second(data);
  auto both = [&]() -> runtime::Task<std::string> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto held = runtime::spawn_job(executor, put_outcome(1, 0, first));
    // Let the first put reach its reservation and wait on its bytes.
    while ((co_await storage->usage()).reserved == 0) co_await boost::asio::post(executor, boost::asio::use_awaitable);
    const std::string second_outcome = co_await put_outcome(1, 1, second);
    gate.cancel();
    EXPECT_EQ(co_await held.join(), "stored");
    co_return second_outcome;
  };
  EXPECT_EQ(runtime::block_on(both()), "The shard does not match its on-chain fingerprint.");
  EXPECT_EQ(row(1, 0)->state, storage::ShardState::Matched);
  EXPECT_FALSE(row(1, 1));
}

// A stranger claims slot 0 of the order as soon as it shows and sends nothing more. The owner's put
// of the same slot is taken beside it and kept, its root being the slot's; the stranger's ends then.
TEST_F(IntakeDevChain, AStrangersPutOfTheOrderDoesNotKeepTheOwnersOut) {
  runtime::CancelToken gate;
  GatedReader stranger(shard_bytes(9), gate);
  testing::TextReader owner(data);
  auto both = [&]() -> runtime::Task<std::pair<std::string, std::string>> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto held = runtime::spawn_job(executor, put_outcome(1, 0, stranger));
    while ((co_await storage->usage()).reserved == 0) co_await boost::asio::post(executor, boost::asio::use_awaitable);
    std::string owners = co_await put_outcome(1, 0, owner);
    // The stranger ended when the owner's shard was kept; the gate opens only for a test that fails.
    for (int turn = 0; turn < 1000 && !held.is_finished(); ++turn) {
      co_await boost::asio::post(executor, boost::asio::use_awaitable);
    }
    const bool ended = held.is_finished();
    gate.cancel();
    std::string strangers = co_await held.join();
    co_return std::pair{std::move(owners), ended ? std::move(strangers) : "still running"};
  };
  const auto [owners, strangers] = runtime::block_on(both());
  EXPECT_EQ(owners, "stored");
  EXPECT_EQ(strangers, "This provider already holds a slot of this order.");
  ASSERT_TRUE(row(1, 0));
  EXPECT_EQ(row(1, 0)->state, storage::ShardState::Matched);
  EXPECT_EQ(runtime::block_on(storage->usage()).reserved, 0u);
}

TEST_F(IntakeDevChain, ARestartAfterAConfirmedMatchSettlesTheRow) {
  put(1, 0, data);
  // As if the node had stopped after the match's confirmation, before the row was updated.
  runtime::block_on(pool.run([](db::Connection& c) {
    c.execute("UPDATE stored_shards SET state = 'matching', match_tx = NULL, first_period = NULL");
  }));
  rebuild();
  const auto sent = nonce(2);
  runtime::block_on(service->reconcile_shards());
  const auto settled = row(1, 0);
  EXPECT_EQ(settled->state, storage::ShardState::Matched);
  EXPECT_EQ(settled->match_tx, "");
  EXPECT_EQ(settled->first_period, runtime::block_on(port->get_slot(1, 0))->first_period);
  EXPECT_EQ(nonce(2), sent);
}

TEST_F(IntakeDevChain, ReconciliationDiscardsSlotsNoLongerOpenAndMatchesOpenOnes) {
  put(1, 0, data);
  runtime::block_on(pool.run([](db::Connection& c) { c.execute("UPDATE stored_shards SET state = 'matching'"); }));
  set_slot_status(1, 0, 3);
  runtime::block_on(service->reconcile_shards());
  EXPECT_EQ(row(1, 0)->state, storage::ShardState::Rejected);
  EXPECT_EQ(row(1, 0)->error, "Slot no longer open.");
  EXPECT_FALSE(std::filesystem::exists(dir / "storage" / "1" / "0.shard"));
}

TEST_F(IntakeDevChain, ASlotTakenAgainAfterAReleaseIsMatchedWithANewTransaction) {
  put(1, 0, data);
  const auto first_hash = row(1, 0)->match_tx;
  // The slot opens again on the market and the node let its copy go.
  set_slot_status(1, 0, 0);
  runtime::block_on(pool.run([](db::Connection& c) { c.execute("UPDATE stored_shards SET state = 'released'"); }));
  clock->advance(std::chrono::seconds(10));
  const auto sent = nonce(2);
  put(1, 0, data);
  const auto again = row(1, 0);
  EXPECT_EQ(again->state, storage::ShardState::Matched);
  EXPECT_NE(again->match_tx, first_hash);
  EXPECT_GT(nonce(2), sent) << "the second match was sent, not taken from the first's outbox row";
}

TEST_F(IntakeDevChain, AMatchStillPendingKeepsTheShardUntilItsOutcomeIsKnown) {
  // Its collateral approved beforehand: only the match waits for a block.
  chain().send_transaction(account(2), deployment().usdg,
                           calldata("approve(address,uint256)", {address_word(deployment().market), std::string(64, 'f')}));
  rebuild(chain::SigningOptions{std::chrono::milliseconds(20), std::chrono::milliseconds(300)});
  const auto sent = nonce(2);
  chain().rpc("evm_setAutomine", json::array({false}));
  struct MiningBack {
    const test_support::DevChain& chain;
    ~MiningBack() { chain.rpc("evm_setAutomine", json::array({true})); }
  } mining_back{chain()};
  const auto unmined = refused_put(1, 0, data, data.size());
  EXPECT_EQ(unmined.kind(), NodeError::Kind::Chain) << unmined.display();
  ASSERT_TRUE(row(1, 0)) << unmined.display();
  EXPECT_EQ(row(1, 0)->state, storage::ShardState::Matching) << "the match is out: its shard stays";
  // The reconciliation meets the transaction still pending, as after a put cut short by its
  // deadline or a restart: it waits, and the shard stays.
  runtime::block_on(service->reconcile_shards());
  ASSERT_TRUE(row(1, 0));
  EXPECT_EQ(row(1, 0)->state, storage::ShardState::Matching);
  EXPECT_TRUE(std::filesystem::exists(dir / "storage" / "1" / "0.shard"));

  chain().rpc("evm_setAutomine", json::array({true}));
  chain().mine();
  runtime::block_on(service->reconcile_shards());
  const auto settled = row(1, 0);
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled->state, storage::ShardState::Matched);
  EXPECT_EQ(settled->first_period, runtime::block_on(port->get_slot(1, 0))->first_period);
  EXPECT_EQ(nonce(2), sent + 1) << "the match was sent once";
  EXPECT_TRUE(std::filesystem::exists(dir / "storage" / "1" / "0.shard"));
}

// A mined match gave the slot to this provider, whatever the reads right after it say: the shard
// is kept and the reconciliation records the slot once a read shows it, sending nothing again.
TEST_F(IntakeDevChain, AConfirmedMatchKeepsItsShardThroughFailedOrLaggingReads) {
  struct Case {
    std::string name;
    SlotReadsAfterMatch::Answer answer;
    int reads;
    bool spend_usdg;  // the wallet's USDG goes elsewhere after the match: a second match could not lock it
  };
  const std::vector<Case> table{
      {"the reads after it fail", SlotReadsAfterMatch::Answer::Fail, 2, false},
      {"the reads after it lag a block behind", SlotReadsAfterMatch::Answer::Open, 3, false},
      {"they lag and the USDG is spent", SlotReadsAfterMatch::Answer::Open, 3, true},
  };
  for (const auto& row_case : table) {
    SCOPED_TRACE(row_case.name);
    const auto snapshot = chain().snapshot();
    const auto reads = std::make_shared<SlotReadsAfterMatch>(port, row_case.answer, row_case.reads);
    service = std::make_shared<OfferService>(storage, reads, mirror, clock, pool);
    service->set_endpoint(kAddressJson);
    testing::TextReader stream(data, 1 << 14);
    EXPECT_EQ(runtime::block_on(put_outcome(1, 0, stream)), "stored");
    ASSERT_TRUE(row(1, 0));
    EXPECT_EQ(row(1, 0)->state, storage::ShardState::Matching) << row(1, 0)->error.value_or("");
    EXPECT_TRUE(std::filesystem::exists(dir / "storage" / "1" / "0.shard"));
    if (row_case.spend_usdg) {
      std::ostringstream balance;
      balance << std::hex << usdg_balance(2);
      const std::string amount = std::string(64 - balance.str().size(), '0') + balance.str();
      chain().send_transaction(account(2), deployment().usdg,
                               calldata("transfer(address,uint256)", {address_word(account(3)), amount}));
      ASSERT_EQ(usdg_balance(2), 0u);
    }
    const auto sent = nonce(2);
    for (int pass = 0; pass < row_case.reads && reads->spoiled() < row_case.reads; ++pass) {
      runtime::block_on(service->reconcile_shards());
      ASSERT_EQ(row(1, 0)->state, storage::ShardState::Matching);
    }
    runtime::block_on(service->reconcile_shards());
    const auto settled = row(1, 0);
    EXPECT_EQ(settled->state, storage::ShardState::Matched);
    EXPECT_EQ(settled->first_period, runtime::block_on(port->get_slot(1, 0))->first_period);
    EXPECT_TRUE(std::filesystem::exists(dir / "storage" / "1" / "0.shard"));
    EXPECT_EQ(nonce(2), sent) << "the match was not sent again";
    chain().revert(snapshot);
    resync();
    std::filesystem::remove_all(dir / "storage");
    runtime::block_on(pool.run([](db::Connection& c) {
      c.execute("DELETE FROM stored_shards");
      c.execute("DELETE FROM outbox WHERE kind = 'match_slot'");
    }));
  }
}

// ------------------------------------------------------------------------------------------ peers

// The provider of the intake behind a peer endpoint of its own on loopback, its chain reads passed
// through a proxy that counts them and its puts judged on the system's clock, with an owner and a
// stranger on endpoints of their own.
class PeersAtTheProvider : public IntakeDevChain {
 protected:
  void SetUp() override {
    IntakeDevChain::SetUp();
    proxy = std::make_unique<test_support::HoldingRpcProxy>(chain());
    storage = std::make_shared<storage::StorageService>(pool, dir / "storage", 1 << 30,
                                                        std::make_shared<runtime::SystemClock>());
    port = make_port(2, kQuickPolls, proxy->url());
    // On the system's clock, which the sync task that a test starts paces its passes by.
    mirror = std::make_shared<chain_sync::ChainSyncService>(pool, std::make_shared<runtime::SystemClock>(), 0);
    service = std::make_shared<OfferService>(storage, port, mirror, clock, pool);
    const auto endpoint = [this](std::shared_ptr<net::ShardHandler> handler) {
      return net_runtime.block_on(
          net::quic::start(std::nullopt, config::NetworkConfig{}, net::NodeKey::generate(), std::move(handler)));
    };
    provider = endpoint(make_provider_handler(service));
    owner = endpoint(nullptr);
    stranger = endpoint(nullptr);
    addr = testing::loopback_addr(*provider);
  }

  // A put of the order's slot that sends its header and nothing more; its stream stays open.
  net::quic::StreamTriple header_only_put(std::uint32_t slot) {
    auto triple = net_runtime.block_on(net::quic::open_stream(stranger, addr));
    net_runtime.block_on(net::wire::write_json_line(*triple.send, net::wire::Request(net::wire::Put{1, slot, data.size()})));
    return triple;
  }

  net::wire::Response owners_put() {
    return net_runtime.block_on(testing::put_shard(owner, addr, 1, 0, std::vector<std::uint8_t>(data.begin(), data.end())));
  }

  std::unique_ptr<test_support::HoldingRpcProxy> proxy;
  runtime::Runtime net_runtime{4};
  std::shared_ptr<net::quic::PeerNet> provider;
  std::shared_ptr<net::quic::PeerNet> owner;
  std::shared_ptr<net::quic::PeerNet> stranger;
  net::EndpointAddr addr;
};

// A stranger who sees the order placed opens as many puts of it as the provider takes at once and
// sends their headers only. The owner's put comes while they are young: one of them gives way to
// it, and the owner's shard is stored and its slot matched.
TEST_F(PeersAtTheProvider, AStrangersHeaderOnlyPutsOfTheOrderGiveWayToTheOwnersPut) {
  std::vector<net::quic::StreamTriple> held;
  for (const std::uint32_t slot : {0U, 1U, 2U, 0U}) held.push_back(header_only_put(slot));
  ASSERT_TRUE(testing::eventually(
      [&] { return runtime::block_on(storage->usage()).reserved == storage::kPutsPerOrder * data.size(); },
      std::chrono::seconds(60)));
  const auto answer = owners_put();
  EXPECT_TRUE(answer.ok) << answer.err.value_or("");
  ASSERT_TRUE(row(1, 0));
  EXPECT_EQ(row(1, 0)->state, storage::ShardState::Matched);
}

// `rounds` rounds of 16 gets at once on one connection, each of an order that does not exist: one
// named again and again, the others each once. The codes answered.
runtime::Task<std::vector<std::string>> absent_gets(std::shared_ptr<net::quic::PeerNet> net, net::EndpointAddr addr,
                                                    std::uint64_t first_order, int rounds) {
  auto opened = co_await net::quic::open_stream(std::move(net), std::move(addr));
  const auto executor = co_await boost::asio::this_coro::executor;
  auto ask = [](net::quic::QuicConnection connection, std::uint64_t order) -> runtime::Task<std::string> {
    auto stream = co_await connection.open_bidi_stream();
    co_await net::wire::write_json_line(*stream.send, net::wire::Request(net::wire::Get{order, 0, 0, std::nullopt}));
    co_await stream.send->finish();
    net::BufferedReader reader(std::move(stream.receive));
    const auto response = co_await net::wire::read_json_line<net::wire::Response>(reader);
    co_return response.err.value_or("ok");
  };
  std::vector<std::string> codes;
  std::uint64_t next = first_order;
  for (int round = 0; round < rounds; ++round) {
    std::vector<runtime::JoinHandle<std::string>> gets;
    for (int stream = 0; stream < 16; ++stream) {
      const std::uint64_t order = stream % 2 == 0 ? 999 : next++;
      gets.push_back(runtime::spawn_job(executor, ask(opened.connection, order)));
    }
    for (auto& get : gets) codes.push_back(co_await get.join());
  }
  opened.connection.close(0, "done");
  co_return codes;
}

// A stranger floods the provider with gets of orders that do not exist, on four connections of 16
// streams each. Each is answered from the mirror, nothing of it reaches the chain, and the owner's
// put still goes through.
TEST_F(PeersAtTheProvider, GetsOfAbsentOrdersAskTheChainNothing) {
  // The provider's client has met the endpoint already: what is counted is the flood's alone.
  runtime::block_on(port->latest_block());
  const int before = proxy->requests();
  auto flood = [&]() -> runtime::Task<std::vector<std::string>> {
    const auto executor = co_await boost::asio::this_coro::executor;
    std::vector<runtime::JoinHandle<std::vector<std::string>>> connections;
    for (std::uint64_t c = 0; c < 4; ++c) {
      connections.push_back(runtime::spawn_job(executor, absent_gets(stranger, addr, 1000 + 100 * c, 4)));
    }
    std::vector<std::string> codes;
    for (auto& one : connections) {
      for (auto& code : co_await one.join()) codes.push_back(std::move(code));
    }
    co_return codes;
  };
  const auto codes = net_runtime.block_on(flood());
  const int asked = proxy->requests() - before;
  ASSERT_EQ(codes.size(), 256U);
  // The mirror's answer, or, past the stranger's request rate, the endpoint's own refusal before
  // any handler: neither asks the chain.
  for (const auto& code : codes) EXPECT_TRUE(code == "NOT_FOUND" || code == "NOT_READY") << code;
  EXPECT_NE(std::count(codes.begin(), codes.end(), "NOT_FOUND"), 0);
  EXPECT_EQ(asked, 0);

  const auto answer = owners_put();
  EXPECT_TRUE(answer.ok) << answer.err.value_or("");
  ASSERT_TRUE(row(1, 0));
  EXPECT_EQ(row(1, 0)->state, storage::ShardState::Matched);
}


// ------------------------------------------------------------------------------------------ a crowd

// One stranger of a crowd: a connection of its own with `streams` requests in flight at a time,
// each answered before the next, until `stop`: gets, segments and puts of orders that do not exist,
// gets and segments without a permit of the owner's orders and puts of them of the wrong length.
// The codes answered, counted in `answered`.
struct Crowd {
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::mutex mutex;  // guards codes
  std::map<std::string, int> codes;

  void count(std::string code) {
    std::lock_guard lock(mutex);
    ++codes[std::move(code)];
    ++answered;
  }
};

runtime::Task<void> stranger_asks(std::shared_ptr<net::quic::PeerNet> net, net::EndpointAddr addr, Crowd& crowd,
                                  std::uint64_t seed, int streams, std::uint64_t len) {
  auto opened = co_await net::quic::open_stream(std::move(net), std::move(addr));
  const auto executor = co_await boost::asio::this_coro::executor;
  auto worker = [&crowd, len](net::quic::QuicConnection connection, std::uint64_t first) -> runtime::Task<void> {
    for (std::uint64_t turn = first; !crowd.stop.load(); turn += 7) {
      const std::uint64_t made_up = 1'000'000 + turn;
      const std::uint64_t real = 1 + turn % 3;
      net::wire::Request request(net::wire::Get{made_up, 0, 0, std::nullopt});
      switch (turn % 6) {
        case 1: request = net::wire::Request(net::wire::Segment{made_up, 0, 0, 1, std::nullopt}); break;
        case 2: request = net::wire::Request(net::wire::Put{made_up, 0, len}); break;
        case 3: request = net::wire::Request(net::wire::Get{real, 0, 0, std::nullopt}); break;
        case 4: request = net::wire::Request(net::wire::Segment{real, 0, 0, 1, std::nullopt}); break;
        case 5: request = net::wire::Request(net::wire::Put{real, 0, len + 1}); break;
        default: break;
      }
      std::string code;
      try {
        auto stream = co_await connection.open_bidi_stream();
        co_await net::wire::write_json_line(*stream.send, request);
        co_await stream.send->finish();
        net::BufferedReader reader(std::move(stream.receive));
        const auto response = co_await net::wire::read_json_line<net::wire::Response>(reader);
        code = response.err.value_or("ok");
      } catch (const NodeError& error) {
        code = "transport: " + error.display();
      }
      crowd.count(std::move(code));
    }
  };
  std::vector<runtime::JoinHandle<void>> workers;
  for (int stream = 0; stream < streams; ++stream) {
    workers.push_back(runtime::spawn_job(executor, worker(opened.connection, seed * 131 + static_cast<std::uint64_t>(stream))));
  }
  for (auto& one : workers) co_await one.join();
  opened.connection.close(0, "done");
}

// The owner's read permit for its orders, signed with account 1's key.
net::wire::ReadAuth owners_permit(const test_support::Deployment& deployment, std::uint64_t expiry) {
  const auto secret = *hex::decode(std::string_view(deployment.accounts.at(1).private_key).substr(2));
  std::array<std::uint8_t, 32> bytes{};
  std::copy(secret.begin(), secret.end(), bytes.begin());
  const auto key = chain::SigningKey::from_secret(bytes);
  const auto owner = key.address().text();
  const auto digest = chain::personal_message_hash(public_read::read_permit_message(owner, expiry));
  return net::wire::ReadAuth{owner, expiry, chain::signature_text(key.sign_digest(digest))};
}

// A crowd of 16 stranger keys asks the provider, as fast as it answers, for orders that do not
// exist and for the owner's orders it may not read or put. Meanwhile the owner puts and gets the
// first slot of each of its three orders, the last placed in the crowd and put at once: all six go
// through, and nothing the crowd asked reached the chain endpoint: no contract read a put or get of
// a stranger would make (the offer, an order, its key) was made at all, and the only slot reads
// are the three matches' own.
TEST_F(PeersAtTheProvider, ACrowdOfStrangersCostsTheChainNothingAndTheOwnerIsServed) {
  place_order(data);
  // The provider's sync task, on an endpoint of its own: what `proxy` counts is what peers'
  // requests make the offers service ask. Both endpoints answer 429 above 40 requests a second, as
  // a hosted plan does.
  test_support::HoldingRpcProxy sync_proxy(chain());
  sync_proxy.limit(40);
  proxy->limit(40);
  auto sync_settings = test_support::chain_settings(deployment());
  sync_settings.rpc_url = sync_proxy.url();
  runtime::CancelToken stop_sync;
  auto syncing = runtime::spawn_job(
      net_runtime.executor(),
      chain_sync::run(chain_sync::poll_interval(200), mirror,
                      chain_sync::make_event_source(chain::connect_provider(sync_settings)), stop_sync, {},
                      *chain::Address::parse(deployment().usdg)));
  ASSERT_TRUE(testing::eventually([&] { return runtime::block_on(mirror->get_order(2)).has_value(); }));
  std::vector<std::shared_ptr<net::quic::PeerNet>> strangers;
  for (int key = 0; key < 16; ++key) {
    strangers.push_back(net_runtime.block_on(
        net::quic::start(std::nullopt, config::NetworkConfig{}, net::NodeKey::generate(), nullptr)));
  }
  runtime::block_on(port->latest_block());
  const int before = proxy->requests();
  const int sync_before = sync_proxy.requests();

  Crowd crowd;
  std::vector<runtime::JoinHandle<void>> asking;
  for (std::size_t key = 0; key < strangers.size(); ++key) {
    asking.push_back(runtime::spawn_job(net_runtime.executor(), stranger_asks(strangers[key], addr, crowd, key, 4, data.size())));
  }
  // The crowd alone, for a few hundred answers.
  ASSERT_TRUE(testing::eventually([&] { return crowd.answered.load() >= 400; }, std::chrono::seconds(120)));
  const int crowd_alone = proxy->requests() - before;

  const auto permit = owners_permit(deployment(), clock->now() + 3600);
  int puts = 0;
  int gets = 0;
  const std::vector<std::uint8_t> bytes(data.begin(), data.end());
  for (std::uint64_t order = 1; order <= 3; ++order) {
    // The last order is placed now, in the crowd, and put at once: before the mirror holds it.
    if (order == 3) place_order(data);
    const auto put = net_runtime.block_on(testing::put_shard(owner, addr, order, 0, bytes));
    EXPECT_TRUE(put.ok) << "put of order " << order << ": " << put.err.value_or("");
    puts += put.ok ? 1 : 0;
    const auto got = net_runtime.block_on(testing::get_shard(owner, addr, order, 0, permit));
    EXPECT_TRUE(got.response.ok) << "get of order " << order << ": " << got.response.err.value_or("");
    const bool whole = got.response.ok && got.bytes == bytes;
    gets += whole ? 1 : 0;
  }
  crowd.stop = true;
  for (auto& one : asking) net_runtime.block_on(one.join());
  stop_sync.cancel();
  net_runtime.block_on(syncing.join());

  std::ostringstream figures;
  figures << "crowd answered " << crowd.answered.load() << "; requests at the endpoint with the crowd alone "
          << crowd_alone << ", in all " << proxy->requests() - before << " (getOffer "
          << proxy->calls_of("getOffer(address)") << ", getOrder " << proxy->calls_of("getOrder(uint64)")
          << ", publicKey " << proxy->calls_of("publicKey(uint64)") << ", getSlot "
          << proxy->calls_of("getSlot(uint64,uint32)") << "), refused 429 " << proxy->refused()
          << "; the sync's own " << sync_proxy.requests() - sync_before << " (refused 429 " << sync_proxy.refused()
          << "); owner puts " << puts << "/3, gets " << gets << "/3; codes";
  for (const auto& [code, count] : crowd.codes) figures << " " << code << "=" << count;
  std::cout << figures.str() << std::endl;
  RecordProperty("figures", figures.str());

  EXPECT_EQ(puts, 3);
  EXPECT_EQ(gets, 3);
  EXPECT_EQ(crowd_alone, 0);
  EXPECT_EQ(proxy->calls_of("getOffer(address)"), 0);
  EXPECT_EQ(proxy->calls_of("getOrder(uint64)"), 0);
  EXPECT_EQ(proxy->calls_of("publicKey(uint64)"), 0);
  EXPECT_LE(proxy->calls_of("getSlot(uint64,uint32)"), 3) << "one after each match";
  for (const auto& [code, count] : crowd.codes) EXPECT_FALSE(code.starts_with("transport")) << code;
}
}  // namespace
}  // namespace vortan::features::offers
