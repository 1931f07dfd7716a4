// The owner's checks and claims on the dev chain, through the node's command table: a provider
// (account 2) matched slot 0 of the owner's (account 1) order and then neither proves nor serves.
// A claim reports its missed proofs and answers the reports' own transactions and the USDG they
// brought; a check of the silent provider opens a challenge, lists it, meets the cooldown when
// repeated, and once the deadline has passed a claim reports the missed retrieval. A claim whose
// report could not be sent says why and keeps the report for the next claim. The files row of an
// order whose provider proved and then stopped tells its payments, its risk and its penalty. While
// blocks wait, a claim answers what its own reports paid, and tells a report the watch is sending.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/runtime/runtime.hpp"
#include "api/events/publisher.hpp"
#include "app/events/tasks.hpp"
#include "base/runtime/virtual_clock.hpp"
#include "features/chain_sync/adapters/chain.hpp"
#include "features/chain_sync/service.hpp"
#include "features/download/adapters/wallet.hpp"
#include "features/proofs/adapters/chain.hpp"
#include "features/proofs/prover.hpp"
#include "features/proofs/service.hpp"
#include "features/retrieval_challenge/adapters/chain.hpp"
#include "features/retrieval_challenge/service.hpp"
#include "features/slashing_watch/adapters/chain.hpp"
#include "features/slashing_watch/service.hpp"
#include "support/calldata.hpp"
#include "support/matched_slot.hpp"
#include "support/node_commands.hpp"
#include "support/test_node.hpp"
#include "support/view_keys.hpp"
#include "support/view_node.hpp"
#include "support/peer_exchanges.hpp"

namespace vortan::app::commands {
namespace {

using nlohmann::json;
namespace f = features;

// The provider's endpoint is never reached: every direct attempt of a check fails.
class SilentProvider final : public f::retrieval_challenge::RetrievalPeer {
 public:
  runtime::Task<f::retrieval_challenge::SegmentReply> request(std::string, std::uint64_t, std::uint32_t, std::uint64_t,
                                                              std::uint32_t,
                                                              std::optional<net::wire::ReadAuth>) const override {
    throw NodeError::network("unreachable");
  }
};

class OwnerCommandsOnDevChain : public test_support::MatchedSlotDevChain {
 protected:
  void SetUp() override {
    MatchedSlotDevChain::SetUp();
    match_a_slot(duration());
    if (chain().latest_timestamp() > clock->now()) clock_to(chain().latest_timestamp());
    node = test_support::open_view_node(dir.path() / "owner", test_support::chain_settings(deployment()), clock);
    rt.block_on(test_support::on_node::import_wallet(
        *node, json{{"private_key", deployment().accounts.at(1).private_key}, {"password", "owner password 1"}}));
    check_clock = std::make_shared<runtime::VirtualClock>(clock->now());
    node->challenges = std::make_shared<f::retrieval_challenge::RetrievalChallengeService>(
        node->pool, node->chain_sync, f::retrieval_challenge::make_retrieval_chain(node->chain),
        std::make_shared<SilentProvider>(), f::download::make_read_permits(node->wallet), check_clock);
    node->slashing = std::make_shared<f::slashing_watch::SlashingWatch>(
        node->pool, node->chain_sync, f::slashing_watch::make_slashing_chain(node->chain), clock);
    events = f::chain_sync::make_event_source(node->chain);
    follow_chain();
  }

  // Checks every 2 periods.
  virtual std::uint64_t duration() const { return 20; }
  void follow_chain() { rt.block_on(f::chain_sync::apply_round(*node->chain_sync, *events)); }
  // The provider proves the check at `period` once its window opens, and the owner's mirror reads
  // what the market made of it.
  template <class Timing>
  void prove_check(const Timing& timing, std::uint64_t period) {
    move_to(timing.opens(period) + 1);
    send(0, test_support::calldata("setPeriodSeed(uint64,bytes32)", {test_support::word(period), std::string(64, '0')}));
    auto proofs = std::make_shared<f::proofs::ProofService>(
        pool, storage, offers, f::proofs::make_proofs_chain(*adapter, offers_port),
        f::proofs::prover::new_prover(config::ProverConfig{}, dir.path() / "prover"), clock);
    ASSERT_EQ(rt.block_on(proofs->run_round()).submitted.size(), 1u);
    follow_chain();
  }
  json run(std::string_view name, const json& req = nullptr) {
    return rt.block_on(test_support::on_node::command(*node, name, req));
  }
  std::set<std::string> recorded_reports() {
    return rt.block_on(node->pool.run([](db::Connection& c) {
      std::set<std::string> hashes;
      for (auto& hash : c.query_all<std::string>(
               "SELECT tx_hash FROM outbox WHERE kind = 'report_missed_proof' AND state = 'confirmed'")) {
        hashes.insert(hash);
      }
      return hashes;
    }));
  }

