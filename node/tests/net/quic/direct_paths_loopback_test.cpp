// Direct paths on loopback: the endpoint's public address from a STUN server of our own on its
// QUIC socket, a relayed connection that moves to the direct path in the middle of a put, and a
// hostile peer that announces far more candidates than are probed.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "net/quic/endpoint_core.hpp"
#include "net/quic/peer_net.hpp"
#include "net/quic/stun.hpp"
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

class DirectPathTest : public ::testing::Test {
 protected:
  std::shared_ptr<PeerNet> start_node(std::optional<std::vector<RelayUrl>> relays,
                                      std::shared_ptr<ShardHandler> handler = nullptr) {
    return runtime_.block_on(start(std::move(relays), config::NetworkConfig{}, NodeKey::generate(), std::move(handler)));
  }

  static std::uint16_t v4_port(const PeerNet& net) {
    for (const auto& local : net.endpoint().udp_addresses()) {
      if (local.family == SocketAddr::Family::V4) return local.port;
    }
    return 0;
  }

  // The node asks the STUN server and learns its loopback address as its public one.
  static void discover(PeerNet& net, const StunResponder& stun) {
    net.endpoint().set_stun_servers({stun.address()});
    const std::vector<SocketAddr> expected{loopback(v4_port(net))};
    ASSERT_TRUE(testing::eventually([&] { return net.endpoint().public_addresses() == expected; }));
  }

  EndpointAddr relay_only_addr(const PeerNet& net) {
    EXPECT_TRUE(testing::eventually([&] { return relay_addr_json(net).has_value(); }));
    return parse_endpoint_addr(relay_addr_json(net).value_or("{}"));
  }

  static std::optional<PeerPath> path_to(PeerNet& net, const EndpointId& id) {
    for (const auto& peer : net.peers()) {
      if (peer.id == id) return peer.path;
    }
    return std::nullopt;
  }

  runtime::Runtime runtime_{4};
};

TEST_F(DirectPathTest, StunAnswersGiveThePublicAddressAndUnaskedOnesAreDropped) {
  StunResponder stun(loopback(0));
  UdpCounter forger(loopback(0));
  auto node = start_node(std::nullopt, std::make_shared<MemoryShards>());
  // The STUN server comes from the relay list, as the node's list follower gives it.
  Relays list;
  list.relays.push_back(Relay{"eu", "http://127.0.0.1:1/", "ws://127.0.0.1:1/",
                              {IceServer{{"stun:127.0.0.1:" + std::to_string(stun.address().port)}, {}, {}}}});
  runtime_.block_on(node->apply_stun_servers(list));
  const std::vector<SocketAddr> expected{loopback(v4_port(*node))};
  ASSERT_TRUE(testing::eventually([&] { return node->endpoint().public_addresses() == expected; }));
  // Answers nobody asked for: another transaction, from a host that is no STUN server of the node.
  const auto forged = SocketAddr::parse("203.0.113.7:9").value();
  for (int i = 0; i < 20; ++i) forger.send(loopback(v4_port(*node)), stun_binding_success(StunTransactionId{}, forged));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(node->endpoint().public_addresses(), expected);
  EXPECT_TRUE(node->addr().addrs.contains(TransportAddr(loopback(v4_port(*node)))));
  EXPECT_FALSE(node->addr().addrs.contains(TransportAddr(forged)));
  // The socket that talks STUN still carries QUIC.
  auto other = start_node(std::nullopt);
  EXPECT_EQ(runtime_.block_on(request(other, testing::loopback_addr(*node), wire::Ping{})), wire::Response::success());
  // It asks again now and then, not in a flood.
  EXPECT_LE(stun.received(), 3u);
}

TEST_F(DirectPathTest, ABindingRequestLostOnTheWayIsAskedAgainBeforeTheNextRefresh) {
  // The refresh comes every 25 s; a lost request is asked again once its 5 s answer time is over.
  StunResponder stun(loopback(0), 1);
  auto node = start_node(std::nullopt);
  node->endpoint().set_stun_servers({stun.address()});
  const std::vector<SocketAddr> expected{loopback(v4_port(*node))};
  EXPECT_TRUE(testing::eventually([&] { return node->endpoint().public_addresses() == expected; },
                                  std::chrono::seconds(20)));
  EXPECT_EQ(stun.received(), 2u);
}

