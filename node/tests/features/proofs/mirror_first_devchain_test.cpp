// A provider that holds many contracts of one owner on the dev chain while its mirror of the market
// is behind (it has not seen the orders, as after a restart on a slow endpoint): the contract
// watch, the settlement (its first, cold pass) and the hosting screens' statuses send the endpoint
// a bounded number of reads however many contracts are held; the mirror's sync catches up through
// the same client while they run beside it; the screens then take every held contract from the
// mirror and the duties read only what no event tells.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "features/chain_sync/adapters/chain.hpp"
#include "features/chain_sync/service.hpp"
#include "features/offers/adapters/chain.hpp"
#include "features/proofs/adapters/chain.hpp"
#include "features/proofs/adapters/mirror.hpp"
#include "features/proofs/service.hpp"
#include "store/db/db.hpp"
#include "support/matched_slot.hpp"
#include "support/streams.hpp"

namespace vortan::features::proofs {
namespace {

// The contracts held at the two measures: what the duties cost must not grow from one to the other.
constexpr std::uint64_t kFewContracts = 4;
constexpr std::uint64_t kManyContracts = 16;
// A sync that gets its turns catches up in a few passes; this many is far beyond them.
constexpr int kMostSyncPasses = 40;

class MirrorFirstDevChain : public test_support::MatchedSlotDevChain {
 protected:
  // What one contract watch, one settlement phase and one statuses build cost the endpoint at
  // `period` (the first period of the contracts + 3: two checks closed), from a service of their
  // own, cold, reading the mirror `slots`; with the sync's passes beside them when `sync` is set.
  struct Measure {
    std::uint64_t requests = 0;
    std::vector<ContractProofStatus> records;
    std::uint64_t synced = 0;  // blocks the sync's pass covered
  };
  Measure measure(const std::shared_ptr<chain_sync::ChainSyncService>& slots, bool sync) {
    using namespace boost::asio::experimental::awaitable_operators;
    const chain::ChainClient client = client_of(2);
    const chain::ChainAdapter counted{client, pool, clock};
    auto service = std::make_shared<ProofService>(pool, storage, offers,
                                                  make_proofs_chain(counted, offers::make_offers_chain(counted)),
                                                  nullptr, clock);
    service->read_slots_from(make_slot_mirror(slots));
    const auto rows = runtime::block_on(storage->list_by_state(storage::ShardState::Matched));
    const ChainTiming timing = runtime::block_on(service->timing());  // read once, kept
    const std::uint64_t period = *rows.front().first_period + 3;
    const PassTime time{timing, period, timing.opens(period) + 1};
    const auto source = chain_sync::make_event_source(client.with_priority(chain::RequestPriority::Deferrable));

    Measure result;
    const std::uint64_t before = client.provider().requests_sent();
    runtime::block_on([&]() -> runtime::Task<void> {
      auto duties = [&]() -> runtime::Task<void> {
        co_await service->settle_closed_checks(time, rows);
        co_await service->watch_contracts(time, rows);
        result.records = co_await service->contract_proof_status();
      };
      auto pass = [&]() -> runtime::Task<void> {
        if (sync) result.synced = co_await chain_sync::apply_round(*slots, *source);
      };
      co_await (duties() && pass());
    }());
    result.requests = client.provider().requests_sent() - before;
    return result;
  }

  // A mirror of its own database that has seen nothing of the chain yet.
  std::shared_ptr<chain_sync::ChainSyncService> empty_mirror(const std::string& name) {
    behind_pools.push_back(runtime::block_on(db::open(dir.path() / name)));
    return std::make_shared<chain_sync::ChainSyncService>(behind_pools.back(), clock, 0);
  }

  std::vector<db::Pool> behind_pools;
};

TEST_F(MirrorFirstDevChain, TheDutiesCostTheSameForFewAndManyContractsAndTheSyncCatchesUpBesideThem) {
  const std::string data = offer_and_order(20);
  sync_mirror();
  {
    vortan::testing::TextReader stream(data, 1 << 14);
    runtime::block_on(offers->accept_shard(1, 0, data.size(), stream));
  }
  hold_orders(data, 2, kFewContracts, 20);
  const Measure few = measure(empty_mirror("behind_few.db"), false);
  hold_orders(data, kFewContracts + 1, kManyContracts, 20);
  const auto behind = empty_mirror("behind_many.db");
  const Measure many = measure(behind, false);

  // Behind, only the watch's and the screens' few fallback reads reach the endpoint, whatever the
  // count; every held contract is on the screens, from the node's own rows.
  EXPECT_LE(few.requests, 2 * kSlotFallbackReadsPerPass);
  EXPECT_EQ(many.requests, few.requests);
  EXPECT_EQ(few.records.size(), kFewContracts);
  ASSERT_EQ(many.records.size(), kManyContracts);
  for (const auto& record : many.records) EXPECT_EQ(record.state, "matched") << record.order_id;

  // The sync's passes share the client with the duties and reach the chain's head.
  int passes = 0;
  for (Measure beside = measure(behind, true); beside.synced > 0; beside = measure(behind, true)) {
    ASSERT_LT(++passes, kMostSyncPasses) << "the sync never caught up";
  }

  // Caught up: the screens read the mirror alone, and the settlement reads the pools no event
  // tells, a bounded few of the 2 × 16 closed checks.
  const Measure caught_up = measure(behind, false);
  EXPECT_LE(caught_up.requests, kPoolReadsPerPass);
  EXPECT_GT(caught_up.requests, 0u);
  ASSERT_EQ(caught_up.records.size(), kManyContracts);
  for (const auto& record : caught_up.records) {
    EXPECT_EQ(record.chain_status, std::optional<std::string>("matched")) << record.order_id;
  }
}

}  // namespace
}  // namespace vortan::features::proofs
