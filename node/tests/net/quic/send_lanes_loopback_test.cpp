// Send lanes on loopback: puts to several providers at once, each on a relayed address as offers
// publish it, go over the owner's lanes once punching has found the direct paths, spread across
// them; a provider that no lane can reach is reached over the endpoint as any other exchange, and
// one whose punching finds no direct path gets the exchange on the connection that punched.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "net/quic/peer_net.hpp"
#include "support/memory_shards.hpp"
#include "support/peer_exchanges.hpp"
#include "support/relay_server.hpp"
#include "support/stun_responder.hpp"

namespace vortan::net::quic {
namespace {

using testing::loopback;
using testing::MemoryShards;
using testing::RelayServer;
using testing::StunResponder;
using testing::UdpCounter;

// A put over open_bulk_stream, as the owner's sends make it.
runtime::Task<wire::Response> bulk_put(std::shared_ptr<PeerNet> net, EndpointAddr addr, std::uint32_t slot,
                                       const std::vector<std::uint8_t>& bytes) {
  return testing::put_shard(std::move(net), std::move(addr), 1, slot, bytes, true);
}

class SendLanesTest : public ::testing::Test {
 protected:
  std::shared_ptr<PeerNet> start_node(std::shared_ptr<ShardHandler> handler, std::size_t lanes) {
    PeerNetOptions options;
    options.send_lanes = lanes;
    return runtime_.block_on(start(relays_, config::NetworkConfig{}, NodeKey::generate(), std::move(handler), options));
  }

  // The node learns its loopback address from the STUN server, so that punching has a candidate.
  void discover(PeerNet& net) {
    net.endpoint().set_stun_servers({stun_.address()});
    ASSERT_TRUE(testing::eventually([&] { return !net.endpoint().public_addresses().empty(); }));
  }

  static EndpointAddr relay_only_addr(const PeerNet& net) {
    EXPECT_TRUE(testing::eventually([&] { return relay_addr_json(net).has_value(); }));
    return parse_endpoint_addr(relay_addr_json(net).value_or("{}"));
  }

  static std::size_t lane_connections(const PeerNet& net) {
    std::size_t count = 0;
    for (const auto& lane : net.send_lanes()) count += lane->connection_count();
    return count;
  }

