// A provider's chain requests against the number of contracts it holds: the HTTP requests that one
// proof pass with nothing due (the contract watch and the settlement's look at closed checks), one
// build of the hosting screens' contract statuses and one event pass of the mirror's sync over an
// empty block send to the endpoint, and from them what one period costs at the node's pace of
// work (a proof pass every 5 s, a sync pass every 4 s, two status builds per contract event of the
// window). Starts its own dev chain (testnet/start); the provider (dev account 2) accepts and
// matches slot 0 of one three-slot order of the owner (dev account 1) per contract. With
// --chain-slots every pass reads the slots held from the chain, as the node did before it read
// them from the mirror.
//
//   build/bench/provider_requests_bench [--contracts 1,10,100] [--chain-slots] [--events N]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.hpp"
#include "chain/adapter.hpp"
#include "features/chain_sync/adapters/chain.hpp"
#include "features/chain_sync/service.hpp"
#include "features/offers/adapters/chain.hpp"
#include "features/offers/service.hpp"
#include "features/proofs/adapters/chain.hpp"
#include "features/proofs/adapters/mirror.hpp"
#include "features/proofs/prover.hpp"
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
  std::shared_ptr<features::offers::OfferService> offers;
};

// Orders `from` to `to` of the owner, slot 0 of each accepted and matched by the provider.
void hold_orders(const test_support::DevChain& chain, Provider& provider, std::uint64_t from, std::uint64_t to) {
  const auto& deployment = chain.deployment();
  std::mt19937 generator(5);
  std::string data(kLeaves * 32, '\0');
  for (auto& byte : data) byte = static_cast<char>(generator());
  const auto bytes = std::vector<std::uint8_t>(data.begin(), data.end());
  const std::string root = hex::encode(test_support::naive_root(bytes));
  const std::string other_root(64, '7');
  for (std::uint64_t order = from; order <= to; ++order) {
    chain.send_transaction(deployment.accounts.at(1).address, deployment.market,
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

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::uint64_t> counts{1, 10, 100};
  bool chain_slots = false;
  double events = 10;  // contract events the window sees in a period
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg == "--contracts" && i + 1 < argc) counts = counts_of(argv[++i]);
    if (arg == "--chain-slots") chain_slots = true;
    if (arg == "--events" && i + 1 < argc) events = std::strtod(argv[++i], nullptr);
  }
  auto& chain = test_support::DevChain::shared();
  const auto& deployment = chain.deployment();
  chain.send_transaction(deployment.accounts.at(1).address, deployment.usdg,
                         calldata("approve(address,uint256)",
                                  {test_support::address_word(deployment.market), std::string(64, 'f')}));
  Provider provider(chain);
  const auto& mirror = provider.mirror;
  const auto source = features::chain_sync::make_event_source(*provider.measured_client);
  auto offers_port = features::offers::make_offers_chain(*provider.measured);
  auto proofs = std::make_shared<features::proofs::ProofService>(
      provider.pool, provider.storage, provider.offers, features::proofs::make_proofs_chain(*provider.measured, offers_port),
      features::proofs::prover::new_prover(config::ProverConfig{}, provider.dir / "prover"), provider.clock);
  if (!chain_slots) proofs->read_slots_from(features::proofs::make_slot_mirror(mirror));

  const double period_s = static_cast<double>(deployment.period_len);
  std::printf("slots held read from: %s; period %.0f s, %.0f contract events per period\n",
              chain_slots ? "the chain" : "the mirror", period_s, events);
  std::printf("%10s %14s %14s %14s %18s\n", "contracts", "proof pass", "statuses", "sync pass", "per period");
  std::uint64_t held = 0;
  for (const auto count : counts) {
    if (count > held) hold_orders(chain, provider, held + 1, count);
    held = std::max(held, count);
    // The mirror at the head; the first proof pass does what is due, the measured one what is left.
    while (runtime::block_on(features::chain_sync::apply_round(*mirror, *source)) > 0) {
    }
    runtime::block_on(proofs->run_round());

    auto before = provider.requests();
    runtime::block_on(proofs->run_round());
    const auto pass = provider.requests() - before;
    before = provider.requests();
    runtime::block_on(proofs->contract_proof_status());
    const auto statuses = provider.requests() - before;
    chain.mine();
    before = provider.requests();
    runtime::block_on(features::chain_sync::apply_round(*mirror, *source));
    const auto sync = provider.requests() - before;
    const double per_period = static_cast<double>(pass) * period_s / kProofPassSeconds +
                              static_cast<double>(sync) * period_s / kSyncPassSeconds +
                              static_cast<double>(statuses) * 2 * events;
    std::printf("%10llu %14llu %14llu %14llu %18.0f\n", static_cast<unsigned long long>(held),
                static_cast<unsigned long long>(pass), static_cast<unsigned long long>(statuses),
                static_cast<unsigned long long>(sync), per_period);
  }
  return 0;
}
