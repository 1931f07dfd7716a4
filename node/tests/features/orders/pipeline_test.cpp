// The owner's road on a real database, a real mirror, real keys and a real preparation, with the
// chain port and the shard sender scripted: the queue's state machine for cancel, retry and remove,
// the start checks, the pipeline from a queued file to a recorded order, a placement transaction
// that is never paid twice nor forgotten across a restart, the worker's marking at start, shard
// sending with its outcomes and deadline, the provider choice, order cancellation, and the worker
// and the matching loop ended by the stop while they wait on the chain or a provider.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>

#include "base/error.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/virtual_clock.hpp"
#include "features/chain_sync/repo.hpp"
#include "features/keys/backup.hpp"
#include "features/keys/service.hpp"
#include "features/orders/adapters/chain.hpp"
#include "features/orders/service.hpp"
#include "features/orders/tasks.hpp"
#include "vortan/core/merkle/keccak.hpp"
#include "features/wallet/service.hpp"
#include "store/db/db.hpp"
#include "support/error_of.hpp"
#include "support/peer_exchanges.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::features::orders {
namespace {

using runtime::block_on;
using test_support::error_of;

const std::string kPlacingOwner = "0x00000000000000000000000000000000000000a2";
const std::string kTxHash = "0x" + std::string(63, '0') + "7";

// The chain as these tests script it: what each placement lookup answers, and every send counted.
class PlacementChain final : public OrdersChain {
 public:
  runtime::Task<std::uint64_t> period_len() const override { co_return 300; }
  runtime::Task<std::string> owner_address() const override { co_return kPlacingOwner; }
  runtime::Task<PlacementEstimate> estimate_placement(const PlaceOrderParams&, chain::U128) const override {
    co_return PlacementEstimate{1, fee};
  }
  runtime::Task<void> ensure_allowance(chain::U128 amount) const override {
    std::lock_guard lock(mutex);
    allowances.push_back(amount);
    co_return;
  }
  runtime::Task<PlacedOrderTx> place_order(PlaceOrderParams) const override { co_return PlacedOrderTx{}; }
  runtime::Task<std::string> send_place_order(PlaceOrderParams order) const override {
    {
      std::lock_guard lock(mutex);
      sent.push_back(order);
    }
    if (send_throws) throw std::runtime_error("the wallet library gave up");
    co_return kTxHash;
  }
  runtime::Task<PlacementStatus> placement_status(std::string hash) const override {
    {
      std::lock_guard lock(mutex);
      lookups.push_back(hash);
    }
    if (lookup_holds) co_await never.cancelled();
    if (lookup_fails) throw NodeError::chain("endpoint down");
    co_return status;
  }
  std::size_t lookup_count() const {
    std::lock_guard lock(mutex);
    return lookups.size();
  }
  runtime::Task<std::string> cancel_order_on_chain(std::uint64_t order_id) const override {
    std::lock_guard lock(mutex);
    cancelled.push_back(order_id);
    if (cancel_fails) throw NodeError::chain("NothingToCancel");
    co_return kTxHash;
  }
  runtime::Task<WalletBalances> wallet_balances() const override { co_return balances; }
  runtime::Task<bool> confirms_in_browser() const override { co_return false; }

  mutable std::mutex mutex;  // guards the lists below
  mutable std::vector<chain::U128> allowances;
  mutable std::vector<PlaceOrderParams> sent;
  mutable std::vector<std::string> lookups;
  mutable std::vector<std::uint64_t> cancelled;
  PlacementStatus status = PlacementPlaced{7};
  bool lookup_fails = false;
  // While set, a lookup is never answered, as by an endpoint that is silent.
  bool lookup_holds = false;
  runtime::CancelToken never;
  bool cancel_fails = false;
  bool send_throws = false;
  chain::U128 fee = 1000;
  WalletBalances balances{1'000'000'000'000, 1'000'000'000'000'000'000};
};

// Providers as these tests script them: by endpoint, an answer, a failure or no answer at all. A
// refusal ("err:CODE") comes before the shard, as a provider's checks of the put do; "taken:CODE"
// comes once the whole shard is out.
class ScriptedShards final : public ShardSender {
 public:
  runtime::Task<net::wire::Response> send_shard(std::string endpoint, std::uint64_t order, std::uint32_t slot,
                                                std::filesystem::path, std::uint64_t len,
                                                SendProgress& progress) const override {
    {
      std::lock_guard lock(mutex);
      sends.push_back({endpoint, order, slot, len});
    }
    if (endpoint.starts_with("err:")) co_return net::wire::Response::failure(endpoint.substr(4));
    if (endpoint != "stalled") {
      // The bytes go out at once; what follows is the provider's.
      progress.moved(len);
      progress.finish();
    }
    if (endpoint.starts_with("taken:")) co_return net::wire::Response::failure(endpoint.substr(6));
    if (endpoint == "silent") {
      co_await never.cancelled();
    }
    if (endpoint == "stalled") {
      // Takes none of the shard's bytes and never answers.
      co_await never.cancelled();
    }
    if (endpoint == "broken") throw NodeError::network("connection refused");
    co_return net::wire::Response::success();
  }

  struct Send {
    std::string endpoint;
    std::uint64_t order;
    std::uint32_t slot;
    std::uint64_t len;
  };
  std::size_t send_count() const {
    std::lock_guard lock(mutex);
    return sends.size();
  }

