// The provider's collateral on the dev chain, through the node's command table over a real database
// file: the withdrawal of a run-out contract's collateral (once, whoever asks first) and the views of
// what a first miss left.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "host_commands.hpp"
#include "app/host/views.hpp"
#include "app/hosting.hpp"
#include "app/start.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task_set.hpp"
#include "base/runtime/virtual_clock.hpp"
#include "features/chain_sync/adapters/chain.hpp"
#include "features/chain_sync/service.hpp"
#include "features/offers/service.hpp"
#include "features/proofs/adapters/chain.hpp"
#include "features/proofs/prover.hpp"
#include "features/proofs/repo.hpp"
#include "features/proofs/service.hpp"
#include "store/db/db.hpp"
#include "store/db/settings.hpp"
#include "support/calldata.hpp"
#include "support/dev_chain.hpp"
#include "support/error_of.hpp"
#include "support/holding_rpc_proxy.hpp"
#include "support/matched_slot.hpp"
#include "support/node_commands.hpp"
#include "support/provider_node.hpp"
#include "support/test_node.hpp"
#include "support/view_keys.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::app::host {
namespace {

using nlohmann::json;
using runtime::block_on;

constexpr std::uint64_t kFree = test_support::kProviderDiskFree;

using test_support::provider_node;

using host_commands::import_key;
using host_commands::refusal;
using host_commands::run;

// Each test begins with slot 0 of order 1 matched, its check periods gone by and its misses
// reported, and with a node that signs as account 2, the slot's provider. The node shares the
// fixture's database pool and clock, so the tests can read its outbox directly.
class CollateralOnDevChain : public test_support::MatchedSlotDevChain {
 protected:
  void SetUp() override {
    MatchedSlotDevChain::SetUp();
    match_a_slot(1);
    // Read before the misses are reported: the tests measure the amount paid out against the
    // collateral in this copy.
    held = *block_on(storage->find_shard(1, 0));
    const auto port = features::proofs::make_proofs_chain(*adapter, offers_port);
    auto service = std::make_shared<features::proofs::ProofService>(
        pool, storage, offers, port,
        features::proofs::prover::new_prover(config::ProverConfig{}, dir.path() / "prover"), clock);
    const auto timing = block_on(port->timing());
    // Moves past the period one step after the last check, so that the contract has run out. With
    // a first period of 100, a step of 2 and 3 checks, the checks fall on 100, 102 and 104, and
    // the deadline asked for is that of 106.
    move_to(timing.deadline(*held.first_period + held.step * held.checks, held.step));
    const auto slot = block_on(port->get_slot(1, 0));
    block_on(service->report_own_misses(held, *slot, *chain::Address::parse(account(2))));

    // The node reaches the chain through an endpoint that can answer a request late.
    proxy.emplace(chain());
    // Only this copy names the proxy; the fixture's own deployment keeps its address.
    test_support::Deployment proxied = deployment();
    proxied.rpc_url = proxy->url();
    node = provider_node(proxied, pool, dir.path() / "node", clock, dir.path() / "disk");
    import_key(*node, deployment().accounts.at(2).private_key);
  }

  // Returns all the rows under the key, so that comparing with a list of one row also proves that
  // no second withdrawal was queued.
  std::vector<std::tuple<std::string, std::string, std::int64_t>> outbox_rows(const std::string& key) {
    return block_on(pool.run(
        [](db::Connection& c, const std::string& k) {
          return c.query_all<std::tuple<std::string, std::string, std::int64_t>>(
              "SELECT kind, state, attempts FROM outbox WHERE business_key = ?", k);
        },
        key));
  }