TEST_F(DirectPathTest, ARelayedPutMovesToTheDirectPathAndArrivesWhole) {
  RelayServer relay;
  StunResponder stun(loopback(0));
  const std::vector<RelayUrl> relays{RelayUrl::parse(relay.url())};
  auto shards = std::make_shared<MemoryShards>();
  auto provider = start_node(relays, shards);
  auto owner = start_node(relays);
  discover(*provider, stun);
  discover(*owner, stun);
  const auto addr = relay_only_addr(*provider);
  ASSERT_TRUE(testing::eventually([&] { return owner->relay_reachable(); }));

  const auto shard = testing::random_bytes(96 << 20, 41);
  auto put = boost::asio::co_spawn(runtime_.executor(), testing::put_shard(owner, addr, 7, 2, shard), boost::asio::use_future);
  bool relayed = false;
  bool direct = false;
  while (put.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    const auto path = path_to(*owner, provider->id());
    relayed = relayed || path == PeerPath::Relay;
    direct = direct || (relayed && path == PeerPath::Direct);
  }
  EXPECT_EQ(put.get(), wire::Response::success());
  EXPECT_TRUE(relayed);
  EXPECT_TRUE(direct);
  EXPECT_TRUE(shards->shard(7, 2) == shard);
}

// Every exchange is a connection of its own, and the peer takes one round from this node per
// kMinRoundInterval: a connection opened right after one that moved to a direct path must not
// wait on the relay for a round of its own, it dials the path just proven.
TEST_F(DirectPathTest, AConnectionRightAfterADirectOneToTheSamePeerIsDirectFromItsStart) {
  RelayServer relay;
  StunResponder stun(loopback(0));
  const std::vector<RelayUrl> relays{RelayUrl::parse(relay.url())};
  auto provider = start_node(relays, std::make_shared<MemoryShards>());
  auto owner = start_node(relays);
  discover(*provider, stun);
  discover(*owner, stun);
  ASSERT_TRUE(relay_addr_json(*provider).has_value());
  // The whole address, relay and direct, as the order book gives it.
  const auto addr = parse_endpoint_addr(addr_json(*provider));
  ASSERT_TRUE(testing::eventually([&] { return owner->relay_reachable(); }));

  {
    auto first = runtime_.block_on(open_stream(owner, addr));
    ASSERT_TRUE(testing::eventually([&] { return path_to(*owner, provider->id()) == PeerPath::Direct; }));
    first.connection.close(0, "done");
  }
  ASSERT_TRUE(testing::eventually([&] { return !path_to(*owner, provider->id()).has_value(); }));

  for (int exchange = 0; exchange < 3; ++exchange) {
    auto next = runtime_.block_on(open_stream(owner, addr));
    EXPECT_EQ(path_to(*owner, provider->id()), PeerPath::Direct) << exchange;
    EXPECT_TRUE(testing::eventually([&] { return path_to(*provider, owner->id()) == PeerPath::Direct; },
                                    std::chrono::seconds(2)))
        << exchange;
    EXPECT_EQ(runtime_.block_on(request(owner, addr, wire::Ping{})), wire::Response::success());
    next.connection.close(0, "done");
    ASSERT_TRUE(testing::eventually([&] { return !path_to(*owner, provider->id()).has_value(); }));
  }
}

