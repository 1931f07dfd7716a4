// The proof alerts of the hosting screens over a real database file and the real shard store, the
// contract scripted only for its timing (the one thing the alerts read from it), on a virtual
// clock: which failed proofs are still reported, terminated contracts, and the checks whose proof
// is late, with the timing and without it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime/runtime.hpp"
#include "base/runtime/virtual_clock.hpp"
#include "features/proofs/prover.hpp"
#include "features/proofs/repo.hpp"
#include "features/proofs/service.hpp"
#include "store/db/db.hpp"
#include "support/stored_shards.hpp"
#include "test_support/error_of.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::features::proofs {
namespace {

// Runs the alert listing of a proof service against rows written straight into a temporary
// database, so each test decides exactly what the service finds. The fixture shares one pool, one
// manual clock and one scripted contract among the services it builds; tests write proof and shard
// rows, move the clock forward and then ask for the alerts. What the market would report, such as
// the causes of terminations and counted misses, is passed in as arguments. The later tests take a
// storage folder away and put it back, and check both the alert list and the callback of the proof
// pass. Times come from the constants here, so a change to the timing shifts the expected results
// of nearly every test.
const std::string kAlertOwner = "0x1111111111111111111111111111111111111111";
// Sorts before the first owner in byte order, which is why it comes first wherever a test expects
// alerts of both owners.
const std::string kAlertOtherOwner = "0x0000000000000000000000000000000000000001";
constexpr std::uint64_t kAlertGenesis = 1'000'000;
const ChainTiming kAlertTiming{kAlertGenesis, 300, 120};  // step 1: a window of 120 s, its middle at 60 s

// Scripted market: only timing() matters to the alerts, and the other calls give empty, zero or
// false answers so that the interface is complete. With no dataset slots returned, a proof pass
// run in these tests gets no work from the contract.
class AlertTimingContract final : public ProofsChain {
 public:
  // Read at each call of timing(), so a test can switch the failure on after the service has been
  // built with this contract.
  bool timing_fails = false;

  chain::Address signer_address() const override { return chain::Address{}; }
  runtime::Task<ChainTiming> timing() const override {
    // Thrown inside a coroutine, so the error reaches whoever awaits the task, as a failed chain
    // read would.
    if (timing_fails) throw NodeError::chain("connection refused");
    co_return kAlertTiming;
  }
  runtime::Task<core::Digest> period_seed(std::uint64_t) const override { co_return core::Digest{}; }
  runtime::Task<std::vector<DatasetSlot>> dataset_slots(chain::Address, chain::Address, std::uint64_t,
                                                        std::uint64_t) const override {
    co_return std::vector<DatasetSlot>{};
  }
  runtime::Task<bool> proven(chain::Address, chain::Address, std::uint64_t, std::uint64_t) const override {
    co_return false;
  }
  runtime::Task<std::optional<offers::ChainSlot>> get_slot(std::uint64_t, std::uint32_t) const override {
    co_return std::nullopt;
  }
  runtime::Task<chain::U128> reward_pool(std::uint64_t, std::uint64_t) const override { co_return 0; }
  runtime::Task<std::string> open_period(std::string, std::uint64_t) const override { co_return ""; }
  runtime::Task<std::string> submit_proof(std::string, chain::Address, std::uint64_t, std::uint64_t, chain::Bytes,
                                          std::uint64_t, chain::Bytes) const override {
    co_return "";
  }
  runtime::Task<std::string> settle_rewards(std::string, std::uint64_t, std::uint64_t) const override {
    co_return "";
  }
  runtime::Task<std::string> withdraw_collateral(std::string, std::uint64_t, std::uint32_t) const override {
    co_return "";
  }
  runtime::Task<std::string> report_missed_proof(std::string, chain::Address, chain::Address, std::uint64_t,
                                                 std::uint64_t) const override {
    co_return "";
  }
};

// One row of the proofs table as a test wants it. A missing error and an empty one are different
// inputs: the first gets a default message in the alert, the second stays empty.
struct AlertProofRow {
  std::string owner;
  std::uint64_t period;
  std::uint64_t step;
  ProofState state;
  std::optional<std::string> error;
};

// Holds everything a proof service needs. The members are initialized in the order they are
// declared, and each one uses those above it: the folder, then the database in it, then the clock,
// the storage and the receipts. Reordering them would hand an unbuilt object to a later one; on
// destruction the service goes first and the folder last.
class ProofAlertsTest : public ::testing::Test {
 protected:
  ProofAlertsTest() {
    // Built in the constructor body, when every member it is given already exists. It shares the
    // pool with record() and shard(), so rows written by a test are seen by the next alerts() call
    // without a restart.
    service = std::make_shared<ProofService>(pool, storage, receipts, contract,
                                             prover::new_prover(config::ProverConfig{}, dir.path() / "prover"), clock);
  }

