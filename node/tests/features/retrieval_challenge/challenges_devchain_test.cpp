// Owner retrieval checks against the dev chain: two providers (accounts 2 and 3) hold slots 0 and
// 1 of the owner's (account 1) order, matched with proofs from their storage services. Their
// endpoints answer nothing, so each check goes on chain: two openings at once get two ids of their
// own and two rows, a second opening against one provider meets the market's cooldown, and once
// the deadline has passed the sweep reports the misses and settles the rows.
#include <gtest/gtest.h>

#include <random>

#include "base/hex.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task_set.hpp"
#include "base/runtime/virtual_clock.hpp"
#include <boost/asio/this_coro.hpp>
#include "features/chain_sync/repo.hpp"
#include "features/chain_sync/service.hpp"
#include "features/offers/service.hpp"
#include "features/retrieval_challenge/adapters/chain.hpp"
#include "features/retrieval_challenge/service.hpp"
#include "features/storage/service.hpp"
#include "store/db/db.hpp"
#include "support/calldata.hpp"
#include "support/dev_chain.hpp"
#include "support/key_sender.hpp"
#include "support/stored_shards.hpp"
#include "support/test_node.hpp"
#include "test_support/temp_dir.hpp"
#include "vortan/core/merkle/keccak.hpp"

namespace vortan::features::retrieval_challenge {
namespace {

using nlohmann::json;
using test_support::address_word;
using test_support::calldata;
using test_support::word;

constexpr std::uint64_t kShardLeaves = 64;

// Encodes a dynamic bytes32 array for calldata: one word for the length, then each value as a
// word. The offset that points to it is not included; the caller writes that among the arguments.
std::string words_of(const std::vector<core::Digest>& values) {
  std::string text = word(values.size());
  for (const auto& value : values) text += hex::encode(value);
  return text;
}

// The provider never answers a segment request: each check goes on chain.
class SilentPeer final : public RetrievalPeer {
 public:
  // There is no co_return or co_await, so this is a plain function and throws at the call, before
  // any task exists. A caller must have the call itself inside its try block, not only the await.
  runtime::Task<SegmentReply> request(std::string, std::uint64_t, std::uint32_t, std::uint64_t, std::uint32_t,
                                      std::optional<net::wire::ReadAuth>) const override {
    throw NodeError::network("unreachable");
  }
};

// Refuses every permit with Locked, thrown at the call as in SilentPeer. The checks in these tests
// must therefore get by without a signed read.
class LockedWallet final : public download::ReadPermits {
 public:
  runtime::Task<net::wire::ReadAuth> read_auth() const override {
    throw NodeError::coded("The wallet is locked. Enter your password to unlock it.", ErrorCode::Locked);
  }
};

class ChallengesOnDevChain : public test_support::DevChainTest {
 protected:
  // The base set-up comes first because the chain and its deployment are used from the next line
  // on. The order is placed and matched before the service exists, so its database already holds
  // the mirrored slots.
  void SetUp() override {
    DevChainTest::SetUp();
    clock = std::make_shared<runtime::VirtualClock>(chain().latest_timestamp());
    place_and_match();
    // The client signs with the key of account 1, the owner of the order. The transaction count of
    // that account is therefore a measure of what the service has sent.
    auto client = chain::connect_provider(test_support::chain_settings(deployment()))
                      .with_sender(std::make_shared<test_support::KeySender>(
                          deployment().rpc_url, deployment().accounts.at(1).private_key,
                          chain::SigningOptions{std::chrono::milliseconds(20)}));
    auto mirror = std::make_shared<chain_sync::ChainSyncService>(pool, clock, 0);
    service = std::make_shared<RetrievalChallengeService>(pool, mirror, make_retrieval_chain(client),
                                                          std::make_shared<SilentPeer>(),
                                                          std::make_shared<LockedWallet>(), clock);
  }

  const std::string& account(std::size_t index) const { return deployment().accounts.at(index).address; }
  json send(std::size_t from, const std::string& data) const {
    return chain().send_transaction(account(from), deployment().market, data);
  }

