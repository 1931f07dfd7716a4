// The owner's missed-proof watch over a real database file and its chain mirror, with a scripted
// contract (the dev-chain scenario proves the real one): the candidates' order and their
// de-duplication, the checks handled without a report (recorded before, empty dataset, proven),
// the report recorded once and retried after a failure, a report that could not be sent kept for
// every later scan, a report turned down in the browser wallet kept for the user's claim, a locked wallet parking the reports, bad rows and failing reads skipped
// while the others go on, two scans at once reporting once, the loop's handling of a failed scan,
// and its stop in the middle of a report.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "base/logging.hpp"
#include "base/runtime/race.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/sync.hpp"
#include "base/runtime/task_set.hpp"
#include "base/runtime/virtual_clock.hpp"
#include "chain/abi.hpp"
#include "features/chain_sync/repo.hpp"
#include "features/metamask_bridge/service.hpp"
#include "features/slashing_watch/repo.hpp"
#include "features/slashing_watch/service.hpp"
#include "features/slashing_watch/task.hpp"
#include "store/db/db.hpp"
#include "support/error_of.hpp"
#include "support/peer_exchanges.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::features::slashing_watch {
namespace {

using test_support::error_of;

const std::string kOwner = "0x1111111111111111111111111111111111111111";
const std::string kProviderA = "0xaaaa000000000000000000000000000000000001";
const std::string kProviderB = "0xbbbb000000000000000000000000000000000002";
constexpr std::uint64_t kGenesis = 1'000'000;
const proofs::ChainTiming kTiming{kGenesis, 300, 120};  // a window of 120 s for small steps

using CheckCall = std::tuple<std::string, std::string, std::uint64_t, std::uint64_t>;  // call, provider, period, step

// The contract as the watch sees it: datasets of one slot unless scripted empty, proven checks,
// reports that fail or succeed, and every call in order.
class ScriptedSlashingChain final : public SlashingChain {
 public:
  bool wallet = true;
  std::set<std::tuple<std::string, std::uint64_t>> empty_datasets;  // provider, period
  std::set<std::tuple<std::string, std::uint64_t>> proven_checks;
  std::set<std::tuple<std::string, std::uint64_t>> failing_reads;
  int failing_reports = 0;
  // While set, every report fails with it: the owner's wallet page turned it down.
  std::optional<NodeError> report_refusal;
  // When set, the first report waits until the gate opens; every call of it is counted.
  bool hold_first_report = false;
  mutable runtime::AsyncMutex<> gate;
  mutable std::atomic<int> reports_entered{0};
  mutable std::vector<CheckCall> calls;

  std::string signer_address() const override {
    if (!wallet) {
      throw NodeError::coded("No wallet to sign the transaction: create, import or connect one first.",
                             ErrorCode::Locked);
    }
    return kOwner;
  }
  runtime::Task<proofs::ChainTiming> timing() const override { co_return kTiming; }
  runtime::Task<bool> proven(std::string, std::string provider, std::uint64_t period,
                             std::uint64_t step) const override {
    calls.emplace_back("proven", provider, period, step);
    co_return proven_checks.contains({provider, period});
  }
  runtime::Task<std::uint64_t> dataset_slots(std::string, std::string provider, std::uint64_t period,
                                             std::uint64_t step) const override {
    calls.emplace_back("dataset", provider, period, step);
    if (failing_reads.contains({provider, period})) throw NodeError::chain("connection refused");
    co_return empty_datasets.contains({provider, period}) ? 0 : 1;
  }
  runtime::Task<std::string> report_missed_proof(std::string, std::string provider, std::uint64_t period,
                                                 std::uint64_t step) const override {
    calls.emplace_back("report", provider, period, step);
    if (++reports_entered == 1 && hold_first_report) co_await gate.lock();
    if (report_refusal) throw *report_refusal;
    if (failing_reports > 0) {
      --const_cast<ScriptedSlashingChain*>(this)->failing_reports;
      throw NodeError::chain("The transaction was reverted (0x01).");
    }
    co_return "0x" + std::string(64, 'a');
  }