  // Declared before the node, so it is destroyed after it and the fixture's hold on the node goes
  // while the endpoint is still there.
  std::optional<test_support::HoldingRpcProxy> proxy;
  features::storage::StoredShard held;
  std::shared_ptr<NodeState> node;
};

TEST_F(CollateralOnDevChain, ARepeatedWithdrawalSendsOneTransactionAndTellsTheAmountWithdrawn) {
  const auto before = usdg_balance(2);
  const json req{{"order_id", "1"}, {"slot", 0}};
  auto first = test_support::on_node::command(*node, "withdraw_collateral", req);
  auto second = test_support::on_node::command(*node, "withdraw_collateral", req);
  // Two threads, so that the two commands can really overlap.
  runtime::Runtime rt{2};
  json answers[2];
  // The tasks are moved into the coroutine's parameters and the answers are written through a
  // pointer to the array outside, which outlives block_on. One command runs as a job of its own
  // while the other is awaited here; the join then collects the first answer.
  rt.block_on([](runtime::Task<json> a, runtime::Task<json> b, json* out) -> runtime::Task<void> {
    auto left = runtime::spawn_job(co_await boost::asio::this_coro::executor, std::move(a));
    out[1] = co_await std::move(b);
    out[0] = co_await left.join();
  }(std::move(first), std::move(second), answers));

  for (const auto& answer : answers) {
    test_support::expect_view_keys(answer, "CollateralWithdrawal");
    // The mirror has not seen the slot: the amount is the withdrawal's own.
    EXPECT_EQ(answer.at("amount"), chain::amount_text(chain::U256(held.collateral)));
  }
  // With a collateral of 0 the comparisons of amounts and balances would hold without any payment.
  EXPECT_GT(held.collateral, 0);
  EXPECT_EQ(answers[0].at("tx_hash"), answers[1].at("tx_hash"));
  EXPECT_EQ(usdg_balance(2) - before, chain::U256(held.collateral)) << "paid once";
  // The key is made of the command, the order and the slot, which is how both requests meet on one
  // row.
  EXPECT_EQ(outbox_rows("withdraw_collateral:1:0"),
            (std::vector<std::tuple<std::string, std::string, std::int64_t>>{{"withdraw_collateral", "confirmed", 0}}));
  // Later, with the slot mirrored (its collateral now 0), the answer is still the first one's.
  const auto again = run(*node, "withdraw_collateral", req);
  EXPECT_EQ(again.at("tx_hash"), answers[0].at("tx_hash"));
  EXPECT_EQ(again.at("amount"), answers[0].at("amount"));
}

TEST_F(CollateralOnDevChain, ASlotTheMirrorDoesNotKnowIsStillSentAndTheContractDecides) {
  // Slot 1 of the order is open, not this provider's: the contract refuses it.
  const auto refused = refusal(*node, "withdraw_collateral", {{"order_id", "1"}, {"slot", 1}});
  EXPECT_EQ(refused.kind(), NodeError::Kind::Chain) << refused.text();
  // The failed row shows that the withdrawal was queued and sent, not turned down beforehand
  // because the mirror lacked the slot.
  EXPECT_EQ(outbox_rows("withdraw_collateral:1:1"),
            (std::vector<std::tuple<std::string, std::string, std::int64_t>>{{"withdraw_collateral", "failed", 0}}));
}

TEST_F(CollateralOnDevChain, TheContractWatchAndTheCommandWithdrawOnceAndTheCommandLearnsTheOutcome) {
  // The choice of a folder installs the hosting services; until then there are no handles to take
  // the proofs service from.
  run(*node, "set_storage_location", {{"path", (dir.path() / "disk").string()}, {"allocated_bytes", kFree}});
  const auto handles = *block_on(host_handles(*node));
  const auto timing = block_on(handles.proofs->timing());
  const features::proofs::PassTime time{timing, *timing.period_at(clock->now()), clock->now()};
  const auto before = usdg_balance(2);
  // The watch's withdrawal waits for its gas estimate; the command comes meanwhile (and would wait
  // for its own as long).
  proxy->hold("eth_estimateGas", 2, std::chrono::milliseconds(1500));
  runtime::Runtime rt{2};
  const std::vector<features::storage::StoredShard> rows{held};
  // The watch runs on the runtime's threads while the test's own thread polls the proxy below.
  auto watching = runtime::spawn_job(rt.executor(), handles.proofs->watch_contracts(time, rows));
  // Waits up to 200 times 10 ms, two seconds, and stops as soon as a request is held.
  for (int i = 0; i < 200 && proxy->held() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Unless the watch is caught at its estimate, the command could go first and the meeting of the
  // two would not be tested.
  ASSERT_EQ(proxy->held(), 1) << "the watch did not reach its withdrawal";
  const json answer = rt.block_on(test_support::on_node::command(*node, "withdraw_collateral", {{"order_id", "1"}, {"slot", 0}}));
  // The watch has to finish before the balance is read, or a second payment of its own could come
  // too late to be seen.
  rt.block_on(watching.join());

  EXPECT_EQ(answer.at("amount"), chain::amount_text(chain::U256(held.collateral)));
  EXPECT_EQ(usdg_balance(2) - before, chain::U256(held.collateral)) << "paid once";
  const auto row = block_on(pool.run([](db::Connection& c) {
    return c.query_one<std::tuple<std::string, std::string, std::int64_t>>(
        "SELECT state, tx_hash, attempts FROM outbox WHERE business_key = 'withdraw_collateral:1:0'");
  }));
  // The hash in the row is compared with the one the command answered, which ties the command's
  // answer to the single transaction sent.
  EXPECT_EQ(row, (std::tuple<std::string, std::string, std::int64_t>{"confirmed", answer.at("tx_hash"), 0}))
      << "sent once, and the command was told of that one";
}

// A provider (account 2) whose ten-check contract misses its first check, which the owner (account 1)
// reports: the market sends 30 % of the collateral to the owner, and every view of the collateral
// follows what the chain still holds.
class FirstMissOnDevChain : public test_support::MatchedSlotDevChain {};

TEST_F(FirstMissOnDevChain, TheViewsShowTheCollateralTheFirstMissLeft) {
  match_a_slot(1000);
  const auto held = *block_on(storage->find_shard(1, 0));
  // The first period is dereferenced below, and with ten checks one miss leaves the contract
  // running.
  ASSERT_TRUE(held.first_period);
  ASSERT_EQ(held.checks, 10u);
  const auto port = features::proofs::make_proofs_chain(*adapter, offers_port);
  const auto timing = block_on(port->timing());
  // Only the first check's deadline is passed, so there is a single miss to report.
  move_to(timing.deadline(*held.first_period, held.step));
  // Account 1 sends the report straight to the chain, before the node exists, so the node has to
  // learn of the miss by itself.
  send(1, test_support::calldata("reportMissedProof(address,address,uint64,uint64)",
                                 {test_support::address_word(account(1)), test_support::address_word(account(2)),
                                  test_support::word(*held.first_period), test_support::word(held.step)}));
  // The share is rounded down, and multiplying first matters in whole numbers: for a collateral of
  // 1001 it is 3003000 / 10000 = 300, which leaves 701, while 3000 / 10000 on its own would be 0.
  const features::storage::U128 left = held.collateral - held.collateral * 3'000 / 10'000;
  // A collateral of 3 or less would give a share of 0, and the views could not be told apart.
  ASSERT_LT(left, held.collateral) << "a collateral large enough to show the share";
  const std::string locked_text = chain::amount_text(chain::U256(held.collateral));
  const std::string left_text = chain::amount_text(chain::U256(left));

  // The unlock starts the provider's duties: they need a runtime that outlives each command.
  runtime::Runtime rt{2};
  auto node = provider_node(deployment(), pool, dir.path() / "node", clock, dir.path() / "disk", &rt);
  import_key(*node, deployment().accounts.at(2).private_key);
  block_on(install_host(*node, config::ProviderConfig{dir.path() / "storage", 1 << 30}));
  const auto rows = run(*node, "list_host_contracts");
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows.at(0).at("status"), "missed_once");
  EXPECT_EQ(rows.at(0).at("miss_count"), 1);
  EXPECT_EQ(rows.at(0).at("collateral"), locked_text) << "what the match locked";
  EXPECT_EQ(rows.at(0).at("collateral_remaining"), left_text) << "what the chain still holds";
  // The host state counts what is left after the miss, not the amount first locked.
  EXPECT_EQ(run(*node, "get_host_state").at("collateral_locked"), left_text);
  EXPECT_EQ(run(*node, "remove_storage_location"),
            (json{{"affected_contracts", 1}, {"collateral_at_risk", left_text}}));
  // The shutdown is awaited on the runtime that carries the duties, while that runtime still
  // exists.
  rt.block_on(shutdown(node));
}

}  // namespace
}  // namespace vortan::app::host