  mutable std::mutex mutex;  // guards sends
  mutable std::vector<Send> sends;
  runtime::CancelToken never;
};

class OwnerRoad : public ::testing::Test {
 protected:
  explicit OwnerRoad(runtime::VirtualClock::Mode mode = runtime::VirtualClock::Mode::AutoAdvance)
      : clock(std::make_shared<runtime::VirtualClock>(1'700'000'000, mode)) {
    block_on(keys->set_root_key(SecretBytes(std::vector<std::uint8_t>(32, 0x42)), keys::KeySource::FilesPhrase));
    block_on(keys->save_backup_state(keys::backup::Backup{true, std::nullopt}));
    std::ofstream(dir / "notes.txt", std::ios::binary) << std::string(3000, 'n');
  }

  template <class F, class... Args>
  auto on_db(F work, Args... args) {
    return block_on(pool.run(std::move(work), std::move(args)...));
  }

  std::int64_t queue(std::string status, std::optional<std::string> tx_hash = std::nullopt) {
    const auto id = block_on(repo::insert_pending_upload(
        pool, repo::NewPendingUpload{(dir / "notes.txt").string(), "notes.txt", false, 3000, 1, "1000000", 20, status},
        service->now()));
    if (tx_hash) block_on(repo::set_tx_hash(pool, id, tx_hash, service->now()));
    return id;
  }

  // Every event sent so far: a marker is sent last and read up to.
  std::vector<UploadProgress> drain(runtime::BroadcastReceiver<UploadProgress>& events) {
    service->emit_upload_progress(-999, std::nullopt, 0, std::nullopt, std::nullopt);
    std::vector<UploadProgress> seen;
    for (;;) {
      auto received = block_on(events.recv());
      if (received.index() != 0) break;
      auto event = std::get<0>(std::move(received));
      if (event.upload_id == "-999") break;
      seen.push_back(std::move(event));
    }
    return seen;
  }

  std::int64_t count(const std::string& table) {
    return on_db([](db::Connection& c, const std::string& t) {
      return c.query_one<std::int64_t>("SELECT COUNT(*) FROM " + t);
    }, table);
  }

  testing::TempDir dir;
  db::Pool pool = block_on(db::open(dir / "node.db"));
  std::shared_ptr<runtime::VirtualClock> clock;
  std::shared_ptr<chain_sync::ChainSyncService> mirror = std::make_shared<chain_sync::ChainSyncService>(pool, clock, 0);
  std::shared_ptr<wallet::WalletState> wallet = std::make_shared<wallet::WalletState>(pool, dir.path(), clock);
  std::shared_ptr<keys::KeysService> keys = std::make_shared<keys::KeysService>(dir.path(), pool, wallet);
  std::shared_ptr<PlacementChain> chain = std::make_shared<PlacementChain>();
  std::shared_ptr<ScriptedShards> shards = std::make_shared<ScriptedShards>();
  std::shared_ptr<OrderService> service =
      OrderService::make_shared({dir / "staging", pool, mirror, keys, chain, clock, shards, {}});
};

TEST_F(OwnerRoad, TheQueueAllowsCancelRetryAndRemoveByStatus) {
  const std::string cancel_placing =
      "The order is already being placed on-chain. Once it is listed, cancel its unmatched part instead.";
  const std::string cancel_other =
      "Only an upload that is waiting, being prepared or waiting for MetaMask can be cancelled; remove it instead.";
  const std::string retry_other = "Only a failed or interrupted upload can be retried.";
  const std::string remove_other = "Only a failed or interrupted upload can be removed; cancel it instead.";
  struct Case {
    std::string status;
    std::string cancel;  // "" deleted, else the Conflict text
    std::string retry;   // "" now waiting
    std::string remove;  // "" deleted
  };
  const std::vector<Case> cases = {
      {"waiting", "", retry_other, remove_other},
      {"preparing", "", retry_other, remove_other},
      {"confirm_metamask", "", retry_other, remove_other},
      {"placing", cancel_placing, retry_other, remove_other},
      {"failed", cancel_other, "", ""},
      {"interrupted", cancel_other, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    struct Op {
      std::string expected;
      std::function<runtime::Task<void>(std::int64_t)> run;
      bool leaves_waiting;
    };
    const std::vector<Op> ops = {
        {c.cancel, [&](std::int64_t id) -> runtime::Task<void> { co_await service->cancel_upload(id); }, false},
        {c.retry, [&](std::int64_t id) -> runtime::Task<void> { co_await service->retry_upload(id); }, true},
        {c.remove, [&](std::int64_t id) { return service->remove_upload(id); }, false},
    };
    for (const auto& op : ops) {
      const auto id = queue(c.status);
      std::filesystem::create_directories(service->staging_dir(id));
      if (op.expected.empty()) {
        block_on(op.run(id));
        const auto row = block_on(repo::get_pending_upload(pool, id));
        if (op.leaves_waiting) {
          ASSERT_TRUE(row);
          EXPECT_EQ(row->status, "waiting");
        } else {
          EXPECT_FALSE(row);
          EXPECT_FALSE(std::filesystem::exists(service->staging_dir(id)));
        }
      } else {
        const auto error = error_of(op.run(id));
        EXPECT_EQ(error.text(), op.expected);
        EXPECT_EQ(error.code(), ErrorCode::Conflict);
        EXPECT_EQ(block_on(repo::get_pending_upload(pool, id))->status, c.status);
      }
    }
  }
  EXPECT_EQ(error_of(service->cancel_upload(999)).display(), "not found: This upload is no longer in the list.");
}

TEST_F(OwnerRoad, UploadIdsPricesAndAmountsAreReadAndWrittenExactly) {
  EXPECT_EQ(parse_upload_id("  42 "), 42);
  EXPECT_EQ(parse_upload_id("-7"), -7);
  EXPECT_EQ(parse_upload_id("+9223372036854775807"), std::numeric_limits<std::int64_t>::max());
  for (const std::string bad : {"42x", "", "+", "9223372036854775808", "4 2"}) {
    EXPECT_EQ(error_of([&]() -> runtime::Task<void> { parse_upload_id(bad); co_return; }()).text(),
              "Invalid upload_id.")
        << bad;
  }
  EXPECT_EQ(format_eth(1), "0.000000 ETH");
  EXPECT_EQ(format_eth(1'500'000'000'000'000'000), "1.500000 ETH");
  EXPECT_EQ(format_usdg(1'999'999), "1.999999 USDG");
  EXPECT_EQ(format_usdg(9'999'999), "9.999999 USDG");
  EXPECT_EQ(format_usdg(2'236'000), "2.236 USDG");
  EXPECT_EQ(format_usdg(0), "0.00 USDG");
  EXPECT_EQ(format_usdg(999'999'999), "999.999999 USDG");
  EXPECT_EQ(format_usdg(1'284'520'000), "1,284.52 USDG");
  EXPECT_EQ(format_usdg(u128(108'529'920'000'000) * 1'000'000), "108,529,920,000,000.00 USDG");
  EXPECT_EQ(format_eth(u128(1'234) * 1'000'000'000'000'000'000), "1,234.000000 ETH");

  struct Case {
    std::string path;
    std::uint32_t k;
    std::string price;
    std::uint64_t duration;
    std::string message;
  };
  const std::string file = (dir / "notes.txt").string();
  const std::vector<Case> cases = {
      {(dir / "missing").string(), 1, "5", 10, "File or folder not found."},
      {file, 0, "5", 10, "k must be between 1 and 64."},
      {file, 65, "5", 10, "k must be between 1 and 64."},
      {file, 1, "-5", 10, "Invalid price."},
      {file, 1, "+", 10, "Invalid price."},
      {file, 1, "5.0", 10, "Invalid price."},
      {file, 1, std::string(40, '9'), 10, "Invalid price."},
      {file, 1, "0", 10, "The price must be greater than 0."},
      {file, 1, "5", 0, "The duration must be between 1 and 115200 base periods (400 days)."},
      {file, 1, "5", 115201, "The duration must be between 1 and 115200 base periods (400 days)."},
  };
  for (const auto& c : cases) {
    const auto error = error_of(service->start_upload({c.path, c.k, c.price, c.duration}));
    EXPECT_EQ(error.display(), "invalid input: " + c.message) << c.price << " " << c.duration;
  }
  EXPECT_EQ(count("pending_uploads"), 0);
}

TEST_F(OwnerRoad, TheBalancesMustCoverTheOrderAndItsFee) {
  // 3,000 bytes at k = 1: one check of 300 s per period, 20 periods, three slots of one per_check each.
  const std::string file = (dir / "notes.txt").string();
  chain->balances = {0, 1'000'000'000'000'000'000};
  const auto usdg = error_of(service->start_upload({file, 1, "+5", 20}));
  EXPECT_EQ(usdg.code(), ErrorCode::InsufficientFunds);
  EXPECT_EQ(usdg.text(), "Not enough USDG for this order: it locks 0.00003 USDG and the wallet has 0.00 USDG.");
  chain->balances = {1'000'000, 999};
  const auto eth = error_of(service->start_upload({file, 1, "5", 20}));
  EXPECT_EQ(eth.text(),
            "Not enough ETH for the network fee: about 0.000000 ETH is needed and the wallet has 0.000000 ETH.");
  EXPECT_EQ(count("pending_uploads"), 0);

  chain->balances = {1'000'000, 1000};
  auto events = service->subscribe_progress();
  const auto view = block_on(service->start_upload({file, 1, " +5 ", 20}));
  EXPECT_EQ(view.status, "waiting");
  EXPECT_EQ(view.price, "5");
  EXPECT_EQ(view.kind, "file");
  EXPECT_EQ(view.total_slots, 3);
  EXPECT_EQ(drain(events), (std::vector<UploadProgress>{{view.upload_id, "waiting", 0, std::nullopt, std::nullopt}}));
}

TEST_F(OwnerRoad, AQueuedFileBecomesARecordedOrderOnce) {
  const auto view = block_on(service->start_upload({(dir / "notes.txt").string(), 1, "1000000", 20}));
  auto events = service->subscribe_progress();
  EXPECT_TRUE(block_on(service->process_next_upload(runtime::CancelToken())));
  EXPECT_FALSE(block_on(service->process_next_upload(runtime::CancelToken())));

  ASSERT_EQ(chain->sent.size(), 1U);
  EXPECT_EQ(chain->sent[0].roots.size(), 3U);
  EXPECT_EQ(chain->sent[0].price, chain::U128(1'000'000));
  EXPECT_EQ(chain->lookups, std::vector<std::string>{kTxHash});
  EXPECT_EQ(count("pending_uploads"), 0);
  const auto order = block_on(mirror->get_order(7));
  ASSERT_TRUE(order);
  EXPECT_EQ(order->owner, kPlacingOwner);
  EXPECT_EQ(order->n, 3);
  const auto slots = block_on(mirror->list_slots(7));
  ASSERT_EQ(slots.size(), 3U);
  for (const auto& slot : slots) {
    EXPECT_EQ(slot.status, 0);
    EXPECT_EQ(slot.provider, std::nullopt);
    EXPECT_EQ(slot.root.size(), 66U);
  }
  const auto local = block_on(repo::get_local_file(pool, 7));
  ASSERT_TRUE(local);
  EXPECT_EQ(local->name, "notes.txt");
  EXPECT_EQ(local->size, 3000);
  EXPECT_TRUE(std::filesystem::exists(*local->staging_dir + "/2.shard"));

  const auto seen = drain(events);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().status, "preparing");
  EXPECT_EQ(seen.back(), (UploadProgress{view.upload_id, std::nullopt, 100, "7", std::nullopt}));
}

// A row left with its placement out, as a stop after the hash was stored leaves it.
class PlacementOut : public OwnerRoad {
 protected:
  PlacementOut() {
    id = queue("waiting");
    block_on(service->process_next_upload(runtime::CancelToken()));  // placed: order 7, row gone
    // The same upload again, with its preparation and transaction kept as a stopped run leaves them.
    chain->sent.clear();
    chain->lookups.clear();
    id = queue("placing", kTxHash);
    const auto first = block_on(repo::get_local_file(pool, 7));
    std::filesystem::copy(*first->staging_dir, service->staging_dir(id));
    on_db([](db::Connection& c, std::int64_t row) {
      c.execute("UPDATE pending_uploads SET (plaintext_len, roots, leaf_counts, manifest, percent) = "
                "(SELECT 3000, s.roots, s.leaf_counts, s.manifest, 100 FROM (SELECT json_group_array(root) AS roots, "
                "json_group_array(leaf_count) AS leaf_counts, (SELECT manifest FROM chain_orders WHERE order_id = 7) "
                "AS manifest FROM (SELECT root, leaf_count FROM chain_slots WHERE order_id = 7 ORDER BY slot)) s) "
                "WHERE id = ?",
                row);
      c.execute("DELETE FROM local_files");
      c.execute("DELETE FROM chain_slots");
      c.execute("DELETE FROM chain_orders");
    }, id);
    EXPECT_TRUE(block_on(service->restore_prepared(*block_on(repo::get_pending_upload(pool, id)))));
  }

  std::int64_t id = 0;
};

TEST_F(PlacementOut, AStillPendingPlacementIsNeverPlacedAgain) {
  chain->status = PlacementPending{};
  // At worker start the transaction is looked up; it stays out, so the row keeps it.
  block_on(service->resume_placing(runtime::CancelToken(), 3));
  auto row = block_on(repo::get_pending_upload(pool, id));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "interrupted");
  EXPECT_EQ(row->tx_hash, kTxHash);
  EXPECT_TRUE(block_on(service->restore_prepared(*row))) << "the shards stay for the order that may yet be placed";
  EXPECT_EQ(chain->lookups.size(), 3U);

  // A retry looks it up again first and, still pending, fails without a second placement.
  block_on(service->retry_upload(id));
  EXPECT_TRUE(block_on(service->process_next_upload(runtime::CancelToken())));
  row = block_on(repo::get_pending_upload(pool, id));
  EXPECT_EQ(row->status, "failed");
  EXPECT_EQ(row->error, "The order transaction was not confirmed within 2 minutes. Retry checks it again.");
  EXPECT_EQ(row->tx_hash, kTxHash);
  EXPECT_TRUE(chain->sent.empty());

  // An endpoint that cannot answer is no reason to place again either.
  chain->lookup_fails = true;
  block_on(service->retry_upload(id));
  block_on(service->process_next_upload(runtime::CancelToken()));
  EXPECT_TRUE(chain->sent.empty());
  EXPECT_EQ(block_on(repo::get_pending_upload(pool, id))->tx_hash, kTxHash);

  // Once mined, the order is recorded from the kept preparation.
  chain->lookup_fails = false;
  chain->status = PlacementPlaced{8};
  block_on(service->retry_upload(id));
  block_on(service->process_next_upload(runtime::CancelToken()));
  EXPECT_TRUE(chain->sent.empty());
  EXPECT_FALSE(block_on(repo::get_pending_upload(pool, id)));
  EXPECT_TRUE(block_on(mirror->get_order(8)));
  EXPECT_TRUE(block_on(repo::get_local_file(pool, 8)));
}

TEST_F(PlacementOut, APlacedOrderFoundAtStartIsRecordedAndARevertedOneIsPlacedAnew) {
  chain->status = PlacementPlaced{9};
  auto events = service->subscribe_progress();
  block_on(service->resume_placing(runtime::CancelToken(), 60));
  EXPECT_FALSE(block_on(repo::get_pending_upload(pool, id)));
  EXPECT_EQ(block_on(mirror->list_slots(9)).size(), 3U);
  EXPECT_EQ(drain(events), (std::vector<UploadProgress>{{std::to_string(id), std::nullopt, 100, "9", std::nullopt}}));

  const auto again = queue("waiting", kTxHash);
  chain->status = PlacementReverted{};
  block_on(service->process_next_upload(runtime::CancelToken()));
  EXPECT_EQ(chain->sent.size(), 1U) << "a reverted placement paid nothing; the upload is placed anew";
  EXPECT_EQ(block_on(repo::get_pending_upload(pool, again))->error,
            "The order transaction was reverted (" + kTxHash + ").");
}

TEST_F(OwnerRoad, ADirectPlacementKeepsARowWhoseTransactionIsOutAndSaysWhy) {
  PlaceOrderRequest request;
  request.path = (dir / "notes.txt").string();
  request.duration = 20;
  request.price = pricing::ManualRequest{"1000000"};
  request.k = 1;

  // Not confirmed within its wait: the order may still be placed, so the row and its shards stay.
  chain->status = PlacementPending{};
  auto events = service->subscribe_progress();
  const auto pending = test_support::error_of(service->place_order_file(request));
  EXPECT_EQ(pending.text(), "The order transaction was not confirmed within 2 minutes. Retry checks it again.");
  const auto rows = block_on(repo::list_pending_uploads(pool));
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0].status, "failed");
  EXPECT_EQ(rows[0].tx_hash, kTxHash);
  EXPECT_EQ(rows[0].error, pending.text());
  EXPECT_TRUE(block_on(service->restore_prepared(rows[0])));
  const auto seen = drain(events);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().status, "failed") << "the window keeps the row and shows why";
  EXPECT_EQ(seen.back().error, pending.text());
  block_on(repo::delete_pending_upload(pool, rows[0].id));

  // A failure that is not the node's own still settles the row instead of leaving it preparing.
  chain->send_throws = true;
  const auto abnormal = test_support::error_of(service->place_order_file(request));
  EXPECT_EQ(abnormal.kind(), NodeError::Kind::Storage);
  EXPECT_NE(abnormal.text().find("the wallet library gave up"), std::string::npos) << abnormal.text();
  EXPECT_EQ(count("pending_uploads"), 0);
}

TEST_F(OwnerRoad, NodeStartMarksWhatWasLeftMidWay) {
  const auto waiting = queue("waiting");
  const auto preparing = queue("preparing");
  const auto metamask = queue("confirm_metamask");
  const auto placing = queue("placing");
  const auto placing_out = queue("placing", kTxHash);
  const auto failed = queue("failed");
  for (const auto id : {waiting, preparing, metamask, placing, placing_out, failed}) {
    std::filesystem::create_directories(service->staging_dir(id));
  }
  block_on(service->interrupt_unfinished());
  for (const auto id : {waiting, preparing, metamask, placing}) {
    const auto row = block_on(repo::get_pending_upload(pool, id));
    EXPECT_EQ(row->status, "interrupted") << id;
    EXPECT_EQ(row->percent, 0);
    EXPECT_FALSE(std::filesystem::exists(service->staging_dir(id)));
  }
  EXPECT_EQ(block_on(repo::get_pending_upload(pool, placing_out))->status, "placing");
  EXPECT_TRUE(std::filesystem::exists(service->staging_dir(placing_out)));
  EXPECT_EQ(block_on(repo::get_pending_upload(pool, failed))->status, "failed");
}

// The worker's stop while a placement's lookup waits on an endpoint that never answers: at its
// start, for a placement a stop cut short, and in an upload settling its earlier transaction.
TEST_F(OwnerRoad, TheStopEndsTheWorkerWhileAPlacementLookupIsUnanswered) {
  for (const std::string status : {"placing", "waiting"}) {
    SCOPED_TRACE(status);
    const auto id = queue(status, kTxHash);
    chain->lookup_holds = true;
    const auto looked_up = chain->lookup_count();
    runtime::Runtime rt{2};
    runtime::CancelToken stop;
    auto worker = boost::asio::co_spawn(rt.executor(), upload_worker(service, stop), boost::asio::use_future);
    ASSERT_TRUE(testing::eventually([&] { return chain->lookup_count() == looked_up + 1; }));
    stop.cancel();
    EXPECT_TRUE(testing::eventually([&] { return worker.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }))
        << "the worker still waits on the lookup";
    chain->never.cancel();
    if (worker.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      EXPECT_NO_THROW(worker.get());
    }
    // The row is as the stop found it, its transaction kept for the next start to look up.
    const auto row = block_on(repo::get_pending_upload(pool, id));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, status);
    EXPECT_EQ(row->tx_hash, kTxHash);
    EXPECT_TRUE(chain->sent.empty());
    block_on(repo::delete_pending_upload(pool, id));
    chain->never = runtime::CancelToken();
  }
}

TEST_F(OwnerRoad, AFailedPreparationIsSettledAsFailedAndACancelledOneLeavesNoRow) {
  std::filesystem::remove(dir / "notes.txt");
  const auto gone = queue("waiting");
  block_on(service->process_next_upload(runtime::CancelToken()));
  const auto row = block_on(repo::get_pending_upload(pool, gone));
  EXPECT_EQ(row->status, "failed");
  EXPECT_EQ(row->error, "File or folder not found.");
  EXPECT_FALSE(std::filesystem::exists(service->staging_dir(gone)));

  block_on(keys->save_backup_state(keys::backup::Backup{false, std::nullopt}));
  const auto unconfirmed = queue("waiting");
  block_on(service->process_next_upload(runtime::CancelToken()));
  EXPECT_EQ(block_on(repo::get_pending_upload(pool, unconfirmed))->error,
            "Confirm your 12 words first (type the 3 words you are asked for), then upload.");
  EXPECT_TRUE(chain->sent.empty());
}

// A mirrored order of this node with `slots` open slots and its staging folder of shard files.
// Time moves only when the pass has nothing left to run (the sends are driven with the clock), so
// a provider that answers at once never loses its race to the send deadline.
class ShardSending : public OwnerRoad {
 protected:
  ShardSending() : OwnerRoad(runtime::VirtualClock::Mode::Manual) {}

