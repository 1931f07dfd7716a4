// Proving and submitting one check over a real database file, the real storage service and the
// mock prover, with a scripted contract (the dev-chain tests prove the real one): attempts and
// giving up, a check already proven, an empty dataset, a missing shard, public values that do not
// match, a proof finished at the deadline, the receipt attached from the previous check, and one
// pass of the loop (periods opened, owners in order, nothing before genesis).
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/virtual_clock.hpp"
#include "features/offers/repo.hpp"
#include "features/proofs/prover.hpp"
#include "features/proofs/repo.hpp"
#include "features/proofs/service.hpp"
#include "store/db/db.hpp"
#include "vortan/core/abi.hpp"
#include "vortan/core/merkle/keccak.hpp"
#include "support/error_of.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::features::proofs {
namespace {

using test_support::error_of;

const std::string kOwner = "0x1111111111111111111111111111111111111111";
const std::string kProvider = "0x2222222222222222222222222222222222222222";
constexpr std::uint64_t kGenesis = 1'000'000;

struct Submission {
  std::string key;
  chain::Bytes proof;
  std::uint64_t points = 0;
  chain::Bytes signature;
};

// The contract as these cases need it: which checks are proven, the dataset, what was submitted.
class ScriptedContract final : public ProofsChain {
 public:
  std::set<std::uint64_t> proven_periods;
  std::vector<DatasetSlot> dataset;
  mutable std::vector<Submission> submissions;
  mutable std::map<std::uint64_t, core::Digest> seeds;
  mutable std::vector<std::string> opened;
  bool opening_draws_seed = true;
  // The submission reaches the chain and is mined, but its answer is lost on the way back.
  bool submission_answer_lost = false;

  chain::Address signer_address() const override { return *chain::Address::parse(kProvider); }
  runtime::Task<ChainTiming> timing() const override { co_return ChainTiming{kGenesis, 300, 120}; }
  runtime::Task<core::Digest> period_seed(std::uint64_t period) const override { co_return seeds[period]; }
  runtime::Task<std::vector<DatasetSlot>> dataset_slots(chain::Address, chain::Address, std::uint64_t,
                                                        std::uint64_t) const override {
    co_return dataset;
  }
  runtime::Task<bool> proven(chain::Address, chain::Address, std::uint64_t period, std::uint64_t) const override {
    co_return proven_periods.contains(period);
  }
  runtime::Task<std::optional<offers::ChainSlot>> get_slot(std::uint64_t, std::uint32_t) const override {
    co_return std::nullopt;
  }
  runtime::Task<chain::U128> reward_pool(std::uint64_t, std::uint64_t) const override { co_return 0; }
  runtime::Task<std::string> open_period(std::string key, std::uint64_t period) const override {
    opened.push_back(key);
    if (opening_draws_seed) seeds[period].fill(0x42);
    co_return "0x" + std::string(64, 'd');
  }
  runtime::Task<std::string> submit_proof(std::string key, chain::Address, std::uint64_t, std::uint64_t,
                                          chain::Bytes proof, std::uint64_t points,
                                          chain::Bytes signature) const override {
    submissions.push_back({key, proof, points, signature});
    if (submission_answer_lost) {
      const_cast<std::set<std::uint64_t>&>(proven_periods).insert(5);
      throw NodeError::chain("The chain endpoint did not answer within 30 s.",
                             ChainFailure{.reason = ChainFailure::Reason::TimedOut});
    }
    co_return "0x" + std::string(64, 'e');
  }
  runtime::Task<std::string> settle_rewards(std::string, std::uint64_t, std::uint64_t) const override { co_return ""; }
  runtime::Task<std::string> withdraw_collateral(std::string, std::uint64_t, std::uint32_t) const override {
    co_return "";
  }
  runtime::Task<std::string> report_missed_proof(std::string, chain::Address, chain::Address, std::uint64_t,
                                                 std::uint64_t) const override {
    co_return "";
  }
};

// The mock prover with a hook that may change its answer, fail it or move the clock, counting runs.
class HookedProver final : public Prover {
 public:
  std::function<void(ProofOut&)> hook;
  mutable std::atomic<int> runs{0};

  runtime::Task<ProofOut> prove(ProveInput input) const override {
    ++runs;
    ProofOut out = co_await mock_->prove(std::move(input));
    if (hook) hook(out);
    co_return out;
  }