  std::vector<CheckCall> reports() const {
    std::vector<CheckCall> sent;
    for (const auto& call : calls) {
      if (std::get<0>(call) == "report") sent.push_back(call);
    }
    return sent;
  }
};

class SlashingWatchTest : public ::testing::Test {
 protected:
  // An order of `checks` checks `step` periods apart with one slot per (provider, first period).
  void mirror_order(std::uint64_t order_id, std::uint64_t step, std::uint64_t checks,
                    const std::vector<std::pair<std::string, std::uint64_t>>& slots, std::uint8_t status = 1) {
    runtime::block_on(pool.run(
        [](db::Connection& c, std::uint64_t id, std::uint64_t s, std::uint64_t n,
           std::vector<std::pair<std::string, std::uint64_t>> held, std::uint8_t st) {
          chain_sync::OrderTerms terms;
          terms.owner = kOwner;
          terms.price = "1";
          terms.per_check = "1";
          terms.step = s;
          terms.checks = n;
          chain_sync::upsert_order(c, id, terms, 0);
          for (std::uint32_t i = 0; i < held.size(); ++i) {
            chain_sync::SlotState slot;
            slot.order_id = id;
            slot.slot = i;
            slot.root = "0x" + std::string(64, '0');
            slot.provider = held[i].first;
            slot.status = st;
            slot.collateral = "0";
            slot.first_period = held[i].second;
            chain_sync::upsert_slot(c, slot);
          }
        },
        order_id, step, checks, slots, status));
  }
  void set_now(std::uint64_t period, std::uint64_t into) {
    clock->advance(std::chrono::seconds(static_cast<std::int64_t>(kTiming.opens(period) + into - clock->now())));
  }
  ScanResult scan() { return runtime::block_on(scan_once(*watch)); }
  std::int64_t awaiting_approval() {
    return runtime::block_on(pool.run([](db::Connection& c) { return repo::count_awaiting_approval(c); }));
  }
  std::vector<std::tuple<std::string, std::string, std::string, std::string>> outbox_rows() {
    return runtime::block_on(pool.run([](db::Connection& c) {
      return c.query_all<std::tuple<std::string, std::string, std::string, std::string>>(
          "SELECT business_key, kind, payload, state FROM outbox ORDER BY id");
    }));
  }

  vortan::testing::TempDir dir;
  db::Pool pool = runtime::block_on(db::open(dir.path() / "node.db"));
  std::shared_ptr<runtime::VirtualClock> clock =
      std::make_shared<runtime::VirtualClock>(kGenesis - 1, runtime::VirtualClock::Mode::Manual);
  std::shared_ptr<chain_sync::ChainSyncService> mirror = std::make_shared<chain_sync::ChainSyncService>(pool, clock, 0);
  std::shared_ptr<ScriptedSlashingChain> chain = std::make_shared<ScriptedSlashingChain>();
  std::shared_ptr<SlashingWatch> watch = std::make_shared<SlashingWatch>(pool, mirror, chain, clock);
};

TEST_F(SlashingWatchTest, CandidatesInOrderOnceEach) {
  // Order 2 is listed first (newest first) and holds provider B's slot, yet provider A's checks
  // come first. Orders 1 and 3 share provider A, step 1 and period 5: one candidate, one report.
  mirror_order(1, 1, 3, {{kProviderA, 5}});
  mirror_order(2, 1, 2, {{kProviderB, 4}, {kProviderA, 4}});
  mirror_order(3, 1, 1, {{kProviderA, 5}});
  mirror_order(4, 1, 9, {{kProviderB, 1}}, 3);  // cancelled: never a candidate
  set_now(7, 200);                              // period 7's window (120 s) has closed
  const auto result = scan();
  EXPECT_EQ(result.reported, 6u);
  EXPECT_FALSE(result.first_error);
  const std::vector<CheckCall> expected = {{"report", kProviderA, 4, 1}, {"report", kProviderA, 5, 1},
                                           {"report", kProviderA, 6, 1}, {"report", kProviderA, 7, 1},
                                           {"report", kProviderB, 4, 1}, {"report", kProviderB, 5, 1}};
  EXPECT_EQ(chain->reports(), expected);
  const auto rows = outbox_rows();
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0], std::make_tuple("missed_proof:" + kProviderA + ":4:1", std::string("report_missed_proof"),
                                     std::string(), std::string("confirmed")));

  // The next scan finds every report recorded: no chain call at all, then or later.
  chain->calls.clear();
  EXPECT_EQ(scan().reported, 0u);
  EXPECT_EQ(scan().reported, 0u);
  EXPECT_TRUE(chain->calls.empty());
}

