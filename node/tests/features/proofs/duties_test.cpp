// The provider's duties after proving, over a real database file and the real shard store, with a
// scripted contract (the dev-chain scenario proves the real one): the reward settlement (closed
// checks, empty pools, retries under the same key, a later-matched slot, a failing order), the
// contract watch (each slot status and its action, releases only after two passes agree, the
// withdrawal with its self-reports), the contract proof status of each held shard, and the few
// chain reads a pass makes beside the node's mirror.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/logging.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/virtual_clock.hpp"
#include "features/offers/repo.hpp"
#include "features/proofs/prover.hpp"
#include "features/proofs/repo.hpp"
#include "features/proofs/service.hpp"
#include "store/db/db.hpp"
#include "support/stored_shards.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::features::proofs {
namespace {

const std::string kDutyOwner = "0x1111111111111111111111111111111111111111";
const chain::Address kDutyProvider = *chain::Address::parse("0x2222222222222222222222222222222222222222");
const chain::Address kOtherProvider = *chain::Address::parse("0x3333333333333333333333333333333333333333");
constexpr std::uint64_t kDutyGenesis = 1'000'000;
const ChainTiming kDutyTiming{kDutyGenesis, 300, 120};  // step 1: a window of 120 s

using SlotKey = std::pair<std::uint64_t, std::uint32_t>;
using CheckKey = std::pair<std::uint64_t, std::uint64_t>;

offers::ChainSlot slot_of(offers::SlotStatus status, std::uint64_t first_period, chain::Address provider = kDutyProvider) {
  offers::ChainSlot slot;
  slot.status = status;
  slot.first_period = first_period;
  slot.provider = provider;
  slot.collateral = 40;
  return slot;
}

// The contract as the duties need it. A settlement that pays out empties the pool and, like the
// real port, records its key as confirmed unless told not to.
class DutiesContract final : public ProofsChain {
 public:
  explicit DutiesContract(db::Pool pool) : pool_(std::move(pool)) {}

  bool wallet = true;
  std::map<SlotKey, offers::ChainSlot> slots;
  bool every_slot_open = false;  // answers an open slot for every index not scripted
  std::set<std::uint64_t> failing_pool_orders;
  mutable std::map<CheckKey, chain::U128> pools;
  bool settlement_pays = true;
  bool settlement_confirms = true;
  bool withdrawal_fails = false;
  std::set<std::uint64_t> proven_periods;
  mutable int slot_reads = 0;
  std::chrono::milliseconds slot_read_time{0};  // how long each slot read takes, on the real clock
  int slot_read_turns = 0;                      // or how many turns of the executor it gives up first
  mutable std::atomic<int> slot_reads_out{0};
  mutable std::atomic<int> most_slot_reads_out{0};
  mutable int pool_reads = 0;
  mutable std::vector<std::string> writes;  // business keys in order