 private:
  std::shared_ptr<const Prover> mock_ = prover::new_prover(config::ProverConfig{}, "unused");
};

class CheckProvingTest : public ::testing::Test {
 protected:
  CheckProvingTest() {
    contract->dataset = {{7, 0}, {9, 2}};
    service = std::make_shared<ProofService>(pool, storage, receipts, contract, hooked, clock);
    clock->advance(std::chrono::seconds(5 * 300));  // period 5 has just opened
  }

  void store(std::uint64_t order_id, std::uint32_t slot, std::uint8_t fill) {
    storage::NewStoredShard shard;
    shard.order_id = order_id;
    shard.slot = slot;
    shard.owner = kOwner;
    shard.root.fill(fill);
    shard.leaf_count = 300;
    shard.size = 9600;
    shard.path = dir.path() / "s.bin";
    shard.step = 1;
    shard.checks = 10;
    runtime::block_on(storage->record_shard(shard, storage::ShardState::Matched));
  }
  void store_matched(std::uint64_t order_id, std::uint32_t slot, std::uint8_t fill, const std::string& owner) {
    store(order_id, slot, fill);
    runtime::block_on(pool.run([order_id, slot, owner](db::Connection& c) {
      c.execute("UPDATE stored_shards SET owner = ?, first_period = 5 WHERE order_id = ? AND slot = ?", owner,
                static_cast<std::int64_t>(order_id), static_cast<std::int64_t>(slot));
    }));
  }

  std::optional<std::string> submit(std::uint64_t period = 5) {
    return runtime::block_on(service->submit_check(seed, kOwner, period, 1, ChainTiming{kGenesis, 300, 120}));
  }
  NodeError submit_error(std::uint64_t period = 5) {
    return error_of(service->submit_check(seed, kOwner, period, 1, ChainTiming{kGenesis, 300, 120}));
  }
  std::optional<ProofRecord> row(std::uint64_t period = 5) {
    return runtime::block_on(pool.run([period](db::Connection& c) { return repo::get(c, kOwner, period, 1); }));
  }

  vortan::testing::TempDir dir;
  db::Pool pool = runtime::block_on(db::open(dir.path() / "node.db"));
  std::shared_ptr<runtime::VirtualClock> clock =
      std::make_shared<runtime::VirtualClock>(kGenesis, runtime::VirtualClock::Mode::Manual);
  std::shared_ptr<storage::StorageService> storage =
      std::make_shared<storage::StorageService>(pool, dir.path() / "shards", 1u << 30, clock);
  std::shared_ptr<offers::OfferService> receipts = std::make_shared<offers::OfferService>(storage, nullptr, nullptr, clock, pool);
  std::shared_ptr<ScriptedContract> contract = std::make_shared<ScriptedContract>();
  std::shared_ptr<HookedProver> hooked = std::make_shared<HookedProver>();
  std::shared_ptr<ProofService> service;
  core::Digest seed = [] {
    core::Digest s{};
    s.fill(0x5a);
    return s;
  }();
};

TEST_F(CheckProvingTest, ProvesSubmitsAndRecords) {
  store(7, 0, 0xaa);
  store(9, 2, 0xbb);
  const auto tx = submit();
  ASSERT_EQ(tx, "0x" + std::string(64, 'e'));
  ASSERT_EQ(contract->submissions.size(), 1u);
  EXPECT_EQ(contract->submissions[0].key, "submit_proof:" + kOwner + ":5:1");
  EXPECT_EQ(contract->submissions[0].points, 0u);
  EXPECT_TRUE(contract->submissions[0].signature.empty());

  // The proof is Keccak-256 of seed ‖ digest of (root, leaf count) per slot in dataset order ‖ 16.
  core::Digest a{}, b{};
  a.fill(0xaa);
  b.fill(0xbb);
  const service::DatasetRecord records[] = {{a, 300}, {b, 300}};
  const auto values = core::abi_words_with_16(seed, service::dataset_digest(records));
  const auto proof = core::merkle::keccak256(core::ByteSlice(values.data(), values.size()));
  EXPECT_EQ(contract->submissions[0].proof, chain::Bytes(proof.begin(), proof.end()));

  const auto stored = row();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->state, ProofState::Accepted);
  EXPECT_EQ(stored->tx_hash, tx);
  EXPECT_EQ(stored->attempts, 1u);
  EXPECT_EQ(stored->slots, 2u);
  EXPECT_TRUE(stored->prove_ms.has_value());