TEST_F(SlashingWatchTest, HandledChecksCostNoMoreCalls) {
  mirror_order(1, 1, 10, {{kProviderA, 2}});
  set_now(5, 10);  // period 5's window is open: checks 2, 3 and 4 are past due
  // Check 2 was reported by an earlier run of the node.
  runtime::block_on(pool.run([](db::Connection& c) {
    c.execute("INSERT INTO outbox (business_key, kind, payload, state, tx_hash, created_at, updated_at) VALUES (?, "
              "'report_missed_proof', '', 'confirmed', '0x01', 1, 1)",
              "missed_proof:" + kProviderA + ":2:1");
  }));
  chain->empty_datasets = {{kProviderA, 3}};
  chain->proven_checks = {{kProviderA, 4}};
  EXPECT_EQ(scan().reported, 0u);
  EXPECT_EQ(chain->calls, (std::vector<CheckCall>{{"dataset", kProviderA, 3, 1},
                                                  {"dataset", kProviderA, 4, 1},
                                                  {"proven", kProviderA, 4, 1}}));
  chain->calls.clear();
  EXPECT_EQ(scan().reported, 0u);
  EXPECT_TRUE(chain->calls.empty());
  EXPECT_EQ(outbox_rows().size(), 1u);
}

TEST_F(SlashingWatchTest, FailedReportIsTriedAgain) {
  mirror_order(1, 1, 1, {{kProviderA, 3}});
  set_now(3, 120);  // the window of check 3 closes at exactly this second
  chain->failing_reports = 1;
  logging::Capture logs;
  const auto first = scan();
  EXPECT_EQ(first.reported, 0u);
  ASSERT_TRUE(first.first_error) << "the claim tells why nothing was sent";
  EXPECT_EQ(first.first_error->display(), "chain: The transaction was reverted (0x01).");
  const auto failed = logs.find("chưa kích hoạt được phạt");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, logging::Level::Info);
  EXPECT_EQ(failed[0].field("error"), "chain: The transaction was reverted (0x01).");
  EXPECT_EQ(outbox_rows(), (std::vector<std::tuple<std::string, std::string, std::string, std::string>>{
                               {"missed_proof:" + kProviderA + ":3:1", "report_missed_proof", "", "pending"}}))
      << "kept as still to send";

  const auto second = scan();
  EXPECT_EQ(second.reported, 1u);
  EXPECT_EQ(second.sent, std::vector<std::string>{"0x" + std::string(64, 'a')});
  EXPECT_EQ(logs.find("đã kích hoạt phạt provider trượt bằng chứng").size(), 1u);
  const auto tx = runtime::block_on(pool.run([](db::Connection& c) {
    return c.query_one<std::string>("SELECT tx_hash FROM outbox WHERE business_key = ?",
                                    "missed_proof:" + kProviderA + ":3:1");
  }));
  EXPECT_EQ(tx, "0x" + std::string(64, 'a'));
  EXPECT_EQ(chain->reports().size(), 2u);
}

