// The period arithmetic of the market's timing (genesis edges, a zero period length, step 0,
// overflow, the edges of a check's window and of its late second half) and the proof service's
// timing cell: one fetch under concurrent first calls, a fresh fetch after a failed one.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/virtual_clock.hpp"
#include "features/proofs/service.hpp"
#include "features/proofs/task.hpp"

namespace vortan::features::proofs {
namespace {

// Hand-worked tables pin how ChainTiming turns a second into a period, a window and a deadline,
// and how a schedule of first period, step and count picks the checks that are open or past due.
// Those tables call the arithmetic directly, with no service or clock. The later tests go through
// ProofService to TimingChain, whose call counter tells a kept timing from a new fetch while a
// VirtualClock fixes the current second. The last test drives the whole loop on virtual time and
// records when each pass reaches the chain.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// A time before genesis has no period; from genesis on, the period is the seconds elapsed divided
// by the period length, rounded down. So 1299 gives 299 / 300 = 0 and 1300 gives 1. A zero length
// divides as if it were 1, which makes 1007 period 7 instead of a division by zero.
TEST(ChainTimingTest, PeriodWindowAndDeadlineTable) {
  struct Case {
    const char* name;
    ChainTiming timing;
    std::uint64_t t;
    std::optional<std::uint64_t> period;
  };
  const ChainTiming common{1000, 300, 120};
  const std::vector<Case> periods = {
      {"a second before genesis", common, 999, std::nullopt},
      {"genesis", common, 1000, 0},
      {"last second of period 0", common, 1299, 0},
      {"first second of period 1", common, 1300, 1},
      {"period length 0 makes each second a period", {1000, 0, 120}, 1007, 7},
      {"the end of time", {0, 1, 0}, kMaxU64, kMaxU64},
  };
  for (const auto& c : periods) EXPECT_EQ(c.timing.period_at(c.t), c.period) << c.name;

  struct WindowCase {
    const char* name;
    ChainTiming timing;
    std::uint64_t step;
    std::uint64_t window;
  };
  // The window is step * period length / 72, capped at 3600, then raised to the timing's third
  // value if that is larger. Step 864 gives 864 * 300 / 72 = 3600, and step 100 gives 30000 / 72 =
  // 416 after rounding down. The floor is applied after the cap, which is why 5000 survives.
  const std::vector<WindowCase> windows = {
      {"step 1: the floor wins", common, 1, 120},
      {"step 864: 3600 exactly", common, 864, 3600},
      {"a larger step stays at 3600", common, 10'000, 3600},
      {"step 0 gives the floor", common, 0, 120},
      {"an overflowing product gives 3600", common, kMaxU64, 3600},
      {"a floor above 3600 wins", {0, 300, 5000}, kMaxU64, 5000},
      {"a window between floor and cap", common, 100, 416},
  };
  for (const auto& c : windows) EXPECT_EQ(c.timing.window(c.step), c.window) << c.name;

  // Opening plus window: period 2 opens at 1000 + 2 * 300 = 1600, and step 1 adds the floor of
  // 120.
  EXPECT_EQ(common.deadline(2, 1), 1000 + 600 + 120);
  // The sum stays at the largest value instead of wrapping to a small one, which would make a
  // far-off deadline look long past.
  EXPECT_EQ(common.deadline(kMaxU64, 1), kMaxU64);
  // Here a zero period length multiplies as zero, unlike in period_at, where it counts as 1: every
  // period opens at genesis, second 5.
  EXPECT_EQ((ChainTiming{5, 0, 7}).opens(1'000'000), 5u);
  EXPECT_EQ((ChainTiming{5, 0, 7}).deadline(1'000'000, 1), 12u);
}

// Risk needs both a time in the second half of the window and a proof that is missing or still
// Proving. Submitted, Accepted and Failed each end the risk, whatever the time. The range includes
// its start and excludes the deadline, 1600 + 120 = 1720.
TEST(ChainTimingTest, LateRiskTable) {
  // Period 2 opens at 1600; step 1 gives the 120-second floor: risk from 1660 to 1719.
  const ChainTiming timing{1000, 300, 120};
  struct Case {
    const char* name;
    std::uint64_t now;
    std::optional<ProofState> state;
    bool at_risk;
  };
  const std::vector<Case> cases = {
      {"before the window", 1599, std::nullopt, false},
      {"first half of the window", 1659, std::nullopt, false},
      {"exactly half way, no proof", 1660, std::nullopt, true},
      {"half way, still proving", 1660, ProofState::Proving, true},
      {"half way, submitted", 1660, ProofState::Submitted, false},
      {"half way, accepted", 1700, ProofState::Accepted, false},
      {"half way, failed", 1700, ProofState::Failed, false},
      {"last second of the window", 1719, std::nullopt, true},
      {"the window has closed", 1720, std::nullopt, false},
  };
  for (const auto& c : cases) EXPECT_EQ(timing.late_risk(2, 1, c.now, c.state), c.at_risk) << c.name;
  // An overflowing opening saturates: nothing before the end of time is at risk.
  EXPECT_FALSE(timing.late_risk(kMaxU64, 1, kMaxU64 - 1, std::nullopt));
  // Opening and deadline both saturate to this same second, and a deadline is outside its own
  // window, so the risk range is empty.
  EXPECT_FALSE(timing.late_risk(kMaxU64, 1, kMaxU64, std::nullopt));
}

// The result is the check's period, or nothing when no window is open. The period and the time are
// passed separately, and both ends of the window are tested against the time: period 4 at second
// 2199 gives nothing because the check opens at 2200. Period 5 falls back to check 4, whose window
// ended at 2320, well before 2500. Step 0 gives no check here, whereas past_due_checks counts it
// as 1.
TEST(ChainTimingTest, CheckWindowTable) {
  const ChainTiming timing{1000, 300, 120};
  const CheckSchedule schedule{4, 2, 3};  // checks at periods 4, 6 and 8
  struct Case {
    const char* name;
    CheckSchedule schedule;
    std::uint64_t period;
    std::uint64_t now;
    std::optional<std::uint64_t> check;
  };
  const std::vector<Case> cases = {
      {"exactly at the opening", schedule, 4, 1000 + 4 * 300, 4},
      {"last second of the window", schedule, 4, 1000 + 4 * 300 + 119, 4},
      {"exactly at the window's end", schedule, 4, 1000 + 4 * 300 + 120, std::nullopt},
      {"a second before the opening", schedule, 4, 1000 + 4 * 300 - 1, std::nullopt},
      {"between two checks: the earlier one, closed", schedule, 5, 1000 + 5 * 300, std::nullopt},
      {"second check", schedule, 6, 1000 + 6 * 300 + 10, 6},
      {"before the first check", schedule, 3, 1000 + 3 * 300, std::nullopt},
      {"step 0", {4, 0, 3}, 4, 1000 + 4 * 300, std::nullopt},
      {"no checks", {4, 2, 0}, 4, 1000 + 4 * 300, std::nullopt},
      {"long after the last check", schedule, 100, 1000 + 100 * 300, std::nullopt},
      {"past the last check, inside its window", schedule, 9, 1000 + 8 * 300 + 5, 8},
  };
  for (const auto& c : cases) EXPECT_EQ(check_window_open(timing, c.schedule, c.period, c.now), c.check) << c.name;
}

// A chain whose timing read takes a moment, fails while told to, and counts and reports its calls; no other
// operation is used by these tests.
class TimingChain final : public ProofsChain {
 public:
  // Mutable because timing() is const, and atomic because several threads may fetch at once.
  mutable std::atomic<int> calls{0};
  std::atomic<bool> failing{false};
  // Runs inside timing() after the count and before the wait. It is a plain function without a
  // lock, so set it before the first call.
  std::function<void()> on_call;

  chain::Address signer_address() const override { throw NodeError::chain("unused"); }
  runtime::Task<ChainTiming> timing() const override {
    ++calls;
    if (on_call) on_call();
    // The wait is on the real clock, so it leaves a test's VirtualClock where it was. Its 50 ms
    // give concurrent callers time to arrive while the first fetch is still pending; without it
    // they could run one after the other and prove nothing about sharing.
    co_await runtime::SystemClock().sleep(std::chrono::milliseconds(50));
    // Read after the wait, so the flag's value at the end of the call decides the outcome.
    if (failing) throw NodeError::chain("the endpoint is down");
    co_return ChainTiming{100, 10, 5};
  }
  // With no co_await or co_return, this and the overrides below are ordinary functions: they throw
  // at the call itself, not when the task is awaited.
  runtime::Task<core::Digest> period_seed(std::uint64_t) const override { throw NodeError::chain("unused"); }
  runtime::Task<std::vector<DatasetSlot>> dataset_slots(chain::Address, chain::Address, std::uint64_t,
                                                        std::uint64_t) const override {
    throw NodeError::chain("unused");
  }
  runtime::Task<bool> proven(chain::Address, chain::Address, std::uint64_t, std::uint64_t) const override {
    throw NodeError::chain("unused");
  }
  runtime::Task<std::optional<offers::ChainSlot>> get_slot(std::uint64_t, std::uint32_t) const override {
    throw NodeError::chain("unused");
  }
  runtime::Task<chain::U128> reward_pool(std::uint64_t, std::uint64_t) const override {
    throw NodeError::chain("unused");
  }
  runtime::Task<std::string> open_period(std::string, std::uint64_t) const override {
    throw NodeError::chain("unused");
  }
  runtime::Task<std::string> submit_proof(std::string, chain::Address, std::uint64_t, std::uint64_t, chain::Bytes,
                                          std::uint64_t, chain::Bytes) const override {
    throw NodeError::chain("unused");
  }
  runtime::Task<std::string> settle_rewards(std::string, std::uint64_t, std::uint64_t) const override {
    throw NodeError::chain("unused");
  }
  runtime::Task<std::string> withdraw_collateral(std::string, std::uint64_t, std::uint32_t) const override {
    throw NodeError::chain("unused");
  }
  runtime::Task<std::string> report_missed_proof(std::string, chain::Address, chain::Address, std::uint64_t,
                                                 std::uint64_t) const override {
    throw NodeError::chain("unused");
  }
};

// Storage, offers and prover are null, so tests built on this may use only the timing and the
// clock. The loop test can run whole passes because its chain fails at the timing read.
std::shared_ptr<ProofService> timing_service(std::shared_ptr<TimingChain> chain,
                                             std::shared_ptr<const runtime::Clock> clock) {
  return std::make_shared<ProofService>(db::Pool(std::filesystem::temp_directory_path() / "unused-proofs.db"), nullptr, nullptr, std::move(chain), nullptr, std::move(clock));
}

TEST(ProofTimingCellTest, ConcurrentFirstCallsFetchOnce) {
  auto chain = std::make_shared<TimingChain>();
  auto service = timing_service(chain, std::make_shared<runtime::VirtualClock>(125));
  runtime::Runtime runtime(4);
  std::vector<std::thread> callers;
  // Sized before the threads start, so each caller writes its own element and no lock is needed;
  // the elements are read only after the joins.
  std::vector<ChainTiming> seen(4);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    callers.emplace_back([&, i] { seen[i] = runtime.block_on(service->timing()); });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(chain->calls.load(), 1);
  for (const auto& timing : seen) EXPECT_EQ(timing, (ChainTiming{100, 10, 5}));
  // Second 125 is 25 past genesis 100, and 25 / 10 = 2. The count checked next stays at 1, so the
  // period came from the kept timing.
  EXPECT_EQ(runtime.block_on(service->current_period()), std::optional<std::uint64_t>(2));
  EXPECT_EQ(chain->calls.load(), 1);
}

// A check is past due from the second its window ends: check 4 opens at 2200 and is listed from
// 2320, not at 2319. The list runs from oldest to newest, stops at the schedule's last check and
// keeps at most ten entries, dropping the oldest: of checks 0 to 24, 15 to 24 remain.
TEST(PastDueChecksTest, Table) {
  // Genesis 1000, periods of 300 s, a window of 120 s for step 1 (and for step 2: 600 / 72 < 120).
  const ChainTiming timing{1000, 300, 120};
  struct Case {
    const char* name;
    CheckSchedule schedule;
    std::uint64_t now;
    std::vector<std::uint64_t> periods;
  };
  const auto opens = [&](std::uint64_t period) { return timing.opens(period); };
  const std::vector<Case> cases = {
      {"before genesis", {0, 1, 5}, 999, {}},
      {"before the first check", {4, 1, 5}, opens(3) + 299, {}},
      {"the first check's window still open", {4, 1, 5}, opens(4) + 119, {}},
      {"the first check's window just closed", {4, 1, 5}, opens(4) + 120, {4}},
      {"the newest window open: the check before it", {4, 1, 5}, opens(6) + 10, {4, 5}},
      {"the newest window closed within its period", {4, 1, 5}, opens(6) + 200, {4, 5, 6}},
      {"long after the last check: never beyond it", {4, 2, 3}, opens(500), {4, 6, 8}},
      {"step 0 counts as 1", {4, 0, 5}, opens(5) + 130, {4, 5}},
      {"no checks", {4, 1, 0}, opens(50), {}},
      {"25 past due: only the 10 newest", {0, 1, 25}, opens(30), {15, 16, 17, 18, 19, 20, 21, 22, 23, 24}},
      {"a first period at the end of time", {kMaxU64, 1, 5}, kMaxU64, {}},
  };
  for (const auto& c : cases) {
    // The caller supplies the window, so step 0 is raised to 1 here to match the way the function
    // itself counts it.
    EXPECT_EQ(past_due_checks(c.schedule, c.now, timing, timing.window(std::max<std::uint64_t>(c.schedule.step, 1))),
              c.periods)
        << c.name;
  }
  // The sums saturate instead of wrapping: with a window that reaches past the end of time, the
  // newest check never closes.
  EXPECT_EQ(past_due_checks({0, 1, 5}, kMaxU64 - 1, {0, 1, kMaxU64}, kMaxU64), (std::vector<std::uint64_t>{0, 1, 2, 3}));
}

TEST(ProofTimingCellTest, FailedFetchIsNotKept) {
  auto chain = std::make_shared<TimingChain>();
  chain->failing = true;
  auto service = timing_service(chain, std::make_shared<runtime::VirtualClock>(125));
  runtime::Runtime runtime(2);
  EXPECT_THROW(runtime.block_on(service->timing()), NodeError);
  // current_period turns a failed fetch into no value where timing() throws. The count of 2 shows
  // that it asked the chain again instead of keeping the first failure.
  EXPECT_EQ(runtime.block_on(service->current_period()), std::nullopt);
  EXPECT_EQ(chain->calls.load(), 2);
  chain->failing = false;
  EXPECT_EQ(runtime.block_on(service->current_period()), std::optional<std::uint64_t>(2));
  EXPECT_EQ(chain->calls.load(), 3);
  // A new service has its own timing cell and fetches successfully, so the missing period here
  // means second 99 is before genesis 100, not that the fetch failed.
  auto early = timing_service(chain, std::make_shared<runtime::VirtualClock>(99));
  EXPECT_EQ(runtime.block_on(early->current_period()), std::nullopt);
}

// A failed pass is followed by the next one 5 seconds later, and the loop ends when its token
// fires, here in the middle of a pass.
TEST(ProofLoopTest, FailedPassesComeFiveSecondsApartUntilCancelled) {
  using std::chrono::seconds;
  auto chain = std::make_shared<TimingChain>();
  chain->failing = true;
  auto clock = std::make_shared<runtime::VirtualClock>(1000, runtime::VirtualClock::Mode::Manual);
  auto service = timing_service(chain, clock);
  runtime::CancelToken cancel;
  std::vector<runtime::Duration> seen;
  // Captures the test's locals by reference, so they must outlive the run. Cancelling on the
  // fourth call is what lets block_on return, since failed passes alone never end the loop.
  chain->on_call = [&] {
    seen.push_back(clock->now_precise());
    if (seen.size() == 4) cancel.cancel();
  };
  runtime::block_on(run(service, cancel), *clock);
  // The times are exact because only the loop's own pauses move the virtual clock; the 50 ms wait
  // in each timing read does not show.
  EXPECT_EQ(seen, (std::vector<runtime::Duration>{seconds(1000), seconds(1005), seconds(1010), seconds(1015)}));
  EXPECT_EQ(chain->calls.load(), 4);
}

}  // namespace
}  // namespace vortan::features::proofs