  // Accepted is final.
  EXPECT_EQ(submit(), std::nullopt);
  EXPECT_EQ(hooked->runs.load(), 1);
}

TEST_F(CheckProvingTest, NothingToDo) {
  // Already proven on chain: accepted without a run, keeping what the row had.
  runtime::block_on(pool.run([](db::Connection& c) {
    repo::set_state(c, kOwner, 5, 1, ProofState::Failed, 77, std::string("0xold"), std::string("x"), 1);
  }));
  contract->proven_periods = {5};
  EXPECT_EQ(submit(), std::nullopt);
  auto stored = row();
  EXPECT_EQ(stored->state, ProofState::Accepted);
  EXPECT_EQ(stored->prove_ms, 77u);
  EXPECT_EQ(stored->tx_hash, "0xold");
  EXPECT_EQ(stored->error, std::nullopt);

  // An empty dataset writes no row.
  contract->dataset.clear();
  EXPECT_EQ(submit(6), std::nullopt);
  EXPECT_FALSE(row(6));
  EXPECT_EQ(hooked->runs.load(), 0);

  const auto bad_owner = error_of(service->submit_check(seed, "0x12", 5, 1, ChainTiming{kGenesis, 300, 120}));
  EXPECT_EQ(bad_owner.text(), "Invalid data owner address: 0x12.");
}

TEST_F(CheckProvingTest, MissingShardFailsWithoutCountingAttempts) {
  store(7, 0, 0xaa);
  for (int pass = 0; pass < 4; ++pass) {
    const auto error = submit_error();
    EXPECT_EQ(error.kind(), NodeError::Kind::Storage);
    EXPECT_EQ(error.text(), "Shard 9/2 is missing, so the proof cannot be generated.");
  }
  const auto stored = row();
  EXPECT_EQ(stored->state, ProofState::Failed);
  EXPECT_EQ(stored->attempts, 0u);
  EXPECT_EQ(stored->error, "Shard 9/2 is missing, so the proof cannot be generated.");
  EXPECT_EQ(hooked->runs.load(), 0);
}

TEST_F(CheckProvingTest, BadAnswersCountAttemptsAndTheCheckIsTriedAgainWhileItsWindowIsOpen) {
  store(7, 0, 0xaa);
  store(9, 2, 0xbb);
  struct Case {
    const char* name;
    std::function<void(ProofOut&)> hook;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"one byte short", [](ProofOut& out) { out.public_values.resize(out.public_values.size() - 2); },
       "The proof's public values do not match the dataset."},
      {"one byte changed", [](ProofOut& out) { out.public_values.back() = out.public_values.back() == '0' ? '1' : '0'; },
       "The proof's public values do not match the dataset."},
      {"a proof that is not hex", [](ProofOut& out) { out.proof = "0xzz"; }, "The prover returned non-hex output."},
  };
  std::uint64_t attempts = 0;
  for (const auto& c : cases) {
    hooked->hook = c.hook;
    const auto error = submit_error();
    EXPECT_EQ(error.kind(), NodeError::Kind::Prover) << c.name;
    EXPECT_EQ(error.text(), c.error) << c.name;
    const auto stored = row();
    EXPECT_EQ(stored->state, ProofState::Failed) << c.name;
    EXPECT_EQ(stored->error, c.error) << c.name;
    EXPECT_EQ(stored->attempts, ++attempts) << c.name;
    EXPECT_TRUE(stored->prove_ms.has_value()) << c.name;
  }
  hooked->hook = nullptr;
  // Three failed attempts do not give up a check whose window is open: the fourth lands.
  EXPECT_TRUE(submit().has_value());
  EXPECT_EQ(hooked->runs.load(), 4);
  EXPECT_EQ(contract->submissions.size(), 1u);
  EXPECT_EQ(row()->state, ProofState::Accepted);
}

TEST_F(CheckProvingTest, AProofMinedWhileItsAnswerWasLostIsRecordedAccepted) {
  store(7, 0, 0xaa);
  store(9, 2, 0xbb);
  contract->submission_answer_lost = true;
  EXPECT_EQ(submit(), std::nullopt);
  EXPECT_EQ(row()->state, ProofState::Accepted);
  EXPECT_EQ(row()->error, std::nullopt);
  EXPECT_EQ(contract->submissions.size(), 1u);
}