  // Writes through the repository's own set_state, so recording the same owner, period and step
  // again replaces the state. The default time of 77 differs from the 88 that shard() writes,
  // which lets a test tell which table an alert took its time from.
  void record(const AlertProofRow& row, std::uint64_t updated_at = 77) {
    runtime::block_on(pool.run([&](db::Connection& c) {
      repo::set_state(c, row.owner, row.period, row.step, row.state, std::nullopt, std::nullopt, row.error,
                      updated_at);
    }));
  }
  // Stores a shard in the given state first and then overwrites its schedule with SQL. The checks
  // fall at first, first + step and so on: first 90, step 4 and 3 checks mean periods 90, 94 and
  // 98. Without a first period the shard has no schedule yet.
  void shard(std::uint64_t order_id, std::uint32_t slot, storage::ShardState state, const std::string& owner,
             std::optional<std::uint64_t> first, std::uint64_t step, std::uint64_t checks,
             std::optional<std::string> error = std::nullopt) {
    test_support::store_test_shard(*storage, order_id, slot, std::string(64, 'x'), owner, state);
    runtime::block_on(pool.run([&](db::Connection& c) {
      // Must come after the shard is stored, since an UPDATE changes nothing when the row is not
      // there. The unsigned values are cast because they are bound as signed 64-bit integers; an
      // absent first period or error is bound as an empty optional.
      c.execute("UPDATE stored_shards SET step = ?, checks = ?, first_period = ?, error = ?, updated_at = 88 "
                "WHERE order_id = ? AND slot = ?",
                static_cast<std::int64_t>(step), static_cast<std::int64_t>(checks),
                first ? std::optional(static_cast<std::int64_t>(*first)) : std::nullopt, error,
                static_cast<std::int64_t>(order_id), static_cast<std::int64_t>(slot));
    }));
  }
  // A proof service over a storage folder made and chosen at `folder`.
  std::pair<std::shared_ptr<storage::StorageService>, std::shared_ptr<ProofService>> chosen_folder(
      const std::filesystem::path& folder) {
    // The folder has to be there before the storage service starts to hold it: from then on its
    // absence is a problem to report, and the shard intake does not make it again.
    std::filesystem::create_directories(folder);
    auto chosen = std::make_shared<storage::StorageService>(pool, folder, 1u << 30, clock);
    chosen->hold_chosen_folder();
    // A second service on the same database and clock as the fixture's, differing in its storage.
    // Rows written by record() therefore show up in its alerts as well.
    auto proving = std::make_shared<ProofService>(pool, chosen, receipts, contract,
                                                  prover::new_prover(config::ProverConfig{}, dir.path() / "prover"), clock);
    return {chosen, proving};
  }
  // Requires: `seconds` is not before the clock's time.
  void at(std::uint64_t seconds) { clock->advance(std::chrono::seconds(seconds - clock->now())); }
  // Asks without causes or counted misses, so the list rests on the local tables, the folder and
  // the timing alone. Tests of what the market reported call the service directly.
  std::vector<Alert> alerts() { return runtime::block_on(service->alerts()); }

  vortan::testing::TempDir dir;
  db::Pool pool = runtime::block_on(db::open(dir.path() / "node.db"));
  // Starts at the genesis time and moves only when a test calls at(). That helper subtracts
  // unsigned numbers, so a time earlier than the clock's would wrap to a huge step instead of
  // going back.
  std::shared_ptr<runtime::VirtualClock> clock =
      std::make_shared<runtime::VirtualClock>(kAlertGenesis, runtime::VirtualClock::Mode::Manual);
  std::shared_ptr<storage::StorageService> storage =
      std::make_shared<storage::StorageService>(pool, dir.path() / "storage", 1u << 30, clock);
  std::shared_ptr<offers::OfferService> receipts = std::make_shared<offers::OfferService>(storage, nullptr, nullptr, clock, pool);
  std::shared_ptr<AlertTimingContract> contract = std::make_shared<AlertTimingContract>();
  std::shared_ptr<ProofService> service;
};

// Reduces alerts to period and step so that a whole list can be compared at once, order included.
// An absent value shows as 0, so use it only where a real 0 cannot be confused with a missing one.
std::vector<std::pair<std::uint64_t, std::uint64_t>> alert_periods(const std::vector<Alert>& alerts) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const auto& alert : alerts) out.emplace_back(alert.period.value_or(0), alert.step.value_or(0));
  return out;
}

