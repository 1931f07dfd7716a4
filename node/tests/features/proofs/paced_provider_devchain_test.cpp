// A provider on a small hosted plan: it holds many contracts of one owner on the dev chain and
// reaches the chain only through an endpoint that answers HTTP 429 above 10 requests a second, as
// hosted plans do. Through three periods its duties (opening each period, proving and submitting
// the owner's check) all pass while the mirror's sync and the hosting screens' contract statuses
// run beside them; the watch and the screens read the contracts held from the mirror.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "features/chain_sync/adapters/chain.hpp"
#include "features/chain_sync/service.hpp"
#include "features/offers/adapters/chain.hpp"
#include "features/proofs/adapters/chain.hpp"
#include "features/proofs/adapters/mirror.hpp"
#include "features/proofs/prover.hpp"
#include "features/proofs/service.hpp"
#include "support/calldata.hpp"
#include "support/key_sender.hpp"
#include "support/matched_slot.hpp"
#include "support/merkle_reference.hpp"
#include "support/rate_limited_rpc_proxy.hpp"
#include "support/streams.hpp"
#include "support/test_node.hpp"

namespace vortan::features::proofs {
namespace {

using test_support::calldata;
using test_support::word;

// The contracts the provider holds: one slot of each of this many orders.
constexpr std::uint64_t kHeldContracts = 100;
// The endpoint's plan, and the node's pace for it.
constexpr std::uint64_t kPlanRequestsPerSecond = 10;

class PacedProviderDevChain : public test_support::MatchedSlotDevChain {
 protected:
  // Orders 2 to `count` of the owner, each of three slots whose slot 0 holds `data`, the provider
  // accepting and matching slot 0 of each, as it did order 1's.
  void hold_more(const std::string& data, std::uint64_t count, std::uint64_t duration) {
    const auto bytes = std::vector<std::uint8_t>(data.begin(), data.end());
    const std::string root = hex::encode(test_support::naive_root(bytes));
    const std::string other_root(64, '7');
    for (std::uint64_t order = 2; order <= count; ++order) {
      send(1, calldata("placeOrder(uint256,uint64,uint64,uint32,bytes32[],uint64[],bytes)",
                       {word(kMatchedPrice), word(duration), word(data.size()), word(1), word(7 * 32),
                        word(7 * 32 + 4 * 32), word(7 * 32 + 8 * 32), word(3) + root + other_root + other_root,
                        word(3) + word(kMatchedLeaves) + word(1) + word(1), word(1) + "c0" + std::string(62, '0')}));
    }
    // The provider takes puts of the orders its mirror holds.
    sync_mirror();
    for (std::uint64_t order = 2; order <= count; ++order) {
      vortan::testing::TextReader stream(data, 1 << 14);
      runtime::block_on(offers->accept_shard(order, 0, data.size(), stream));
    }
  }

