// The offer's side of the offer service and the offers task on a virtual clock, against a market
// held in memory (the dev chain cannot be paused in the middle of a transaction): re-posts after an
// address change, the 30-second retry, a withdrawal that meets a re-post, and the offer figures.
#include <algorithm>
#include "features/offers/task.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime/race.hpp"
#include "base/runtime/task_set.hpp"
#include "base/runtime/virtual_clock.hpp"
#include "store/db/db.hpp"
#include "support/error_of.hpp"
#include "support/stored_shards.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::features::offers {
namespace {

using test_support::error_of;

// The virtual clock starts at this second, so expected post times are written as kStart plus an
// offset, and the posting key in a later test begins with the same ten digits.
constexpr std::uint64_t kStart = 1'700'000'000;
// The two addresses share the id "aa" and differ in the relay URL alone, so a switch from one to
// the other is a change of address of the same node.
const std::string kFirstAddress = R"({"id":"aa","addrs":[{"Relay":"https://one.example/"}]})";
const std::string kSecondAddress = R"({"id":"aa","addrs":[{"Relay":"https://two.example/"}]})";

// One provider's offer, as the market would keep it; posts can be held at a gate or refused.
class OfferMarket final : public OffersChain {
 public:
  // One call of post_offer, noted on entry. Refused and held attempts are therefore counted as
  // well as those that changed the offer.
  struct Post {
    std::uint64_t at;
    std::string key;
    std::string endpoint;
  };

  explicit OfferMarket(std::shared_ptr<runtime::VirtualClock> clock) : clock_(std::move(clock)) {}

  // The fields are mutable because the port's methods are const, while this market has to change
  // its offer and its counters inside them.
  mutable ChainOffer offer;
  mutable std::vector<Post> posts;
  mutable int refusals = 0;                  // posts still to refuse
  mutable std::optional<runtime::CancelToken> gate;  // posts wait for it while set
  // Counts the withdrawals that reached the market, not those asked of the service; the race test
  // depends on that difference.
  mutable int withdrawals = 0;

  chain::Address provider_address() const override { return {}; }
  std::uint64_t chain_id() const override { return 1; }
  chain::Address market_address() const override { return {}; }
  runtime::Task<std::uint64_t> period_len() const override { co_return 300; }
  runtime::Task<ChainOffer> get_offer(chain::Address) const override { co_return offer; }
  runtime::Task<std::optional<ChainSlot>> get_slot(std::uint64_t, std::uint32_t) const override { co_return std::nullopt; }
  runtime::Task<LatestBlock> latest_block() const override { co_return LatestBlock{}; }
  runtime::Task<void> ensure_collateral(U128) const override { co_return; }
  runtime::Task<std::string> post_offer(std::string key, OfferInput terms, chain::Bytes endpoint) const override {
    // Recorded before the gate and the refusal: the race test waits for this entry to know that a
    // post is under way, and the retry test reads the time of the refused attempt from it.
    posts.push_back(Post{clock_->now(), key, std::string(endpoint.begin(), endpoint.end())});
    // Cancelling the token is what opens the gate. Until then the post is under way and the offer
    // is still unchanged.
    if (gate) co_await gate->cancelled();
    if (refusals > 0) {
      // Each refusal uses up one of the count, so with refusals = 1 the first post throws and the
      // next one goes through.
      --refusals;
      throw NodeError::chain("refused");
    }
    // Reached only by a post that was not refused, so a refusal leaves the former offer standing.
    // The literal true is the active flag: a post that finished after a withdrawal would bring the
    // offer back to life.
    offer = ChainOffer{terms.price, terms.capacity_bytes, terms.max_duration, terms.tolerance_bps, terms.auto_match,
                       true, endpoint};
    co_return "0x01";
  }
  runtime::Task<std::string> withdraw_offer(std::string) const override {
    // No wait on the gate here. If the count is still zero while a post is held, it is the service
    // that kept the withdrawal back, not this market.
    ++withdrawals;
    offer.active = false;
    co_return "0x02";
  }
  runtime::Task<std::string> match_slot(std::string, MatchSlotCall) const override { co_return ""; }
  runtime::Task<bool> write_pending(std::string) const override { co_return false; }
  runtime::Task<bool> write_confirmed(std::string) const override { co_return false; }