  RelayServer relay_;
  StunResponder stun_{loopback(0)};
  std::vector<RelayUrl> relays_{RelayUrl::parse(relay_.url())};
  runtime::Runtime runtime_{4};
};

TEST_F(SendLanesTest, PutsToSeveralProvidersAtOnceGoOverEveryLaneAndArriveWhole) {
  auto owner = start_node(nullptr, 2);
  discover(*owner);
  ASSERT_TRUE(testing::eventually([&] { return owner->relay_reachable(); }));
  ASSERT_EQ(owner->send_lanes().size(), 2u);
  std::vector<std::shared_ptr<MemoryShards>> shards;
  std::vector<std::shared_ptr<PeerNet>> providers;
  std::vector<EndpointAddr> addrs;
  for (int i = 0; i < 4; ++i) {
    shards.push_back(std::make_shared<MemoryShards>());
    providers.push_back(start_node(shards.back(), 0));
    discover(*providers.back());
    addrs.push_back(relay_only_addr(*providers.back()));
  }

  const auto bytes = testing::random_bytes(24 << 20, 7);
  std::vector<std::future<wire::Response>> puts;
  for (std::uint32_t i = 0; i < providers.size(); ++i) {
    puts.push_back(boost::asio::co_spawn(runtime_.executor(), bulk_put(owner, addrs[i], i, bytes), boost::asio::use_future));
  }
  // Each lane carries puts while they run.
  std::vector<std::size_t> most(owner->send_lanes().size(), 0);
  while (std::any_of(puts.begin(), puts.end(),
                     [](auto& put) { return put.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready; })) {
    for (std::size_t lane = 0; lane < most.size(); ++lane) {
      most[lane] = std::max(most[lane], owner->send_lanes()[lane]->connection_count());
    }
  }
  for (std::uint32_t i = 0; i < puts.size(); ++i) {
    EXPECT_EQ(puts[i].get(), wire::Response::success()) << i;
    EXPECT_TRUE(shards[i]->shard(1, i) == bytes) << i;
  }
  for (std::size_t lane = 0; lane < most.size(); ++lane) EXPECT_GE(most[lane], 1u) << lane;
  // The next put to one of them dials the lane at once: the endpoint knows the path by now.
  EXPECT_EQ(runtime_.block_on(bulk_put(owner, addrs[0], 9, bytes)), wire::Response::success());
  EXPECT_TRUE(shards[0]->shard(1, 9) == bytes);
}

// The provider's address names a direct address where nothing answers, and punching finds no
// direct path (the provider knows no address of its own to offer): the lane's dial goes unanswered
// and the endpoint's, over the relay, carries the put.
TEST_F(SendLanesTest, AProviderNoLaneCanReachGetsThePutOverTheRelay) {
  auto owner = start_node(nullptr, 2);
  discover(*owner);
  ASSERT_TRUE(testing::eventually([&] { return owner->relay_reachable(); }));
  auto shards = std::make_shared<MemoryShards>();
  auto provider = start_node(shards, 0);
  provider->endpoint().set_local_candidates({});
  UdpCounter silent(loopback(0));
  auto addr = relay_only_addr(*provider);
  addr.addrs.insert(TransportAddr(silent.address()));

  const auto bytes = testing::random_bytes(4 << 20, 9);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(runtime_.block_on(bulk_put(owner, addr, 0, bytes)), wire::Response::success());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
  EXPECT_TRUE(shards->shard(1, 0) == bytes);
  EXPECT_GT(silent.received(), 0u);
  // The lane's attempt was dropped with the race it lost.
  EXPECT_TRUE(testing::eventually([&] { return lane_connections(*owner) == 0; }));
}

// The provider's address names only the relay and its punching finds no direct path: the bulk
// exchange waits a moment for one, then goes on the connection that punched, and the next one to
// that provider does not wait again.
TEST_F(SendLanesTest, AnExchangeWhosePunchingFindsNoDirectPathGoesOnTheConnectionThatPunched) {
  auto owner = start_node(nullptr, 2);
  discover(*owner);
  ASSERT_TRUE(testing::eventually([&] { return owner->relay_reachable(); }));
  auto provider = start_node(std::make_shared<MemoryShards>(), 0);
  provider->endpoint().set_local_candidates({});
  const auto addr = relay_only_addr(*provider);

  auto ping = [&](StreamTriple& triple) {
    runtime_.block_on([](StreamTriple& on) -> runtime::Task<void> {
      co_await wire::write_json_line(*on.send, wire::Request(wire::Ping{}));
      co_await on.send->finish();
      BufferedReader reader(std::move(on.receive));
      EXPECT_EQ(co_await wire::read_json_line<wire::Response>(reader), wire::Response::success());
    }(triple));
    triple.connection.close(0, "done");
  };
  const auto started = std::chrono::steady_clock::now();
  auto first = runtime_.block_on(open_bulk_stream(owner, addr));
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_EQ(owner->endpoint().connection_count(), 1u);
  EXPECT_EQ(lane_connections(*owner), 0u);
  EXPECT_TRUE(owner->missed_direct_path(provider->id()));
  ping(first);

  // The same dial without the wait: shorter by about the second the first one waited, however
  // slow the machine makes both.
  const auto again = std::chrono::steady_clock::now();
  auto second = runtime_.block_on(open_bulk_stream(owner, addr));
  EXPECT_LT(std::chrono::steady_clock::now() - again, waited - std::chrono::milliseconds(500));
  ping(second);
}

}  // namespace
}  // namespace vortan::net::quic