  // The provider's chain client through the limited endpoint, at the plan's pace.
  chain::ChainClient paced_client(const std::string& url) const {
    auto settings = test_support::chain_settings(deployment());
    settings.rpc_url = url;
    settings.requests_per_s = kPlanRequestsPerSecond;
    return chain::connect_provider(settings).with_sender(std::make_shared<test_support::KeySender>(
        url, deployment().accounts.at(2).private_key, chain::SigningOptions{std::chrono::milliseconds(20)}));
  }
};

// Runs `work`, keeping its failure's text in `failures` instead of throwing it.
runtime::Task<void> kept(std::vector<std::string>& failures, std::string name, std::function<runtime::Task<void>()> work) {
  try {
    co_await work();
  } catch (const std::exception& error) {
    failures.push_back(name + ": " + error.what());
  }
}

TEST_F(PacedProviderDevChain, EveryDutyPassesThroughThreePeriodsOnATenRequestsASecondPlan) {
  using namespace boost::asio::experimental::awaitable_operators;
  const std::string data = offer_and_order(20);
  sync_mirror();
  {
    vortan::testing::TextReader stream(data, 1 << 14);
    runtime::block_on(offers->accept_shard(1, 0, data.size(), stream));
  }
  hold_more(data, kHeldContracts, 20);
  const auto row = runtime::block_on(storage->find_shard(1, 0));
  ASSERT_TRUE(row && row->first_period);
  ASSERT_GE(row->checks, 3u);
  ASSERT_EQ(runtime::block_on(storage->list_by_state(storage::ShardState::Matched)).size(), kHeldContracts);

  const test_support::RateLimitedRpcProxy endpoint(chain(), kPlanRequestsPerSecond);
  const auto client = paced_client(endpoint.url());
  const chain::ChainAdapter paced{client, pool, clock};
  const auto paced_offers = offers::make_offers_chain(paced);
  auto mirror = std::make_shared<chain_sync::ChainSyncService>(pool, clock, 0);
  const auto source = chain_sync::make_event_source(client.with_priority(chain::RequestPriority::Deferrable));
  auto service = std::make_shared<ProofService>(pool, storage, offers, make_proofs_chain(paced, paced_offers),
                                                prover::new_prover(config::ProverConfig{}, dir.path() / "prover"),
                                                clock);
  service->read_slots_from(make_slot_mirror(mirror));
  // The mirror catches up with the chain before the first period, as the sync task would: a failed
  // pass is tried again.
  for (int pass = 0; pass < 50; ++pass) {
    std::vector<std::string> failures;
    std::uint64_t covered = 0;
    runtime::block_on(kept(failures, "sync", [&]() -> runtime::Task<void> {
      covered = co_await chain_sync::apply_round(*mirror, *source);
    }));
    if (failures.empty() && covered == 0) break;
  }

  const std::uint64_t first = *row->first_period;
  const std::uint64_t step = row->step;
  send(0, calldata("setCurrentPeriod(uint64)", {word(first)}));
  send(0, calldata("setPeriodSeed(uint64,bytes32)", {word(first), std::string(64, '0')}));
  clock_to(chain().latest_timestamp() + 1);
  for (std::uint64_t check = 0; check < 3; ++check) {
    if (check > 0) {
      const std::uint64_t later = step * deployment().period_len;
      chain().increase_time(later);
      chain().mine();
      clock->advance(std::chrono::seconds(static_cast<std::int64_t>(later)));
    }
    // The duty's pass, with the mirror's sync and a hosting screen's statuses beside it; each
    // failure kept apart, so that one does not cancel the others.
    PassSummary summary;
    std::uint64_t synced = 0;
    std::vector<ContractProofStatus> records;
    std::vector<std::string> failures;
    runtime::block_on([&]() -> runtime::Task<void> {
      co_await (kept(failures, "proof pass", [&]() -> runtime::Task<void> { summary = co_await service->run_round(); }) &&
                kept(failures, "sync", [&]() -> runtime::Task<void> {
                  synced = co_await chain_sync::apply_round(*mirror, *source);
                }) &&
                kept(failures, "statuses", [&]() -> runtime::Task<void> {
                  records = co_await service->contract_proof_status();
                }));
    }());
    EXPECT_TRUE(failures.empty()) << "check " << check << ": " << failures.front();
    EXPECT_EQ(summary.period, first + check * step);
    EXPECT_TRUE(summary.failed.empty()) << "check " << check;
    ASSERT_EQ(summary.submitted.size(), 1u) << "check " << check;
    EXPECT_EQ(accepted_proofs(), check + 1);
    EXPECT_GT(synced, 0u);
    ASSERT_EQ(records.size(), kHeldContracts);
    for (const auto& record : records) EXPECT_EQ(record.chain_status, std::optional<std::string>("matched"));
  }
  // At the plan's pace the endpoint never had to refuse the node.
  EXPECT_EQ(endpoint.counts().refused, 0u);
}

}  // namespace
}  // namespace vortan::features::proofs