  chain::Address signer_address() const override {
    if (!wallet) throw NodeError::coded("No wallet to sign the transaction.", ErrorCode::Locked);
    return kDutyProvider;
  }
  runtime::Task<ChainTiming> timing() const override { co_return kDutyTiming; }
  runtime::Task<core::Digest> period_seed(std::uint64_t) const override { co_return core::Digest{}; }
  runtime::Task<std::vector<DatasetSlot>> dataset_slots(chain::Address, chain::Address, std::uint64_t,
                                                        std::uint64_t) const override {
    co_return std::vector<DatasetSlot>{};
  }
  runtime::Task<bool> proven(chain::Address, chain::Address, std::uint64_t period, std::uint64_t) const override {
    co_return proven_periods.contains(period);
  }
  runtime::Task<std::optional<offers::ChainSlot>> get_slot(std::uint64_t order_id, std::uint32_t slot) const override {
    ++slot_reads;
    if (slot_read_time.count() > 0) {
      const int out = ++slot_reads_out;
      for (int most = most_slot_reads_out; out > most && !most_slot_reads_out.compare_exchange_weak(most, out);) {
      }
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, slot_read_time);
      co_await timer.async_wait(boost::asio::use_awaitable);
      --slot_reads_out;
    }
    if (slot_read_turns > 0) {
      const int out = ++slot_reads_out;
      for (int most = most_slot_reads_out; out > most && !most_slot_reads_out.compare_exchange_weak(most, out);) {
      }
      const auto executor = co_await boost::asio::this_coro::executor;
      for (int turn = 0; turn < slot_read_turns; ++turn) co_await boost::asio::post(executor, boost::asio::use_awaitable);
      --slot_reads_out;
    }
    const auto found = slots.find({order_id, slot});
    if (found != slots.end()) co_return found->second;
    if (every_slot_open) co_return slot_of(offers::SlotStatus::Open, 0);
    co_return std::nullopt;
  }
  runtime::Task<chain::U128> reward_pool(std::uint64_t order_id, std::uint64_t check) const override {
    ++pool_reads;
    if (failing_pool_orders.contains(order_id)) throw NodeError::chain("connection refused");
    co_return pools[{order_id, check}];
  }
  runtime::Task<std::string> open_period(std::string, std::uint64_t) const override { co_return ""; }
  runtime::Task<std::string> submit_proof(std::string, chain::Address, std::uint64_t, std::uint64_t, chain::Bytes,
                                          std::uint64_t, chain::Bytes) const override {
    co_return "";
  }
  runtime::Task<std::string> settle_rewards(std::string key, std::uint64_t order_id,
                                            std::uint64_t check) const override {
    writes.push_back(key);
    if (!settlement_pays) throw NodeError::chain("The transaction was reverted (0x02).");
    pools[{order_id, check}] = settlement_confirms ? 0 : pools[{order_id, check}];
    if (settlement_confirms) co_await confirm(key);
    co_return tx_;
  }
  runtime::Task<std::string> withdraw_collateral(std::string key, std::uint64_t, std::uint32_t) const override {
    writes.push_back(key);
    if (withdrawal_fails) throw NodeError::chain("The transaction was reverted (0x03).");
    co_await confirm(key);
    co_return tx_;
  }
  runtime::Task<std::string> report_missed_proof(std::string key, chain::Address, chain::Address, std::uint64_t,
                                                 std::uint64_t) const override {
    writes.push_back(key);
    co_await confirm(key);
    co_return tx_;
  }

  runtime::Task<void> confirm(std::string key) const {
    co_await pool_.run(
        [](db::Connection& c, const std::string& k) {
          c.execute("INSERT INTO outbox (business_key, kind, payload, state, tx_hash, created_at, updated_at) "
                    "VALUES (?, 'test', '0x', 'confirmed', '0x01', 1, 1)",
                    k);
        },
        std::move(key));
  }

 private:
  db::Pool pool_;
  std::string tx_ = "0x" + std::string(64, 'f');
};

// The node's mirror as a table: the slots it holds and each order's settled checks.
class ScriptedMirror final : public SlotMirror {
 public:
  std::map<SlotKey, offers::ChainSlot> slots;
  std::map<std::uint64_t, std::set<std::uint64_t>> settled;

  runtime::Task<std::map<SlotKey, offers::ChainSlot>> slots_of(chain::Address provider) const override {
    std::map<SlotKey, offers::ChainSlot> held;
    for (const auto& [key, slot] : slots) {
      if (slot.provider == provider) held.emplace(key, slot);
    }
    co_return held;
  }
  runtime::Task<std::map<std::uint32_t, offers::ChainSlot>> order_slots(std::uint64_t order_id) const override {
    std::map<std::uint32_t, offers::ChainSlot> of_order;
    for (const auto& [key, slot] : slots) {
      if (key.first == order_id) of_order.emplace(key.second, slot);
    }
    co_return of_order;
  }
  runtime::Task<std::set<std::uint64_t>> settled_checks(std::uint64_t order_id) const override {
    const auto found = settled.find(order_id);
    co_return found == settled.end() ? std::set<std::uint64_t>{} : found->second;
  }
};

class ProofDutiesTest : public ::testing::Test {
 protected:
  ProofDutiesTest() {
    service = std::make_shared<ProofService>(pool, storage, receipts, contract,
                                             prover::new_prover(config::ProverConfig{}, dir.path() / "prover"), clock);
  }