TEST_F(SlashingWatchTest, AReportTurnedDownInTheBrowserWalletWaitsForTheUser) {
  // Every send opens an approval page in the owner's browser: a refusal must not bring a new page
  // every few seconds.
  const std::vector<std::pair<const char*, NodeError>> refusals = {
      {"rejected", NodeError::coded("User rejected the request.", ErrorCode::Unauthorized)},
      {"left unanswered", NodeError::coded(std::string(metamask_bridge::kBrowserTimeoutText), ErrorCode::NotReady)},
  };
  std::uint64_t order = 1;
  for (const auto& [name, refusal] : refusals) {
    SCOPED_TRACE(name);
    chain->calls.clear();
    mirror_order(order, 1, 1, {{kProviderA, 3 + order}});
    set_now(3 + order, 120);
    chain->report_refusal = refusal;
    EXPECT_EQ(scan().reported, 0u);
    for (int i = 0; i < 5; ++i) scan();
    EXPECT_EQ(chain->reports().size(), 1u) << "the watch's own scans leave it to the user";

    // The user claims: asked once more, and turned down once more it waits again.
    runtime::block_on(scan_once(*watch, ScanReason::User));
    EXPECT_EQ(chain->reports().size(), 2u);
    scan();
    EXPECT_EQ(chain->reports().size(), 2u);

    chain->report_refusal.reset();
    EXPECT_EQ(runtime::block_on(scan_once(*watch, ScanReason::User)).reported, 1u);
    scan();
    EXPECT_EQ(chain->reports().size(), 3u) << "reported: nothing more to send";
    ++order;
  }
  EXPECT_TRUE(turned_down_in_wallet(NodeError::coded("User rejected the request.", ErrorCode::Unauthorized)));
  EXPECT_FALSE(turned_down_in_wallet(NodeError::coded("The wallet is locked.", ErrorCode::Locked)));
  EXPECT_FALSE(turned_down_in_wallet(NodeError::coded("Not onboarded yet.", ErrorCode::NotReady)));
  EXPECT_FALSE(turned_down_in_wallet(NodeError::chain("The transaction was reverted (0x01).")));
}

TEST_F(SlashingWatchTest, AReportTurnedDownInTheBrowserWalletOutlivesTheNewestTenChecksAndARestart) {
  mirror_order(1, 1, 12, {{kProviderA, 3}});  // checks 3 to 14
  set_now(3, 120);
  chain->report_refusal = NodeError::coded("User rejected the request.", ErrorCode::Unauthorized);
  EXPECT_EQ(scan().reported, 0u);
  EXPECT_EQ(awaiting_approval(), 1);

  // Eleven more checks close and are reported: check 3 is no longer among the slot's newest ten.
  chain->report_refusal.reset();
  set_now(14, 120);
  EXPECT_EQ(scan().reported, 10u);
  EXPECT_EQ(awaiting_approval(), 1);

  // After a restart the watch's own scans still leave it to the user, whose claim sends it.
  watch = std::make_shared<SlashingWatch>(pool, mirror, chain, clock);
  chain->calls.clear();
  EXPECT_EQ(scan().reported, 0u);
  EXPECT_TRUE(chain->reports().empty());
  const auto claimed = runtime::block_on(scan_once(*watch, ScanReason::User));
  EXPECT_EQ(claimed.reported, 1u);
  EXPECT_EQ(chain->reports(), (std::vector<CheckCall>{{"report", kProviderA, 3, 1}}));
  EXPECT_EQ(awaiting_approval(), 0);
  const auto state = runtime::block_on(pool.run([](db::Connection& c) {
    return c.query_one<std::string>("SELECT state FROM outbox WHERE business_key = ?",
                                    "missed_proof:" + kProviderA + ":3:1");
  }));
  EXPECT_EQ(state, "confirmed");

  // A waiting report whose check turns out proven, or whose send fails for another reason, no
  // longer waits for the user.
  mirror_order(2, 1, 1, {{kProviderB, 20}});
  mirror_order(3, 1, 1, {{kProviderB, 21}});
  set_now(22, 0);
  chain->report_refusal = NodeError::coded(std::string(metamask_bridge::kBrowserTimeoutText), ErrorCode::NotReady);
  EXPECT_EQ(scan().reported, 0u);
  EXPECT_EQ(awaiting_approval(), 2);
  chain->proven_checks = {{kProviderB, 20}};
  chain->report_refusal = NodeError::chain("The transaction was reverted (0x01).");
  EXPECT_EQ(runtime::block_on(scan_once(*watch, ScanReason::User)).reported, 0u);
  EXPECT_EQ(awaiting_approval(), 0);
}