 private:
  std::shared_ptr<runtime::VirtualClock> clock_;
};

class OffersTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test starts from an active offer whose endpoint already matches the first address, so a
    // reconcile has nothing to post until the test changes the address or clears the endpoint.
    market->offer = ChainOffer{5, 1000, 100, 0, true, true, {}};
    const std::string posted = service::endpoint_text(kFirstAddress);
    market->offer.endpoint.assign(posted.begin(), posted.end());
  }

  // Runs the task for `seconds` of virtual time, one second at a time, each step taken once the
  // task waits on the clock; the address source gives the first address before `switch_at`
  // seconds and the second one from then on.
  void run_task(std::uint64_t seconds, std::uint64_t switch_at = ~std::uint64_t{0}) {
    // With the default switch_at, the largest 64-bit value, the elapsed seconds never reach the
    // switch and the first address stays for the whole run.
    auto source = [this, switch_at]() -> std::optional<std::string> {
      return clock->now() - kStart < switch_at ? kFirstAddress : kSecondAddress;
    };
    // The coroutine works on references to the locals of run_task. That holds because block_on
    // below returns only once the coroutine has ended.
    auto drive = [&]() -> runtime::Task<void> {
      auto executor = co_await boost::asio::this_coro::executor;
      runtime::CancelToken stop;
      auto task = runtime::spawn_job(executor, offers_task(service, source, stop));
      for (std::uint64_t second = 0; second < seconds; ++second) {
        while (clock->sleepers() == 0) co_await boost::asio::post(executor, boost::asio::use_awaitable);
        // Time moves only after the loop above has seen a sleeper. Advanced earlier, the clock
        // would already be past the second in which the task was meant to begin its wait.
        clock->advance(std::chrono::seconds(1));
        // Three turns of the executor let a woken task get on with its work before the next round
        // looks for sleepers again.
        for (int hop = 0; hop < 3; ++hop) co_await boost::asio::post(executor, boost::asio::use_awaitable);
      }
      // Cancel comes before join: the task sleeps on a clock that nobody advances any more, so
      // joining it first would wait without end.
      stop.cancel();
      co_await task.join();
    };
    runtime::block_on(drive());
  }

  // Members are built in the order written and destroyed in reverse. The pool needs the folder,
  // the storage needs pool and clock, and the service needs them all, so it stays last.
  testing::TempDir dir;
  db::Pool pool = runtime::block_on(db::open(dir / "node.db"));
  // Manual mode leaves time to the test: run_task advances it by hand, and the race test hands the
  // clock to block_on instead.
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>(kStart, runtime::VirtualClock::Mode::Manual);
  // The allocation of 10'000 bytes is the figure behind the free storage in the capacity tests and
  // their error texts.
  std::shared_ptr<storage::StorageService> storage =
      std::make_shared<storage::StorageService>(pool, dir / "storage", 10'000, clock);
  std::shared_ptr<OfferMarket> market = std::make_shared<OfferMarket>(clock);
  std::shared_ptr<OfferService> service = std::make_shared<OfferService>(storage, market, nullptr, clock, pool);
};