  static storage::StoredShard row(std::uint64_t order_id, std::uint32_t slot, std::optional<std::uint64_t> first,
                                  std::uint64_t step, std::uint64_t checks) {
    storage::StoredShard shard;
    shard.order_id = order_id;
    shard.slot = slot;
    shard.owner = kDutyOwner;
    shard.first_period = first;
    shard.step = step;
    shard.checks = checks;
    return shard;
  }
  // A matched shard on disk with its schedule.
  storage::StoredShard hold(std::uint64_t order_id, std::uint64_t first, std::uint64_t checks,
                            const std::string& owner = kDutyOwner) {
    test_support::store_test_shard(*storage, order_id, 0, std::string(64, 'x'), owner, storage::ShardState::Matched);
    runtime::block_on(pool.run(
        [](db::Connection& c, std::int64_t id, std::int64_t f, std::int64_t n) {
          c.execute("UPDATE stored_shards SET step = 1, checks = ?, first_period = ? WHERE order_id = ?", n, f, id);
        },
        static_cast<std::int64_t>(order_id), static_cast<std::int64_t>(first), static_cast<std::int64_t>(checks)));
    return *runtime::block_on(storage->find_shard(order_id, 0));
  }
  PassTime at(std::uint64_t period, std::uint64_t into) const {
    return PassTime{kDutyTiming, period, kDutyTiming.opens(period) + into};
  }
  void settle(PassTime time, const std::vector<storage::StoredShard>& rows) {
    runtime::block_on(service->settle_closed_checks(time, rows));
  }
  void watch(PassTime time) {
    const auto rows = runtime::block_on(storage->list_by_state(storage::ShardState::Matched));
    runtime::block_on(service->watch_contracts(time, rows));
  }
  std::optional<storage::StoredShard> shard(std::uint64_t order_id) {
    return runtime::block_on(storage->find_shard(order_id, 0));
  }

  vortan::testing::TempDir dir;
  db::Pool pool = runtime::block_on(db::open(dir.path() / "node.db"));
  std::shared_ptr<runtime::VirtualClock> clock =
      std::make_shared<runtime::VirtualClock>(kDutyGenesis, runtime::VirtualClock::Mode::Manual);
  std::shared_ptr<storage::StorageService> storage =
      std::make_shared<storage::StorageService>(pool, dir.path() / "storage", 1u << 30, clock);
  std::shared_ptr<offers::OfferService> receipts = std::make_shared<offers::OfferService>(storage, nullptr, nullptr, clock, pool);
  std::shared_ptr<DutiesContract> contract = std::make_shared<DutiesContract>(pool);
  std::shared_ptr<ProofService> service;
};

TEST_F(ProofDutiesTest, SettlementTable) {
  // Order 1: this provider's slot 0 from period 5, one check per period, three checks. Check c
  // closes from a start period b at the deadline of period b + c + 1: genesis + (b + c + 1) × 300 + 120.
  struct Case {
    const char* name;
    std::optional<std::uint64_t> first_period;
    std::optional<offers::ChainSlot> other_slot;
    chain::U128 pool;
    PassTime time;
    int slot_reads;
    int pool_reads;
    std::vector<std::string> writes;
  };
  const std::string key = "settle_rewards:1:0:5";
  const std::vector<Case> cases = {
      {"the first check not closed: no read at all", 5, std::nullopt, 7, at(6, 119), 0, 0, {}},
      {"no first period: never settled", std::nullopt, std::nullopt, 7, at(20, 0), 0, 0, {}},
      {"an empty pool is marked without a transaction", 5, std::nullopt, 0, at(6, 120), 1, 1, {}},
      {"a pool shared out and confirmed", 5, std::nullopt, 7, at(6, 120), 1, 1, {key}},
      {"a slot matched two periods later holds the check back", 5, slot_of(offers::SlotStatus::Matched, 7), 7,
       at(6, 120), 2, 0, {}},
      {"that check settles once it closes from the later start", 5, slot_of(offers::SlotStatus::Matched, 7), 7,
       at(8, 120), 2, 1, {"settle_rewards:1:0:7"}},
      {"a later slot that is not matched does not count", 5, slot_of(offers::SlotStatus::Cancelled, 7), 7,
       at(6, 120), 2, 1, {key}},
  };
  for (const auto& c : cases) {
    contract = std::make_shared<DutiesContract>(pool);
    service = std::make_shared<ProofService>(pool, storage, receipts, contract, nullptr, clock);
    runtime::block_on(pool.run([](db::Connection& conn) { conn.execute("DELETE FROM outbox"); }));
    if (c.other_slot) contract->slots[{1, 1}] = *c.other_slot;
    contract->pools[{1, 0}] = c.pool;
    settle(c.time, {row(1, 0, c.first_period, 1, 3)});
    EXPECT_EQ(contract->slot_reads, c.slot_reads) << c.name;
    EXPECT_EQ(contract->pool_reads, c.pool_reads) << c.name;
    EXPECT_EQ(contract->writes, c.writes) << c.name;

    // A settled check costs nothing in the next pass of the same period.
    const int pools_before = contract->pool_reads;
    settle(c.time, {row(1, 0, c.first_period, 1, 3)});
    if (c.writes.size() == 1 || c.pool == 0) {
      EXPECT_EQ(contract->pool_reads, pools_before) << c.name;
    }
  }
}

