// A provider's chain requests against the number of contracts it holds and of owners they come
// from: the HTTP requests that a period's proof passes with no proof due send to the endpoint
// (each a settlement phase and a contract watch, from a cold start at a period where two checks
// of every contract have closed and none was proven, so that every pool is read), one build of
// the hosting screens' contract statuses and one event pass of the mirror's sync over an empty
// block, and from them what one period costs at the node's pace of work (a proof pass every 5 s,
// a sync pass every 4 s, two status builds per contract event of the window). Starts its own dev
// chain (testnet/start); the provider (dev account 2) accepts and matches slot 0 of one three-slot
// order per contract, the orders placed in turn by each owner (dev account 1, then addresses the
// chain lets the bench send from). With --chain-slots every pass reads the slots held from the
// chain, as the node did before it read them from the mirror.
//
//   build/bench/provider_requests_bench [--contracts 1,10,100,1000] [--owners 1,100] [--chain-slots] [--events N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/hex.hpp"
#include "chain/adapter.hpp"
#include "chain/types.hpp"
#include "features/chain_sync/adapters/chain.hpp"
#include "features/chain_sync/service.hpp"
#include "features/offers/adapters/chain.hpp"
#include "features/offers/service.hpp"
#include "features/proofs/adapters/chain.hpp"
#include "features/proofs/adapters/mirror.hpp"
#include "features/proofs/service.hpp"
#include "features/storage/service.hpp"
#include "store/db/db.hpp"
#include "support/calldata.hpp"
#include "support/dev_chain.hpp"
#include "support/key_sender.hpp"
#include "support/merkle_reference.hpp"
#include "support/streams.hpp"
#include "support/test_node.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace vortan;
using test_support::calldata;
using test_support::word;

constexpr std::uint64_t kLeaves = 300;
constexpr std::uint64_t kPrice = 1'000'000;
constexpr std::uint64_t kDuration = 20;
// The node's pace of work: the proof loop's pause, the public chains' poll interval.
constexpr double kProofPassSeconds = 5;
constexpr double kSyncPassSeconds = 4;
// The owners past dev account 1: addresses the chain lets the bench send from, funded by account 1.
constexpr std::uint64_t kFirstExtraOwner = 0x7000;

std::vector<std::uint64_t> counts_of(std::string_view text) {
  std::vector<std::uint64_t> counts;
  std::stringstream stream{std::string(text)};
  std::string item;
  while (std::getline(stream, item, ',')) counts.push_back(std::strtoull(item.c_str(), nullptr, 10));
  return counts;
}