  void place(std::uint64_t order_id, int slots, std::int64_t step = 1) {
    const auto folder = dir / ("order-" + std::to_string(order_id));
    std::filesystem::create_directories(folder);
    on_db([&](db::Connection& c) {
      chain_sync::upsert_order(c, order_id,
                               chain_sync::OrderTerms{kPlacingOwner, "100", "1", 20, 64, static_cast<std::uint64_t>(step),
                                                      20, 1, static_cast<std::uint32_t>(slots)},
                               1);
      for (int i = 0; i < slots; ++i) {
        chain_sync::insert_slot(c, order_id, static_cast<std::uint32_t>(i), "0x" + std::string(64, 'a'), 2);
        std::ofstream(folder / (std::to_string(i) + ".shard")) << std::string(64, 's');
      }
    });
    block_on(repo::insert_local_file(pool, static_cast<std::int64_t>(order_id), "f", 64, folder.string(), 1));
  }

  void offer(const std::string& provider, const std::string& price, const std::string& endpoint,
             std::int64_t posted_at, std::uint32_t tolerance = 0, bool auto_match = true) {
    on_db([&](db::Connection& c) {
      chain_sync::upsert_offer(c, provider, chain_sync::OfferTerms{price, endpoint, 1000, 1000, tolerance, auto_match, true},
                               posted_at);
    });
  }

