// The proof loop on the dev chain: a provider (account 2) that matched a slot of an owner's
// (account 1) order proves two checks one after the other, opening each period whose seed is
// still zero, and the test market's mock verifier accepts both proofs.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/hex.hpp"
#include "base/runtime/virtual_clock.hpp"
#include "features/offers/adapters/chain.hpp"
#include "features/offers/service.hpp"
#include "features/proofs/adapters/chain.hpp"
#include "features/proofs/prover.hpp"
#include "features/proofs/repo.hpp"
#include "features/proofs/service.hpp"
#include "store/db/db.hpp"
#include "support/calldata.hpp"
#include "support/dev_chain.hpp"
#include "support/key_sender.hpp"
#include "support/merkle_reference.hpp"
#include "support/streams.hpp"
#include "support/test_node.hpp"
#include "test_support/temp_dir.hpp"
#include "vortan/core/merkle/keccak.hpp"

namespace vortan::features::proofs {
namespace {

using nlohmann::json;
using test_support::address_word;
using test_support::calldata;
using test_support::word;

constexpr std::uint64_t kLoopLeaves = 300;
constexpr std::uint64_t kLoopPrice = 1'000'000;

class ProofLoopDevChain : public test_support::DevChainTest {
 protected:
  const std::string& account(std::size_t index) const { return deployment().accounts.at(index).address; }
  json send(std::size_t from, const std::string& data) const {
    return chain().send_transaction(account(from), deployment().market, data);
  }

  // A matched slot 0 of order 1 held by account 2.
  void match_a_slot() {
    auto client = chain::connect_provider(test_support::chain_settings(deployment()))
                      .with_sender(std::make_shared<test_support::KeySender>(
                          deployment().rpc_url, deployment().accounts.at(2).private_key,
                          chain::SigningOptions{std::chrono::milliseconds(20)}));
    adapter.emplace(chain::ChainAdapter{client, pool, clock});
    offers_port = offers::make_offers_chain(*adapter);
    storage = std::make_shared<storage::StorageService>(pool, dir.path() / "storage", 1 << 30, clock);
    offers = std::make_shared<offers::OfferService>(storage, offers_port, clock, pool);
    offers->set_endpoint(R"({"id":"ab","addrs":[{"Relay":"https://relay.example/"}]})");
    runtime::block_on(offers->post_offer(offers::OfferInput{kLoopPrice, 1 << 20, 1000, 0, true}, *offers->endpoint()));

    std::mt19937 generator(5);
    std::string data(kLoopLeaves * 32, '\0');
    for (auto& byte : data) byte = static_cast<char>(generator());
    const auto bytes = std::vector<std::uint8_t>(data.begin(), data.end());
    const std::string root = hex::encode(test_support::naive_root(bytes));
    const std::string other_root(64, '7');
    chain().send_transaction(account(1), deployment().usdg,
                             calldata("approve(address,uint256)", {address_word(deployment().market), std::string(64, 'f')}));
    send(1, calldata("placeOrder(uint256,uint64,uint64,uint32,bytes32[],uint64[],bytes)",
                     {word(kLoopPrice), word(20), word(data.size()), word(1), word(7 * 32), word(7 * 32 + 4 * 32),
                      word(7 * 32 + 8 * 32), word(3) + root + other_root + other_root,
                      word(3) + word(kLoopLeaves) + word(1) + word(1), word(1) + "c0" + std::string(62, '0')}));
    vortan::testing::TextReader stream(data, 1 << 14);
    runtime::block_on(offers->accept_shard(1, 0, data.size(), stream));
  }

  std::size_t accepted_events() const {
    const auto topic = core::merkle::keccak256(core::bytes_of("ProofAccepted(address,address,uint64,uint64)"));
    const auto logs = chain().rpc("eth_getLogs", json::array({json{{"address", deployment().market},
                                                                   {"fromBlock", "0x0"},
                                                                   {"topics", json::array({hex::encode_prefixed(topic)})}}}));
    return logs.size();
  }

  vortan::testing::TempDir dir;
  db::Pool pool = runtime::block_on(db::open(dir.path() / "node.db"));
  std::shared_ptr<runtime::VirtualClock> clock =
      std::make_shared<runtime::VirtualClock>(1'700'000'000, runtime::VirtualClock::Mode::Manual);
  std::optional<chain::ChainAdapter> adapter;
  std::shared_ptr<const offers::OffersChain> offers_port;
  std::shared_ptr<storage::StorageService> storage;
  std::shared_ptr<offers::OfferService> offers;
};

TEST_F(ProofLoopDevChain, TwoPeriodsProvenAndAccepted) {
  match_a_slot();
  const auto row = runtime::block_on(storage->find_shard(1, 0));
  ASSERT_TRUE(row && row->first_period);
  ASSERT_EQ(row->state, storage::ShardState::Matched);
  const std::uint64_t first = *row->first_period;
  const std::uint64_t step = row->step;
  ASSERT_GE(row->checks, 2u);

  // The first check's period opens now, with no seed drawn yet.
  send(0, calldata("setCurrentPeriod(uint64)", {word(first)}));
  send(0, calldata("setPeriodSeed(uint64,bytes32)", {word(first), std::string(64, '0')}));
  const std::uint64_t opened = chain().latest_timestamp();
  clock->advance(std::chrono::seconds(static_cast<std::int64_t>(opened + 1 - clock->now())));

  auto service = std::make_shared<ProofService>(pool, storage, offers, make_proofs_chain(*adapter, offers_port),
                                                prover::new_prover(config::ProverConfig{}, dir.path() / "prover"),
                                                clock);
  auto summary = runtime::block_on(service->run_round());
  EXPECT_EQ(summary.period, first);
  ASSERT_EQ(summary.submitted.size(), 1u);
  EXPECT_TRUE(summary.failed.empty());
  EXPECT_EQ(summary.submitted[0], (DueCheck{account(1), first, step}));
  EXPECT_EQ(accepted_events(), 1u);

  // A second pass in the same window has nothing left to do.
  summary = runtime::block_on(service->run_round());
  EXPECT_TRUE(summary.submitted.empty());
  EXPECT_TRUE(summary.failed.empty());

  // The next check, one step later.
  const std::uint64_t later = step * deployment().period_len;
  chain().increase_time(later);
  chain().mine();
  clock->advance(std::chrono::seconds(static_cast<std::int64_t>(later)));
  summary = runtime::block_on(service->run_round());
  ASSERT_EQ(summary.submitted.size(), 1u) << (summary.failed.empty() ? "" : "failed");
  EXPECT_EQ(summary.submitted[0].period, first + step);
  EXPECT_EQ(accepted_events(), 2u);

  const auto records = runtime::block_on(pool.run([first](db::Connection& c) { return repo::list_since(c, first); }));
  ASSERT_EQ(records.size(), 2u);
  for (const auto& record : records) {
    EXPECT_EQ(record.state, ProofState::Accepted);
    EXPECT_EQ(record.attempts, 1u);
    EXPECT_EQ(record.slots, 1u);
  }
  const auto opened_rows = runtime::block_on(pool.run([first](db::Connection& c) {
    return c.query_one<std::string>("SELECT state FROM outbox WHERE business_key = ?", "open_period:" + std::to_string(first));
  }));
  EXPECT_EQ(opened_rows, "confirmed");
}

}  // namespace
}  // namespace vortan::features::proofs