TEST_F(SlashingWatchTest, AReportThatCouldNotBeSentOutlivesTheNewestTenChecksAndARestart) {
  // The owner's wallet has no ETH for gas, then an endpoint refuses the send: the watch's own scans
  // keep trying, and the report is not lost once the check has left its slot's newest ten.
  mirror_order(1, 1, 12, {{kProviderA, 3}});  // checks 3 to 14
  set_now(3, 120);
  chain->report_refusal = NodeError::chain("Insufficient funds for gas * price + value");
  EXPECT_EQ(scan().reported, 0u);
  set_now(14, 120);
  chain->report_refusal = NodeError::chain("The endpoint refused the request (HTTP 503).");
  const auto refused = scan();
  EXPECT_EQ(refused.reported, 0u);
  ASSERT_TRUE(refused.first_error);
  EXPECT_EQ(refused.first_error->text(), "The endpoint refused the request (HTTP 503).");
  const auto reason = runtime::block_on(pool.run([](db::Connection& c) {
    return c.query_one<std::string>("SELECT error FROM outbox WHERE business_key = ?",
                                    "missed_proof:" + kProviderA + ":3:1");
  }));
  EXPECT_EQ(reason, "chain: The endpoint refused the request (HTTP 503).");
  EXPECT_EQ(awaiting_approval(), 0) << "nothing for the user to approve in a wallet";

  // After a restart, with the endpoint back, the watch's own scan sends check 3 among the rest.
  watch = std::make_shared<SlashingWatch>(pool, mirror, chain, clock);
  chain->report_refusal.reset();
  chain->calls.clear();
  EXPECT_EQ(scan().reported, 11u);
  EXPECT_EQ(chain->reports().front(), (CheckCall{"report", kProviderA, 3, 1}));
  const auto unconfirmed = runtime::block_on(pool.run([](db::Connection& c) {
    return c.query_one<std::int64_t>("SELECT COUNT(*) FROM outbox WHERE state <> 'confirmed'");
  }));
  EXPECT_EQ(unconfirmed, 0);
}

TEST_F(SlashingWatchTest, AKeptReportTheMarketNoLongerTakesNeedsNoMoreWork) {
  // Each kept report, then a reason it needs no send any more: its row goes and no scan asks again.
  ChainFailure reported_already{ChainFailure::Reason::Reverted};
  const auto selector = chain::abi::selector("AlreadyReported()");
  reported_already.revert_data.assign(selector.begin(), selector.end());
  struct Case {
    const char* name;
    std::function<void(ScriptedSlashingChain&, const std::string&, std::uint64_t)> settle;
  };
  const std::vector<Case> cases = {
      {"reported already", [&](ScriptedSlashingChain& c, const std::string&, std::uint64_t) {
         c.report_refusal = NodeError::chain("execution reverted", reported_already);
       }},
      {"proven", [](ScriptedSlashingChain& c, const std::string& p, std::uint64_t period) {
         c.proven_checks.insert({p, period});
       }},
      {"an empty dataset", [](ScriptedSlashingChain& c, const std::string& p, std::uint64_t period) {
         c.empty_datasets.insert({p, period});
       }},
  };
  std::uint64_t order = 1;
  for (const auto& [name, settle] : cases) {
    SCOPED_TRACE(name);
    const std::uint64_t period = 3 + 2 * order;
    mirror_order(order, 1, 1, {{kProviderA, period}});
    set_now(period, 120);
    chain->report_refusal = NodeError::chain("connection refused");
    EXPECT_EQ(scan().reported, 0u);
    EXPECT_EQ(std::get<3>(outbox_rows().back()), "pending");
    chain->report_refusal.reset();
    settle(*chain, kProviderA, period);
    const auto result = scan();
    EXPECT_EQ(result.reported, 0u);
    EXPECT_FALSE(result.first_error) << result.first_error->display();
    EXPECT_TRUE(outbox_rows().empty());
    chain->report_refusal.reset();
    chain->calls.clear();
    scan();
    EXPECT_TRUE(chain->reports().empty());
    ++order;
  }
}