TEST_F(ProofDutiesTest, UnconfirmedSettlementIsRetriedWithTheSameKey) {
  contract->pools[{1, 0}] = 7;
  contract->settlement_confirms = false;
  const auto rows = std::vector<storage::StoredShard>{row(1, 0, 5, 1, 3)};
  settle(at(6, 120), rows);
  settle(at(6, 200), rows);
  contract->settlement_pays = false;  // a failed transaction is only logged, and tried again
  settle(at(7, 0), rows);
  EXPECT_EQ(contract->writes, std::vector<std::string>(3, "settle_rewards:1:0:5"));

  // Paid out by someone else: the pool reads 0 and the check is marked.
  contract->pools[{1, 0}] = 0;
  settle(at(7, 10), rows);
  const int reads = contract->pool_reads;
  settle(at(7, 20), rows);
  EXPECT_EQ(contract->pool_reads, reads);
  EXPECT_EQ(contract->writes.size(), 3u);
}

TEST_F(ProofDutiesTest, FailingOrderDoesNotStopLaterOrders) {
  contract->failing_pool_orders = {1};
  contract->pools[{2, 0}] = 7;
  logging::Capture logs;
  settle(at(6, 120), {row(1, 0, 5, 1, 3), row(1, 2, 5, 1, 3), row(2, 1, 5, 1, 3)});
  EXPECT_EQ(contract->writes, (std::vector<std::string>{"settle_rewards:2:0:5"}));
  const auto failed = logs.find("chia thưởng lỗi");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, logging::Level::Warn);
  EXPECT_EQ(failed[0].field("order_id"), "1");
}

TEST_F(ProofDutiesTest, OrderStartReadsAtMostTheMarketsSlots) {
  contract->every_slot_open = true;
  contract->slots[{1, 600}] = slot_of(offers::SlotStatus::Matched, 9, kOtherProvider);
  EXPECT_EQ(runtime::block_on(service->order_start(1, 3, 5, 6)), std::optional<std::uint64_t>(9));
  EXPECT_EQ(contract->slot_reads, 1023);  // indices 0..1023 but its own
  contract->every_slot_open = false;
  contract->slot_reads = 0;
  EXPECT_EQ(runtime::block_on(service->order_start(2, 0, 5, 6)), std::optional<std::uint64_t>(5));
  EXPECT_EQ(contract->slot_reads, 1);  // index 1 is unknown: the scan ends
}

