// The sync task on a virtual clock over a scripted chain: its back-off after failed passes and
// reset after a success, the catch-up pause, the transfer scan after successful passes only, its
// warnings, and how cancellation ends it.
#include "features/chain_sync/task.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "base/error.hpp"
#include "base/logging.hpp"
#include "base/runtime/virtual_clock.hpp"
#include "store/db/db.hpp"
#include "store/db/settings.hpp"
#include "support/scripted_event_source.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::features::chain_sync {
namespace {

using namespace std::chrono_literals;
using test_support::ScriptedEventSource;

const Address kToken = *Address::parse("0x00000000000000000000000000000000000000c3");
const Address kWallet = *Address::parse("0x00000000000000000000000000000000000000d4");

class SyncTask : public ::testing::Test {
 protected:
  // Runs the task until the pass numbered `passes` (from 1) has begun, then cancels it; returns
  // the virtual time at which each pass began. Requires: no transfer scan that reaches the head,
  // so that every head read begins a pass.
  std::vector<runtime::Duration> run_passes(std::size_t passes, runtime::Duration poll,
                                            WalletAddressSource wallet = {}) {
    std::vector<runtime::Duration> starts;
    source->before = [&](const std::string& call) {
      if (call != "block_number") return;
      starts.push_back(clock->now_precise());
      // The last pass is under way when the token fires: the loop abandons it there, however it
      // would have ended.
      if (starts.size() == passes) {
        cancel.cancel();
        return;
      }
      if (failing > 0) {
        --failing;
        throw NodeError::chain("endpoint down");
      }
    };
    runtime::block_on(run(poll, service, source, cancel, std::move(wallet), kToken), *clock);
    return starts;
  }

  std::vector<runtime::Duration> gaps(const std::vector<runtime::Duration>& starts) const {
    std::vector<runtime::Duration> out;
    for (std::size_t i = 1; i < starts.size(); ++i) out.push_back(starts[i] - starts[i - 1]);
    return out;
  }