TEST_F(ProofAlertsTest, FailedProofsAreReportedForTenOfTheirChecksWithinTheLookBack) {
  // Any time inside period 10,000 would do for the age limits, but 200 s is past the 120 s window,
  // so no check can be late and mix another kind of alert into the list.
  at(kAlertTiming.opens(10'000) + 200);  // current period 10,000; the look-back starts at 1,360
  // Its step is so large that ten checks would reach far beyond its age of 9,000 periods; only the
  // look-back can leave it out.
  record({kAlertOwner, 1'000, 1'000'000, ProofState::Failed, "old"});   // before the look-back
  // The limit is exclusive: an age of 1,000 periods is not less than 10 x 100, so this one is
  // dropped, while the next row at 999 stays. The rows at 9,990 and 9,991 test the same edge with
  // a step of 1.
  record({kAlertOwner, 9'000, 100, ProofState::Failed, "x"});           // 1,000 behind: ten checks of 100
  record({kAlertOwner, 9'001, 100, ProofState::Failed, "x"});           // 999 behind
  record({kAlertOwner, 9'990, 1, ProofState::Failed, "x"});             // 10 behind
  record({kAlertOwner, 9'991, 0, ProofState::Failed, std::nullopt});    // 9 behind, step 0 counts as 1
  record({kAlertOwner, 9'992, 1, ProofState::Failed, ""});              // an empty error is kept empty
  record({kAlertOwner, 9'993, 1, ProofState::Submitted, std::nullopt});
  // Subtracting the periods as unsigned numbers would wrap here and make the row look very old. An
  // age of 0 keeps it in the list.
  record({kAlertOwner, 10'005, 1, ProofState::Failed, "ahead"});        // a period ahead counts 0 behind

  const auto found = alerts();
  EXPECT_EQ(alert_periods(found),
            (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{9'001, 100}, {9'991, 0}, {9'992, 1}, {10'005, 1}}));
  for (const auto& alert : found) {
    EXPECT_EQ(alert.kind, AlertKind::ProofMissed);
    EXPECT_EQ(alert.owner, kAlertOwner);
    EXPECT_EQ(alert.at, 77U);
    // A failed proof belongs to an owner's run of checks, which several orders may share, so no
    // single order is named.
    EXPECT_EQ(alert.order_id, std::nullopt);
    EXPECT_EQ(alert.deadline, std::nullopt);
  }
  // This row has no error at all and gets the default text; the next one has an empty error, which
  // is passed on as it is.
  EXPECT_EQ(found[1].message, "The periodic proof failed.");
  EXPECT_EQ(found[2].message, "");
}

// A failed proof tells that the shard files could not be read; a later proof of the same owner's
// checks that the market accepted read them again. Each step below is one owner's run of checks.
TEST_F(ProofAlertsTest, AFailedProofGoesOnceALaterProofOfTheSameChecksIsAccepted) {
  // All the failed rows are young enough to be reported: the oldest for its step, 10 periods at
  // step 2, is below the limit of 20. A row that is missing from the result is thus missing
  // because of an accepted proof. Each pair uses its own step, so no accepted row can clear the
  // failure of another pair.
  at(kAlertTiming.opens(100) + 200);
  record({kAlertOwner, 90, 2, ProofState::Failed, "refused"});
  record({kAlertOwner, 92, 2, ProofState::Accepted, std::nullopt});  // accepted after it: gone
  record({kAlertOwner, 90, 3, ProofState::Failed, "refused"});
  record({kAlertOwner, 93, 3, ProofState::Submitted, std::nullopt});  // not accepted yet: stays
  record({kAlertOwner, 90, 5, ProofState::Failed, "refused"});
  record({kAlertOwner, 85, 5, ProofState::Accepted, std::nullopt});  // accepted before it: stays
  record({kAlertOwner, 90, 6, ProofState::Failed, "refused"});
  record({kAlertOtherOwner, 96, 6, ProofState::Accepted, std::nullopt});  // another owner's: stays
  record({kAlertOwner, 84, 7, ProofState::Failed, "refused"});
  record({kAlertOwner, 91, 7, ProofState::Failed, "refused"});
  record({kAlertOwner, 98, 7, ProofState::Accepted, std::nullopt});  // after both: both gone

  // One accepted proof clears every earlier failure of its run, not just the latest, as step 7
  // shows. Steps 3, 5 and 6 each lack one condition: accepted, later, or the same owner.
  EXPECT_EQ(alert_periods(alerts()), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{90, 3}, {90, 5}, {90, 6}}));
}

// Both failures would be too old if the timing could be read: period 3 lies before the look-back
// and 9,000 is 1,000 periods behind at a step of 1. Without the timing there is no current period
// to measure age from, so they are kept rather than lost.
TEST_F(ProofAlertsTest, WithoutTheTimingEveryFailedProofCountsAndNoCheckIsLate) {
  contract->timing_fails = true;
  // Exactly the middle of the window, the first second at which the shard below would give a late
  // alert if the timing were known. Its absence shows that the failed timing suppressed it.
  at(kAlertTiming.opens(10'000) + 60);
  record({kAlertOwner, 3, 1, ProofState::Failed, "x"});
  record({kAlertOwner, 9'000, 1, ProofState::Failed, "y"});
  shard(7, 0, storage::ShardState::Matched, kAlertOwner, 10'000, 1, 5);  // its check's window is past its middle
  EXPECT_EQ(alert_periods(alerts()), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{3, 1}, {9'000, 1}}));
}

TEST_F(ProofAlertsTest, ContractsTerminatedAfterASecondMissEachGiveAnAlert) {
  at(kAlertTiming.opens(100));
  const std::string terminated(kReleaseTerminated);
  shard(5, 0, storage::ShardState::Released, kAlertOwner, 90, 4, 3, terminated);
  shard(5, 1, storage::ShardState::Released, kAlertOwner, 90, 4, 3, terminated);
  // One trailing space makes the reason a different text, and the slot gives no alert: the reason
  // is compared whole, not by its beginning.
  shard(6, 0, storage::ShardState::Released, kAlertOwner, 90, 4, 3, terminated + " ");
  shard(8, 0, storage::ShardState::Released, kAlertOwner, 90, 4, 3, std::string(kReleaseWithdrawn));
  // The state counts as well as the reason: a slot that is still matched gives no termination
  // alert, even with that text in its error.
  shard(9, 0, storage::ShardState::Matched, kAlertOwner, std::nullopt, 4, 3, terminated);

  const auto found = alerts();
  ASSERT_EQ(found.size(), 2U) << "the same order and owner twice";
  for (std::size_t slot = 0; slot < found.size(); ++slot) {
    const auto& alert = found[slot];
    EXPECT_EQ(alert.kind, AlertKind::Slashed);
    EXPECT_EQ(alert.order_id, 5U);
    EXPECT_EQ(alert.owner, kAlertOwner);
    EXPECT_EQ(alert.step, 4U);
    EXPECT_EQ(alert.period, std::nullopt);
    EXPECT_EQ(alert.deadline, std::nullopt);
    // The time comes from the update time of the shard row, as shard() wrote it, not from the
    // clock.
    EXPECT_EQ(alert.at, 88U);
    // No causes were passed in, so the text names both kinds of miss and does not pick one.
    EXPECT_EQ(alert.message, "Order 5 slot " + std::to_string(slot) +
                                 " was terminated after a second miss (a proof or a retrieval check); its collateral "
                                 "went to the data owner.");
  }
}

TEST_F(ProofAlertsTest, ATerminationNamesTheMissThatEndedItAndTheOrder) {
  at(kAlertTiming.opens(100));
  const std::string terminated(kReleaseTerminated);
  shard(5, 1, storage::ShardState::Released, kAlertOwner, 90, 4, 3, terminated);
  shard(6, 0, storage::ShardState::Released, kAlertOwner, 90, 4, 3, terminated);
  shard(7, 2, storage::ShardState::Released, kAlertOwner, 90, 4, 3, terminated);
  // Keyed by order and slot together. The entry for order 7 names slot 0 while the terminated slot
  // is 2, so the lookup finds nothing and the general text is used.
  const TerminationCauses causes{{{5, 1}, MissCause::Retrieval}, {{6, 0}, MissCause::Proof}, {{7, 0}, MissCause::Proof}};

  std::map<std::uint64_t, std::string> messages;
  // Keying by order loses nothing here because each order has one terminated slot; with two, the
  // later message would overwrite the earlier.
  for (const auto& alert : runtime::block_on(service->alerts(causes))) messages[alert.order_id.value_or(0)] = alert.message;
  const std::map<std::uint64_t, std::string> expected{
      {5, "Order 5 slot 1 was terminated: a retrieval check went unanswered, its second miss. Its collateral went to "
          "the data owner."},
      {6, "Order 6 slot 0 was terminated: a storage proof was not submitted in time, its second miss. Its collateral "
          "went to the data owner."},
      // Another slot of the order: its own cause is not known.
      {7, "Order 7 slot 2 was terminated after a second miss (a proof or a retrieval check); its collateral went to "
          "the data owner."},
  };
  EXPECT_EQ(messages, expected);
}

TEST_F(ProofAlertsTest, ATerminationWhoseProofFailedHereSaysHowAndEachSlotIsItsOwnAlert) {
  at(kAlertTiming.opens(100));
  const std::string terminated(kReleaseTerminated);
  shard(6, 0, storage::ShardState::Released, kAlertOwner, 90, 4, 3, terminated);
  shard(6, 1, storage::ShardState::Released, kAlertOwner, 90, 4, 3, terminated);
  const std::string refused = "The market refused the storage proof as invalid.";
  // Period 98 is the last of the checks at 90, 94 and 98. It is 2 periods old against a limit of
  // 40, so the failed proof is also an alert of its own and comes first in the list.
  record({kAlertOwner, 98, 4, ProofState::Failed, refused});
  // Both slots share owner and step and differ in the period of the miss. Period 98 has a failed
  // record, whose error goes into the message; period 94 has none, so that text says no proof was
  // submitted in time.
  const TerminationCauses causes{{{6, 0}, Termination{MissCause::Proof, 98}}, {{6, 1}, Termination{MissCause::Proof, 94}}};
  const auto found = runtime::block_on(service->alerts(causes));
  ASSERT_EQ(found.size(), 3U) << "the failed proof itself, then the two terminations";
  EXPECT_EQ(found[1].message, "Order 6 slot 0 was terminated at its second miss: the storage proof of that check failed. " +
                                  refused + " Its collateral went to the data owner.");
  EXPECT_EQ(found[1].slot, 0U);
  EXPECT_EQ(found[2].message, "Order 6 slot 1 was terminated: a storage proof was not submitted in time, its second miss. "
                              "Its collateral went to the data owner.")
      << "no record of that check: it was never made";
  EXPECT_EQ(found[2].slot, 1U);
}

TEST_F(ProofAlertsTest, AMissTheMarketCountedIsToldOncePerCheckWithItsContractsAndWhatItCost) {
  // The wallet stayed locked through check 98: no proof was made, so no record failed. The other
  // owner's proof of that check was made and refused by the market.
  at(kAlertTiming.opens(100));
  // Five checks from 90 in steps of 4: 90, 94, 98, 102 and 106. At period 100 the check at 98 has
  // closed and the one at 102 has not opened, so no late alert joins the list.
  shard(7, 0, storage::ShardState::Matched, kAlertOwner, 90, 4, 5);
  shard(8, 2, storage::ShardState::Matched, kAlertOwner, 90, 4, 5);
  shard(9, 0, storage::ShardState::Matched, kAlertOtherOwner, 90, 4, 5);
  const std::string refused =
      "The market refused the storage proof as invalid: the shard files it was made from could not be read as they "
      "were stored (missing or changed). Check that the storage folder and its files are in place.";
  record({kAlertOtherOwner, 98, 4, ProofState::Failed, refused});
  // The miss list has nothing for period 94, so this failure is reported by its error alone and
  // names no order or cost.
  record({kAlertOtherOwner, 94, 4, ProofState::Failed, "The prover is not available."});  // no miss counted
  // Each entry holds order, slot, period, cause and the time of the miss. The one at period 40 is
  // 60 periods old, beyond ten checks of 4. The entry for order 11 has no shard row here, and a
  // retrieval miss does not appear as a missed proof.
  const std::vector<ChainMiss> misses = {
      {7, 0, 98, MissCause::Proof, 5'000}, {8, 2, 98, MissCause::Proof, 5'001},
      {9, 0, 98, MissCause::Proof, 5'002},    // its failed proof is the alert
      {7, 0, 40, MissCause::Proof, 4'000},    // more than ten checks ago
      {11, 0, 98, MissCause::Proof, 5'003},   // a slot not held
      {7, 0, 99, MissCause::Retrieval, 5'004},
  };
  const auto found = runtime::block_on(service->alerts({}, misses));
  // Six misses and two failed records become three alerts: the failure at 94, the miss of order 9
  // merged with its own failed record, and one alert for orders 7 and 8, which share owner, period
  // and step.
  ASSERT_EQ(found.size(), 3U);
  EXPECT_EQ(found[0].period, 94U);
  EXPECT_EQ(found[0].message, "The prover is not available.") << "the market counted nothing: only the error";
  EXPECT_FALSE(found[0].order_id);
  const auto& refused_miss = found[1];
  EXPECT_EQ(refused_miss.owner, kAlertOtherOwner);
  EXPECT_EQ(refused_miss.order_id, 9U);
  EXPECT_EQ(refused_miss.message,
            "The market counted a missed check at period 98 for order 9 slot 0: the storage proof of that check "
            "failed. " + refused + " It cost 30% of that contract's collateral, paid to the data owner. Another miss "
            "soon after ends the contract and pays the data owner all of the collateral left.");
  const auto& missed = found[2];
  EXPECT_EQ(missed.kind, AlertKind::ProofMissed);
  EXPECT_EQ(missed.owner, kAlertOwner);
  EXPECT_EQ(missed.period, 98U);
  EXPECT_EQ(missed.step, 4U);
  // Orders 7 and 8 were counted at 5,000 and 5,001; the merged alert carries the later time.
  EXPECT_EQ(missed.at, 5'001U);
  EXPECT_EQ(missed.message,
            "The market counted a missed check at period 98 for order 7 slot 0, order 8 slot 2: no proof of it was "
            "accepted before its window closed. It cost 30% of each contract's collateral, paid to the data owner. "
            "Another miss soon after ends the contract and pays the data owner all of the collateral left. If the "
            "wallet was locked, keep it unlocked while you host so that the node can sign every proof.");
}

TEST_F(ProofAlertsTest, AMissCountedGoesOnceALaterProofOfTheSameChecksIsAccepted) {
  // Check 98's miss was counted, of a refused proof or of none; the proof of a later check went
  // through: the node proves again, and the alert goes. One not accepted yet keeps it.
  at(kAlertTiming.opens(100));
  shard(9, 0, storage::ShardState::Matched, kAlertOwner, 90, 4, 5);
  const std::vector<ChainMiss> misses = {{9, 0, 98, MissCause::Proof, 5'002}};
  record({kAlertOwner, 98, 4, ProofState::Failed, "refused"});
  // Later than the miss but only submitted, so it clears nothing. It uses period 99 although the
  // shard's checks fall at 98 and 102: the same owner and step with a later period are enough for
  // the test.
  record({kAlertOwner, 99, 4, ProofState::Submitted, std::nullopt});
  const auto found = runtime::block_on(service->alerts({}, misses));
  ASSERT_EQ(found.size(), 1U);
  EXPECT_EQ(found[0].kind, AlertKind::ProofMissed);
  EXPECT_EQ(found[0].order_id, 9U);
  EXPECT_EQ(found[0].message,
            "The market counted a missed check at period 98 for order 9 slot 0: the storage proof of that check "
            "failed. refused It cost 30% of that contract's collateral, paid to the data owner. Another miss soon "
            "after ends the contract and pays the data owner all of the collateral left.");
  // Replaces the submitted row of the same check. That single change of state removes the alert,
  // with the miss list left as it was.
  record({kAlertOwner, 99, 4, ProofState::Accepted, std::nullopt});
  EXPECT_TRUE(runtime::block_on(service->alerts({}, misses)).empty()) << "a later proof was accepted";

  // No proof of check 97 was made here (the wallet locked through it): the same.
  const std::vector<ChainMiss> locked = {{9, 0, 97, MissCause::Proof, 5'001}};
  // The failed record at 98 is still in the table, so an empty list shows that the accepted proof
  // at 99 clears both the record and the miss at 97.
  EXPECT_TRUE(runtime::block_on(service->alerts({}, locked)).empty());
  // Taking the acceptance back brings both alerts back, so the list is worked out from the rows at
  // each call and no alert is dismissed for good.
  record({kAlertOwner, 99, 4, ProofState::Submitted, std::nullopt});
  // The miss at 97 does not match the failed record at 98, so they are not merged and each gives
  // its own alert.
  EXPECT_EQ(runtime::block_on(service->alerts({}, locked)).size(), 2U) << "98's refused proof and 97's miss";
}

TEST_F(ProofAlertsTest, TheFolderAlertKeepsTheTimeItWasFirstFoundSoItIsOneAlert) {
  vortan::testing::TempDir case_dir;
  const auto folder = case_dir.path() / "vortan-storage";
  const auto proving = chosen_folder(folder).second;
  // Goes through the whole listing, which also makes the service look at the folder. Calling it is
  // therefore a step of the test and not just a read.
  auto folder_alert = [&]() -> std::optional<Alert> {
    for (auto& alert : runtime::block_on(proving->alerts())) {
      if (alert.kind == AlertKind::StorageFolder) return alert;
    }
    return std::nullopt;
  };
  at(kAlertTiming.opens(10));
  std::filesystem::rename(folder, case_dir.path() / "moved");
  const auto first = folder_alert();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->at, kAlertTiming.opens(10));
  at(kAlertTiming.opens(30));
  // Compares the whole alert, time included, although the clock has moved on by 20 periods. An
  // alert stamped with the current time would differ on each call and look new each time.
  EXPECT_EQ(folder_alert(), first) << "the same alert, pass after pass";

  std::filesystem::rename(case_dir.path() / "moved", folder);
  // Needed between the two losses: it lets the service see the folder in place again, so that the
  // next loss counts as a new one with its own time.
  EXPECT_EQ(folder_alert(), std::nullopt);
  at(kAlertTiming.opens(40));
  std::filesystem::rename(folder, case_dir.path() / "moved");
  ASSERT_TRUE(folder_alert());
  EXPECT_EQ(folder_alert()->at, kAlertTiming.opens(40)) << "gone again: a new alert";
}

TEST_F(ProofAlertsTest, ACheckIsLateFromTheMiddleOfItsWindowUntilItCloses) {
  // Orders 7 and 8 of one owner share their checks (periods 50, 51, 52); order 9 is another owner's.
  shard(7, 0, storage::ShardState::Matched, kAlertOwner, 50, 1, 3);
  shard(8, 0, storage::ShardState::Matched, kAlertOwner, 50, 1, 3);
  shard(9, 0, storage::ShardState::Matched, kAlertOtherOwner, 52, 1, 1);
  shard(10, 0, storage::ShardState::Matched, kAlertOwner, std::nullopt, 1, 3);  // not scheduled yet

  // The window of period 52 runs from this time for 120 s, which puts its middle at start + 60.
  // That second is already late, and start + 120 is already outside.
  const std::uint64_t start = kAlertTiming.opens(52);
  struct Case {
    const char* name;
    std::uint64_t now;
    std::optional<ProofState> own_state;
    std::vector<std::string> late_owners;
  };
  // In the order of time, which only moves forward.
  const std::vector<Case> cases = {
      {"one second before the middle", start + 59, std::nullopt, {}},
      {"at the middle, no proof row", start + 60, std::nullopt, {kAlertOtherOwner, kAlertOwner}},
      {"submitted", start + 100, ProofState::Submitted, {kAlertOtherOwner}},
      {"accepted", start + 100, ProofState::Accepted, {kAlertOtherOwner}},
      {"still being proven", start + 119, ProofState::Proving, {kAlertOtherOwner, kAlertOwner}},
      {"at the end of the window", start + 120, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so the proof row of the case before has to go, or its state
    // would decide this case too.
    runtime::block_on(pool.run([](db::Connection& conn) { conn.execute("DELETE FROM proofs"); }));
    // Only the first owner gets a proof row. The other owner has none in any case and stays late
    // through the whole second half of the window, which shows that one owner's proof does not
    // quiet another's alert.
    if (c.own_state) record({kAlertOwner, 52, 1, *c.own_state, std::nullopt});
    at(c.now);
    std::vector<std::string> owners;
    for (const auto& alert : alerts()) {
      EXPECT_EQ(alert.kind, AlertKind::ProofLateRisk);
      EXPECT_EQ(alert.period, 52U);
      EXPECT_EQ(alert.step, 1U);
      // The alert is stamped with the middle of the window, not with the time of the call, so it
      // stays the same however often the list is asked for.
      EXPECT_EQ(alert.at, start + 60);
      EXPECT_EQ(alert.deadline, start + 120);
      EXPECT_EQ(alert.message, "The proof for this check is not ready yet and the submission window closes soon.");
      owners.push_back(alert.owner.value_or(""));
    }
    EXPECT_EQ(owners, c.late_owners) << "once per owner, owners in byte order";
  }
}

TEST_F(ProofAlertsTest, AFailedCheckIsReportedAsMissedNotAsLate) {
  shard(7, 0, storage::ShardState::Matched, kAlertOwner, 50, 1, 3);
  record({kAlertOwner, 52, 1, ProofState::Failed, "The prover is not available."});
  // 100 s into the window lies between its middle and its end, where a check without a proof would
  // be late. The failed state has to win, or the same check would be told twice.
  at(kAlertTiming.opens(52) + 100);
  const auto found = alerts();
  ASSERT_EQ(found.size(), 1U);
  EXPECT_EQ(found[0].kind, AlertKind::ProofMissed);
  EXPECT_EQ(found[0].message, "The prover is not available.");
}

TEST_F(ProofAlertsTest, AnUnknownProofStateFailsTheWholeList) {
  at(kAlertTiming.opens(10));
  record({kAlertOwner, 9, 1, ProofState::Failed, "x"});
  runtime::block_on(pool.run([](db::Connection& c) {
    // SQLite keeps this setting per connection, so it has to run in the same job as the UPDATE
    // after it. It lets a state be written that the table's own check would otherwise refuse.
    c.execute("PRAGMA ignore_check_constraints = ON");
    c.execute("UPDATE proofs SET state = 'lost'");
  }));
  try {
    alerts();
    FAIL() << "no error";
  } catch (const NodeError& error) {
    // The row is neither skipped nor shown with a guessed state: the error ends the listing, and
    // the alerts that could be read are not returned either.
    EXPECT_EQ(error.text(), "Unknown proof state: lost.");
  }
}

TEST_F(ProofAlertsTest, AStorageFolderThatWentAwayNamesItselfAndTheContractsAtRisk) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> done_to_it;
    std::string problem;
  };
  // Each case ends with nothing usable at the path. Renaming and deleting look the same from there
  // and give the same text; a plain file in its place exists but is no folder, so it has its own.
  const std::vector<Case> cases = {
      {"renamed", [](const std::filesystem::path& f) { std::filesystem::rename(f, f.parent_path() / "moved"); },
       " is missing (No such file or directory)."},
      {"deleted", [](const std::filesystem::path& f) { std::filesystem::remove_all(f); },
       " is missing (No such file or directory)."},
      {"replaced by a file", [](const std::filesystem::path& f) {
         std::filesystem::remove_all(f);
         std::ofstream(f) << "x";
       }, " is not a folder."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vortan::testing::TempDir case_dir;
    const auto folder = case_dir.path() / "vortan-storage";
    std::filesystem::create_directories(folder);
    auto chosen = std::make_shared<storage::StorageService>(pool, folder, 1u << 30, clock);
    // Comes while the folder is still sound. The check that follows confirms this, so the problem
    // found later can only come from what the case does to the folder.
    chosen->hold_chosen_folder();
    EXPECT_EQ(runtime::block_on(chosen->check_folder()), std::nullopt) << "a sound folder";
    // Stored before the folder goes, since the intake refuses afterwards. This is the contract
    // that the alert must name as at risk.
    test_support::store_test_shard(*chosen, 21, 2, std::string(64, 'x'), kAlertOwner, storage::ShardState::Matched);
    auto proving = std::make_shared<ProofService>(pool, chosen, receipts, contract,
                                                  prover::new_prover(config::ProverConfig{}, dir.path() / "prover"), clock);

    c.done_to_it(folder);
    const auto found = runtime::block_on(proving->alerts());
    ASSERT_FALSE(found.empty());
    // The folder alert comes first in the list, ahead of whatever else is reported.
    EXPECT_EQ(found.front().kind, AlertKind::StorageFolder);
    EXPECT_EQ(found.front().message, "The storage folder " + folder.string() + c.problem +
                                         " No new shard is taken in. At risk: order 21 slot 2. Put the folder back "
                                         "where it was, or reconnect its disk, and the node goes on by itself.");
    // The shard intake refuses and makes no folder again.
    const auto refused = vortan::testing::error_of<NodeError>([&] {
      test_support::store_test_shard(*chosen, 22, 0, std::string(64, 'y'), kAlertOwner, storage::ShardState::Matched);
    });
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->code(), ErrorCode::ProviderUnavailable);
    // Asks for a directory and not for mere existence, because in the last case a plain file
    // stands at the path.
    EXPECT_FALSE(std::filesystem::is_directory(folder)) << "never made again";
    // The database outlives the case while its folder does not. Without this the row of order 21
    // would still be there when the next case stores the same slot.
    runtime::block_on(pool.run([](db::Connection& connection) { connection.execute("DELETE FROM stored_shards"); }));
  }
}

TEST_F(ProofAlertsTest, EachProofPassChecksTheFolderAndTellsWhenItsStateChanges) {
  vortan::testing::TempDir case_dir;
  const auto folder = case_dir.path() / "vortan-storage";
  const auto made = chosen_folder(folder);
  const auto& chosen = made.first;
  const auto& proving = made.second;
  // Makes a callback that notes what it is told: a text when the folder has a problem, nothing
  // when it is sound again. It keeps a reference to the caller's log, so that log has to live as
  // long as passes are run.
  auto telling = [](std::vector<std::optional<std::string>>& log) {
    return [&log](std::optional<std::string> problem) -> runtime::Task<void> {
      log.push_back(std::move(problem));
      co_return;
    };
  };
  std::vector<std::optional<std::string>> told;
  proving->watch_folder(telling(told));
  auto pass = [&] { runtime::block_on(proving->run_round()); };

  at(kAlertTiming.opens(10));
  pass();
  EXPECT_EQ(told, std::vector<std::optional<std::string>>{}) << "a sound folder is nothing to tell";
  std::filesystem::rename(folder, case_dir.path() / "moved");
  pass();
  // The second pass finds the same problem and must stay silent; only a change of state is told.
  pass();
  EXPECT_EQ(told, (std::vector<std::optional<std::string>>{
                      "The storage folder " + folder.string() + " is missing (No such file or directory)."}))
      << "told once, by the pass itself";
  std::filesystem::rename(case_dir.path() / "moved", folder);
  pass();
  ASSERT_EQ(told.size(), 2U);
  EXPECT_EQ(told.back(), std::nullopt) << "sound again";

  // A pass that cannot read the timing still checks the folder first.
  contract->timing_fails = true;
  // A fresh service with no earlier finding of its own, on the storage whose folder is back in
  // place. The folder is taken away only after its callback is set.
  auto blind = std::make_shared<ProofService>(pool, chosen, receipts, contract,
                                              prover::new_prover(config::ProverConfig{}, dir.path() / "prover"), clock);
  std::vector<std::optional<std::string>> told_blind;
  blind->watch_folder(telling(told_blind));
  std::filesystem::rename(folder, case_dir.path() / "moved");
  // The pass still fails with the timing error. The entry in the log shows that the folder was
  // checked and told before that error ended the pass.
  EXPECT_THROW(runtime::block_on(blind->run_round()), NodeError);
  EXPECT_EQ(told_blind.size(), 1U);
}

}  // namespace
}  // namespace vortan::features::proofs