TEST_F(ProofDutiesTest, WithAMirrorTheDutiesAskTheChainABoundedFewReadsPerPass) {
  // Twenty contracts from period 5, one check per period: at period 8, 120 s in, checks 0, 1 and 2
  // of each have closed. The mirror has seen orders 1 to 12 matched, not 13 to 20 yet, and order
  // 1's checks 0 and 1 shared out.
  constexpr std::uint64_t kOrders = 20;
  constexpr std::uint64_t kMirrored = 12;
  auto mirror = std::make_shared<ScriptedMirror>();
  service->read_slots_from(mirror);
  for (std::uint64_t order = 1; order <= kOrders; ++order) {
    hold(order, 5, 10);
    contract->slots[{order, 0}] = slot_of(offers::SlotStatus::Matched, 5);
    if (order <= kMirrored) mirror->slots[{order, 0}] = slot_of(offers::SlotStatus::Matched, 5);
  }
  mirror->settled[1] = {0, 1};
  const auto rows = runtime::block_on(storage->list_by_state(storage::ShardState::Matched));
  ASSERT_EQ(rows.size(), kOrders);

  // The settlement reads no slot, and this pass's pools only; later passes go on where it stopped,
  // never reading a check the mirror shows shared out (order 1's check 2, then 3 of each of the
  // 11 others), and the orders the mirror has not seen matched wait for it.
  settle(at(8, 120), rows);
  EXPECT_EQ(contract->slot_reads, 0);
  EXPECT_EQ(contract->pool_reads, static_cast<int>(kPoolReadsPerPass));
  for (int pass = 0; pass < 10; ++pass) settle(at(8, 120), rows);
  EXPECT_EQ(contract->pool_reads, 1 + 3 * static_cast<int>(kMirrored - 1));
  EXPECT_EQ(contract->slot_reads, 0);

  // The watch and the screens each ask the chain of a few of the slots the mirror lacks.
  runtime::block_on(service->watch_contracts(at(8, 120), rows));
  EXPECT_EQ(contract->slot_reads, static_cast<int>(kSlotFallbackReadsPerPass));
  const auto records = runtime::block_on(service->contract_proof_status());
  EXPECT_EQ(contract->slot_reads, 2 * static_cast<int>(kSlotFallbackReadsPerPass));
  ASSERT_EQ(records.size(), kOrders);
  std::size_t shown = 0;
  for (const auto& record : records) {
    if (record.order_id <= kMirrored) {
      EXPECT_EQ(record.chain_status, "matched") << record.order_id;
    }
    if (record.chain_status) ++shown;
  }
  EXPECT_EQ(shown, kMirrored + kSlotFallbackReadsPerPass);
}

TEST_F(ProofDutiesTest, WatchStatusTable) {
  // Every row is held from period 4 or 5 with checks one period apart; the pass is at period 8,
  // 60 s in. A contract from period 4 with three checks has run its course (its last window
  // closed at period 7); one from period 5 ends at period 8 but its last window is still open.
  struct Case {
    const char* name;
    std::uint64_t first;
    std::uint64_t checks;
    offers::ChainSlot slot;
    std::optional<std::string_view> release;
  };
  const std::vector<Case> cases = {
      {"open", 5, 3, slot_of(offers::SlotStatus::Open, 5), std::nullopt},
      {"unknown", 5, 3, slot_of(offers::SlotStatus::Unknown, 5), std::nullopt},
      {"terminated", 5, 3, slot_of(offers::SlotStatus::Terminated, 5), kReleaseTerminated},
      {"cancelled", 5, 3, slot_of(offers::SlotStatus::Cancelled, 5), kReleaseNotOurs},
      {"withdrawn", 5, 3, slot_of(offers::SlotStatus::Withdrawn, 5), kReleaseWithdrawn},
      {"matched to another provider", 5, 3, slot_of(offers::SlotStatus::Matched, 5, kOtherProvider), kReleaseNotOurs},
      {"ours and still running", 5, 10, slot_of(offers::SlotStatus::Matched, 5), std::nullopt},
      {"ours, ended, its last window open", 5, 3, slot_of(offers::SlotStatus::Matched, 5), std::nullopt},
      {"ours and run its course", 4, 3, slot_of(offers::SlotStatus::Matched, 4), kReleaseWithdrawn},
  };
  std::vector<std::filesystem::path> files;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    files.push_back(hold(i + 1, cases[i].first, cases[i].checks).path);
    contract->slots[{i + 1, 0}] = cases[i].slot;
  }
  const std::uint64_t finished = cases.size();
  // Of the finished contract's checks (periods 4, 5, 6): 4 proven here, 5 proven on chain.
  runtime::block_on(pool.run([](db::Connection& c) {
    repo::set_state(c, kDutyOwner, 4, 1, ProofState::Accepted, std::nullopt, std::nullopt, std::nullopt, 1);
  }));
  contract->proven_periods = {5};

  watch(at(8, 60));  // one pass calls for releases but deletes nothing
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(shard(i + 1)->state, storage::ShardState::Matched) << cases[i].name;
    EXPECT_TRUE(std::filesystem::exists(files[i])) << cases[i].name;
  }
  EXPECT_EQ(contract->writes, (std::vector<std::string>{"report_missed_proof:" + kDutyOwner + ":6:1",
                                                        "withdraw_collateral:" + std::to_string(finished) + ":0"}));
  contract->slots[{finished, 0}] = slot_of(offers::SlotStatus::Withdrawn, 4);

  watch(at(8, 70));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto after = shard(i + 1);
    if (cases[i].release) {
      EXPECT_EQ(after->state, storage::ShardState::Released) << cases[i].name;
      EXPECT_EQ(after->error, std::string(*cases[i].release)) << cases[i].name;
      EXPECT_FALSE(std::filesystem::exists(files[i])) << cases[i].name;
    } else {
      EXPECT_EQ(after->state, storage::ShardState::Matched) << cases[i].name;
      EXPECT_TRUE(std::filesystem::exists(files[i])) << cases[i].name;
    }
  }
  EXPECT_EQ(contract->writes.size(), 2u);
}

