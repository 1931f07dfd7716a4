// One event pass over a mirror of about 10,000 open slots on the dev chain: how many HTTP requests
// the pass sends to the chain, how many reads of which kind they carry, and how long it takes.
// Starts its own dev chain (testnet/start), places the orders, then times the first pass (which
// also mirrors the placements) and a pass over one empty block with the slots read in batches,
// and one more pass over one empty block with every slot read by a request of its own, to compare.
// With --single-calls every pass reads slots one request each.
//
//   build/bench/chain_sync_bench [--slots N] [--single-calls]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "features/chain_sync/adapters/chain.hpp"
#include "features/chain_sync/service.hpp"
#include "store/db/db.hpp"
#include "support/calldata.hpp"
#include "support/dev_chain.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace vortan;
using features::chain_sync::EventSource;
using runtime::Task;
using test_support::calldata;
using test_support::word;

// Counts every read the event pass makes through the source; transfer_logs makes two.
class CountingSource final : public EventSource {
 public:
  explicit CountingSource(std::shared_ptr<const EventSource> inner) : inner_(std::move(inner)) {}

  mutable std::atomic<std::uint64_t> heads{0}, log_queries{0}, block_times{0}, orders{0}, slots{0}, offers{0};

  std::uint64_t total() const {
    return heads + log_queries + block_times + orders + slots + offers;
  }
  void reset() const {
    for (auto* counter : {&heads, &log_queries, &block_times, &orders, &slots, &offers}) counter->store(0);
  }

  Task<std::uint64_t> block_number() const override {
    ++heads;
    return inner_->block_number();
  }
  Task<std::vector<chain::Log>> market_logs(std::uint64_t from, std::uint64_t to) const override {
    ++log_queries;
    return inner_->market_logs(from, to);
  }
  Task<std::uint64_t> block_time(std::uint64_t block) const override {
    ++block_times;
    return inner_->block_time(block);
  }
  Task<features::chain_sync::OrderTerms> get_order(std::uint64_t order_id) const override {
    ++orders;
    return inner_->get_order(order_id);
  }
  Task<features::chain_sync::ContractSlot> get_slot(std::uint64_t order_id, std::uint32_t slot) const override {
    ++slots;
    return inner_->get_slot(order_id, slot);
  }
  Task<std::vector<features::chain_sync::ContractSlot>> get_slots(
      std::vector<features::chain_sync::SlotKey> keys) const override {
    slots += keys.size();
    return inner_->get_slots(std::move(keys));
  }
  Task<features::chain_sync::OfferTerms> get_offer(features::chain_sync::Address provider) const override {
    ++offers;
    return inner_->get_offer(provider);
  }
  Task<std::vector<chain::Log>> transfer_logs(features::chain_sync::Address token,
                                                            features::chain_sync::Address wallet, std::uint64_t from,
                                                            std::uint64_t to) const override {
    log_queries += 2;
    return inner_->transfer_logs(token, wallet, from, to);
  }

 private:
  std::shared_ptr<const EventSource> inner_;
};

// Places orders of at most 300 slots (n = 3k; a bigger order does not fit a block's gas) until
// `slots` are open; returns the number placed.
std::uint64_t place_orders(const test_support::DevChain& chain, std::uint64_t slots) {
  const auto& deployment = chain.deployment();
  const auto& owner = deployment.accounts.at(1).address;
  chain.send_transaction(owner, deployment.usdg,
                         calldata("approve(address,uint256)",
                                  {test_support::address_word(deployment.market), std::string(64, 'f')}));
  std::uint64_t placed = 0;
  std::uint64_t root = 1;
  while (placed < slots) {
    const std::uint64_t k = std::min<std::uint64_t>(100, (slots - placed + 2) / 3);
    const std::uint64_t n = 3 * k;
    std::string roots = word(n);
    std::string leaf_counts = word(n);
    for (std::uint64_t i = 0; i < n; ++i) {
      roots += word(root++);
      leaf_counts += word(1);
    }
    const std::uint64_t head = 7 * 32;
    chain.send_transaction(owner, deployment.market,
                           calldata("placeOrder(uint256,uint64,uint64,uint32,bytes32[],uint64[],bytes)",
                                    {word(1'000'000), word(20), word(32), word(k), word(head),
                                     word(head + (n + 1) * 32), word(head + 2 * (n + 1) * 32), roots, leaf_counts,
                                     word(0)}));
    placed += n;
  }
  return placed;
}

// A source over its own client, so that the client counts the HTTP requests of its passes.
struct CountedSource {
  CountedSource(const config::ChainConfig& settings, std::size_t slot_batch)
      : client(chain::connect_provider(settings)),
        source(features::chain_sync::make_event_source(client, {.slot_batch = slot_batch})) {}

  chain::ChainClient client;
  CountingSource source;
};

// Times one event pass; returns its milliseconds.
long long timed_pass(const char* label, features::chain_sync::ChainSyncService& service, CountedSource& counted) {
  counted.source.reset();
  const auto requests_before = counted.client.provider().requests_sent();
  const auto start = std::chrono::steady_clock::now();
  runtime::block_on(features::chain_sync::apply_round(service, counted.source));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto requests = counted.client.provider().requests_sent() - requests_before;
  const auto& source = counted.source;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  std::printf("%-34s %6llu HTTP requests carrying %llu reads (head %llu, logs %llu, block times %llu, orders %llu, "
              "slots %llu, offers %llu) in %lld ms\n",
              label, static_cast<unsigned long long>(requests), static_cast<unsigned long long>(source.total()),
              static_cast<unsigned long long>(source.heads),
              static_cast<unsigned long long>(source.log_queries),
              static_cast<unsigned long long>(source.block_times), static_cast<unsigned long long>(source.orders),
              static_cast<unsigned long long>(source.slots), static_cast<unsigned long long>(source.offers),
              static_cast<long long>(ms));
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t wanted = 10'000;
  bool single_calls = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg == "--slots" && i + 1 < argc) wanted = std::strtoull(argv[++i], nullptr, 10);
    if (arg == "--single-calls") single_calls = true;
  }
  auto& chain = test_support::DevChain::shared();
  const auto& deployment = chain.deployment();
  const auto placed = place_orders(chain, wanted);

  config::ChainConfig settings;
  settings.rpc_url = deployment.rpc_url;
  settings.chain_id = deployment.chain_id;
  settings.market = *hex::Address::parse(deployment.market);
  settings.usdg = *hex::Address::parse(deployment.usdg);
  CountedSource batched(settings, single_calls ? 1 : features::chain_sync::EventSourceOptions{}.slot_batch);
  CountedSource single(settings, 1);

  vortan::testing::TempDir dir;
  const auto pool = runtime::block_on(db::open(dir / "node.db"));
  features::chain_sync::ChainSyncService service(pool, std::make_shared<runtime::SystemClock>(),
                                                 deployment.start_block);
  std::printf("open slots on the chain: %llu\n", static_cast<unsigned long long>(placed));

  const char* mode = single_calls ? "single calls" : "batched";
  std::printf("slot reads: %s\n", mode);
  timed_pass("first pass (placements)", service, batched);
  chain.mine();
  const auto batched_ms = timed_pass("pass over one empty block", service, batched);
  if (single_calls) return 0;

  chain.mine();
  const auto single_ms = timed_pass("same, single calls", service, single);
  std::printf("batched / single calls: %.3f of the time\n",
              static_cast<double>(batched_ms) / static_cast<double>(std::max(single_ms, 1LL)));
  return 0;
}
