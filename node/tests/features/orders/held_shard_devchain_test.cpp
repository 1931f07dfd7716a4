// The owner's matching pass with its real shard sender, over loopback QUIC, to a real provider (its
// offers service, store and request handler) on the dev chain whose chain endpoint refuses for
// forty minutes of a clock that moves: first its mirror cannot see the order (NOT_READY), then its
// match cannot go out (CHAIN). The provider keeps its slot, takes the shard once, and matches it
// once its endpoint answers again.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <sstream>

#include "base/hex.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/virtual_clock.hpp"
#include "chain/adapter.hpp"
#include "features/chain_sync/adapters/chain.hpp"
#include "features/chain_sync/service.hpp"
#include "features/keys/service.hpp"
#include "features/orders/orders_devchain.hpp"
#include "features/offers/adapters/chain.hpp"
#include "features/offers/server.hpp"
#include "features/offers/service.hpp"
#include "features/orders/adapters/chain.hpp"
#include "features/orders/adapters/peer.hpp"
#include "features/orders/repo.hpp"
#include "features/orders/service.hpp"
#include "features/storage/service.hpp"
#include "features/wallet/service.hpp"
#include "net/endpoint_addr.hpp"
#include "net/node_key.hpp"
#include "net/quic/peer_net.hpp"
#include "store/db/db.hpp"
#include "support/calldata.hpp"
#include "support/dev_chain.hpp"
#include "support/key_sender.hpp"
#include "support/merkle_reference.hpp"
#include "support/peer_exchanges.hpp"
#include "support/test_node.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::features::orders {
namespace {

using nlohmann::json;
using test_support::address_word;
using test_support::calldata;
using test_support::word;

// Runs an owner node and a provider node in one process, each with its own database and QUIC
// endpoint, against a shared dev chain and a shared manual clock. Thin decorators sit around the
// real objects: one makes the provider's chain port refuse on demand, the others count shard bytes
// as the sender hands them out and as the provider reads them. The fixture keeps the flag and the
// read counter behind shared pointers, so the test steers and inspects objects already buried
// inside the nodes. The test body then steps the clock in five-second passes and compares the byte
// counts with the shard size.
constexpr std::uint64_t kOrderPrice = 1'000'000;
constexpr std::size_t kOwner = 1;
constexpr std::size_t kProvider = 2;

// The provider's chain port, answering as an endpoint that refuses every connection while `down`
// is set. What the port keeps locally (its outbox) still reads.
class RefusingEndpoint final : public offers::OffersChain {
 public:
  // `down` is shared with the fixture, so flipping it takes effect on the next call without
  // rebuilding the provider.
  RefusingEndpoint(std::shared_ptr<const offers::OffersChain> inner, std::shared_ptr<std::atomic<bool>> down)
      : inner_(std::move(inner)), down_(std::move(down)) {}

  chain::Address provider_address() const override { return inner_->provider_address(); }
  std::uint64_t chain_id() const override { return inner_->chain_id(); }
  chain::Address market_address() const override { return inner_->market_address(); }
  // The check sits in a coroutine body, so the refusal travels through the returned task like a
  // failed call would. It is made once, before the inner call, so a call already past it is not
  // cut off when `down` is set later.
  runtime::Task<std::uint64_t> period_len() const override {
    refuse_while_down();
    co_return co_await inner_->period_len();
  }
  runtime::Task<offers::ChainOffer> get_offer(chain::Address provider) const override {
    refuse_while_down();
    co_return co_await inner_->get_offer(provider);
  }
  runtime::Task<std::optional<offers::ChainSlot>> get_slot(std::uint64_t order, std::uint32_t slot) const override {
    refuse_while_down();
    co_return co_await inner_->get_slot(order, slot);
  }
  runtime::Task<offers::LatestBlock> latest_block() const override {
    refuse_while_down();
    co_return co_await inner_->latest_block();
  }
  runtime::Task<void> ensure_collateral(offers::U128 amount) const override {
    refuse_while_down();
    co_await inner_->ensure_collateral(amount);
  }
  runtime::Task<std::string> post_offer(std::string key, offers::OfferInput terms,
                                        chain::Bytes endpoint) const override {
    refuse_while_down();
    co_return co_await inner_->post_offer(std::move(key), std::move(terms), std::move(endpoint));
  }
  runtime::Task<std::string> withdraw_offer(std::string key) const override {
    refuse_while_down();
    co_return co_await inner_->withdraw_offer(std::move(key));
  }
  // While `down` is set the inner port never receives the key or the call, so a refused match
  // leaves nothing behind in it.
  runtime::Task<std::string> match_slot(std::string key, offers::MatchSlotCall call) const override {
    refuse_while_down();
    co_return co_await inner_->match_slot(std::move(key), std::move(call));
  }
  // Forwarded without the check, so the provider can still ask about a write by its key during the
  // outage.
  runtime::Task<bool> write_pending(std::string key) const override { return inner_->write_pending(std::move(key)); }
  runtime::Task<bool> write_confirmed(std::string key) const override {
    return inner_->write_confirmed(std::move(key));
  }