TEST_F(ProofDutiesTest, SingleWrongReadDeletesNothing) {
  const auto held = hold(1, 5, 10);
  const std::vector<offers::SlotStatus> reads = {offers::SlotStatus::Terminated, offers::SlotStatus::Matched,
                                                 offers::SlotStatus::Terminated};
  for (const auto status : reads) {
    contract->slots[{1, 0}] = slot_of(status, 5);
    watch(at(8, 0));
  }
  EXPECT_EQ(shard(1)->state, storage::ShardState::Matched);
  EXPECT_TRUE(std::filesystem::exists(held.path));
  watch(at(8, 10));  // the second terminated read in a row
  EXPECT_EQ(shard(1)->state, storage::ShardState::Released);
  EXPECT_FALSE(std::filesystem::exists(held.path));
}

TEST_F(ProofDutiesTest, ConfirmedWithdrawalOnlyReleases) {
  hold(1, 4, 3);
  contract->slots[{1, 0}] = slot_of(offers::SlotStatus::Matched, 4);
  runtime::block_on(contract->confirm("withdraw_collateral:1:0"));
  contract->writes.clear();
  watch(at(8, 0));
  watch(at(8, 10));
  EXPECT_EQ(shard(1)->state, storage::ShardState::Released);
  EXPECT_EQ(shard(1)->error, std::string(kReleaseWithdrawn));
  EXPECT_TRUE(contract->writes.empty());
}

TEST_F(ProofDutiesTest, FailedWithdrawalWaitsForTheNextPeriod) {
  hold(1, 4, 3, "0x12");  // an owner text that is no address: no self-reports, still a withdrawal
  contract->slots[{1, 0}] = slot_of(offers::SlotStatus::Matched, 4);
  contract->withdrawal_fails = true;
  logging::Capture logs;
  watch(at(8, 0));
  watch(at(8, 100));
  EXPECT_EQ(contract->writes, (std::vector<std::string>{"withdraw_collateral:1:0"}));
  ASSERT_EQ(logs.find("theo dõi hợp đồng lỗi").size(), 1u);
  watch(at(9, 0));
  EXPECT_EQ(contract->writes.size(), 2u);
  EXPECT_EQ(shard(1)->state, storage::ShardState::Matched);
}

