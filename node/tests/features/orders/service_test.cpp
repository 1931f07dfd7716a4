// The order service on a real database, a real mirror and real keys, with a scripted chain port:
// staging names and the clock, rebuilding a stored preparation, jobs, wake-ups and progress
// events, removing a staging folder, quotes, the inspection of real files, the fee estimate and
// the files list over a seeded mirror.
#include "features/orders/service.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "base/error.hpp"
#include "base/runtime/race.hpp"
#include "base/runtime/virtual_clock.hpp"
#include "features/keys/service.hpp"
#include "features/wallet/service.hpp"
#include "store/db/db.hpp"
#include "support/error_of.hpp"
#include "test_support/temp_dir.hpp"
#include "vortan/codec/stream/encrypted_stream.hpp"
#include "vortan/codec/stream/manifest.hpp"

namespace vortan::features::orders {
namespace {

using runtime::block_on;
using test_support::error_of;

// The wallet that owns the seeded orders. An order under another address must stay out of the
// lists.
const std::string kOwner = "0x00000000000000000000000000000000000000a1";

// The chain as the tests script it; what the fee estimate was asked is kept.
class ScriptedChain final : public OrdersChain {
 public:
  // This is a coroutine, so the error comes out when the task is awaited, as it would from a real
  // call to the chain. Emptying the optional makes the call fail.
  runtime::Task<std::uint64_t> period_len() const override {
    if (!period) throw NodeError::chain("periodLen failed");
    co_return *period;
  }
  runtime::Task<std::string> owner_address() const override {
    if (!owner) throw NodeError::coded("No wallet to sign the transaction: create, import or connect one first.",
                                       ErrorCode::Locked);
    co_return *owner;
  }
  // Copies the order and the amount, so a test can inspect them after the service has dropped its
  // own. A scripted failure throws before anything is recorded.
  runtime::Task<PlacementEstimate> estimate_placement(const PlaceOrderParams& order,
                                                      chain::U128 amount) const override {
    if (!fee) throw NodeError::chain("gas price failed");
    estimated.emplace_back(order, amount);
    co_return PlacementEstimate{1, *fee};
  }
  // This method and the other unscripted ones contain no co_return or co_await, so they are plain
  // functions that throw at the call itself, before any task exists. A test that reaches one by
  // accident fails at once.
  runtime::Task<void> ensure_allowance(chain::U128) const override { throw NodeError::chain("not scripted"); }
  runtime::Task<PlacedOrderTx> place_order(PlaceOrderParams) const override { throw NodeError::chain("not scripted"); }
  runtime::Task<std::string> send_place_order(PlaceOrderParams) const override {
    throw NodeError::chain("not scripted");
  }
  runtime::Task<PlacementStatus> placement_status(std::string) const override {
    throw NodeError::chain("not scripted");
  }
  runtime::Task<std::string> cancel_order_on_chain(std::uint64_t) const override {
    throw NodeError::chain("not scripted");
  }
  runtime::Task<WalletBalances> wallet_balances() const override { throw NodeError::chain("not scripted"); }
  runtime::Task<bool> confirms_in_browser() const override { co_return false; }

  // Tests empty one of these three to make the matching call fail. With the defaults, the calls
  // succeed.
  std::optional<std::uint64_t> period = 300;
  std::optional<std::string> owner = kOwner;
  std::optional<chain::U128> fee = 0;
  // Mutable because the port's methods are const, yet this record has to grow.
  mutable std::vector<std::pair<PlaceOrderParams, chain::U128>> estimated;
};

// Gives a time that VirtualClock is not started at here, and never moves. Sleeping returns at once
// without advancing it, so code that loops until a deadline would never end on this clock.
class FixedClock final : public runtime::Clock {
 public:
  explicit FixedClock(std::uint64_t seconds) : seconds_(seconds) {}
  std::uint64_t now() const override { return seconds_; }
  runtime::Task<void> sleep(runtime::Duration) const override { co_return; }

 private:
  std::uint64_t seconds_;
};

// The members are built in the order they are declared, and later ones take earlier ones: the pool
// needs the folder, the mirror and the wallet need the pool and the clock, and the service needs
// nearly all of them. Moving a member above one that it uses would read an object not yet built.
class OrderServiceTest : public ::testing::Test {
 protected:
  OrderServiceTest() {
    // Runs after all members exist, so the service itself is constructed while this folder is
    // still missing.
    std::filesystem::create_directories(staging);
  }