 private:
  // The failure carries the typed reason Unreachable beside its text, so callers can tell an
  // endpoint that did not answer from other chain errors.
  void refuse_while_down() const {
    if (*down_) throw NodeError::chain("connection refused", ChainFailure{ChainFailure::Reason::Unreachable});
  }

  std::shared_ptr<const offers::OffersChain> inner_;
  std::shared_ptr<std::atomic<bool>> down_;
};

// A body reader that counts what the provider read of it.
class CountedBody final : public net::ByteReader {
 public:
  CountedBody(net::ByteReader& inner, std::atomic<std::uint64_t>& count) : inner_(inner), count_(count) {}
  runtime::Task<std::size_t> read_some(std::span<std::uint8_t> buffer) override {
    // Counts what actually arrived, not the buffer size, so short reads add up correctly and a
    // read that throws adds nothing.
    const std::size_t got = co_await inner_.read_some(buffer);
    count_ += got;
    co_return got;
  }

 private:
  // Both references are borrowed: the reader must not outlive the body or the counter.
  // CountedIntake::put meets this by keeping it in its own coroutine frame.
  net::ByteReader& inner_;
  std::atomic<std::uint64_t>& count_;
};

// The provider's request handler, counting the shard bytes its puts read.
class CountedIntake final : public net::ShardHandler {
 public:
  // The counter is shared rather than owned, so the handlers made by for_peer add to the same
  // total as this one.
  CountedIntake(std::shared_ptr<net::ShardHandler> inner, std::shared_ptr<std::atomic<std::uint64_t>> read)
      : inner_(std::move(inner)), read_(std::move(read)) {}

  runtime::Task<void> put(std::uint64_t order, std::uint32_t slot, std::uint64_t len, net::ByteReader& body) override {
    CountedBody counted(body, *read_);
    // Awaited here instead of returning the inner task: `counted` lives in this frame, and
    // returning early would destroy it while the inner put still reads through it.
    co_await inner_->put(order, slot, len, counted);
  }
  runtime::Task<net::ShardReply> get(std::uint64_t order, std::uint32_t slot, std::uint64_t leaf,
                                     const std::optional<net::wire::ReadAuth>& auth) override {
    return inner_->get(order, slot, leaf, auth);
  }
  runtime::Task<net::SegmentReply> segment(std::uint64_t order, std::uint32_t slot, std::uint64_t start,
                                           std::uint32_t count, const std::optional<net::wire::ReadAuth>& auth) override {
    return inner_->segment(order, slot, start, count, auth);
  }
  runtime::Task<void> receipt(const std::string& owner, std::uint64_t period, std::uint64_t step, std::uint64_t points,
                              const std::string& signature) override {
    return inner_->receipt(owner, period, step, points, signature);
  }
  // The per-peer handler has to be wrapped again, or puts served through it would bypass the
  // count. A null answer stays null rather than becoming a wrapper around nothing.
  std::shared_ptr<net::ShardHandler> for_peer(const std::string& peer) override {
    auto own = inner_->for_peer(peer);
    return own ? std::make_shared<CountedIntake>(std::move(own), read_) : nullptr;
  }

 private:
  std::shared_ptr<net::ShardHandler> inner_;
  std::shared_ptr<std::atomic<std::uint64_t>> read_;
};

// The owner's real sender, counting the shard bytes it handed to its streams and its answers.
class CarriedBytes final : public ShardSender {
 public:
  explicit CarriedBytes(std::shared_ptr<const ShardSender> inner) : inner_(std::move(inner)) {}