TEST_F(CheckProvingTest, FinishingAtTheDeadlineSendsNothing) {
  store(7, 0, 0xaa);
  store(9, 2, 0xbb);
  // Period 5 opens at genesis + 1500; its window is 120 s. The proof ends exactly at the deadline.
  hooked->hook = [this](ProofOut&) { clock->advance(std::chrono::seconds(120)); };
  const auto error = submit_error();
  EXPECT_TRUE(error.text().starts_with("Generating the proof took ")) << error.text();
  EXPECT_TRUE(error.text().ends_with(" ms and missed the submission window.")) << error.text();
  EXPECT_TRUE(contract->submissions.empty());
  EXPECT_EQ(row()->state, ProofState::Failed);

  // One second earlier is in time.
  clock->advance(std::chrono::seconds(300 - 120));  // period 6 has just opened
  hooked->hook = [this](ProofOut&) { clock->advance(std::chrono::seconds(119)); };
  EXPECT_TRUE(submit(6));
}

TEST_F(CheckProvingTest, AttachesThePreviousChecksReceipt) {
  store(7, 0, 0xaa);
  store(9, 2, 0xbb);
  const std::string signature = "0x" + std::string(130, 'c');
  runtime::block_on(pool.run([signature](db::Connection& c) {
    offers::repo::upsert_receipt(c, kOwner, 4, 1, 42, signature);
    offers::repo::upsert_receipt(c, kOwner, 5, 1, 9, "0xnothex");
  }));
  // The previous check not proven: no receipt.
  ASSERT_TRUE(submit());
  EXPECT_EQ(contract->submissions.back().points, 0u);
  // Proven: its receipt goes along; a signature that is not hex goes as an empty one.
  clock->advance(std::chrono::seconds(300));
  contract->proven_periods = {5};
  ASSERT_TRUE(submit(6));
  EXPECT_EQ(contract->submissions.back().points, 9u);
  EXPECT_TRUE(contract->submissions.back().signature.empty());
  EXPECT_EQ(row(6)->receipt_points, 9u);
}

TEST_F(CheckProvingTest, PassOpensPeriodsAndProvesOwnersInOrder) {
  const std::string second_owner = "0x0333333333333333333333333333333333333333";
  store_matched(7, 0, 0xaa, kOwner);
  store_matched(9, 2, 0xbb, kOwner);  // the same owner, step and check: one due check
  store_matched(11, 0, 0xcc, second_owner);

  // A period whose seed stays zero after opening: every due check tries once, none counts as failed.
  contract->opening_draws_seed = false;
  auto summary = runtime::block_on(service->run_round());
  EXPECT_EQ(summary.period, 5u);
  EXPECT_TRUE(summary.submitted.empty());
  EXPECT_TRUE(summary.failed.empty());
  EXPECT_EQ(contract->opened, (std::vector<std::string>{"open_period:5", "open_period:5"}));
  EXPECT_EQ(hooked->runs.load(), 0);

  contract->opening_draws_seed = true;
  summary = runtime::block_on(service->run_round());
  ASSERT_EQ(summary.submitted.size(), 2u);
  EXPECT_EQ(summary.submitted[0], (DueCheck{second_owner, 5, 1}));  // "0x03…" sorts before "0x11…"
  EXPECT_EQ(summary.submitted[1], (DueCheck{kOwner, 5, 1}));
  EXPECT_EQ(contract->opened.size(), 3u) << "a good seed is read once and kept for the pass";
  ASSERT_EQ(contract->submissions.size(), 2u);
  EXPECT_EQ(contract->submissions[0].key, "submit_proof:" + second_owner + ":5:1");

  // Before genesis a pass does nothing.
  auto early_clock = std::make_shared<runtime::VirtualClock>(kGenesis - 1, runtime::VirtualClock::Mode::Manual);
  auto early = std::make_shared<ProofService>(pool, storage, receipts, contract, hooked, early_clock);
  summary = runtime::block_on(early->run_round());
  EXPECT_EQ(summary.period, std::nullopt);
  EXPECT_EQ(contract->submissions.size(), 2u);
}

}  // namespace
}  // namespace vortan::features::proofs