  testing::TempDir dir;
  db::Pool pool = runtime::block_on(db::open(dir / "node.db"));
  // Moved only when the task has nothing else to do, so that a cancelled wait never races a
  // sleep that the clock has already ended.
  std::shared_ptr<runtime::VirtualClock> clock =
      std::make_shared<runtime::VirtualClock>(1'700'000'000, runtime::VirtualClock::Mode::Manual);
  std::shared_ptr<ChainSyncService> service = std::make_shared<ChainSyncService>(pool, clock, 0);
  std::shared_ptr<ScriptedEventSource> source = std::make_shared<ScriptedEventSource>();
  runtime::CancelToken cancel;
  int failing = 0;
};

TEST(SyncPollInterval, HasAFloorOf200Milliseconds) {
  EXPECT_EQ(poll_interval(0), 200ms);
  EXPECT_EQ(poll_interval(150), 200ms);
  EXPECT_EQ(poll_interval(1000), 1000ms);
  EXPECT_EQ(poll_interval(90'000), 90s);
}

TEST_F(SyncTask, FailedPassesBackOffAndASuccessResetsThePause) {
  logging::Capture capture;
  source->head = 0;
  failing = 3;
  const auto begin = clock->now_precise();
  const auto starts = run_passes(6, 1000ms);
  EXPECT_EQ(starts.front(), begin) << "the first pass starts at once";
  EXPECT_EQ(gaps(starts), (std::vector<runtime::Duration>{2s, 4s, 8s, 1s, 1s}));
  const auto warnings = capture.find("đồng bộ chain lỗi, thử lại");
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0].level, logging::Level::Warn);
  EXPECT_EQ(warnings[0].target, "vortan_node::features::chain_sync");
  EXPECT_EQ(warnings[0].field("error"), "chain: endpoint down");
  EXPECT_EQ(warnings[0].field("retry_in_s"), "2");
  EXPECT_EQ(warnings[2].field("retry_in_s"), "8");
}

TEST_F(SyncTask, TheBackOffStopsAtSixtySeconds) {
  logging::Capture capture;
  failing = 10;
  const auto starts = run_passes(10, 200ms);
  EXPECT_EQ(gaps(starts), (std::vector<runtime::Duration>{400ms, 800ms, 1600ms, 3200ms, 6400ms, 12800ms, 25600ms,
                                                          51200ms, 60s}));
  std::vector<std::string> logged;
  for (const auto& record : capture.find("đồng bộ chain lỗi")) logged.push_back(*record.field("retry_in_s"));
  // The tenth pass is under way when the token fires: it is abandoned there and logs nothing.
  EXPECT_EQ(logged, (std::vector<std::string>{"0", "0", "1", "3", "6", "12", "25", "51", "60"}));
}

TEST_F(SyncTask, APassBehindTheHeadIsFollowedAfterFiftyMilliseconds) {
  source->head = 12'000;
  const auto starts = run_passes(4, 1000ms);
  EXPECT_EQ(gaps(starts), (std::vector<runtime::Duration>{50ms, 50ms, 1000ms}));
  EXPECT_EQ(*runtime::block_on(db::kv_get(pool, std::string(kCursorKey))), "12000");
}

TEST_F(SyncTask, TheTransferScanRunsAfterSuccessfulPassesOnly) {
  logging::Capture capture;
  source->head = 10;
  failing = 1;
  std::size_t asked = 0;
  // Pass 1 fails; passes 2 and 3 succeed and each scan reads the head; pass 4 (the sixth head
  // read) cancels the task and fails before its scan, whichever of the two the loop sees first.
  int heads = 0;
  source->before = [&](const std::string& call) {
    if (call != "block_number") return;
    ++heads;
    if (heads == 1) throw NodeError::chain("endpoint down");
    if (heads == 6) {
      cancel.cancel();
      throw NodeError::chain("stopped");
    }
  };
  const WalletAddressSource wallet = [&]() -> std::optional<Address> {
    ++asked;
    return kWallet;
  };
  runtime::block_on(run(1000ms, service, source, cancel, wallet, kToken), *clock);
  EXPECT_EQ(asked, 2u) << "the wallet is asked after each successful pass";
  EXPECT_EQ(source->count("transfer_logs"), 1u) << "the second scan finds nothing new";
  EXPECT_TRUE(capture.find("quét chuyển USDG").empty());
  EXPECT_EQ(*runtime::block_on(db::kv_get(pool, "transfers." + kWallet.text())), "10");
}

TEST_F(SyncTask, AFailedScanIsLoggedAndDoesNotSlowTheTask) {
  logging::Capture capture;
  runtime::block_on(db::kv_set(pool, "transfers." + kWallet.text(), "bad"));
  source->head = 10;
  // The fourth pass is abandoned at the stop, before its scan.
  const auto starts = run_passes(4, 1000ms, [] { return std::optional<Address>(kWallet); });
  EXPECT_EQ(gaps(starts), (std::vector<runtime::Duration>{1s, 1s, 1s}));
  const auto warnings = capture.find("quét chuyển USDG của ví lỗi, thử lại vòng sau");
  // The fourth pass may still reach its scan before the loop abandons it.
  ASSERT_GE(warnings.size(), 3u) << "one per successful pass";
  EXPECT_EQ(warnings[0].field("error"), "storage: The transfer scan cursor is corrupted.");
}

TEST_F(SyncTask, WithoutAWalletAddressNoScanRunsAndNothingIsLogged) {
  logging::Capture capture;
  source->head = 10;
  run_passes(3, 1000ms, [] { return std::optional<Address>(); });
  EXPECT_EQ(source->count("block_number"), 3u);
  EXPECT_TRUE(capture.records().empty());
}

}  // namespace
}  // namespace vortan::features::chain_sync