TEST_F(OffersTaskTest, AnAddressChangePostsTheOfferAgainOnce) {
  // The address switches at second 20 and the post must follow within five seconds. The hundred
  // seconds after the switch show that the new endpoint, once posted, is not posted again.
  run_task(120, 20);
  ASSERT_EQ(market->posts.size(), 1u);
  EXPECT_EQ(market->posts[0].endpoint, service::endpoint_text(kSecondAddress));
  EXPECT_GE(market->posts[0].at, kStart + 20);
  EXPECT_LE(market->posts[0].at, kStart + 25);
  EXPECT_EQ(service->endpoint(), service::endpoint_text(kSecondAddress));
  // The exact text matters because it is what goes to the market: the address object sits under
  // "iroh", with "addrs" ahead of "id" although the input has them the other way round.
  EXPECT_EQ(*service->endpoint(), R"({"iroh":{"addrs":[{"Relay":"https://two.example/"}],"id":"aa"}})");
}

TEST_F(OffersTaskTest, AFailedCheckIsTriedAgainAfterThirtySeconds) {
  // An empty endpoint differs from the node's own, so the first check has something to post at
  // kStart. That post is refused, and the second one succeeds and ends the retries within the 100
  // seconds.
  market->offer.endpoint.clear();
  market->refusals = 1;
  run_task(100);
  ASSERT_EQ(market->posts.size(), 2u);
  EXPECT_EQ(market->posts[0].at, kStart);
  // The lower bound shows that the task does not hurry its retry; the five seconds above it leave
  // room for the retry to fall on a later pass than the thirtieth second itself.
  EXPECT_GE(market->posts[1].at, kStart + 30);
  EXPECT_LE(market->posts[1].at, kStart + 35);
}

TEST_F(OffersTaskTest, AWithdrawalDuringARepostStaysWithdrawn) {
  market->offer.endpoint.clear();
  // The gate has to be in place before the scene runs, or the first post would finish before the
  // withdrawal is even asked for.
  market->gate.emplace();
  auto scene = [this]() -> runtime::Task<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto repost = runtime::spawn_job(executor, service->reconcile_offer());
    while (market->posts.empty()) co_await clock->sleep(std::chrono::milliseconds(1));
    auto withdrawal = runtime::spawn_job(executor, service->withdraw_offer());
    // Ten virtual milliseconds give the withdrawal its chance to overtake the held post. Had it
    // done so, the post would afterwards set the offer active again and the last expectation would
    // fail.
    co_await clock->sleep(std::chrono::milliseconds(10));
    EXPECT_EQ(market->withdrawals, 0) << "the withdrawal waits for the re-post";
    market->gate->cancel();
    co_await repost.join();
    co_await withdrawal.join();
    // And the other way round: a re-post that comes second finds nothing to post.
    co_await service->reconcile_offer();
  };
  // Set before the scene starts, since the service needs its own endpoint text to compare with the
  // market's and to post.
  service->set_endpoint(kFirstAddress);
  runtime::block_on(scene(), *clock);
  EXPECT_EQ(market->posts.size(), 1u);
  EXPECT_EQ(market->withdrawals, 1);
  EXPECT_FALSE(market->offer.active);
}