  runtime::Task<net::wire::Response> send_shard(std::string endpoint, std::uint64_t order, std::uint32_t slot,
                                                std::filesystem::path path, std::uint64_t len,
                                                SendProgress& progress) const override {
    // Counting in a destructor covers sends that throw as well as those that answer. It adds the
    // value `progress.sent` holds when the frame ends, so the total is right for a progress that
    // starts at zero.
    struct Count {
      const CarriedBytes& self;
      SendProgress& progress;
      ~Count() {
        self.carried += progress.sent.load();
        ++self.sends;
      }
    } count{*this, progress};
    // Awaiting inside this frame keeps `count` alive until the inner send has finished, which is
    // when `progress.sent` has its final value.
    co_return co_await inner_->send_shard(std::move(endpoint), order, slot, std::move(path), len, progress);
  }

  // Mutable because send_shard is const, and atomic so the test can read them apart from the code
  // that sends.
  mutable std::atomic<std::uint64_t> carried{0};
  mutable std::atomic<int> sends{0};

 private:
  std::shared_ptr<const ShardSender> inner_;
};

// Seeded with the size, so a given size yields the same bytes, and so the same Merkle root, on
// each run.
std::vector<std::uint8_t> random_shard(std::size_t size) {
  std::mt19937 generator(static_cast<std::uint32_t>(size));
  std::vector<std::uint8_t> bytes(size);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(generator());
  return bytes;
}

class HeldShard : public OwnerDevChainTest, public ::testing::WithParamInterface<std::size_t> {
 protected:
  void SetUp() override {
    DevChainTest::SetUp();
    // Comes after the base set-up, because posting the offer needs the running chain, and while
    // `down` is still false, because the post goes through the refusing port.
    start_provider();
    owner_net = run(net::quic::start(std::nullopt, config::NetworkConfig{}, net::NodeKey::generate(), nullptr));
    sender = std::make_shared<CarriedBytes>(make_shard_sender(owner_net));
    owner = OrderService::make_shared({dir / "staging", owner_pool, owner_mirror, keys,
                                       make_orders_chain(chain::ChainAdapter{client_of(kOwner), owner_pool, clock}),
                                       clock, sender, {}});
  }

  void TearDown() override {
    // The null checks matter when SetUp fails part way: GoogleTest still runs TearDown, with one
    // or both endpoints never started.
    if (owner_net) owner_net->close();
    if (provider_net) provider_net->close();
    DevChainTest::TearDown();
  }

  // The provider's node: store, offers service over the refusing port, request handler on its own
  // endpoint, and its offer posted with that endpoint while its chain still answers.
  void start_provider() {
    storage = std::make_shared<storage::StorageService>(provider_pool, dir / "storage", 1ULL << 30, clock);
    auto port = offers::make_offers_chain(chain::ChainAdapter{client_of(kProvider), provider_pool, clock});
    provider = std::make_shared<offers::OfferService>(storage, std::make_shared<RefusingEndpoint>(port, down),
                                                      provider_mirror, clock, provider_pool);
    provider_net = run(net::quic::start(std::nullopt, config::NetworkConfig{}, net::NodeKey::generate(),
                                        std::make_shared<CountedIntake>(offers::make_provider_handler(provider), read)));
    // The address is known only once the endpoint has started, and post_offer below reads it back
    // from the service, so these steps cannot be swapped.
    provider->set_endpoint(net::endpoint_addr_json(testing::loopback_addr(*provider_net)));
    run(provider->post_offer(offers::OfferInput{kOrderPrice, 64ULL << 20, 1000, 0, true}, *provider->endpoint()));
  }