TEST_F(ProofDutiesTest, WatchNeedsASigningWalletAndAFileInsideTheFolder) {
  const auto held = hold(1, 5, 10);
  contract->slots[{1, 0}] = slot_of(offers::SlotStatus::Terminated, 5);
  contract->wallet = false;
  logging::Capture logs;
  watch(at(8, 0));
  watch(at(8, 10));
  EXPECT_EQ(contract->slot_reads, 0);
  EXPECT_TRUE(logs.records().empty());

  // A row whose file lies outside the storage folder is never deleted.
  contract->wallet = true;
  const auto outside = dir.path() / "elsewhere.bin";
  std::ofstream(outside) << "keep me";
  runtime::block_on(pool.run(
      [](db::Connection& c, const std::string& path) { c.execute("UPDATE stored_shards SET path = ?", path); },
      (dir.path() / "storage" / ".." / "elsewhere.bin").string()));
  watch(at(8, 20));
  watch(at(8, 30));
  EXPECT_TRUE(std::filesystem::exists(outside));
  EXPECT_TRUE(std::filesystem::exists(held.path));
  EXPECT_EQ(shard(1)->state, storage::ShardState::Matched);
  const auto failed = logs.find("theo dõi hợp đồng lỗi");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("error"), "storage: The shard file lies outside the storage folder.");
}

TEST_F(ProofDutiesTest, ContractProofStatus) {
  // Period 129 of a contract with step 3: a miss at period 100 is recent until period 130.
  clock->advance(std::chrono::seconds(kDutyTiming.opens(129) - kDutyGenesis));
  test_support::store_test_shard(*storage, 1, 0, std::string(64, 'a'), kDutyOwner, storage::ShardState::Received);
  test_support::store_test_shard(*storage, 2, 0, std::string(64, 'b'), kDutyOwner, storage::ShardState::Rejected);
  test_support::store_test_shard(*storage, 3, 0, std::string(64, 'c'), kDutyOwner, storage::ShardState::Released);
  test_support::store_test_shard(*storage, 4, 0, std::string(64, 'd'), kDutyOwner, storage::ShardState::Matched);
  test_support::store_test_shard(*storage, 5, 0, std::string(64, 'e'), kDutyOwner, storage::ShardState::Matching);
  runtime::block_on(pool.run([](db::Connection& c) {
    c.execute("UPDATE stored_shards SET step = 3, checks = 40, first_period = 90, per_check = '3', collateral = '9'");
    c.execute("UPDATE stored_shards SET error = ? WHERE order_id = 3", std::string(kReleaseTerminated));
    c.execute("UPDATE stored_shards SET created_at = order_id");
    for (std::uint64_t period = 90; period < 105; period += 3) {
      repo::set_state(c, kDutyOwner, period, 3, ProofState::Accepted, std::nullopt, std::nullopt, std::nullopt, 1);
    }
    repo::set_state(c, kDutyOwner, 91, 3, ProofState::Accepted, std::nullopt, std::nullopt, std::nullopt, 1);
    offers::repo::upsert_receipt(c, kDutyOwner, 126, 3, 17, "0x");  // the check before the latest (129)
  }));
  auto missed = slot_of(offers::SlotStatus::Matched, 0);
  missed.last_miss_period = 100;
  missed.collateral = 6;  // the miss sent 3 of the 9 locked to the owner
  contract->slots[{4, 0}] = missed;  // order 5's slot cannot be read

  auto records = runtime::block_on(service->contract_proof_status());
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].order_id, 5u);  // newest first
  EXPECT_EQ(records[0].chain_status, std::nullopt);
  EXPECT_EQ(records[0].collateral, "9");
  EXPECT_EQ(records[0].miss_count, 0u);
  EXPECT_EQ(records[1].order_id, 4u);
  EXPECT_EQ(records[1].chain_status, "matched");
  EXPECT_EQ(records[1].collateral, "9") << "what the match locked";
  EXPECT_EQ(records[1].collateral_remaining, "6") << "what the chain still holds";
  EXPECT_EQ(records[1].first_period, 90u);  // 0 on chain: the stored one
  EXPECT_EQ(records[1].miss_count, 1u);
  EXPECT_EQ(records[1].earned, "10");  // 5 accepted on the grid × (3 × 7500 / 10000 = 2)
  EXPECT_EQ(records[1].speed_points, 17u);
  EXPECT_EQ(records[2].order_id, 3u);
  EXPECT_EQ(records[2].state, "released");
  EXPECT_EQ(records[2].miss_count, 2u);
  EXPECT_EQ(records[2].chain_status, std::nullopt);

  clock->advance(std::chrono::seconds(300));  // period 130: the miss is no longer recent
  contract->slots[{5, 0}] = slot_of(offers::SlotStatus::Terminated, 90);
  records = runtime::block_on(service->contract_proof_status());
  EXPECT_EQ(records[1].miss_count, 0u);
  EXPECT_EQ(records[0].miss_count, 2u);
  EXPECT_EQ(records[0].chain_status, "terminated");
}