TEST_F(SlashingWatchTest, ALockedWalletParksTheReportsUntilItChanges) {
  std::atomic<std::uint64_t> generation{0};
  watch = std::make_shared<SlashingWatch>(pool, mirror, chain, clock, [&generation] { return generation.load(); });
  mirror_order(1, 1, 1, {{kProviderA, 3}, {kProviderB, 3}});
  set_now(4, 0);
  chain->report_refusal = NodeError::coded("The wallet is locked or not connected.", ErrorCode::Locked);
  logging::Capture logs;
  EXPECT_EQ(scan().reported, 0u);
  const std::vector<CheckCall> one_try = {
      {"dataset", kProviderA, 3, 1}, {"proven", kProviderA, 3, 1}, {"report", kProviderA, 3, 1}};
  EXPECT_EQ(chain->calls, one_try) << "provider B's report waits as well";
  for (int i = 0; i < 3; ++i) scan();
  EXPECT_EQ(chain->calls, one_try) << "no chain reads while the wallet stays as it was";
  EXPECT_EQ(logs.find("chưa kích hoạt được phạt").size(), 1u);
  EXPECT_EQ(awaiting_approval(), 0) << "nothing for the user to approve";

  // The wallet is unlocked: the next scan reports both.
  chain->report_refusal.reset();
  ++generation;
  EXPECT_EQ(scan().reported, 2u);
  EXPECT_EQ(chain->reports().size(), 3u);
}