  // The owner's order of three slots, slot 0's root that of `shard`, and its staging folder.
  void place_order(const std::vector<std::uint8_t>& shard) {
    // Slot 0 gets the root of the real bytes; the other two slots get a filler root, as the test
    // follows slot 0 alone.
    const std::string root = hex::encode(test_support::naive_root(shard));
    const std::string other_root(64, '7');
    // One leaf per 32 bytes, so the size must divide evenly: 300,000 bytes give 9,375 leaves and
    // 10,485,760 give 327,680.
    const std::uint64_t leaves = shard.size() / 32;
    const std::string& from = deployment().accounts.at(kOwner).address;
    // Approves the largest uint256 for the market before the order is placed, so the allowance
    // cannot be what limits it.
    chain().send_transaction(from, deployment().usdg,
                             calldata("approve(address,uint256)", {address_word(deployment().market), std::string(64, 'f')}));
    // ABI layout: seven head words put the first array at 7 * 32 = 224. Each array takes a length
    // word plus three entries, 128 bytes, so the second starts at 352 and the bytes argument at
    // 480. That last one is a length of 1 and the byte c0 padded to a full word. Adding a
    // parameter shifts all three offsets.
    chain().send_transaction(
        from, deployment().market,
        calldata("placeOrder(uint256,uint64,uint64,uint32,bytes32[],uint64[],bytes)",
                 {word(kOrderPrice), word(20), word(shard.size()), word(1), word(7 * 32), word(7 * 32 + 4 * 32),
                  word(7 * 32 + 8 * 32), word(3) + root + other_root + other_root,
                  word(3) + word(leaves) + word(1) + word(1), word(1) + "c0" + std::string(62, '0')}));
    // The folder, the local file row, row() and the final find_shard all use order id 1, so this
    // must be the first order on the chain.
    const auto folder = dir / "staging" / "order-1";
    std::filesystem::create_directories(folder);
    // The temporary stream closes at the end of the statement, so the shard is fully on disk
    // before the row that refers to its folder is inserted.
    std::ofstream(folder / "0.shard", std::ios::binary)
        .write(reinterpret_cast<const char*>(shard.data()), static_cast<std::streamsize>(shard.size()));
    run(repo::insert_local_file(owner_pool, 1, "f", static_cast<std::int64_t>(shard.size()), folder.string(), 1));
  }

  // Repeats rounds until one reports zero, so the mirror has caught up with the chain when this
  // returns.
  static void sync(chain_sync::ChainSyncService& mirror, const chain::ChainClient& client) {
    const auto source = chain_sync::make_event_source(client);
    while (runtime::block_on(chain_sync::apply_round(mirror, *source)) > 0) {
    }
  }
  void sync_owner() { sync(*owner_mirror, client_of(kOwner)); }
  void sync_provider() { sync(*provider_mirror, client_of(kProvider)); }

  // Slot 0's assignment as the owner's database has it now, or nothing while no such row exists.
  std::optional<repo::Assignment> row() {
    for (auto& a : run(repo::list_assignments(owner_pool, 1))) {
      if (a.slot == 0) return a;
    }
    return std::nullopt;
  }