// A peer on a relayed connection names 10,000 candidates (what one message holds reaches this
// side), undialable ones first, over several connections at once: this side probes the first few
// it may, each a bounded number of times, one round for that peer, and nothing else.
TEST_F(DirectPathTest, AHostilePeerMakesThisSideProbeOnlyAFewAnnouncedAddresses) {
  RelayServer relay;
  const std::vector<RelayUrl> relays{RelayUrl::parse(relay.url())};
  auto victim = start_node(relays, std::make_shared<MemoryShards>());
  auto hostile = start_node(relays);
  const auto addr = relay_only_addr(*victim);
  ASSERT_TRUE(testing::eventually([&] { return hostile->relay_reachable(); }));

  UdpCounter undialable(SocketAddr::parse("0.0.0.0:0").value());
  std::vector<std::unique_ptr<UdpCounter>> third_parties;
  for (std::size_t i = 0; i < kMaxCandidates + 4; ++i) third_parties.push_back(std::make_unique<UdpCounter>(loopback(0)));
  std::vector<SocketAddr> announced;
  for (const char* ip : {"0.0.0.0", "255.255.255.255", "224.0.0.1"}) {
    announced.push_back(SocketAddr::parse(std::string(ip) + ":" + std::to_string(undialable.address().port)).value());
  }
  announced.push_back(loopback(0));
  for (const auto& party : third_parties) announced.push_back(party->address());
  while (announced.size() < 10'000) announced.push_back(loopback(static_cast<std::uint16_t>(20'000 + announced.size())));
  hostile->endpoint().set_local_candidates(announced);

  const auto opened = std::chrono::steady_clock::now();
  std::vector<StreamTriple> held;
  for (int i = 0; i < 6; ++i) held.push_back(runtime_.block_on(open_stream(hostile, addr)));
  std::this_thread::sleep_until(opened + std::chrono::seconds(4));
  // On a loaded machine the round can start late: its first probes are waited for.
  EXPECT_TRUE(testing::eventually([&] {
    return std::all_of(third_parties.begin(), third_parties.begin() + kMaxCandidates,
                       [](const auto& party) { return party->received() > 0; });
  }));

  std::vector<std::size_t> received;
  for (const auto& party : third_parties) received.push_back(party->received());
  // One round, unless opening the connections took so long on a loaded machine that the peer was
  // due another (one per kMinRoundInterval).
  const std::size_t rounds = 1 + static_cast<std::size_t>((std::chrono::steady_clock::now() - opened) / kMinRoundInterval);
  std::size_t total = 0;
  for (std::size_t i = 0; i < received.size(); ++i) {
    total += received[i];
    if (i < kMaxCandidates) {
      EXPECT_GE(received[i], 1u) << i;
      EXPECT_LE(received[i], rounds * kProbesPerCandidate) << i;
    } else {
      EXPECT_EQ(received[i], 0u) << i;
    }
  }
  EXPECT_LE(total, rounds * kMaxCandidates * kProbesPerCandidate);
  EXPECT_EQ(undialable.received(), 0u);
  // The connections themselves stay on the relay and work.
  EXPECT_EQ(path_to(*victim, hostile->id()), PeerPath::Relay);
  EXPECT_EQ(runtime_.block_on(request(hostile, addr, wire::Ping{})), wire::Response::success());
}

// Three peers, each naming eight other ports of one third party's host, in rounds at the same
// time: the host gets the probes of one round's worth of addresses, not three.
TEST_F(DirectPathTest, PeersNamingOneHostMakeThisSideProbeItOnlyAsMuchAsOneRoundWould) {
  RelayServer relay;
  const std::vector<RelayUrl> relays{RelayUrl::parse(relay.url())};
  auto victim = start_node(relays, std::make_shared<MemoryShards>());
  const auto addr = relay_only_addr(*victim);
  std::vector<std::unique_ptr<UdpCounter>> ports;
  std::vector<std::shared_ptr<PeerNet>> hostiles;
  for (int peer = 0; peer < 3; ++peer) {
    auto hostile = start_node(relays);
    ASSERT_TRUE(testing::eventually([&] { return hostile->relay_reachable(); }));
    std::vector<SocketAddr> announced;
    for (std::size_t i = 0; i < kMaxCandidates; ++i) {
      ports.push_back(std::make_unique<UdpCounter>(loopback(0)));
      announced.push_back(ports.back()->address());
    }
    hostile->endpoint().set_local_candidates(announced);
    hostiles.push_back(std::move(hostile));
  }
  std::vector<StreamTriple> held;
  for (const auto& hostile : hostiles) held.push_back(runtime_.block_on(open_stream(hostile, addr)));
  std::this_thread::sleep_for(std::chrono::seconds(2));

  std::size_t probed = 0;
  std::size_t total = 0;
  for (const auto& port : ports) {
    const auto got = port->received();
    probed += got > 0 ? 1 : 0;
    total += got;
  }
  EXPECT_GE(probed, 1u);
  EXPECT_LE(probed, kMaxProbedPerHost);
  EXPECT_LE(total, kMaxProbedPerHost * kProbesPerCandidate);
  for (const auto& hostile : hostiles) {
    EXPECT_EQ(runtime_.block_on(request(hostile, addr, wire::Ping{})), wire::Response::success());
  }
}

}  // namespace
}  // namespace vortan::net::quic