  // Runs the work on a database connection and waits for it to end. The arguments are taken by
  // value and moved on, so the work does not refer to the caller's variables.
  template <class F, class... Args>
  void on_db(F work, Args... args) {
    block_on(pool.run(std::move(work), std::move(args)...));
  }

  // Adds offers at a price of 100, posted at 0, 1, 2 and so on. The letter keeps automatic and
  // manual providers apart, so a second call with the other kind adds offers instead of
  // overwriting the first ones.
  void add_offers(int count, bool auto_match = true) {
    for (int i = 0; i < count; ++i) {
      const std::string provider = "0x" + std::string(38, '0') + (auto_match ? "b" : "c") + std::to_string(i % 10);
      on_db([](db::Connection& c, const std::string& p, bool automatic, std::int64_t at) {
        chain_sync::upsert_offer(c, p, chain_sync::OfferTerms{"100", "ep", 1'000'000'000, 100'000, 0, automatic, true},
                                 at);
      }, provider + std::to_string(i / 10), auto_match, i);
    }
  }

  // Creates the parent folders and replaces an existing file. The stream is a temporary that
  // closes at the end of the statement, so the full size is on disk when the function returns.
  static void write_file(const std::filesystem::path& path, std::size_t size) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
  }

  testing::TempDir dir;
  std::filesystem::path staging = dir / "staging";
  db::Pool pool = block_on(db::open(dir / "node.db"));
  // Sleeping on this clock moves its time forward without really waiting, so pauses can be
  // measured exactly and cost the test nothing.
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>(1'700'000'000);
  // Shares the pool with the service, so rows seeded through on_db are visible to both.
  std::shared_ptr<chain_sync::ChainSyncService> mirror = std::make_shared<chain_sync::ChainSyncService>(pool, clock, 0);
  std::shared_ptr<wallet::WalletState> wallet = std::make_shared<wallet::WalletState>(pool, dir.path(), clock);
  std::shared_ptr<keys::KeysService> keys = std::make_shared<keys::KeysService>(dir.path(), pool, wallet);
  std::shared_ptr<ScriptedChain> chain = std::make_shared<ScriptedChain>();
  std::shared_ptr<OrderService> service = OrderService::make_shared({staging, pool, mirror, keys, chain, clock, nullptr, {}});
};

TEST_F(OrderServiceTest, StagingFoldersAreNamedAfterTheUploadAndTheClockIsCapped) {
  EXPECT_EQ(service->staging_dir(42), staging / "pending-42");
  // The number is written with its own sign, hence the two dashes.
  EXPECT_EQ(service->staging_dir(-7), staging / "pending--7");
  EXPECT_EQ(service->now(), 1'700'000'000);
  OrderService late({staging, pool, mirror, keys, chain,
                     std::make_shared<FixedClock>(std::numeric_limits<std::uint64_t>::max()), nullptr, {}});
  // The largest unsigned time does not fit in a signed one. A plain cast would turn it into -1, so
  // the value is capped instead.
  EXPECT_EQ(late.now(), std::numeric_limits<std::int64_t>::max());
}

// Holds a stored upload row together with the shard files it describes. The tests then break one
// part at a time and expect the restore to give nothing.
class RestorePrepared : public OrderServiceTest {
 protected:
  // Upload 5 with k = 2 of a 1,000-byte plaintext: 1,068 encrypted bytes, six shards of 576.
  RestorePrepared() {
    for (int i = 0; i < 6; ++i) write_file(service->staging_dir(5) / (std::to_string(i) + ".shard"), 576);
    row.id = 5;
    row.name = "a.txt";
    row.k = 2;
    row.plaintext_len = 1000;
    std::string roots = "[";
    // Root i is 31 zero bytes followed by the byte i, so a mixed-up order of roots would show. The
    // 62 zeros, the "0" and the digit make 64 hex digits.
    for (int i = 0; i < 6; ++i) roots += std::string(i ? "," : "") + "\"0x" + std::string(62, '0') + "0" + std::to_string(i) + "\"";
    row.roots = roots + "]";
    // One leaf covers 32 bytes, so a shard of 576 bytes has 576 / 32 = 18.
    row.leaf_counts = "[18,18,18,18,18,18]";
    row.manifest = db::Bytes{1, 2, 3};
  }

  repo::PendingUpload row;
};

TEST_F(RestorePrepared, AWholeConsistentPreparationComesBack) {
  const auto prepared = block_on(service->restore_prepared(row));
  ASSERT_TRUE(prepared);
  // The layout is not stored but worked out again from k and the plaintext length: 1,068 / 2 =
  // 534, rounded up to a multiple of 64, is 576. That is why the shard files can be checked
  // against it.
  EXPECT_EQ(prepared->layout, (codec::stream::Layout{2, 6, 576, 1068}));
  EXPECT_EQ(prepared->roots.size(), 6u);
  EXPECT_EQ(prepared->roots[3][31], 3);
  EXPECT_EQ(prepared->leaf_counts, std::vector<std::uint64_t>(6, 18));
  EXPECT_EQ(prepared->manifest, (db::Bytes{1, 2, 3}));
  EXPECT_EQ(prepared->staging_dir, service->staging_dir(5));
  EXPECT_EQ(prepared->name, "a.txt");

  auto doubled = row;
  // The text starts with [ and a quote, so position 2 is where the first root's prefix begins.
  doubled.roots->replace(2, 2, "0x0x");
  EXPECT_TRUE(block_on(service->restore_prepared(doubled))) << "every leading 0x is removed";
}

TEST_F(RestorePrepared, AnythingMissingOrInconsistentGivesNothing) {
  const std::string root = "\"0x" + std::string(64, '0') + "\"";
  // Puts the given root first and fills up to the count with valid ones, so the first root or the
  // count is the only thing wrong.
  auto roots_of = [&](int count, std::string first) {
    std::string text = "[" + first;
    for (int i = 1; i < count; ++i) text += "," + root;
    return text + "]";
  };
  struct Case {
    const char* name;
    std::function<void(repo::PendingUpload&)> change;
  };
  // A bad row gives an empty result rather than an exception. The number 2^32 matters because
  // cutting it to 32 bits would leave 0. "Another size" is valid by itself, but 2,000 bytes become
  // 2,068 encrypted and need shards of 1,088, while those on disk have 576.
  const Case cases[] = {
      {"no plaintext_len", [](auto& r) { r.plaintext_len.reset(); }},
      {"negative plaintext_len", [](auto& r) { r.plaintext_len = -1; }},
      {"negative k", [](auto& r) { r.k = -2; }},
      {"k of 2^32", [](auto& r) { r.k = std::int64_t{1} << 32; }},
      {"k of 0", [](auto& r) { r.k = 0; }},
      {"roots not an array", [](auto& r) { r.roots = "{}"; }},
      {"roots not texts", [](auto& r) { r.roots = "[1,2,3,4,5,6]"; }},
      {"roots not JSON", [](auto& r) { r.roots = "[\"0x"; }},
      {"no roots", [](auto& r) { r.roots.reset(); }},
      {"negative leaf count", [](auto& r) { r.leaf_counts = "[18,18,18,18,18,-1]"; }},
      {"fractional leaf count", [](auto& r) { r.leaf_counts = "[18,18,18,18,18,1.5]"; }},
      {"no manifest", [](auto& r) { r.manifest.reset(); }},
      {"31-byte root", [&](auto& r) { r.roots = roots_of(6, "\"0x" + std::string(62, '0') + "\""); }},
      {"33-byte root", [&](auto& r) { r.roots = roots_of(6, "\"0x" + std::string(66, '0') + "\""); }},
      {"odd digits", [&](auto& r) { r.roots = roots_of(6, "\"0x" + std::string(63, '0') + "\""); }},
      {"not hex", [&](auto& r) { r.roots = roots_of(6, "\"0x" + std::string(63, '0') + "g\""); }},
      {"five roots", [&](auto& r) { r.roots = roots_of(5, root); }},
      {"five leaf counts", [](auto& r) { r.leaf_counts = "[18,18,18,18,18]"; }},
      {"another size", [](auto& r) { r.plaintext_len = 2000; }},
  };
  for (const auto& c : cases) {
    // A new copy for each case, so one change cannot hide the effect of the next.
    auto changed = row;
    c.change(changed);
    EXPECT_FALSE(block_on(service->restore_prepared(changed))) << c.name;
  }

  // The row is whole again from here on, and only the files are wrong. Sizes must match exactly,
  // because a shard cut short would no longer agree with its stored root.
  write_file(service->staging_dir(5) / "5.shard", 575);
  EXPECT_FALSE(block_on(service->restore_prepared(row))) << "a shard one byte short";
  // Restores shard 5, so the missing shard 3 is the only reason left for a refusal.
  write_file(service->staging_dir(5) / "5.shard", 576);
  std::filesystem::remove(service->staging_dir(5) / "3.shard");
  EXPECT_FALSE(block_on(service->restore_prepared(row))) << "shard 3 missing";
}

// Copies of a job share its cancel flag. This is what lets a job found in the map stop the one
// that is running: cancelling "found" must also be seen through "second".
TEST_F(OrderServiceTest, JobsAreRegisteredReplacedAndCancelledOnce) {
  UploadJob first;
  EXPECT_EQ(first.prepare_progress, first.progress);
  EXPECT_FALSE(first.is_cancelled());
  block_on(service->register_job(3, first));
  UploadJob second;
  block_on(service->register_job(3, second));
  const auto found = block_on(service->find_job(3));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->cancel, second.cancel) << "the newer job replaced the older";
  // The local variable is the last holder, so the copy in the map is really gone and not just
  // hidden behind the newer job.
  EXPECT_EQ(first.cancel.use_count(), 1) << "the map dropped the older job";

  found->cancel_job();
  // Cancelling again must change nothing, since a user can ask twice.
  found->cancel_job();
  EXPECT_TRUE(second.cancel->load());
  EXPECT_TRUE(second.is_cancelled());
  block_on(service->remove_job(3));
  EXPECT_FALSE(block_on(service->find_job(3)));
}

// A wake-up sent while nobody waits is stored, but three of them leave one. The waiting side must
// therefore look for all the work there is after it wakes, and not count one item per wake-up.
TEST_F(OrderServiceTest, WakeUpsWhileBusyAreKeptAsOne) {
  for (int i = 0; i < 3; ++i) service->notify_upload_wake();
  // Real time: a virtual clock would let the sleep win before the wait has started.
  auto wait_or_sleep = [](std::shared_ptr<OrderService> s, runtime::Duration limit) -> runtime::Task<std::size_t> {
    // Lives in the coroutine's frame, so it outlasts the sleep that uses it. The service is passed
    // by value for the same reason.
    const runtime::SystemClock real;
    // The index tells who won: 0 for the wake-up and 1 for the sleep.
    auto outcome = co_await runtime::race(s->wait_upload_wake(), real.sleep(limit));
    co_return outcome.index();
  };
  // The long limit is never used up when the test passes. The second wait must run out, so its
  // limit is short.
  EXPECT_EQ(block_on(wait_or_sleep(service, std::chrono::seconds(10))), 0u) << "the stored wake-up";
  EXPECT_EQ(block_on(wait_or_sleep(service, std::chrono::milliseconds(50))), 1u) << "only one was stored";
  // The matching wake-up is separate from the upload one. It too is stored when it comes before
  // the wait, or the next line would block forever.
  service->notify_matching_wake();
  block_on(service->wait_matching_wake());
}

// There is no replay: the event for upload 1 is sent before anyone subscribes and is lost, so the
// first one received is for -4. A client that connects late has to read the current state
// elsewhere.
TEST_F(OrderServiceTest, ProgressEventsReachOnlyLaterSubscribers) {
  service->emit_upload_progress(1, "waiting", 0, std::nullopt, std::nullopt);
  auto receiver = service->subscribe_progress();
  service->emit_upload_progress(-4, std::nullopt, 100, std::numeric_limits<std::uint64_t>::max(), "done");
  const auto received = block_on(receiver.recv());
  ASSERT_EQ(received.index(), 0u);
  // The id and the large counter travel as text, so the biggest unsigned 64-bit value arrives
  // digit for digit.
  EXPECT_EQ(std::get<0>(received),
            (UploadProgress{"-4", std::nullopt, 100, "18446744073709551615", "done"}));
}

TEST_F(OrderServiceTest, StagingFoldersAreRemovedOrRefusedAfterTenAttempts) {
  const auto folder = service->staging_dir(8);
  write_file(folder / "0.shard", 10);
  block_on(service->remove_staging(folder));
  EXPECT_FALSE(std::filesystem::exists(folder));

  const auto before = clock->now_precise();
  // Removing a folder that does not exist counts as success on the first attempt, so the call can
  // be repeated freely.
  block_on(service->remove_staging(folder));
  EXPECT_EQ(clock->now_precise(), before) << "a folder already gone costs no pause";

  int attempts = 0;
  // Stands in for the real removal. The folder no longer exists at this point, yet the function is
  // called ten times, so remove_staging leaves the decision to it and does not look for the folder
  // first.
  const RemoveFolder refuse = [&](const std::filesystem::path&) {
    ++attempts;
    return std::make_error_code(std::errc::permission_denied);
  };
  const auto error = error_of(remove_staging(*clock, folder, refuse));
  EXPECT_EQ(attempts, 10);
  // 2,000 ms over ten attempts comes to 200 ms for each, the last one included.
  EXPECT_EQ(clock->now_precise() - before, std::chrono::milliseconds(2000));
  EXPECT_EQ(error.kind(), NodeError::Kind::Storage);
  EXPECT_EQ(error.text(), std::string(kRemoveStagingText) + std::make_error_code(std::errc::permission_denied).message());

  attempts = 0;
  const RemoveFolder flaky = [&](const std::filesystem::path&) {
    return ++attempts < 3 ? std::make_error_code(std::errc::device_or_resource_busy) : std::error_code();
  };
  // Two failures followed by a success: the attempts stop at the third, and the earlier errors are
  // not reported.
  block_on(remove_staging(*clock, folder, flaky));
  EXPECT_EQ(attempts, 3);
  // An exception other than the usual error code must not escape as it is. It becomes the same
  // kind of message, with a general text in place of the system's.
  const RemoveFolder throwing = [](const std::filesystem::path&) -> std::error_code { throw std::bad_alloc(); };
  EXPECT_EQ(error_of(remove_staging(*clock, folder, throwing)).text(),
            std::string(kRemoveStagingText) + "background task failed");
}

// The checks run in a fixed order: first k and the duration, then the market price, and last the
// period from the chain. A request that is wrong in itself is thus refused with its own reason
// even when the chain cannot be reached.
TEST_F(OrderServiceTest, QuotesReadTheMirrorAndThePeriodInTheirOrder) {
  add_offers(7);
  const auto quote = block_on(service->quote(pricing::Market{300}, 1000, 8640, 2));
  // All seven offers ask 100, and 3 percent on top makes 103. Each of them admits that price, and
  // seven are enough for the 6 slots.
  EXPECT_EQ(quote.price, "103");
  EXPECT_EQ(quote.n, 6u);
  EXPECT_EQ(quote.step, 864u);
  EXPECT_TRUE(quote.market_available);
  EXPECT_EQ(quote.fitting_offers, 7u);
  EXPECT_EQ(block_on(service->check_schedule(1'000'000, 1'000'000'000, 8640)),
            (CheckSchedule{300, 864, 10, 100}));

  // From here on, a request that gets as far as the period fails with the chain's error. Only the
  // last case does; the other three show that they stop earlier.
  chain->period.reset();
  struct Case {
    QuotePricing pricing;
    std::uint64_t shard_bytes, duration;
    std::uint32_t k;
    NodeError::Kind kind;
    std::string text;
  };
  // In the market case, shards of 2,000,000,000 bytes are twice what the offers can hold, so none
  // fits although seven exist.
  const Case cases[] = {
      {pricing::Manual{1}, 1000, 8640, 0, NodeError::Kind::InvalidInput, "k and the duration must be greater than 0."},
      {pricing::Manual{1}, 1000, 0, 1, NodeError::Kind::InvalidInput, "k and the duration must be greater than 0."},
      {pricing::Market{100}, 2'000'000'000, 8640, 1, NodeError::Kind::Coded,
       "There are no fitting offers yet to get a market price."},
      {pricing::Manual{1}, 1000, 8640, 1, NodeError::Kind::Chain, "periodLen failed"},
  };
  for (const auto& c : cases) {
    const auto error = error_of(service->quote(c.pricing, c.shard_bytes, c.duration, c.k));
    EXPECT_EQ(error.kind(), c.kind) << c.text;
    EXPECT_EQ(error.text(), c.text);
  }
}

// Encryption adds 68 bytes in these cases, even to an empty file. The result is divided by k and
// rounded up to a multiple of 64: 68 becomes 128, and 1,000,068 / 2 = 500,034 becomes 500,096.
TEST_F(OrderServiceTest, InspectionOfAFileAFolderAndNothing) {
  write_file(dir / "empty.bin", 0);
  write_file(dir / "million.bin", 1'000'000);
  write_file(dir / "docs" / "a.txt", 10);
  EXPECT_EQ(block_on(service->inspect_upload(dir / "empty.bin", 1)),
            (UploadInspection{(dir / "empty.bin").string(), "empty.bin", "file", 0, 1, 68, 1, 3, 128, false}));
  EXPECT_EQ(block_on(service->inspect_upload(dir / "million.bin", 2)),
            (UploadInspection{(dir / "million.bin").string(), "million.bin", "file", 1'000'000, 1, 1'000'068, 2, 6,
                              500'096, false}));
  // The size shown is the 10 bytes of content, but 2,628 - 68 = 2,560 bytes are encrypted, since a
  // folder is packed first. A third of 2,628 is 876, which rounds up to 896.
  EXPECT_EQ(block_on(service->inspect_upload(dir / "docs", 3)),
            (UploadInspection{(dir / "docs").string(), "docs", "folder", 10, 1, 2628, 3, 9, 896, true}));

  const auto missing = error_of(service->inspect_upload(dir / "nothing", 1));
  EXPECT_EQ(missing.kind(), NodeError::Kind::InvalidInput);
  EXPECT_EQ(missing.text(), "File or folder not found.");
  // The file exists, so the refusal comes from the layout, which cannot be made with k = 0.
  EXPECT_EQ(error_of(service->inspect_upload(dir / "empty.bin", 0)).kind(), NodeError::Kind::Codec);

  EXPECT_EQ(block_on(service->inspect(dir / "million.bin")).k, 1u) << "no offers";
  add_offers(30);
  add_offers(5, false);
  // 30 automatic offers give 30 / 3 = 10, which is capped at 8. Without offers the lower bound of
  // 1 applied.
  EXPECT_EQ(block_on(service->inspect(dir / "million.bin")).k, 8u);
}

// The fee is wanted before the file is prepared, so its roots and manifest do not exist yet. The
// service fills in an order of the same shape from the quote alone: one root and one leaf count
// per slot, and 512 manifest bytes.
TEST_F(OrderServiceTest, TheFeeIsEstimatedForAPlaceholderOfTheQuotedSizes) {
  // The product, 72,800,000,000,000,000,000, is larger than 64 bits can hold. The estimate
  // therefore has to stay in 128 bits until it is turned into text.
  chain->fee = chain::U128(72'800'000'000'000ull) * 1'000'000;
  OrderQuote quote{2, 6, 1000, 8640, 864, 10, "1000000", "1", "10", "60", 0, false, 1800, std::nullopt};
  EXPECT_EQ(block_on(service->estimate_order_fee(quote)), "72800000000000000000");
  ASSERT_EQ(chain->estimated.size(), 1u);
  // These refer to an element of the vector, which may move when another estimate is added. They
  // must not be used after the next call to estimate_order_fee.
  const auto& [order, amount] = chain->estimated[0];
  EXPECT_EQ(order.price, 1'000'000u);
  EXPECT_EQ(order.duration, 8640u);
  EXPECT_EQ(order.shard_bytes, 1000u);
  EXPECT_EQ(order.k, 2u);
  chain::Hash ones{};
  ones.fill(0x01);
  EXPECT_EQ(order.roots, std::vector<chain::Hash>(6, ones));
  // 1,000 bytes in leaves of 32 make 31.25, so 32 leaves.
  EXPECT_EQ(order.leaf_counts, std::vector<std::uint64_t>(6, 32));
  EXPECT_EQ(order.manifest, std::vector<std::uint8_t>(512, 0x5A));
  EXPECT_EQ(amount, 60u);

  // Unreadable amounts count as 0 and the estimate still goes ahead, so this is not the place
  // where a bad quote is caught.
  quote.price = "junk";
  quote.total_cost = "junk";
  block_on(service->estimate_order_fee(quote));
  EXPECT_EQ(chain->estimated[1].first.price, 0u);
  EXPECT_EQ(chain->estimated[1].second, 0u);
  chain->fee.reset();
  EXPECT_EQ(error_of(service->estimate_order_fee(quote)).text(), "gas price failed");
}

class FilesList : public OrderServiceTest {
 protected:
  // Seeds an order with one slot per status, created at 100 times its id, so the expected times
  // below can be read off the ids. Without a manifest none is written, and the order counts as
  // having no readable name.
  void add_order(std::uint64_t order_id, const std::vector<int>& statuses, std::optional<db::Bytes> manifest = {},
                 std::string owner = kOwner) {
    on_db([](db::Connection& c, std::uint64_t id, const std::vector<int>& s, const std::optional<db::Bytes>& m,
             const std::string& o) {
      chain_sync::upsert_order(c, id,
                               chain_sync::OrderTerms{o, "500", "3", 8640, 1000, 864, 10, 2,
                                                      static_cast<std::uint32_t>(s.size())},
                               static_cast<std::int64_t>(id) * 100);
      if (m) chain_sync::set_order_manifest(c, *m, id);
      for (std::size_t slot = 0; slot < s.size(); ++slot) {
        chain_sync::upsert_slot(c, chain_sync::SlotState{id, static_cast<std::uint32_t>(slot), "0xr", 32,
                                                         std::nullopt, static_cast<std::uint8_t>(s[slot]), "0", 0, 0,
                                                         0, std::nullopt});
      }
    }, order_id, statuses, manifest, owner);
  }

  // Makes a manifest that only the given key can open, as if the order had been placed from
  // another device. The key must hold at least 32 bytes, because the span is taken over exactly 32
  // without a check.
  db::Bytes sealed(const SecretBytes& key, std::string name, std::uint64_t plaintext_len) {
    codec::stream::Manifest manifest;
    manifest.name = std::move(name);
    manifest.plaintext_len = plaintext_len;
    manifest.layout = codec::stream::Layout::make(codec::stream::encrypted_len(plaintext_len), 2);
    manifest.file_key = "0x" + std::string(64, '1');
    const std::array<std::uint8_t, 12> nonce{};
    return codec::stream::seal_manifest(std::span<const std::uint8_t, 32>(key.data(), 32), nonce, manifest);
  }
};

// The same orders are read twice, as files and as progress, and the two views can differ: order 6
// has no slots and is listed as "stored", but its stage is "failed".
TEST_F(FilesList, StatusesStagesNamesAndSizesFromTheSeededMirror) {
  // The root key has to be in place before the manifest of order 17 is sealed with it. Otherwise
  // list_files could not open it.
  block_on(keys->set_root_key(SecretBytes(std::vector<std::uint8_t>(32, 7)), keys::KeySource::Wallet));
  const SecretBytes key = block_on(keys->unlocked_root_key());
  add_order(1, {1, 1, 1, 0, 0, 0});
  add_order(2, {1, 1, 1, 1, 1, 1});
  add_order(3, {1, 1, 1, 1, 1, 2});
  add_order(4, {3, 3, 3, 3, 3, 3});
  add_order(5, {4, 3, 3});
  add_order(6, {});
  add_order(17, {0, 0, 0}, sealed(key, "remote.pdf", 4242));
  // These three bytes are no manifest. The order must still be listed, under the name made from
  // its id and with size 0.
  add_order(18, {0}, db::Bytes{1, 2, 3});
  // Belongs to another owner, so it appears in neither list below.
  add_order(30, {1}, std::nullopt, "0x00000000000000000000000000000000000000ff");
  on_db([](db::Connection& c) { chain_sync::set_order_file_key(c, "0xkey", 2); });
  // The local record wins over the mirror for order 1: it supplies the name, the size of 99 and
  // the time 555 in place of 100.
  block_on(repo::insert_local_file(pool, 1, "local.txt", 99, "/s", 555));
  block_on(repo::upsert_assignment(pool, {1, 3, "0xp", "sent", 1, 2}));
  // An expired assignment does not count as sending, so order 17 stays at "matching", while the
  // "sent" one moves order 1 to "sending_shards".
  block_on(repo::upsert_assignment(pool, {17, 0, "0xp", "expired", 1, 2}));

  const auto files = block_on(service->list_files(kOwner));
  std::vector<std::tuple<std::int64_t, std::string, std::string, std::int64_t, std::int64_t>> seen;
  for (const auto& f : files) seen.emplace_back(f.order_id, f.status, f.name, f.size_bytes, f.created_at);
  EXPECT_EQ(seen, (decltype(seen){{18, "matching", "order-18", 0, 1800},
                                  {17, "matching", "remote.pdf", 4242, 1700},
                                  {6, "stored", "order-6", 0, 600},
                                  {5, "expired", "order-5", 0, 500},
                                  {4, "cancelled", "order-4", 0, 400},
                                  {3, "degraded", "order-3", 0, 300},
                                  {2, "stored", "order-2", 0, 200},
                                  {1, "partial", "local.txt", 99, 555}}));
  EXPECT_EQ(files.back(), (FileEntry{1, "local.txt", "partial", "500", 99, 555, 8640, 2, 6, 3, 3, false}));
  // Newest first, index 6 is order 2, the one that was given a file key above.
  EXPECT_TRUE(files[6].is_public);

  const auto progress = block_on(service->order_progress());
  std::vector<std::pair<std::string, std::string>> stages;
  for (const auto& entry : progress) stages.emplace_back(entry.progress.order_id, entry.progress.stage);
  // Order 3 has five matched slots and one in state 2. It is not fully matched and has no open
  // slot left, so its stage is "failed", although the files list calls it "degraded".
  EXPECT_EQ(stages, (decltype(stages){{"18", "matching"},
                                      {"17", "matching"},
                                      {"6", "failed"},
                                      {"5", "failed"},
                                      {"4", "failed"},
                                      {"3", "failed"},
                                      {"2", "matched"},
                                      {"1", "sending_shards"}}));
  EXPECT_EQ(progress[6], (OrderProgressEntry{{"2", "matched", 6, 6}, true}));

  // The manifest of order 17 is still in the mirror, but without the key it cannot be read. The
  // name and the size fall back to the defaults, and the call does not fail.
  block_on(keys->drop_wallet_root_key());
  const auto locked = block_on(service->list_files(kOwner));
  EXPECT_EQ(locked[1].name, "order-17");
  EXPECT_EQ(locked[1].size_bytes, 0);
}

// A positive n with all slots matched comes first, even while shards are being sent. Next, an open
// slot gives "sending_shards" or "matching", depending on the flag. With no open slot the stage is
// "failed", whatever the flag says.
TEST(ProgressStage, FirstRuleThatHoldsOverSlotCountsAndSending) {
  struct Case {
    std::int64_t n;
    std::uint64_t matched;
    std::uint64_t open;
    bool sending;
    const char* stage;
  };
  // An n of 0 equals its zero matched slots but must not count as matched. A negative n must not
  // either, and both still follow the rule for open slots.
  const std::vector<Case> cases = {
      {3, 3, 0, false, "matched"},        {3, 3, 0, true, "matched"},
      {3, 1, 2, true, "sending_shards"},  {3, 1, 2, false, "matching"},
      {3, 2, 0, true, "failed"},          {0, 0, 0, false, "failed"},
      {0, 0, 1, false, "matching"},       {0, 0, 1, true, "sending_shards"},
      {-2, 0, 0, false, "failed"},        {-2, 0, 1, false, "matching"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(progress_stage(c.n, c.matched, c.open, c.sending), c.stage)
        << "n " << c.n << ", matched " << c.matched << ", open " << c.open << ", sending " << c.sending;
  }
}

// The mirror does hold an order, so the empty list is due to the missing owner. Progress asks the
// chain port for the owner itself and passes its "Locked" error on.
TEST_F(FilesList, WithoutAWalletThereAreNoFilesAndNoProgress) {
  add_order(1, {0});
  chain->owner.reset();
  EXPECT_TRUE(block_on(service->list_files("")).empty());
  EXPECT_EQ(error_of(service->order_progress()).code(), ErrorCode::Locked);
}

// The query may match a part of the name, and case is ignored on both sides. An empty query and a
// missing one both keep all uploads, newest first.
TEST_F(FilesList, UploadsAreNarrowedByTheirNameInAnyCase) {
  for (const char* name : {"Report.PDF", "data.bin"}) {
    block_on(repo::insert_pending_upload(pool, {"/" + std::string(name), name, false, 1, 1, "1", 1, "waiting"}, 1));
  }
  auto names = [&](std::optional<std::string> query) {
    std::vector<std::string> kept;
    for (const auto& upload : block_on(service->list_uploads(std::move(query)))) kept.push_back(upload.name);
    return kept;
  };
  EXPECT_EQ(names("Rep"), (std::vector<std::string>{"Report.PDF"}));
  EXPECT_EQ(names("rEPORT"), (std::vector<std::string>{"Report.PDF"}));
  EXPECT_EQ(names(""), (std::vector<std::string>{"data.bin", "Report.PDF"}));
  EXPECT_EQ(names(std::nullopt), (std::vector<std::string>{"data.bin", "Report.PDF"}));
}

}  // namespace
}  // namespace vortan::features::orders