TEST_F(ProofDutiesTest, AContractShowsTheCollateralTheChainStillHolds) {
  // Each contract locked 9 when it was matched. Order 1 runs (the chain holds 9), order 2 was
  // terminated a moment ago (the chain holds 0, the shard not released yet), order 3 was
  // terminated and released, order 4 ended and its collateral came back, order 5 is not read.
  for (std::uint64_t order = 1; order <= 5; ++order) hold(order, 1, 10);
  runtime::block_on(pool.run([](db::Connection& c) {
    c.execute("UPDATE stored_shards SET collateral = '9'");
    c.execute("UPDATE stored_shards SET state = 'released', error = ? WHERE order_id = 3", std::string(kReleaseTerminated));
    c.execute("UPDATE stored_shards SET state = 'released', error = ? WHERE order_id = 4", std::string(kReleaseWithdrawn));
  }));
  auto running = slot_of(offers::SlotStatus::Matched, 1);
  running.collateral = 9;
  auto terminated = slot_of(offers::SlotStatus::Terminated, 1);
  terminated.collateral = 0;
  contract->slots[{1, 0}] = running;
  contract->slots[{2, 0}] = terminated;

  const auto records = runtime::block_on(service->contract_proof_status());
  std::map<std::uint64_t, std::pair<std::string, std::string>> shown;
  for (const auto& record : records) shown[record.order_id] = {record.collateral, record.collateral_remaining};
  const std::map<std::uint64_t, std::pair<std::string, std::string>> expected{
      {1, {"9", "9"}}, {2, {"9", "0"}}, {3, {"9", "0"}}, {4, {"9", "0"}}, {5, {"9", "9"}}};
  EXPECT_EQ(shown, expected);
}

TEST_F(ProofDutiesTest, ContractProofStatusReadsEveryHeldSlotAtOnce) {
  // A slow endpoint costs the hosting screen one read's time, not one per contract held.
  for (std::uint64_t order = 1; order <= 5; ++order) hold(order, 1, 10);
  contract->every_slot_open = true;
  contract->slot_read_time = std::chrono::milliseconds(200);
  const auto records = runtime::block_on(service->contract_proof_status());
  EXPECT_EQ(records.size(), 5u);
  EXPECT_EQ(contract->slot_reads, 5);
  EXPECT_EQ(contract->most_slot_reads_out.load(), 5);
}

TEST_F(ProofDutiesTest, ContractProofStatusKeepsAFewSlotReadsInFlight) {
  // Each read lets every other task run many times before it answers: without a bound every held
  // contract's read would be out at once.
  constexpr std::uint64_t kHeld = 5 * kSlotReadsAtOnce;
  for (std::uint64_t order = 1; order <= kHeld; ++order) hold(order, 1, 10);
  contract->slots[{kHeld, 0}] = slot_of(offers::SlotStatus::Terminated, 1);
  contract->every_slot_open = true;
  contract->slot_read_turns = 50;
  const auto records = runtime::block_on(service->contract_proof_status());
  EXPECT_EQ(contract->slot_reads, static_cast<int>(kHeld));
  EXPECT_EQ(contract->most_slot_reads_out.load(), static_cast<int>(kSlotReadsAtOnce));
  ASSERT_EQ(records.size(), kHeld);
  for (const auto& record : records) {
    EXPECT_EQ(record.chain_status, record.order_id == kHeld ? "terminated" : "open") << record.order_id;
  }
}

}  // namespace
}  // namespace vortan::features::proofs