TEST_F(SlashingWatchTest, AReportWhoseRecordFailsIsStillAmongTheSent) {
  mirror_order(1, 1, 1, {{kProviderA, 3}});
  set_now(4, 0);
  runtime::block_on(pool.run([](db::Connection& c) {
    c.execute("CREATE TRIGGER refuse_reports BEFORE INSERT ON outbox BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  }));
  const auto result = scan();
  EXPECT_EQ(result.reported, 0u);
  EXPECT_EQ(result.sent, std::vector<std::string>{"0x" + std::string(64, 'a')});
  EXPECT_TRUE(result.first_error);
  EXPECT_TRUE(outbox_rows().empty());
}

TEST_F(SlashingWatchTest, BadRowsAndFailingChecksAreSkipped) {
  mirror_order(1, 1, 1, {{kProviderA, 3}});
  mirror_order(2, 1, 1, {{kProviderB, 3}});
  mirror_order(3, 1, 1, {{kProviderB, 2}});
  mirror_order(4, 1, 1, {{"0x12", 3}});  // listed first: the first error is its
  runtime::block_on(
      pool.run([](db::Connection& c) { c.execute("UPDATE chain_slots SET first_period = -4 WHERE order_id = 3"); }));
  chain->failing_reads = {{kProviderA, 3}};
  set_now(4, 0);
  logging::Capture logs;
  const auto result = scan();
  // The malformed rows and provider A's failing read are logged and passed over; B is reported.
  EXPECT_EQ(result.reported, 1u);
  EXPECT_EQ(chain->reports(), (std::vector<CheckCall>{{"report", kProviderB, 3, 1}}));
  ASSERT_TRUE(result.first_error);
  EXPECT_EQ(result.first_error->text(), "Invalid address.");
  EXPECT_EQ(logs.find("canh phạt lỗi").size(), 3u);

  // The read works again: A is reported by the next scan.
  chain->failing_reads.clear();
  EXPECT_EQ(scan().reported, 1u);
}

TEST_F(SlashingWatchTest, NoCandidatesBeforeTheirTime) {
  mirror_order(1, 1, 5, {{kProviderA, 3}});
  // The clock starts a second before genesis.
  EXPECT_EQ(scan().reported, 0u);
  set_now(3, 119);  // check 3's window is still open and it is the first check
  EXPECT_EQ(scan().reported, 0u);
  EXPECT_TRUE(chain->calls.empty());
}

TEST_F(SlashingWatchTest, ConcurrentScansReportOnce) {
  mirror_order(1, 1, 1, {{kProviderA, 3}});
  set_now(4, 0);
  const auto results = runtime::block_on([](std::shared_ptr<SlashingWatch> shared) -> runtime::Task<std::uint64_t> {
    const auto executor = co_await boost::asio::this_coro::executor;
    auto first = runtime::spawn_job(executor, scan_once(*shared));
    auto second = runtime::spawn_job(executor, scan_once(*shared));
    const auto a = co_await first.join();
    const auto b = co_await second.join();
    co_return a.reported + b.reported;
  }(watch));
  EXPECT_EQ(results, 1u);
  EXPECT_EQ(chain->reports().size(), 1u);
}

TEST_F(SlashingWatchTest, AScanDoesNotWaitBehindAnotherOnesReport) {
  mirror_order(1, 1, 1, {{kProviderA, 3}, {kProviderB, 3}});
  set_now(4, 0);
  chain->hold_first_report = true;
  auto closed = chain->gate.try_lock();
  ASSERT_TRUE(closed);
  runtime::Runtime rt{2};
  ScanResult first;
  std::thread background([&] { first = rt.block_on(scan_once(*watch)); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (chain->reports_entered == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(chain->reports_entered, 1) << "the first scan is reporting provider A";

  // A claim meanwhile passes A over and reports B without waiting for A's report to be mined.
  const runtime::SystemClock wall;
  auto outcome = rt.block_on(runtime::race(scan_once(*watch), wall.sleep(std::chrono::seconds(5))));
  EXPECT_EQ(outcome.index(), 0u) << "the second scan waited behind the first";
  if (outcome.index() == 0) {
    EXPECT_EQ(std::get<0>(outcome).reported, 1u);
  }

  closed.reset();
  background.join();
  EXPECT_EQ(first.reported, 1u);
  EXPECT_EQ(chain->reports(), (std::vector<CheckCall>{{"report", kProviderA, 3, 1}, {"report", kProviderB, 3, 1}}));
}

TEST_F(SlashingWatchTest, NoWalletEndsEveryScan) {
  chain->wallet = false;
  mirror_order(1, 1, 1, {{kProviderA, 3}});
  set_now(4, 0);
  const auto error = error_of(scan_once(*watch));
  EXPECT_EQ(error.code(), ErrorCode::Locked);

  // The loop logs the failed scan at debug level and ends at its pause once cancelled (the clock
  // moves only by hand: the pause never ends by itself).
  logging::Capture logs;
  runtime::CancelToken cancel;
  runtime::Runtime rt{2};
  auto loop = boost::asio::co_spawn(rt.executor(), run(watch, std::chrono::seconds(5), cancel), boost::asio::use_future);
  ASSERT_TRUE(vortan::testing::eventually([&] { return !logs.find("canh phạt lỗi").empty(); }));
  cancel.cancel();
  ASSERT_TRUE(vortan::testing::eventually([&] { return loop.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_NO_THROW(loop.get());
  const auto failed = logs.find("canh phạt lỗi");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, logging::Level::Debug);
  EXPECT_TRUE(chain->calls.empty());
}

TEST_F(SlashingWatchTest, TheStopEndsTheLoopWhileAReportIsUnderWay) {
  // A report waits for its transaction's answer, which the endpoint never gives.
  mirror_order(1, 1, 1, {{kProviderA, 3}});
  set_now(4, 0);
  chain->hold_first_report = true;
  auto closed = chain->gate.try_lock();
  ASSERT_TRUE(closed);
  runtime::Runtime rt{2};
  runtime::CancelToken cancel;
  auto loop = boost::asio::co_spawn(rt.executor(), run(watch, std::chrono::seconds(5), cancel), boost::asio::use_future);
  ASSERT_TRUE(vortan::testing::eventually([&] { return chain->reports_entered == 1; }));
  cancel.cancel();
  EXPECT_TRUE(vortan::testing::eventually([&] { return loop.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }))
      << "the loop still waits on the report";
  closed.reset();
  if (loop.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    EXPECT_NO_THROW(loop.get());
  }
  // The check's claim went with the scan cut off: the next scan reports it.
  EXPECT_EQ(scan().reported, 1u);
  EXPECT_EQ(chain->reports().size(), 2u);
}

}  // namespace
}  // namespace vortan::features::slashing_watch