  // Declared before the databases, wallet and keys that live in it: members are built in this
  // order and destroyed in reverse, so the folder outlasts its users.
  testing::TempDir dir;
  // Moved by the test between the owner's passes, as the matching loop's interval passes.
  std::shared_ptr<runtime::VirtualClock> clock =
      std::make_shared<runtime::VirtualClock>(1'700'000'000, runtime::VirtualClock::Mode::Manual);
  std::shared_ptr<std::atomic<bool>> down = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> read = std::make_shared<std::atomic<std::uint64_t>>(0);

  db::Pool provider_pool = runtime::block_on(db::open(dir / "provider.db"));
  // The provider's put waits for its mirror's next pass; none comes while its endpoint refuses.
  std::shared_ptr<chain_sync::ChainSyncService> provider_mirror =
      std::make_shared<chain_sync::ChainSyncService>(provider_pool, std::make_shared<runtime::VirtualClock>(), 0);
  std::shared_ptr<storage::StorageService> storage;
  std::shared_ptr<offers::OfferService> provider;
  std::shared_ptr<net::quic::PeerNet> provider_net;

  db::Pool owner_pool = runtime::block_on(db::open(dir / "owner.db"));
  std::shared_ptr<chain_sync::ChainSyncService> owner_mirror =
      std::make_shared<chain_sync::ChainSyncService>(owner_pool, clock, 0);
  // Must stay above `keys`, whose initialiser takes this pointer.
  std::shared_ptr<wallet::WalletState> wallet = std::make_shared<wallet::WalletState>(owner_pool, dir.path(), clock);
  std::shared_ptr<keys::KeysService> keys = std::make_shared<keys::KeysService>(dir.path(), owner_pool, wallet);
  std::shared_ptr<net::quic::PeerNet> owner_net;
  std::shared_ptr<CarriedBytes> sender;
  std::shared_ptr<OrderService> owner;
};

TEST_P(HeldShard, AProviderWhoseEndpointRefusesForFortyMinutesKeepsItsSlotAndTakesTheShardOnce) {
  const std::size_t size = GetParam();
  const auto shard = random_shard(size);
  // Brings the provider's mirror up to the state before the order; the order placed next stays
  // unknown to it until the loop syncs again.
  sync_provider();
  place_order(shard);
  sync_owner();
  // The provider's endpoint refuses from now: its mirror does not see the order for ten minutes,
  // then its match cannot go out for thirty more.
  *down = true;
  const std::int64_t placed = static_cast<std::int64_t>(clock->now());
  constexpr std::int64_t kMirrorBlind = 10 * 60;
  constexpr std::int64_t kRefusing = 40 * 60;
  constexpr std::int64_t kLoopInterval = 5;
  constexpr std::int64_t kShardPass = 30;  // the provider's reconciliation of unfinished matches
  // Sampled once after each owner pass, so a state that comes and goes within a pass is not
  // recorded.
  std::set<std::string> states;
  std::optional<std::int64_t> matched_at;
  bool mirror_caught_up = false;
  // Gives up thirty minutes after the endpoint recovers: 2,400 + 1,800 = 4,200 seconds, at most
  // 840 passes.
  while (!matched_at && clock->now() < static_cast<std::uint64_t>(placed + kRefusing + 30 * 60)) {
    const std::int64_t elapsed = static_cast<std::int64_t>(clock->now()) - placed;
    // The mirror reads through its own chain client, not the refusing port, so `down` does not
    // hold it back; withholding this sync does. It happens once, at 600 seconds.
    if (!mirror_caught_up && elapsed >= kMirrorBlind) {
      sync_provider();
      mirror_caught_up = true;
    }
    // Cleared at 2,400 seconds, before the steps below, so the same pass already runs against an
    // answering endpoint.
    if (*down && elapsed >= kRefusing) *down = false;
    // The owner's mirror stands still during the outage, then is synced ahead of send_shards so
    // that each pass works from the current chain.
    if (!*down) sync_owner();
    // True on every sixth pass. Since 2,400 is a multiple of 30, a reconciliation runs in the very
    // pass that restores the endpoint.
    if (elapsed % kShardPass == 0) run(provider->reconcile_shards());
    run(owner->send_shards());
    if (const auto current = row()) {
      states.insert(current->state);
      if (current->state == "matched") matched_at = elapsed;
    }
    // The manual clock moves only here, so all the work of a pass happens at one instant and the
    // outage costs no real waiting.
    clock->advance(std::chrono::seconds(kLoopInterval));
  }

  std::ostringstream figures;
  figures << size << "-byte shard: matched " << (matched_at ? std::to_string(*matched_at) + " s" : std::string("never"))
          << " after the order; the provider read " << read->load() << " shard bytes ("
          << static_cast<double>(read->load()) / static_cast<double>(size) << " shards), the owner handed "
          << sender->carried.load() << " to " << sender->sends.load() << " puts; states";
  for (const auto& state : states) figures << " " << state;
  std::cout << figures.str() << std::endl;
  // Also stored as a test property, so the figures reach GoogleTest's report and not just the
  // console.
  RecordProperty("figures", figures.str());

  EXPECT_FALSE(states.contains("expired")) << "never left out of the order";
  EXPECT_FALSE(states.contains("rejected"));
  ASSERT_TRUE(matched_at) << "matched once its endpoint answers";
  // Five minutes of slack after recovery, so the match must be seen by 2,700 seconds.
  EXPECT_LE(*matched_at, kRefusing + 5 * 60);
  const auto stored = run(storage->find_shard(1, 0));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->state, storage::ShardState::Matched);
  // Exact equality: a second put that read even part of the body would push the count above the
  // size.
  EXPECT_EQ(read->load(), size) << "the provider took the shard once";
  // Looser than the provider's count, because bytes handed to a stream count here even if the
  // provider never reads them. For the small shard the ceiling is 600,000 bytes over all puts.
  EXPECT_LE(sender->carried.load(), 2 * size) << "retries carried the shard no more";
}

// One small and one large shard, about 0.3 and 10.5 million bytes. A new size must be a multiple
// of 32 for the leaf count in place_order to be exact.
INSTANTIATE_TEST_SUITE_P(Sizes, HeldShard, ::testing::Values(std::size_t{300'000}, std::size_t{10 << 20}));

}  // namespace
}  // namespace vortan::features::orders