TEST_F(OffersTaskTest, AnOfferMayStandForTheFreeStorageAndNoMore) {
  // Free storage is the allocation less what the folder holds: the shards stored and the space
  // reserved for those being received. An offer of exactly that is posted, one byte more is not.
  service->set_endpoint(kFirstAddress);
  auto refusal = [&](std::uint64_t capacity) {
    return error_of(service->publish_offer(OfferInput{1, capacity, 10, 0, true})).text();
  };
  // Returns the capacity read back from the market, so a match proves that the offer arrived there
  // and was not merely let through. A new offer replaces the standing one, so the capacities do
  // not add up.
  auto posts = [&](std::uint64_t capacity) {
    runtime::block_on(service->publish_offer(OfferInput{2, capacity, 10, 0, true}));
    return market->offer.capacity_bytes;
  };
  EXPECT_EQ(posts(10'000), 10'000u) << "an empty folder";
  EXPECT_EQ(refusal(10'001), "The offered capacity (10001 bytes) is larger than the free storage (10000 bytes).");

  test_support::store_test_shard(*storage, 4, 0, std::string(64, 'x'), "0x1111111111111111111111111111111111111111",
                                 storage::ShardState::Matched);
  // The used space is asked of the storage instead of being taken as the shard's 64 bytes, so the
  // limits below follow whatever the storage counts for a shard.
  const std::uint64_t stored = runtime::block_on(storage->usage()).stored;
  ASSERT_GT(stored, 0u);
  EXPECT_EQ(posts(10'000 - stored), 10'000 - stored);
  EXPECT_EQ(refusal(10'001 - stored), "The offered capacity (" + std::to_string(10'001 - stored) +
                                          " bytes) is larger than the free storage (" + std::to_string(10'000 - stored) +
                                          " bytes).");
  {
    // The reservation lasts as long as this object. The inner block ends its life, and the offer
    // after the block gets the 1'000 bytes back.
    const auto receiving = runtime::block_on(storage->reserve_space(5, 0, 1'000));
    EXPECT_EQ(posts(9'000 - stored), 9'000 - stored) << "a shard being received holds its reservation";
    EXPECT_EQ(refusal(9'001 - stored), "The offered capacity (" + std::to_string(9'001 - stored) +
                                           " bytes) is larger than the free storage (" + std::to_string(9'000 - stored) +
                                           " bytes).");
  }
  EXPECT_EQ(posts(10'000 - stored), 10'000 - stored) << "given back with the reservation";
}

TEST_F(OffersTaskTest, HostCommandsPostTheChainsTermsWithTheNodesEndpoint) {
  // Without an endpoint there is nothing to tell clients where the node is, so the command is
  // refused before it reaches the market.
  EXPECT_EQ(error_of(service->publish_offer(OfferInput{1, 10, 10, 0, true})).text(), "The node's network is not ready yet.");
  service->set_endpoint(kFirstAddress);
  EXPECT_EQ(error_of(service->publish_offer(OfferInput{1, 10'001, 10, 0, true})).text(),
            "The offered capacity (10001 bytes) is larger than the free storage (10000 bytes).");
  runtime::block_on(service->publish_offer(OfferInput{1, 10'000, 10, 0, true}));
  // Changing the flag is a second post with the standing terms: the capacity stays 10'000. The two
  // refused commands above left no post, which is why the count is exactly two.
  runtime::block_on(service->set_auto_match(false));
  ASSERT_EQ(market->posts.size(), 2u);
  EXPECT_FALSE(market->offer.auto_match);
  EXPECT_EQ(market->offer.capacity_bytes, 10'000u);
  EXPECT_EQ(market->posts[1].endpoint, *service->endpoint());
  // post_offer:{second}:{the program's posting count}:{the terms' digest}
  const std::string& key = market->posts[0].key;
  // "post_offer:" has 11 characters, the second 10 and the colon 1, which makes 22; the posting
  // count starts there.
  EXPECT_EQ(key.substr(0, 22), "post_offer:1700000000:");
  const auto count_end = key.find(':', 22);
  ASSERT_NE(count_end, std::string::npos) << key;
  EXPECT_TRUE(std::all_of(key.begin() + 22, key.begin() + static_cast<std::ptrdiff_t>(count_end), ::isdigit)) << key;
  EXPECT_EQ(key.size() - count_end - 1, 8u) << key;
  // The clock did not move between the two posts, so the second in the key is the same for both
  // and the rest of the key has to tell them apart.
  EXPECT_NE(market->posts[0].key, market->posts[1].key);
  runtime::block_on(service->withdraw_offer());
  // The market still holds the withdrawn terms with active cleared; to the service that is the
  // same as no offer, for the flag command as well as for current_offer.
  EXPECT_EQ(error_of(service->set_auto_match(true)).text(), "No offer has been posted yet.");
  EXPECT_FALSE(runtime::block_on(service->current_offer()));
  const auto not_json = testing::error_of<NodeError>([&] { service->set_endpoint("not json"); });
  ASSERT_TRUE(not_json);
  EXPECT_EQ(not_json->kind(), NodeError::Kind::InvalidInput);
  EXPECT_EQ(service->endpoint(), service::endpoint_text(kFirstAddress)) << "the slot keeps its text";
}

TEST_F(OffersTaskTest, OfferFiguresFollowTheMarketsRules) {
  EXPECT_EQ(service::offer_terms(100, 1'000'000'000'000, 8'640, 1, 300), (OfferEstimate{"100", "70", "160"}));
  EXPECT_EQ(service::offer_terms(100, 1'000'000'000'000, 0, 1, 300), (OfferEstimate{"0", "0", "0"}));
  const U128 huge = std::numeric_limits<U128>::max();
  // Both pairs have to end in an error and not in a wrapped figure. The second multiplier is the
  // smallest 32-bit number whose triple no longer fits: 3 × 1'431'655'766 is 4'294'967'298, above
  // 4'294'967'295.
  for (const auto& overflow : {std::make_pair(huge, std::uint32_t{1}), std::make_pair(U128{100}, 1'431'655'766u)}) {
    const auto error = testing::error_of<NodeError>([&] {
      service::offer_terms(overflow.first, 1'000'000'000'000, 8'640, overflow.second, 300);
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->text(), "The number is too large.");
  }
  // The four numbers differ, so two fields printed in each other's place would show.
  EXPECT_EQ(service::offer_debug_text(OfferInput{1, 2, 3, 4, true}),
            "OfferInput { price: 1, capacity_bytes: 2, max_duration: 3, tolerance_bps: 4, auto_match: true }");
}

}  // namespace
}  // namespace vortan::features::offers