  // The steps depend on each other: the shards give the roots for the order, the approvals let the
  // market move tokens, the offers must stand before the slots are matched, and the proofs need a
  // recent block. The id 1 is used throughout, as this is the first order on the market.
  void place_and_match() {
    std::vector<storage::StoredShard> shards;
    for (std::uint32_t slot = 0; slot < 2; ++slot) {
      // A seed for each slot gives the two shards different data and so different roots.
      std::mt19937 generator(slot + 1);
      std::string data(kShardLeaves * 32, '\0');
      for (auto& byte : data) byte = static_cast<char>(generator());
      // Each provider is a node of its own, with its own database.
      const auto folder = dir / ("provider" + std::to_string(slot));
      auto store = std::make_shared<storage::StorageService>(runtime::block_on(db::open(folder / "node.db")),
                                                             folder / "storage", 1 << 30,
                                                             std::make_shared<runtime::SystemClock>());
      shards.push_back(test_support::store_test_shard(*store, 1, slot, data, account(1), storage::ShardState::Matching));
      stores.push_back(store);
    }
    // The owner and both providers approve the market for the largest uint256, so no later step
    // can run into the allowance.
    for (std::size_t from : {1, 2, 3}) {
      chain().send_transaction(account(from), deployment().usdg,
                               calldata("approve(address,uint256)", {address_word(deployment().market), std::string(64, 'f')}));
    }
    for (std::size_t from : {2, 3}) {
      // The string is dynamic, so the sixth argument is its offset: six words of 32 bytes, 192.
      // There follow its length of 1 and the single byte, padded with zeros to a full word.
      send(from, calldata("postOffer(uint256,uint64,uint64,uint32,bool,string)",
                          {word(1'000'000), word(1 << 20), word(1000), word(0), word(1), word(6 * 32), word(1),
                           "71" + std::string(62, '0')}));
    }
    // The order has three slots, but only the first two have real shards. The third gets a filler
    // root with one leaf and is never matched here.
    const std::string roots = word(3) + hex::encode(shards[0].root) + hex::encode(shards[1].root) + std::string(64, '7');
    const std::string leaf_counts = word(3) + word(kShardLeaves) + word(kShardLeaves) + word(1);
    // The last three arguments are offsets. Seven argument words end at byte 224, where the roots
    // start; a length and three values take 128 bytes, so the leaf counts start at 352 and the
    // bytes at 480.
    send(1, calldata("placeOrder(uint256,uint64,uint64,uint32,bytes32[],uint64[],bytes)",
                     {word(1'000'000), word(20), word(kShardLeaves * 32), word(1), word(7 * 32), word(7 * 32 + 4 * 32),
                      word(7 * 32 + 8 * 32), roots, leaf_counts, word(1) + "c0" + std::string(62, '0')}));
    for (std::uint32_t slot = 0; slot < 2; ++slot) {
      // The number and the hash must be of the same block, so no transaction may come between
      // these two calls. The hash picks the leaves to prove, and the number tells the contract
      // which block was used.
      const std::uint64_t block = chain().block_number();
      const auto seed =
          *hex::decode(chain().rpc("eth_getBlockByNumber", json::array({"latest", false}))["hash"].get<std::string>());
      const auto proof = runtime::block_on(stores[slot]->prove_leaves(shards[slot], offers::service::check_leaf_indices(std::span<const std::uint8_t, 32>(seed.data(), 32), 1, slot, kShardLeaves)));
      // Six argument words come first, then the leaves, then the proof. The leaves take one word
      // for their length and 32 bytes each; with four leaves the proof would start at 192 + 32 +
      // 128 = 352.
      const std::size_t leaves_offset = 6 * 32;
      const std::size_t proof_offset = leaves_offset + 32 + 32 * proof.leaves.size();
      // Slot 0 is matched by account 2 and slot 1 by account 3, each with the proof from its own
      // store. The two slots thus have different providers, which keeps their cooldowns apart.
      send(2 + slot, calldata("matchSlot(uint64,uint32,uint256,uint64,bytes32[],bytes32[])",
                              {word(1), word(slot), word(1'000'000), word(block), word(leaves_offset),
                               word(proof_offset), words_of(proof.leaves), words_of(proof.nodes)}));
      // The owner's mirror of the matched slot.
      chain_sync::SlotState mirrored;
      mirrored.order_id = 1;
      mirrored.slot = slot;
      mirrored.root = hex::encode_prefixed(shards[slot].root);
      mirrored.leaf_count = kShardLeaves;
      mirrored.provider = account(2 + slot);
      mirrored.status = 1;
      mirrored.collateral = "0";
      runtime::block_on(pool.run(chain_sync::upsert_slot, mirrored));
    }
  }

  using Row = std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::string>;
  // Reads only the rows of the owner role, in order of id. Tests pick the columns by position: 2
  // is the leaf count, 3 the deadline and 4 the state.
  std::vector<Row> rows() {
    return runtime::block_on(pool.run([](db::Connection& c) {
      return c.query_all<Row>("SELECT challenge_id, slot, leaf_count, deadline, state FROM retrieval_challenges "
                              "WHERE role = 'owner' ORDER BY challenge_id");
    }));
  }