// The provider: its database, shard store, offer and the clients whose requests are counted.
struct Provider {
  explicit Provider(const test_support::DevChain& chain)
      : deployment(chain.deployment()), pool(runtime::block_on(db::open(dir / "node.db"))) {
    const auto settings = test_support::chain_settings(deployment);
    const auto signer = std::make_shared<test_support::KeySender>(
        deployment.rpc_url, deployment.accounts.at(2).private_key, chain::SigningOptions{std::chrono::milliseconds(20)});
    setup.emplace(chain::ChainAdapter{chain::connect_provider(settings).with_sender(signer), pool, clock});
    // A client of its own, so that its count holds the measured passes only.
    measured_client.emplace(chain::connect_provider(settings).with_sender(signer));
    measured.emplace(chain::ChainAdapter{*measured_client, pool, clock});
    storage = std::make_shared<features::storage::StorageService>(pool, dir / "storage", 1ull << 32, clock);
    mirror = std::make_shared<features::chain_sync::ChainSyncService>(pool, clock, 0);
    offers = std::make_shared<features::offers::OfferService>(storage, features::offers::make_offers_chain(*setup),
                                                              mirror, clock, pool);
    offers->set_endpoint(R"({"id":"ab","addrs":[{"Relay":"https://relay.example/"}]})");
    runtime::block_on(offers->post_offer(features::offers::OfferInput{kPrice, 1ull << 30, 1000, 0, true},
                                         *offers->endpoint()));
  }

  std::uint64_t requests() const { return measured_client->provider().requests_sent(); }
  // The mirror up to the chain's head through a client that is not counted, as the node's sync task
  // keeps it: the provider takes puts of the orders its mirror holds.
  void sync_mirror() const {
    const auto source = features::chain_sync::make_event_source(chain::connect_provider(test_support::chain_settings(deployment)));
    while (runtime::block_on(features::chain_sync::apply_round(*mirror, *source)) > 0) {
    }
  }

  const test_support::Deployment& deployment;
  vortan::testing::TempDir dir;
  db::Pool pool;
  std::shared_ptr<runtime::SystemClock> clock = std::make_shared<runtime::SystemClock>();
  std::optional<chain::ChainAdapter> setup;
  std::optional<chain::ChainClient> measured_client;
  std::optional<chain::ChainAdapter> measured;
  std::shared_ptr<features::storage::StorageService> storage;
  std::shared_ptr<features::chain_sync::ChainSyncService> mirror;
  // A mirror of a database of its own that no sync pass has run on.
  db::Pool behind_pool = runtime::block_on(db::open(dir / "behind.db"));
  std::shared_ptr<features::chain_sync::ChainSyncService> behind =
      std::make_shared<features::chain_sync::ChainSyncService>(behind_pool, clock, 0);
  std::shared_ptr<features::offers::OfferService> offers;
};

// The owners' addresses: dev account 1, then addresses the chain sends from without their keys,
// each given gas money and USDG by account 1 and allowing the market to take its USDG.
std::vector<std::string> owners_of(const test_support::DevChain& chain, std::uint64_t count) {
  const auto& deployment = chain.deployment();
  std::vector<std::string> owners{deployment.accounts.at(1).address};
  chain.send_transaction(owners.front(), deployment.usdg,
                         calldata("approve(address,uint256)",
                                  {test_support::address_word(deployment.market), std::string(64, 'f')}));
  // Half of account 1's USDG, shared among the others.
  const std::string balance = chain.call(
      deployment.usdg, calldata("balanceOf(address)", {test_support::address_word(deployment.accounts.at(1).address)}));
  const chain::U256 share = chain::U256(balance) / 2 / std::max<std::uint64_t>(count, 1);
  std::ostringstream share_word;
  share_word << std::hex << std::setw(64) << std::setfill('0') << share;
  for (std::uint64_t i = 1; i < count; ++i) {
    char text[43];
    std::snprintf(text, sizeof text, "0x%040llx", static_cast<unsigned long long>(kFirstExtraOwner + i));
    const std::string owner(text);
    chain.rpc("anvil_impersonateAccount", nlohmann::json::array({owner}));
    chain.rpc("anvil_setBalance", nlohmann::json::array({owner, "0x56bc75e2d63100000"}));
    chain.send_transaction(deployment.accounts.at(1).address, deployment.usdg,
                           calldata("transfer(address,uint256)", {test_support::address_word(owner), share_word.str()}));
    chain.send_transaction(owner, deployment.usdg,
                           calldata("approve(address,uint256)",
                                    {test_support::address_word(deployment.market), std::string(64, 'f')}));
    owners.push_back(owner);
  }
  return owners;
}

// Orders `from` to `to`, placed by the owners in turn, slot 0 of each accepted and matched by the
// provider.
void hold_orders(const test_support::DevChain& chain, Provider& provider, const std::vector<std::string>& owners,
                 std::uint64_t from, std::uint64_t to) {
  const auto& deployment = chain.deployment();
  std::mt19937 generator(5);
  std::string data(kLeaves * 32, '\0');
  for (auto& byte : data) byte = static_cast<char>(generator());
  const auto bytes = std::vector<std::uint8_t>(data.begin(), data.end());
  const std::string root = hex::encode(test_support::naive_root(bytes));
  const std::string other_root(64, '7');
  for (std::uint64_t order = from; order <= to; ++order) {
    chain.send_transaction(owners[order % owners.size()], deployment.market,
                           calldata("placeOrder(uint256,uint64,uint64,uint32,bytes32[],uint64[],bytes)",
                                    {word(kPrice), word(kDuration), word(data.size()), word(1), word(7 * 32),
                                     word(7 * 32 + 4 * 32), word(7 * 32 + 8 * 32), word(3) + root + other_root + other_root,
                                     word(3) + word(kLeaves) + word(1) + word(1), word(1) + "c0" + std::string(62, '0')}));
  }
  provider.sync_mirror();
  for (std::uint64_t order = from; order <= to; ++order) {
    vortan::testing::TextReader stream(data, 1 << 14);
    runtime::block_on(provider.offers->accept_shard(order, 0, data.size(), stream));
  }
}

// The proof passes of one period from a cold start, at a period two checks into every contract:
// each a settlement phase and a contract watch over the matched rows, from a service of its own.
std::uint64_t period_of_passes(Provider& provider, bool chain_slots, std::uint64_t passes,
                               const std::shared_ptr<features::chain_sync::ChainSyncService>& slots) {
  auto offers_port = features::offers::make_offers_chain(*provider.measured);
  auto proofs = std::make_shared<features::proofs::ProofService>(
      provider.pool, provider.storage, provider.offers, features::proofs::make_proofs_chain(*provider.measured, offers_port),
      nullptr, provider.clock);
  if (!chain_slots) proofs->read_slots_from(features::proofs::make_slot_mirror(slots));
  const auto rows = runtime::block_on(provider.storage->list_by_state(features::storage::ShardState::Matched));
  const auto timing = runtime::block_on(proofs->timing());
  std::uint64_t latest_first = 0;
  for (const auto& row : rows) latest_first = std::max(latest_first, row.first_period.value_or(0));
  const std::uint64_t period = latest_first + 3;
  const features::proofs::PassTime time{timing, period, timing.opens(period) + 1};
  const auto before = provider.requests();
  for (std::uint64_t pass = 0; pass < passes; ++pass) {
    runtime::block_on(proofs->settle_closed_checks(time, rows));
    runtime::block_on(proofs->watch_contracts(time, rows));
  }
  return provider.requests() - before;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::uint64_t> counts{1, 10, 100};
  std::vector<std::uint64_t> owner_counts{1};
  bool chain_slots = false;
  double events = 10;  // contract events the window sees in a period
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg == "--contracts" && i + 1 < argc) counts = counts_of(argv[++i]);
    if (arg == "--owners" && i + 1 < argc) owner_counts = counts_of(argv[++i]);
    if (arg == "--chain-slots") chain_slots = true;
    if (arg == "--events" && i + 1 < argc) events = std::strtod(argv[++i], nullptr);
  }
  auto& chain = test_support::DevChain::shared();
  const auto& deployment = chain.deployment();
  const double period_s = static_cast<double>(deployment.period_len);
  const auto passes = static_cast<std::uint64_t>(period_s / kProofPassSeconds);
  std::printf("slots held read from: %s; period %.0f s, %llu proof passes and %.0f contract events per period\n",
              chain_slots ? "the chain" : "the mirror", period_s, static_cast<unsigned long long>(passes), events);
  std::printf("%8s %10s %16s %16s %14s %14s %18s\n", "owners", "contracts", "proof passes", "mirror behind",
              "statuses", "sync pass", "per period");
  const auto owners = owners_of(chain, *std::max_element(owner_counts.begin(), owner_counts.end()));
  for (const auto owner_count : owner_counts) {
    const std::vector<std::string> ordering(owners.begin(), owners.begin() + static_cast<std::ptrdiff_t>(owner_count));
    // A provider of its own per owner count: its shards are the orders placed for this count.
    Provider provider(chain);
    provider.sync_mirror();  // the orders of the counts before, which the order ids go on from
    const auto& mirror = provider.mirror;
    const auto source = features::chain_sync::make_event_source(*provider.measured_client);
    auto offers_port = features::offers::make_offers_chain(*provider.measured);
    auto proofs = std::make_shared<features::proofs::ProofService>(
        provider.pool, provider.storage, provider.offers,
        features::proofs::make_proofs_chain(*provider.measured, offers_port), nullptr, provider.clock);
    if (!chain_slots) proofs->read_slots_from(features::proofs::make_slot_mirror(mirror));
    std::uint64_t held = 0;
    for (const auto count : counts) {
      const std::uint64_t first_order = runtime::block_on(provider.mirror->list_orders()).size() + 1;
      if (count > held) hold_orders(chain, provider, ordering, first_order, first_order + (count - held) - 1);
      held = std::max(held, count);
      while (runtime::block_on(features::chain_sync::apply_round(*mirror, *source)) > 0) {
      }
      const auto pass = period_of_passes(provider, chain_slots, passes, mirror);
      // The same with a mirror that has seen nothing yet, as after a restart on a slow endpoint.
      const auto behind = period_of_passes(provider, chain_slots, passes, provider.behind);
      runtime::block_on(proofs->contract_proof_status());  // the timing, read once and kept
      auto before = provider.requests();
      runtime::block_on(proofs->contract_proof_status());
      const auto statuses = provider.requests() - before;
      chain.mine();
      before = provider.requests();
      runtime::block_on(features::chain_sync::apply_round(*mirror, *source));
      const auto sync = provider.requests() - before;
      const double per_period = static_cast<double>(pass) + static_cast<double>(sync) * period_s / kSyncPassSeconds +
                                static_cast<double>(statuses) * 2 * events;
      std::printf("%8llu %10llu %16llu %16llu %14llu %14llu %18.0f\n", static_cast<unsigned long long>(owner_count),
                  static_cast<unsigned long long>(held), static_cast<unsigned long long>(pass),
                  static_cast<unsigned long long>(behind),
                  static_cast<unsigned long long>(statuses), static_cast<unsigned long long>(sync), per_period);
    }
  }
  return 0;
}