  runtime::Runtime rt{2};
  std::shared_ptr<NodeState> node;
  std::shared_ptr<runtime::VirtualClock> check_clock;
  std::shared_ptr<const f::chain_sync::EventSource> events;
};

TEST_F(OwnerCommandsOnDevChain, ClaimAnswersTheReportsItSentAndWhatTheyBrought) {
  const auto held = rt.block_on(storage->find_shard(1, 0));
  ASSERT_TRUE(held && held->first_period);
  const auto timing = rt.block_on(f::slashing_watch::make_slashing_chain(node->chain)->timing());
  move_to(timing.deadline(*held->first_period + held->step, held->step));
  follow_chain();

  const auto before = usdg_balance(1);
  ASSERT_TRUE(recorded_reports().empty());
  const json claim = run("claim_compensation", json{{"ignored", 1}});
  test_support::expect_command_keys(claim, "claim_compensation");
  EXPECT_EQ(claim.at("reported"), 2);
  EXPECT_EQ(claim.at("tx_hashes"), json::array()) << "the reports are told by their number and their rows";
  const auto reports = recorded_reports();
  ASSERT_EQ(reports.size(), 2u);
  for (const auto& hash : reports) {
    const json receipt = chain().rpc("eth_getTransactionReceipt", json::array({hash}));
    EXPECT_EQ(receipt.at("status"), "0x1") << hash;
  }
  const auto brought = usdg_balance(1) - before;
  EXPECT_GT(brought, 0);
  EXPECT_EQ(claim.at("received"), chain::amount_text(brought));

  // The market's payments, as the mirror now shows them, came with those reports.
  follow_chain();
  const json rows = run("list_compensations");
  test_support::expect_command_keys(rows, "list_compensations");
  std::set<std::string> kinds, paid_by;
  for (const auto& row : rows) {
    kinds.insert(row.at("kind").get<std::string>());
    paid_by.insert(row.at("tx_hash").get<std::string>());
  }
  EXPECT_TRUE(kinds.contains("first_miss") && kinds.contains("second_miss")) << rows.dump();
  for (const auto& hash : reports) EXPECT_TRUE(paid_by.contains(hash)) << hash;

  // Nothing is due any more.
  EXPECT_EQ(run("claim_compensation"), json::parse(R"({"failure":null,"received":"0","reported":0,"sending":0,"tx_hashes":[]})"));
}

// The owner's wallet holds no ETH for gas: the claim says its report was not sent and why, the
// report stays waiting, also once ten more checks of its slot have closed, and the claim made with
// ETH back sends it first. Meanwhile the status tells the report waits, and why.
class OwnerCommandsOnALongOrder : public OwnerCommandsOnDevChain {
 protected:
  // A check every period, 13 of them.
  std::uint64_t duration() const override { return 13; }
};

TEST_F(OwnerCommandsOnALongOrder, AClaimThatCouldNotSendSaysWhyAndKeepsTheReportPastTenMoreChecks) {
  chain().rpc("anvil_setBalance", json::array({account(1), "0x0"}));
  const auto held = rt.block_on(storage->find_shard(1, 0));
  ASSERT_TRUE(held && held->first_period);
  const std::uint64_t first = *held->first_period;
  const std::uint64_t step = held->step;
  const auto timing = rt.block_on(f::slashing_watch::make_slashing_chain(node->chain)->timing());
  move_to(timing.deadline(first, step));
  follow_chain();

  const json unsent = run("claim_compensation");
  test_support::expect_command_keys(unsent, "claim_compensation");
  EXPECT_EQ(unsent.at("reported"), 0);
  EXPECT_EQ(unsent.at("failure"), "Not enough ETH to pay the network fee.") << unsent.dump();
  const auto waiting = [&] {
    return rt.block_on(node->pool.run([](db::Connection& c) {
      return c.query_all<std::string>("SELECT business_key FROM outbox WHERE kind = 'report_missed_proof' AND state <> "
                                      "'confirmed' ORDER BY id");
    }));
  };
  const std::string first_key = "missed_proof:" + account(2) + ":" + std::to_string(first) + ":" + std::to_string(step);
  EXPECT_EQ(waiting(), std::vector<std::string>{first_key});
  const json status = run("get_status");
  EXPECT_EQ(status.at("reports_unsent"), 1) << status.dump();
  EXPECT_EQ(status.at("report_unsent_reason"), "Not enough ETH to pay the network fee.");

  // Ten more checks close: the first is no longer among its slot's newest ten, and is still due.
  move_to(timing.deadline(first + 10 * step, step));
  follow_chain();
  EXPECT_EQ(run("claim_compensation").at("failure"), "Not enough ETH to pay the network fee.");
  EXPECT_EQ(waiting().front(), first_key);

  chain().rpc("anvil_setBalance", json::array({account(1), "0x8ac7230489e80000"}));
  const json claim = run("claim_compensation");
  EXPECT_EQ(claim.at("reported"), 2) << claim.dump();
  EXPECT_TRUE(claim.at("failure").is_null()) << claim.dump();
  follow_chain();
  const auto slashed = rt.block_on(node->chain_sync->list_events("Slashed", std::nullopt, 0, 10));
  ASSERT_EQ(slashed.size(), 2u);
  EXPECT_EQ(json::parse(slashed[1].data).at("period"), first) << "the oldest miss is paid first";
  EXPECT_TRUE(waiting().empty());
  EXPECT_EQ(run("get_status").at("reports_unsent"), 0);
  EXPECT_TRUE(run("get_status").at("report_unsent_reason").is_null());
}

// The chain mines only when the test says so: a transaction sent waits in the pool, as on a busy
// chain, while whoever sent it waits for its receipt.
class OwnerCommandsWhileBlocksWait : public OwnerCommandsOnALongOrder {
 protected:
  void SetUp() override {
    OwnerCommandsOnALongOrder::SetUp();
    chain().rpc("evm_setAutomine", json::array({false}));
  }
  void TearDown() override {
    chain().rpc("evm_setAutomine", json::array({true}));
    OwnerCommandsOnALongOrder::TearDown();
  }
  std::uint64_t pooled() {
    return std::stoull(chain().rpc("txpool_status").at("pending").get<std::string>(), nullptr, 16);
  }
  // Mines whatever waits in the pool until `done` holds; `first_pooled` runs once, the first time
  // something waits.
  template <class Done>
  void mine_until(Done done, const std::function<void()>& first_pooled = {}) {
    bool seen = false;
    ASSERT_TRUE(vortan::testing::eventually([&] {
      if (done()) return true;
      if (pooled() > 0) {
        if (!seen && first_pooled) first_pooled();
        seen = true;
        // The next second, not the wall clock's: the chain keeps the test's time.
        chain().set_next_block_timestamp(chain().latest_timestamp() + 1);
        chain().mine();
      }
      return false;
    }));
  }
  // The first check of the order closes unproven: one report is due.
  void first_check_missed() {
    const auto held = rt.block_on(storage->find_shard(1, 0));
    ASSERT_TRUE(held && held->first_period);
    const auto timing = rt.block_on(f::slashing_watch::make_slashing_chain(node->chain)->timing());
    chain().rpc("evm_setAutomine", json::array({true}));
    move_to(timing.deadline(*held->first_period, held->step));
    chain().rpc("evm_setAutomine", json::array({false}));
    follow_chain();
  }
};

TEST_F(OwnerCommandsWhileBlocksWait, AClaimAnswersWhatItsOwnReportsPaidNotWhatElseArrived) {
  first_check_missed();
  // Another account pays the owner while the claim's report waits to be mined: the balance grows
  // by both, and only the report's share is the claim's.
  const std::size_t payer = usdg_balance(3) > 0 ? 3 : 2;
  constexpr std::uint64_t kGift = 777'000;
  const chain::U256 gift = kGift;
  const auto pay_the_owner = [&] {
    chain().rpc("eth_sendTransaction",
                json::array({{{"from", account(payer)},
                              {"to", deployment().usdg},
                              {"gas", "0x30000"},
                              {"data", test_support::calldata("transfer(address,uint256)",
                                                              {test_support::address_word(account(1)),
                                                               test_support::word(kGift)})}}}));
  };
  const auto before = usdg_balance(1);
  auto claim = std::async(std::launch::async, [&] { return run("claim_compensation"); });
  mine_until([&] { return claim.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, pay_the_owner);
  const json answer = claim.get();
  ASSERT_EQ(answer.at("reported"), 1) << answer.dump();
  follow_chain();
  const auto slashed = rt.block_on(node->chain_sync->list_events("Slashed", std::nullopt, 0, 10));
  ASSERT_EQ(slashed.size(), 1u);
  const json paid = json::parse(slashed[0].data);
  const chain::U256 penalty = chain::U256(paid.at("amount_to_owner").get<std::string>()) +
                              chain::U256(paid.at("refund_to_owner").get<std::string>());
  EXPECT_GT(penalty, 0);
  EXPECT_EQ(usdg_balance(1) - before, penalty + gift) << "the gift was mined with the report";
  EXPECT_EQ(answer.at("received"), chain::amount_text(penalty));
}

TEST_F(OwnerCommandsWhileBlocksWait, AClaimWhileTheWatchSendsThatReportSaysItIsBeingSent) {
  first_check_missed();
  auto watch = std::async(std::launch::async, [&] { return rt.block_on(f::slashing_watch::scan_once(*node->slashing)); });
  // The watch's report waits in the pool: the claim finds its check in the watch's hands.
  ASSERT_TRUE(vortan::testing::eventually([&] { return pooled() == 1; }));
  const json claim = run("claim_compensation");
  test_support::expect_command_keys(claim, "claim_compensation");
  EXPECT_EQ(claim.at("reported"), 0) << claim.dump();
  EXPECT_TRUE(claim.at("failure").is_null()) << claim.dump();
  // Read without throwing: the watch's report is mined below whatever the claim answered.
  EXPECT_EQ(claim.value("sending", json()), 1) << "not \"nothing overdue\": the watch is sending that report";

  mine_until([&] { return watch.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  EXPECT_EQ(watch.get().reported, 1u);
  const json after = run("claim_compensation");
  EXPECT_EQ(after.at("reported"), 0);
  EXPECT_EQ(after.value("sending", json()), 0);
}

TEST_F(OwnerCommandsOnDevChain, CheckOpensAChallengeThatAClaimSettlesOnceItsDeadlinePassed) {
  const json opened = run("check_provider", json{{"order_id", " 1"}, {"slot", 0}});
  ASSERT_EQ(opened.at("outcome"), "opened") << opened.dump();
  ASSERT_TRUE(opened.at("challenge_id").is_number());
  EXPECT_EQ(opened.at("leaf_count"), 4);
  EXPECT_LE(opened.at("leaf_start").get<std::uint64_t>(), kMatchedLeaves - 4);
  const std::uint64_t opened_at = check_clock->now();
  // Two attempts ten seconds apart before the market was asked: the period is short.
  EXPECT_GE(opened_at, clock->now() + 10);

  const json list = run("list_retrieval_challenges");
  test_support::expect_command_keys(list, "list_retrieval_challenges");
  ASSERT_EQ(list.size(), 1u);
  const json& entry = list[0];
  EXPECT_EQ(entry.at("challenge_id"), std::to_string(opened.at("challenge_id").get<std::uint64_t>()));
  EXPECT_EQ(entry.at("order_id"), "1");
  EXPECT_EQ(entry.at("slot"), 0);
  EXPECT_EQ(entry.at("provider"), account(2));
  EXPECT_EQ(entry.at("status"), "open");
  EXPECT_EQ(entry.at("opened_at"), opened_at);
  EXPECT_EQ(entry.at("leaf_start"), opened.at("leaf_start"));
  EXPECT_EQ(entry.at("file_name"), "order-1");  // the files list's name of an order without a local file
  const std::uint64_t deadline = entry.at("deadline");
  EXPECT_GT(deadline, chain().latest_timestamp() - 1);

  const json again = run("check_provider", json{{"order_id", "1"}, {"slot", 0}});
  EXPECT_EQ(again.at("outcome"), "cooldown");
  EXPECT_TRUE(again.at("challenge_id").is_null());
  EXPECT_EQ(run("list_retrieval_challenges").size(), 1u);

  // Past the deadline the claim reports the missed retrieval, beside any missed proofs.
  move_to(deadline + 1);
  check_clock->advance(std::chrono::seconds(static_cast<std::int64_t>(deadline + 1 - check_clock->now())));
  const auto before_reports = recorded_reports();
  const json claim = run("claim_compensation");
  auto proofs_reported = recorded_reports();
  for (const auto& hash : before_reports) proofs_reported.erase(hash);
  EXPECT_EQ(claim.at("reported"), proofs_reported.size() + 1);
  EXPECT_EQ(claim.at("tx_hashes"), json::array());
  EXPECT_EQ(run("list_retrieval_challenges")[0].at("status"), "missed");
}

// A check of a small file costs one base unit, whose share for the provider rounds down to nothing:
// the row still tells each proof the market accepted, and then the check the provider missed.
TEST_F(OwnerCommandsOnDevChain, TheRowTellsEachCheckOfTheFileWhateverItPaid) {
  const auto row = [&] {
    for (const auto& entry : run("list_files", json::object())) {
      if (entry.contains("order_id") && entry.at("order_id") == "1") return entry;
    }
    return json(nullptr);
  };
  const auto held = rt.block_on(storage->find_shard(1, 0));
  ASSERT_TRUE(held && held->first_period);
  const std::uint64_t first = *held->first_period;
  const std::uint64_t step = held->step;
  const auto timing = rt.block_on(f::slashing_watch::make_slashing_chain(node->chain)->timing());
  EXPECT_EQ(row().at("proofs_accepted"), 0);

  ASSERT_NO_FATAL_FAILURE(prove_check(timing, first));
  const json proven = row();
  EXPECT_EQ(proven.at("paid"), "0") << "the provider's share of a one-unit check";
  EXPECT_EQ(proven.at("proofs_accepted"), 1) << proven.dump();
  EXPECT_EQ(proven.at("proofs_missed"), 0);

  move_to(timing.deadline(first + step, step));
  follow_chain();
  const json missed = row();
  EXPECT_EQ(missed.at("proofs_accepted"), 1);
  EXPECT_EQ(missed.at("proofs_missed"), 1) << missed.dump();
}

// The owner's files row of an order whose provider proved one check and then stopped: it says
// what the provider was paid, that the file is at risk as soon as a check closes unproven, and
// what the penalty refunded; and every change of it moves what the window's list is reloaded on.
class OwnerFilesOnDevChain : public OwnerCommandsOnDevChain {
 protected:
  // A check worth a few hundred base units, so that the provider's share of it is not nothing.
  OwnerFilesOnDevChain() { price = 1'000'000'000'000'000; }

  json file_row() {
    for (const auto& entry : run("list_files", json::object())) {
      if (entry.contains("order_id") && entry.at("order_id") == "1") return entry;
    }
    return nullptr;
  }
  // What the publisher compares for order 1 before it sends the window its order progress.
  json published_facts() {
    const auto entries = api::events::order_progress_entries(
        rt.block_on(app::events::publisher_sources(node).order_progress()));
    for (const auto& entry : entries) {
      if (entry.key == "1") return entry.compare;
    }
    return nullptr;
  }
  std::string mirrored_sum(const std::string& name, const std::vector<std::string>& fields) {
    chain::U256 sum = 0;
    for (const auto& event : rt.block_on(node->chain_sync->list_events(name, std::nullopt, 0, 100))) {
      if (event.order_id != 1) continue;
      const json data = json::parse(event.data);
      for (const auto& field : fields) sum += chain::U256(data.at(field).get<std::string>());
    }
    return chain::amount_text(sum);
  }
};

TEST_F(OwnerFilesOnDevChain, TheRowTellsThePaymentsTheRiskAndThePenalty) {
  run("cancel_order", json{{"order_id", "1"}});  // the matched slot alone is the file
  const auto held = rt.block_on(storage->find_shard(1, 0));
  ASSERT_TRUE(held && held->first_period);
  const std::uint64_t first = *held->first_period;
  const std::uint64_t step = held->step;
  const auto timing = rt.block_on(f::slashing_watch::make_slashing_chain(node->chain)->timing());

  // The provider proves its first check.
  ASSERT_NO_FATAL_FAILURE(prove_check(timing, first));
  const json proven = file_row();
  EXPECT_EQ(proven.at("status"), "stored") << proven.dump();
  EXPECT_NE(proven.at("paid"), "0");
  EXPECT_EQ(proven.at("paid"), mirrored_sum("PaymentReleased", {"amount"})) << "the provider's share of the check";
  const json facts_proven = published_facts();

  // It stops: its next check closes unproven, and the file is at risk before anyone reports it.
  move_to(timing.deadline(first + step, step));
  follow_chain();
  EXPECT_EQ(file_row().at("status"), "at_risk");
  const json facts_missed = published_facts();
  EXPECT_NE(facts_missed, facts_proven) << "the window's list is reloaded";

  // Reported: the penalty comes back to the owner beside the cancellation's refund.
  ASSERT_EQ(run("claim_compensation").at("reported"), 1);
  follow_chain();
  const json penalised = file_row();
  EXPECT_EQ(penalised.at("status"), "at_risk");
  const auto refunded = chain::U256(mirrored_sum("Slashed", {"amount_to_owner", "refund_to_owner"})) +
                        chain::U256(mirrored_sum("OrderCancelled", {"refund"}));
  EXPECT_EQ(penalised.at("refunded"), chain::amount_text(refunded));
  EXPECT_EQ(penalised.at("paid"), proven.at("paid"));
  EXPECT_NE(published_facts(), facts_missed) << "the window's list is reloaded";
}

}  // namespace
}  // namespace vortan::app::commands
