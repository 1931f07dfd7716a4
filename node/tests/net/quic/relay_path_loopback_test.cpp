// Two endpoints that reach each other only through a relay server on loopback.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/hex.hpp"
#include "base/runtime/virtual_clock.hpp"
#include "net/quic/peer_net.hpp"
#include "store/db/db.hpp"
#include "support/memory_shards.hpp"
#include "support/peer_exchanges.hpp"
#include "support/relay_server.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::net::quic {
namespace {

using testing::MemoryShards;
using testing::RelayServer;

class RelayPathTest : public ::testing::Test {
 protected:
  std::shared_ptr<PeerNet> start_node(std::optional<std::vector<RelayUrl>> relays,
                                      std::shared_ptr<ShardHandler> handler = nullptr, QuicSettings quic = {}) {
    PeerNetOptions options;
    options.quic = std::move(quic);
    options.relay_clock = clock_;
    return runtime_.block_on(start(std::move(relays), config::NetworkConfig{}, NodeKey::generate(),
                                   std::move(handler), std::move(options)));
  }

  // The node's advertised address, which names only its relay.
  EndpointAddr relay_only_addr(const PeerNet& net) {
    EXPECT_TRUE(testing::eventually([&] { return relay_addr_json(net).has_value(); }));
    return parse_endpoint_addr(relay_addr_json(net).value_or("{}"));
  }

  runtime::Runtime runtime_{4};
  std::shared_ptr<runtime::VirtualClock> clock_ =
      std::make_shared<runtime::VirtualClock>(1'700'000'000, runtime::VirtualClock::Mode::Manual);
};

RelayUrl url_of(const RelayServer& server) { return RelayUrl::parse(server.url()); }

TEST_F(RelayPathTest, NodesWhoseAddressesNameOnlyTheRelayExchangeRequestsAndShards) {
  RelayServer relay;
  auto shards = std::make_shared<MemoryShards>();
  auto provider = start_node(std::vector<RelayUrl>{url_of(relay)}, shards);
  auto owner = start_node(std::vector<RelayUrl>{url_of(relay)});
  const auto addr = relay_only_addr(*provider);
  ASSERT_EQ(addr.addrs, std::set<TransportAddr>{url_of(relay)});
  ASSERT_TRUE(testing::eventually([&] { return owner->relay_reachable(); }));

  EXPECT_EQ(runtime_.block_on(request(owner, addr, wire::Ping{})), wire::Response::success());
  const auto shard = testing::random_bytes(64 << 20, 11);
  EXPECT_EQ(runtime_.block_on(testing::put_shard(owner, addr, 3, 1, shard)), wire::Response::success());
  const auto got = runtime_.block_on(testing::get_shard(owner, addr, 3, 1));
  EXPECT_TRUE(got.response.ok);
  EXPECT_TRUE(got.bytes == shard);
  EXPECT_EQ(provider->peer_count(), 1u);
}

// Peers behind one relay reach the provider on one path, yet each is a source of its own: one
// relayed peer's connections do not use up the share of the others.
TEST_F(RelayPathTest, EachRelayedPeerIsASourceOfItsOwn) {
  RelayServer relay;
  QuicSettings caps;
  caps.max_incoming_per_source = 2;
  caps.max_incoming_per_peer = 1;
  auto provider = start_node(std::vector<RelayUrl>{url_of(relay)}, std::make_shared<MemoryShards>(), caps);
  const auto addr = relay_only_addr(*provider);
  std::vector<std::shared_ptr<PeerNet>> owners;
  std::vector<StreamTriple> held;
  for (int i = 0; i < 3; ++i) {
    owners.push_back(start_node(std::vector<RelayUrl>{url_of(relay)}));
    ASSERT_TRUE(testing::eventually([&] { return owners.back()->relay_reachable(); }));
    held.push_back(runtime_.block_on(open_stream(owners.back(), addr)));
  }
  EXPECT_TRUE(testing::eventually([&] { return provider->endpoint().connection_count() == 3; }));

  // A second connection of one of them is past that peer's share.
  try {
    runtime_.block_on(request(owners.front(), addr, wire::Ping{}));
    ADD_FAILURE() << "a second connection of one peer was served";
  } catch (const NodeError& error) {
    EXPECT_NE(error.text().find("refused the connection"), std::string::npos) << error.text();
  }
  EXPECT_TRUE(testing::eventually([&] { return provider->endpoint().connection_count() == 3; }));
}

TEST_F(RelayPathTest, TheRelayAddressAppearsOnceTheRelayConnects) {
  RelayServer relay;
  auto net = start_node(std::vector<RelayUrl>{});
  EXPECT_FALSE(net->relay_reachable());
  EXPECT_FALSE(relay_addr_json(*net).has_value());

  runtime_.block_on(net->apply_relays({url_of(relay)}));
  EXPECT_TRUE(net->relay_reachable());
  const auto json = relay_addr_json(*net);
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json, R"({"id":")" + hex::encode(net->id()) + R"(","addrs":[{"Relay":")" + relay.url() + R"("}]})");
  // The full address has the relay first, then the direct addresses.
  const auto full = parse_endpoint_addr(addr_json(*net));
  EXPECT_TRUE(std::holds_alternative<RelayUrl>(*full.addrs.begin()));
  EXPECT_GT(full.addrs.size(), 1u);

  relay.kill();
  EXPECT_TRUE(testing::eventually([&] { return !net->relay_reachable(); }));
  EXPECT_FALSE(relay_addr_json(*net).has_value());
}

TEST_F(RelayPathTest, WithRelaysDisabledNothingIsApplied) {
  RelayServer relay;
  auto net = start_node(std::nullopt);
  runtime_.block_on(net->apply_relays({url_of(relay)}));
  EXPECT_TRUE(net->relay_map().empty());
  EXPECT_FALSE(net->relay_reachable());
  EXPECT_FALSE(relay_addr_json(*net).has_value());
  EXPECT_TRUE(relay.events().empty());
}

TEST_F(RelayPathTest, StartedWithAnEmptyListTheFirstPublishedListConnects) {
  RelayServer a, b;
  testing::RelayListServer list;
  testing::TempDir folder;
  db::Pool pool = runtime::block_on(db::open(folder / "node.db"));
  RelaysWatch watch(nullptr);
  auto net = start_node(std::vector<RelayUrl>{});
  runtime::CancelToken cancel;
  auto following =
      boost::asio::co_spawn(runtime_.executor(), follow_relays(watch.subscribe(), net, cancel), boost::asio::use_future);

  list.publish({b.url(), a.url()});
  EXPECT_TRUE(runtime_.block_on(relays::refresh(watch, list.url(), pool)));
  const std::string id = hex::encode(net->id());
  EXPECT_TRUE(a.wait_for([&](const auto& events) { return !events.empty() && events[0].id == id; }));
  EXPECT_TRUE(b.wait_for([&](const auto& events) { return !events.empty() && events[0].id == id; }));
  EXPECT_TRUE(testing::eventually([&] { return net->relay_reachable(); }));
  EXPECT_EQ(net->relay_map(), (std::vector<RelayUrl>{std::min(url_of(a), url_of(b)), std::max(url_of(a), url_of(b))}));
  cancel.cancel();
  following.get();
}

}  // namespace
}  // namespace vortan::net::quic