  testing::TempDir dir;
  db::Pool pool = runtime::block_on(db::open(dir / "node.db"));
  std::shared_ptr<runtime::VirtualClock> clock;
  std::vector<std::shared_ptr<storage::StorageService>> stores;
  std::shared_ptr<RetrievalChallengeService> service;
};


TEST_F(ChallengesOnDevChain, ConcurrentOpeningsGetIdsOfTheirOwnAndTheSweepSettlesThem) {
  runtime::Runtime runtime(4);
  // The service comes in as a parameter, so the coroutine holds its own reference; the lambda
  // captures nothing that could go out of scope.
  auto both = [](std::shared_ptr<RetrievalChallengeService> checks) -> runtime::Task<std::vector<ChallengeOutcome>> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto first = runtime::spawn_job(executor, checks->open_challenge(1, 0));
    // Both jobs are spawned before either is joined. Awaiting the first before spawning the second
    // would leave nothing concurrent to test.
    auto second = runtime::spawn_job(executor, checks->open_challenge(1, 1));
    std::vector<ChallengeOutcome> outcomes;
    outcomes.push_back(co_await first.join());
    outcomes.push_back(co_await second.join());
    co_return outcomes;
  };
  const auto outcomes = runtime.block_on(both(service));
  ASSERT_EQ(outcomes[0].outcome, "opened");
  ASSERT_EQ(outcomes[1].outcome, "opened");
  // Both ids must be present before the next line reads through the optionals.
  ASSERT_TRUE(outcomes[0].challenge_id && outcomes[1].challenge_id);
  EXPECT_NE(*outcomes[0].challenge_id, *outcomes[1].challenge_id);
  auto written = rows();
  ASSERT_EQ(written.size(), 2u);
  for (const auto& row : written) {
    // Each check asks for 4 of the 64 leaves.
    EXPECT_EQ(std::get<2>(row), 4);
    EXPECT_GT(std::get<3>(row), static_cast<std::int64_t>(chain().latest_timestamp()));
    EXPECT_EQ(std::get<4>(row), "open");
  }

  // The same provider again within the cooldown.
  const auto again = runtime.block_on(service->open_challenge(1, 0));
  EXPECT_EQ(again.outcome, "cooldown");
  EXPECT_FALSE(again.challenge_id);
  EXPECT_EQ(rows().size(), 2u);

  // Nothing is due yet; past the deadline both are reported and missed.
  EXPECT_EQ(runtime.block_on(service->sweep_expired()), 0u);
  // The new time shows only in the next block, so one is mined after the shift.
  chain().increase_time(deployment().retrieval_deadline + 10);
  chain().mine();
  // The service's clock does not follow the chain and has to be moved separately. It was set
  // before the set-up transactions and so lags a little; the extra hour puts it well past the
  // deadlines.
  clock->advance(std::chrono::seconds(deployment().retrieval_deadline + 3600));
  EXPECT_EQ(runtime.block_on(service->sweep_expired()), 2u);
  for (const auto& row : rows()) EXPECT_EQ(std::get<4>(row), "missed");
  // Both rows are settled now, so a further sweep finds nothing to report.
  EXPECT_EQ(runtime.block_on(service->sweep_expired()), 0u);
}

TEST_F(ChallengesOnDevChain, TwoSweepsAtOnceReportEachMissOnce) {
  runtime::Runtime runtime(4);
  // The two openings run one after the other but are against different providers, so neither meets
  // the cooldown.
  for (std::uint32_t slot = 0; slot < 2; ++slot) ASSERT_EQ(runtime.block_on(service->open_challenge(1, slot)).outcome, "opened");
  chain().increase_time(deployment().retrieval_deadline + 10);
  chain().mine();
  clock->advance(std::chrono::seconds(deployment().retrieval_deadline + 3600));
  // The node returns the count as hex text with a 0x prefix, which stoull accepts in base 16. The
  // count also includes transactions that reverted, so a rejected second report would still show.
  const auto sent = [this] {
    return std::stoull(chain().rpc("eth_getTransactionCount", json::array({account(1), "latest"})).get<std::string>(),
                       nullptr, 16);
  };
  const auto before = sent();

  // The compensation command's sweep and the background one, side by side.
  auto both = [](std::shared_ptr<RetrievalChallengeService> checks) -> runtime::Task<std::uint64_t> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto first = runtime::spawn_job(executor, checks->sweep_expired());
    auto second = runtime::spawn_job(executor, checks->sweep_expired());
    const std::uint64_t reported = co_await first.join();
    co_return reported + co_await second.join();
  };
  // How the two misses fall to the sweeps is left open, 2 and 0 as well as 1 and 1; only the sum
  // is fixed. A miss counted by both would make it more than 2.
  EXPECT_EQ(runtime.block_on(both(service)), 2u) << "each miss reported by one of them";
  EXPECT_EQ(sent(), before + 2) << "no report sent twice";
  for (const auto& row : rows()) EXPECT_EQ(std::get<4>(row), "missed");
}

}  // namespace
}  // namespace vortan::features::retrieval_challenge
