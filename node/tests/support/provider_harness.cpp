/*
 * Plays a storage provider that takes a shard over the network and matches its slot on the dev
 * chain. start opens the loopback endpoint, approves the allowance and posts the offer; owners
 * then reach put, which reads the shard, proves the leaves chosen by a block hash and sends the
 * match. The behaviour given at construction decides where put leaves that path. Waits inside put
 * also listen to released_, which stop cancels, so that a held or paced put can end before the
 * harness is destroyed.
 */
#include "support/provider_harness.hpp"

#include <chrono>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "base/runtime/race.hpp"
#include "chain/calls.hpp"
#include "chain/rpc_values.hpp"
#include "features/offers/service.hpp"
#include "net/endpoint_addr.hpp"
#include "net/node_key.hpp"
#include "support/key_sender.hpp"
#include "support/peer_exchanges.hpp"
#include "support/test_node.hpp"
#include "vortan/core/merkle/tree.hpp"

namespace vortan::test_support {
namespace {

const chain::SigningOptions kHarnessPolls{std::chrono::milliseconds(20)};
constexpr std::uint64_t kHarnessCapacity = 1ULL << 30;
constexpr std::uint64_t kHarnessMaxDuration = 100'000;

chain::Hash block_hash(const DevChain& chain, std::uint64_t block) {
  // The false asks for the block without its full transactions, as only the hash is used. The hash
  // comes as hex text behind "0x", which substr(2) drops before decoding.
  const auto answer =
      chain.rpc("eth_getBlockByNumber", nlohmann::json::array({chain::rpc_values::quantity(block), false}));
  const auto bytes = hex::decode(std::string_view(answer.at("hash").get_ref<const std::string&>()).substr(2));
  chain::Hash hash{};
  std::copy(bytes->begin(), bytes->end(), hash.begin());
  return hash;
}

}  // namespace

// Keeps a reference to the deployment, which must therefore outlive the harness. An account index
// outside the deployment's list makes at() throw.
ProviderHarness::ProviderHarness(const Deployment& deployment, std::size_t account, Behaviour behaviour)
    : deployment_(deployment),
      behaviour_(behaviour),
      client_(chain::connect_provider(chain_settings(deployment))
                  .with_sender(std::make_shared<KeySender>(deployment.rpc_url, deployment.accounts.at(account).private_key,
                                                           kHarnessPolls))) {}

ProviderHarness::~ProviderHarness() {
  stop();
  // A put still at work refers to the harness: it ends soon once released.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (busy_ && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void ProviderHarness::stop() {
  // Waiting puts are released before the endpoint closes. net_ is still null if start never got as
  // far as setting it, and the destructor calls this again after an explicit stop, so both cases
  // have to work.
  released_.cancel();
  if (net_) net_->close();
}

runtime::Task<void> ProviderHarness::start(std::string price, std::uint32_t tolerance_bps) {
  // The endpoint holds this handler by a shared pointer that does not own it: the harness outlives it.
  std::shared_ptr<net::ShardHandler> handler(std::shared_ptr<void>{}, this);
  // Every argument named: GCC 12 mishandles temporaries (default arguments included) in a co_await.
  const config::NetworkConfig network;
  const net::NodeKey key = net::NodeKey::generate();
  net::quic::PeerNetOptions options;
  auto starting = net::quic::start(std::nullopt, network, key, handler, std::move(options));
  net_ = co_await std::move(starting);
  const chain::U256 allowance = chain::kMaxU256;
  // The allowance comes before the offer, because a put may arrive and try to lock collateral as
  // soon as the offer is on chain.
  co_await client_.ensure_allowance(allowance);
  const std::string published = endpoint();
  const chain::U256 asked(price);
  auto offer = chain::calls::post_offer(asked, kHarnessCapacity, kHarnessMaxDuration, tolerance_bps, true, published);
  co_await client_.send_call(std::move(offer));
}

std::string ProviderHarness::address() const { return client_.require_sender()->address().text(); }

// Requires that start has set net_, since the address is read from the running endpoint.
std::string ProviderHarness::endpoint() const { return net::endpoint_addr_json(testing::loopback_addr(*net_)); }

void ProviderHarness::pace_reads(std::size_t piece, int hold) {
  // A piece of 0 leaves put unpaced, and hold is then ignored too.
  piece_ = piece;
  hold_ = hold;
}

runtime::Task<void> ProviderHarness::next_turn() {
  // Index 0 is the test's let_one and index 1 the release by stop. Throwing on release unwinds
  // put, which clears busy_ and lets the destructor go on.
  auto turn = co_await runtime::race(gate_.wait(), released_.cancelled());
  if (turn.index() == 1) throw NodeError::network("The provider went away.");
}

runtime::Task<void> ProviderHarness::put(std::uint64_t order, std::uint32_t slot, std::uint64_t len,
                                         net::ByteReader& body) {
  // Counted before the behaviour is looked at, so puts() includes those that are refused or never
  // answered.
  ++puts_;
  if (behaviour_ == Behaviour::ShutOut) {
    throw NodeError::coded("Another shard of this order is being received.", ErrorCode::Conflict);
  }
  if (behaviour_ == Behaviour::Silent) {
    co_await released_.cancelled();
    throw NodeError::network("The provider went away.");
  }
  // Busy until the put ends, whichever way: a test that waits for its pieces then stops waiting.
  struct Busy {
    std::atomic<bool>& flag;
    explicit Busy(std::atomic<bool>& f) : flag(f) { flag = true; }
    ~Busy() { flag = false; }
  };
  const Busy busy(busy_);
  std::vector<std::uint8_t> shard(len);
  std::size_t have = 0;
  // Each paced round takes one turn and at most piece_ bytes. A shard of 10 bytes with a piece of
  // 4 and a hold of 2 is read as 4, 4 and 2 bytes, then waits twice, so taken_ ends at 5.
  while (have < shard.size()) {
    std::size_t want = shard.size() - have;
    if (piece_ > 0) {
      co_await next_turn();
      want = std::min(want, piece_);
    }
    const std::size_t end = have + want;
    // read_some may give fewer bytes than asked for, so this loop fills the piece before it counts
    // as taken. Zero bytes means the body ended before the announced length.
    while (have < end) {
      const std::size_t got = co_await body.read_some(std::span<std::uint8_t>(shard.data() + have, end - have));
      if (got == 0) throw NodeError::network("The shard ended early.");
      have += got;
    }
    if (piece_ > 0) ++taken_;
  }
  for (int i = 0; piece_ > 0 && i < hold_; ++i) {
    co_await next_turn();
    ++taken_;
  }
  const auto tree = core::merkle::MerkleTree::build(core::ByteSlice(shard.data(), shard.size()));
  const DevChain& chain = DevChain::shared();
  // The block is picked only after the shard is read and the tree built, so that a slow read does
  // not age it. Its hash chooses the leaves and its number goes into match_slot, so the two must
  // stay a pair.
  const std::uint64_t block = chain.block_number();
  const chain::Hash seed = block_hash(chain, block);
  const auto indices = features::offers::service::check_leaf_indices(seed, order, slot, tree.leaves());
  core::merkle::BufferLeafSource source(core::ByteSlice(shard.data(), shard.size()));
  const auto proof = tree.multiproof(source, indices);
  if (!proof) throw NodeError::invalid_input("Invalid leaf indices.");
  auto read_terms = chain::calls::get_order(order);
  const auto terms = co_await client_.read(std::move(read_terms));
  // The collateral covers all the checks of the slot: 10 per check over 5 checks locks 50.
  const chain::U256 collateral = terms.per_check * terms.checks;
  auto match = chain::calls::match_slot(order, slot, collateral, block, proof->leaves, proof->nodes);
  co_await client_.send_call(std::move(match));
  ++matched_;
  // By now the slot is matched on chain and counted, so the owner is told of a conflict that the
  // chain contradicts.
  if (behaviour_ == Behaviour::MatchThenRefuse) {
    throw NodeError::coded("This provider already holds a slot of this order.", ErrorCode::Conflict);
  }
  if (behaviour_ == Behaviour::MatchThenHold) {
    // busy_ stays set during this wait, until stop releases it.
    co_await released_.cancelled();
    throw NodeError::network("The provider went away.");
  }
}

runtime::Task<net::ShardReply> ProviderHarness::get(std::uint64_t, std::uint32_t, std::uint64_t,
                                                    const std::optional<net::wire::ReadAuth>&) {
  throw NodeError::not_found("No shards are served here.");
}

runtime::Task<net::SegmentReply> ProviderHarness::segment(std::uint64_t, std::uint32_t, std::uint64_t, std::uint32_t,
                                                          const std::optional<net::wire::ReadAuth>&) {
  throw NodeError::not_found("No segments are served here.");
}

runtime::Task<void> ProviderHarness::receipt(const std::string&, std::uint64_t, std::uint64_t, std::uint64_t,
                                             const std::string&) {
  throw NodeError::not_found("No receipts are taken here.");
}

}  // namespace vortan::test_support
