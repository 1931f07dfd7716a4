// One pass of the status publisher over a node whose wallet has placed 1,000 orders of 24 slots,
// with 10,000 mirrored contract events: how long a pass takes when every channel is due (a fresh
// publisher, as after a start) and how many SQL statements it runs; and the order-progress
// channel's build alone. The node has no storage folder, so the proof-alert and host-contract
// channels build empty lists. The mirror is a real SQLite
// file; the chain endpoint refuses connections, so the wallet's balances are read as "0" at once.
// The pool has one connection, on which every statement is counted.
//
//   build/bench/publisher_bench [benchmark flags]
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <atomic>
#include <memory>
#include <string>

#include "api/events/publisher.hpp"
#include "app/events/tasks.hpp"
#include "app/node_state.hpp"
#include "base/runtime/runtime.hpp"
#include "features/chain_sync/repo.hpp"
#include "features/chain_sync/service.hpp"
#include "features/orders/adapters/chain.hpp"
#include "features/orders/service.hpp"
#include "features/wallet/service.hpp"
#include "store/db/db.hpp"
#include "support/key_sender.hpp"
#include "support/recording_sink.hpp"
#include "support/test_node.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace vortan;

constexpr int kOrders = 1000;
constexpr int kSlots = 24;
constexpr int kEvents = 10'000;
// A throwaway key; its address owns the orders.
constexpr std::string_view kOwnerKey = "0x59c6995e998f97a5a0044966f0945389dc9e86dae88c7a8412f4603b6b78690d";

std::atomic<std::uint64_t> statements{0};

int count_statement(unsigned, void*, void*, void*) {
  statements.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

// Orders with slots of every status (a third matched, a third open, the rest cancelled), one
// assignment per open slot, and events naming the owner.
void fill_mirror(db::Connection& c, const std::string& owner) {
  db::Transaction transaction(c);
  for (int order = 1; order <= kOrders; ++order) {
    const auto id = static_cast<std::uint64_t>(order);
    features::chain_sync::upsert_order(
        c, id, features::chain_sync::OrderTerms{owner, "500", "3", 8640, 1 << 20, 864, 10, 8, kSlots}, order);
    for (int slot = 0; slot < kSlots; ++slot) {
      const auto status = static_cast<std::uint8_t>(slot % 3 == 2 ? 3 : slot % 3);
      features::chain_sync::upsert_slot(
          c, features::chain_sync::SlotState{id, static_cast<std::uint32_t>(slot), "0xr", 32768, std::nullopt, status,
                                             "1000", 0, 0, 0, std::nullopt});
      if (status == 0) {
        c.execute("INSERT INTO shard_assignments (order_id, slot, provider, state, sent_at, deadline) "
                  "VALUES (?, ?, '0xp', 'sent', 1, 2)",
                  static_cast<std::int64_t>(order), static_cast<std::int64_t>(slot));
      }
    }
  }
  for (int event = 0; event < kEvents; ++event) {
    features::chain_sync::insert_event(
        c, features::chain_sync::NewChainEvent{static_cast<std::uint64_t>(event), 0, "0xt", "PaymentReleased",
                                               static_cast<std::uint64_t>(event % kOrders + 1), owner, "0xp",
                                               R"({"amount":"10","kind":0,"slot":1})", event});
  }
  transaction.commit();
}

struct World {
  runtime::Runtime rt{2};
  vortan::testing::TempDir dir;
  std::shared_ptr<app::NodeState> node;
  api::events::PublisherSources sources;

  World() {
    db::PoolOptions options;
    options.max_connections = 1;
    db::Pool pool = rt.block_on(db::open(dir.path() / "node.db", options));
    config::Config config;
    config.chain = test_support::unreachable_chain();
    config.data_dir = dir.path();
    auto clock = std::make_shared<runtime::SystemClock>();
    node = rt.block_on(app::open_node_state(config, pool, clock));

    auto sender = std::make_shared<test_support::KeySender>(config.chain.rpc_url, kOwnerKey);
    const std::string owner = sender->address().text();
    node->chain_sync = std::make_shared<features::chain_sync::ChainSyncService>(pool, clock, 0);
    auto orders_chain = features::orders::make_orders_chain(chain::ChainAdapter{node->chain.with_sender(sender), pool, clock});
    features::orders::OrderServicePorts ports{dir.path() / "staging", pool, node->chain_sync, node->keys, orders_chain,
                                             clock, nullptr, {}};
    node->orders = features::orders::OrderService::make_shared(std::move(ports));
    rt.block_on(features::wallet::service::save_browser_wallet(*node->wallet, sender->address()));

    rt.block_on(pool.run([](db::Connection& c, const std::string& o) {
      fill_mirror(c, o);
      sqlite3_trace_v2(c.handle(), SQLITE_TRACE_STMT, count_statement, nullptr);
    }, owner));
    sources = app::events::publisher_sources(node);
  }
};

World& world() {
  static World shared;
  return shared;
}

void BM_PublisherPassEveryChannelDue(benchmark::State& state) {
  World& world = ::world();
  test_support::RecordingSink sink;
  std::uint64_t counted = 0;
  for (auto _ : state) {
    api::events::StatusPublisher publisher(true);
    const auto before = statements.load();
    world.rt.block_on(publisher.pass(world.sources, sink, std::chrono::steady_clock::now()));
    counted = statements.load() - before;
  }
  state.counters["sql_statements"] = static_cast<double>(counted);
}
BENCHMARK(BM_PublisherPassEveryChannelDue)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OrderProgressChannel(benchmark::State& state) {
  World& world = ::world();
  std::uint64_t counted = 0;
  for (auto _ : state) {
    const auto before = statements.load();
    auto entries = world.rt.block_on(world.sources.order_progress());
    counted = statements.load() - before;
    benchmark::DoNotOptimize(entries);
  }
  state.counters["sql_statements"] = static_cast<double>(counted);
}
BENCHMARK(BM_OrderProgressChannel)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