  std::map<std::pair<std::int64_t, std::string>, repo::Assignment> assignments(std::int64_t order_id) {
    std::map<std::pair<std::int64_t, std::string>, repo::Assignment> by_key;
    for (auto& a : block_on(repo::list_assignments(pool, order_id))) by_key[{a.slot, a.provider}] = a;
    return by_key;
  }
};

TEST_F(ShardSending, EachOutcomeBecomesItsAssignmentState) {
  place(3, 6);
  offer("0x00000000000000000000000000000000000000b1", "100", "ok", 1);
  offer("0x00000000000000000000000000000000000000b2", "100", "err:LOCKED", 2);
  offer("0x00000000000000000000000000000000000000b3", "100", "err:ROOT_MISMATCH", 3);
  offer("0x00000000000000000000000000000000000000b4", "100", "broken", 4);
  offer("0x00000000000000000000000000000000000000b5", "100", "err:locked", 5);
  offer("0x00000000000000000000000000000000000000b6", "100", "err:CONFLICT", 6);
  offer("0x00000000000000000000000000000000000000a2", "1", "own", 0);  // this node's own offer
  const std::int64_t now = service->now();
  block_on(service->send_shards(), *clock);

  auto rows = assignments(3);
  ASSERT_EQ(rows.size(), 6U);
  EXPECT_EQ((rows[{0, "0x00000000000000000000000000000000000000b1"}].state), "sent");
  EXPECT_EQ((rows[{0, "0x00000000000000000000000000000000000000b1"}].deadline), now + 180);
  EXPECT_EQ((rows[{1, "0x00000000000000000000000000000000000000b2"}].state), "retry");
  EXPECT_EQ((rows[{1, "0x00000000000000000000000000000000000000b2"}].deadline), now + 10);
  EXPECT_EQ((rows[{2, "0x00000000000000000000000000000000000000b3"}].state), "rejected");
  EXPECT_EQ((rows[{3, "0x00000000000000000000000000000000000000b4"}].state), "retry");
  EXPECT_EQ((rows[{4, "0x00000000000000000000000000000000000000b5"}].state), "rejected");
  EXPECT_EQ((rows[{5, "0x00000000000000000000000000000000000000b6"}].state), "retry") << "busy with the order";
  for (const auto& send : shards->sends) {
    EXPECT_NE(send.endpoint, "own");
    EXPECT_EQ(send.len, 64U);
  }

  // A provider that matched its slot on chain is marked matched, one that put its slot off as busy
  // too, but not one that refused the shard for good: it took the slot without it. Once nothing is
  // open the staging folder goes.
  on_db([](db::Connection& c) {
    const std::pair<std::int64_t, std::string> holders[] = {{0, "b1"}, {2, "b3"}, {5, "b6"}};
    for (const auto& [slot, provider] : holders) {
      c.execute("UPDATE chain_slots SET status = 1, provider = ? WHERE order_id = 3 AND slot = ?",
                "0x00000000000000000000000000000000000000" + provider, slot);
    }
    c.execute("UPDATE chain_slots SET status = 1 WHERE order_id = 3");
  });
  block_on(service->send_shards(), *clock);
  rows = assignments(3);
  EXPECT_EQ((rows[{0, "0x00000000000000000000000000000000000000b1"}].state), "matched");
  EXPECT_EQ((rows[{2, "0x00000000000000000000000000000000000000b3"}].state), "rejected");
  EXPECT_EQ((rows[{5, "0x00000000000000000000000000000000000000b6"}].state), "matched");
  EXPECT_EQ(block_on(repo::get_local_file(pool, 3))->staging_dir, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(dir / "order-3"));
}

// A provider that answers CONFLICT may be busy with a shard of the order, which may be a stranger's,
// so it is never left out of the order for it; but the same answer tells a provider out of space,
// which no wait mends. Each refusal in a row doubles its pause, up to an hour, and meanwhile its
// slot goes to another provider.
TEST_F(ShardSending, AProviderThatKeepsAnsweringConflictIsAskedLessOftenAndItsSlotGoesToAnother) {
  place(7, 1);
  const std::string full = "0x00000000000000000000000000000000000000b7";
  offer(full, "100", "err:CONFLICT", 1);
  const std::vector<std::int64_t> pauses{60, 120, 240, 480, 960, 1920, 3600, 3600};
  for (std::size_t pass = 0; pass < pauses.size(); ++pass) {
    block_on(service->send_shards(), *clock);
    const auto row = assignments(7)[{0, full}];
    EXPECT_EQ(row.state, "retry") << "pass " << pass;
    EXPECT_EQ(row.deadline, service->now() + pauses[pass]) << "pass " << pass;
    // Asked not once before its pause has run.
    clock->advance(std::chrono::seconds(pauses[pass] - 1));
    block_on(service->send_shards(), *clock);
    EXPECT_EQ(shards->sends.size(), pass + 1) << "pass " << pass;
    clock->advance(std::chrono::seconds(2));
  }

  // With another provider in the market, the slot goes to it at the next pass.
  const std::string other = "0x00000000000000000000000000000000000000b8";
  offer(other, "100", "ok", 2);
  block_on(service->send_shards(), *clock);
  clock->advance(std::chrono::seconds(1));
  block_on(service->send_shards(), *clock);
  auto rows = assignments(7);
  EXPECT_EQ((rows[{0, full}].state), "retry");
  EXPECT_EQ((rows[{0, other}].state), "sent");
}

// An answer that says nothing of the provider's conduct (chain busy for forty minutes, mirror behind,
// wallet locked, network down) never leaves it out, before or after the whole shard. One that refused
// before it is asked again soon, then less often; one that took the shard holds it and matches it.
TEST_F(ShardSending, AProviderWhoseAnswersSayNothingOfItsConductKeepsItsSlotUntilItRecovers) {
  std::vector<bool> taken;  // the answer comes after the whole shard
  std::vector<std::string> providers;
  std::vector<std::string> endpoints;
  for (const bool after_shard : {false, true}) {
    for (const std::string code : {"CHAIN", "NOT_READY", "LOCKED", "NETWORK"}) {
      taken.push_back(after_shard);
      providers.push_back("0x00000000000000000000000000000000000000f" + std::to_string(providers.size()));
      endpoints.push_back((after_shard ? "taken:" : "err:") + code);
    }
  }
  place(8, static_cast<int>(taken.size()));
  for (std::size_t i = 0; i < taken.size(); ++i) offer(providers[i], "100", endpoints[i], static_cast<std::int64_t>(i) + 1);
  const auto asked = [&](const std::string& endpoint) {
    std::lock_guard lock(shards->mutex);
    return std::count_if(shards->sends.begin(), shards->sends.end(),
                         [&](const ScriptedShards::Send& send) { return send.endpoint == endpoint; });
  };
  const auto row_of = [&](std::size_t i) { return assignments(8)[{static_cast<std::int64_t>(i), providers[i]}]; };
  constexpr auto kLoopInterval = std::chrono::seconds(5);
  const std::int64_t refusing_until = service->now() + 40 * 60;
  block_on(service->send_shards(), *clock);
  for (std::size_t i = 0; i < taken.size(); ++i) {
    EXPECT_EQ(row_of(i).state, "retry") << endpoints[i];
    EXPECT_LE(row_of(i).deadline - row_of(i).sent_at, taken[i] ? 60 : 10) << endpoints[i];
  }
  while (service->now() < refusing_until) {
    clock->advance(kLoopInterval);
    block_on(service->send_shards(), *clock);
  }
  for (std::size_t i = 0; i < taken.size(); ++i) {
    EXPECT_EQ(row_of(i).state, "retry") << endpoints[i] << ": never left out";
    EXPECT_EQ(row_of(i).attempts, 0) << endpoints[i] << ": no answer counted as a failed send";
    if (taken[i]) {
      EXPECT_LE(asked(endpoints[i]), 7) << endpoints[i] << ": the shard it holds asked for no more than a busy provider's";
    } else {
      EXPECT_GT(asked(endpoints[i]), 6) << endpoints[i] << ": more often than a silent provider";
      EXPECT_LT(asked(endpoints[i]), 40 * 60 / 10 / 4) << endpoints[i] << ": less often the longer it lasts";
    }
  }
  // The chain answers again: those that held the shard match it, the others take it.
  const auto match = [&](std::size_t i) {
    on_db([&](db::Connection& c) {
      c.execute("UPDATE chain_slots SET status = 1, provider = ? WHERE order_id = 8 AND slot = ?", providers[i],
                static_cast<std::int64_t>(i));
    });
  };
  for (std::size_t i = 0; i < taken.size(); ++i) taken[i] ? match(i) : offer(providers[i], "100", "ok", i + 1);
  const auto all_settled = [&] {
    return std::all_of(providers.begin(), providers.end(), [&, rows = assignments(8)](const std::string& provider) {
      return std::any_of(rows.begin(), rows.end(), [&](const auto& entry) {
        return entry.first.second == provider && (entry.second.state == "sent" || entry.second.state == "matched");
      });
    });
  };
  while (!all_settled() && service->now() <= refusing_until + 300) {
    clock->advance(kLoopInterval);
    block_on(service->send_shards(), *clock);
  }
  EXPECT_TRUE(all_settled()) << "a recovered provider waits five minutes at most";

  for (std::size_t i = 0; i < taken.size(); ++i) match(i);
  block_on(service->send_shards(), *clock);
  for (std::size_t i = 0; i < taken.size(); ++i) EXPECT_EQ(row_of(i).state, "matched") << endpoints[i];
}

// A provider that takes the whole shard each time and says its chain is busy is never left out, but
// asked as a busy one is (60 s doubling to an hour): one that drops it costs a shard an hour at most.
TEST_F(ShardSending, AProviderThatTakesTheWholeShardAndThenSaysItsChainIsBusyIsAskedLessOftenButNeverLeftOut) {
  const std::string taker = "0x00000000000000000000000000000000000000f9";
  place(9, 1);
  offer(taker, "100", "taken:CHAIN", 1);
  for (const std::int64_t until = service->now() + 6 * 3600; service->now() < until;) {
    block_on(service->send_shards(), *clock);
    ASSERT_EQ((assignments(9)[{0, taker}].state), "retry") << "at " << service->now();
    clock->advance(std::chrono::seconds(5));
  }
  EXPECT_TRUE(shards->send_count() >= 9U && shards->send_count() <= 12U) << shards->send_count();
}

TEST_F(ShardSending, ASendThatStopsIsCutOffWhileTheOthersGoOn) {
  // A provider that takes no byte is cut after one rate window; one that takes the shard and never
  // answers, after the answer's time from its last byte. Each case has an order and offers of its
  // own, closed before the next.
  struct Case {
    std::int64_t order;
    const char* stuck;
    const char* taker;
    const char* endpoint;
    runtime::Duration cut_after;
  };
  const Case cases[] = {
      {4, "0x00000000000000000000000000000000000000c1", "0x00000000000000000000000000000000000000c2", "stalled",
       kSendRateWindow},
      {5, "0x00000000000000000000000000000000000000c3", "0x00000000000000000000000000000000000000c4", "silent",
       kAnswerBase},
  };
  for (const auto& c : cases) {
    place(static_cast<std::uint64_t>(c.order), 2);
    offer(c.stuck, "100", c.endpoint, 1);
    offer(c.taker, "100", "ok", 2);
    const std::int64_t now = service->now();
    block_on(service->send_shards(), *clock);
    auto rows = assignments(c.order);
    EXPECT_EQ((rows[{0, c.stuck}].state), "retry") << c.endpoint;
    EXPECT_EQ((rows[{1, c.taker}].state), "sent") << c.endpoint;
    const auto cut = std::chrono::duration_cast<std::chrono::seconds>(c.cut_after).count();
    EXPECT_GE(service->now(), now + cut) << c.endpoint << ": the pass waited that long, no longer";
    EXPECT_LT(service->now(), now + cut + 1) << c.endpoint;
    on_db([&](db::Connection& conn) { conn.execute("UPDATE chain_slots SET status = 3 WHERE order_id = ?", c.order); });
    offer(c.stuck, "100", c.endpoint, 1, 0, false);
    offer(c.taker, "100", "ok", 2, 0, false);
  }
}

TEST_F(ShardSending, TheStopEndsTheMatchingLoopWhileAProviderNeverAnswers) {
  // The clock moves only by hand: the answer's time never runs out, only the stop ends the send.
  place(6, 1);
  const std::string silent = "0x00000000000000000000000000000000000000d1";
  offer(silent, "100", "silent", 1);
  runtime::Runtime rt{2};
  runtime::CancelToken stop;
  auto loop = boost::asio::co_spawn(rt.executor(), matching_loop(std::chrono::seconds(60), service, stop),
                                    boost::asio::use_future);
  ASSERT_TRUE(testing::eventually([&] { return shards->send_count() == 1; }));
  stop.cancel();
  EXPECT_TRUE(testing::eventually([&] { return loop.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }))
      << "the loop still waits on the provider";
  shards->never.cancel();
  if (loop.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    EXPECT_NO_THROW(loop.get());
  }
  // Left as a send under way, which the next start takes up again.
  EXPECT_EQ((assignments(6)[{0, silent}].state), "sending");
}

TEST_F(ShardSending, ProvidersAreChosenCheapestThenOldestWithinTheirTolerance) {
  const std::set<std::string> excluded = {"0x00000000000000000000000000000000000000e1"};
  const std::vector<chain_sync::ChainOffer> offers = {
      {"0x00000000000000000000000000000000000000D3", "200", 100, 100, 0, true, true, "c", 1},
      {"0x00000000000000000000000000000000000000d4", "50", 100, 100, 0, true, true, "d", 9},
      {"0x00000000000000000000000000000000000000d5", "50", 100, 100, 0, true, true, "e", 3},
      {"0x00000000000000000000000000000000000000E1", "1", 100, 100, 0, true, true, "x", 0},     // excluded
      {"0x00000000000000000000000000000000000000d6", "1", 100, 100, 0, false, true, "x", 0},   // no auto match
      {"0x00000000000000000000000000000000000000d7", "1", 99, 100, 0, true, true, "x", 0},     // too small
      {"0x00000000000000000000000000000000000000d8", "1000", 100, 100, 10000, true, true, "f", 4},
      {"0x00000000000000000000000000000000000000d9", "bad", 100, 100, 0, true, true, "x", 0},  // never passes
  };
  const auto choices = choose_providers(offers, {0, 1, 2, 5}, excluded, 100, 100, 100);
  EXPECT_EQ(choices, (std::vector<SlotChoice>{{0, "0x00000000000000000000000000000000000000d5", "e"},
                                              {1, "0x00000000000000000000000000000000000000d4", "d"},
                                              {2, "0x00000000000000000000000000000000000000d8", "f"}}));
}

TEST_F(ShardSending, CancellingAnOrderClosesItsOpenSlotsAndRemovesItsStaging) {
  place(5, 3);
  on_db([](db::Connection& c) {
    c.execute("UPDATE chain_slots SET status = 1 WHERE order_id = 5 AND slot = 0");
    c.execute("UPDATE chain_orders SET owner = '0x00000000000000000000000000000000000000A2' WHERE order_id = 5");
  });
  EXPECT_EQ(block_on(service->cancel_order(5)), kTxHash);
  const auto slots = block_on(mirror->list_slots(5));
  EXPECT_EQ(slots[0].status, 1);
  EXPECT_EQ(slots[1].status, 3);
  EXPECT_EQ(slots[2].status, 3);
  EXPECT_EQ(block_on(repo::get_local_file(pool, 5))->staging_dir, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(dir / "order-5"));

  EXPECT_EQ(error_of(service->cancel_order(6)).display(), "not found: Order not found.");
  on_db([](db::Connection& c) { c.execute("UPDATE chain_orders SET owner = '0xbb' WHERE order_id = 5"); });
  const auto stranger = error_of(service->cancel_order(5));
  EXPECT_EQ(stranger.text(), "Only the data owner can cancel this order.");
  EXPECT_EQ(stranger.code(), ErrorCode::Unauthorized);
  EXPECT_EQ(chain->cancelled, std::vector<std::uint64_t>{5});
}

// A receipt's logs as the port reads them for the placed order's id.
TEST(PlacedOrderId, TheFirstWellFormedOrderPlacedOfTheMarketGivesTheId) {
  const auto topic0 = core::merkle::keccak256(
      std::string_view("OrderPlaced(uint64,address,uint256,uint64,uint64,uint64,uint64,uint32,uint32,bytes)"));
  const auto word = [](std::uint64_t value) {
    chain::Hash w{};
    for (int i = 0; i < 8; ++i) w[31 - i] = static_cast<std::uint8_t>(value >> (8 * i));
    return w;
  };
  chain::Bytes data;
  for (const std::uint64_t value : {1'000'000ULL, 20ULL, 2ULL, 10ULL, 5120ULL, 1ULL, 3ULL, 256ULL, 0ULL}) {
    const auto w = word(value);
    data.insert(data.end(), w.begin(), w.end());
  }
  chain::Address market{};
  market.bytes.fill(0x4d);
  chain::Address token{};
  token.bytes.fill(0x70);
  const auto placed = [&](std::uint64_t id, const chain::Address& from) {
    chain::Log log;
    log.address = from;
    log.topics = {topic0, word(id), word(0xabc)};
    log.data = data;
    return log;
  };
  chain::Log transfer;
  transfer.address = token;
  transfer.topics = {word(0xdd), word(1), word(2)};
  transfer.data = chain::Bytes(32, 0);
  chain::Log four_topics = placed(5, market);
  four_topics.topics.push_back(word(1));
  chain::Log short_data = placed(6, market);
  short_data.data.resize(64);

  struct Case {
    std::string name;
    std::vector<chain::Log> logs;
    std::optional<std::uint64_t> id;
  };
  const std::vector<Case> cases = {
      {"a transfer, then the order", {transfer, placed(7, market)}, 7},
      {"two orders", {placed(8, market), placed(9, market)}, 8},
      {"four topics are skipped", {four_topics, placed(10, market)}, 10},
      {"data too short is skipped", {short_data}, std::nullopt},
      {"another contract's event is skipped", {placed(11, token), placed(12, market)}, 12},
      {"nothing", {transfer}, std::nullopt},
  };
  for (const auto& c : cases) {
    chain::Receipt receipt;
    receipt.logs = c.logs;
    EXPECT_EQ(placed_order_id(receipt, market), c.id) << c.name;
  }
}

}  // namespace
}  // namespace vortan::features::orders
