// Two endpoints that reach each other only through a relay server on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/error.hpp"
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

// Keys of one attacker, each a relayed source of its own, hold every slot of a provider whose offer
// names only the relay; a newcomer with a fresh key still gets in, again and again, as the key that
// holds most gives one of its connections up each time. So too when every slot is held by a key of
// its own, one connection each: no holder holds more than another, and the idlest of them gives way.
TEST_F(RelayPathTest, RelayedKeysHoldingEverySlotMakeRoomForAFreshKey) {
  struct Case {
    const char* name;
    int keys;
    std::size_t per_peer;
    int rounds;  // of dials by every key
  };
  for (const Case& c : {Case{"four keys of three connections", 4, 3, 3}, Case{"twelve keys of one", 12, 1, 1}}) {
    SCOPED_TRACE(c.name);
    RelayServer relay;
    QuicSettings caps;
    caps.max_incoming_connections = 12;
    caps.max_incoming_per_peer = c.per_peer;
    auto provider = start_node(std::vector<RelayUrl>{url_of(relay)}, std::make_shared<MemoryShards>(), caps);
    // No direct candidates to punch to: every connection stays on the relay, where the keys are
    // told apart only by the peer ids the handshakes prove.
    provider->endpoint().set_local_candidates({});
    const auto addr = relay_only_addr(*provider);
    std::vector<std::shared_ptr<PeerNet>> attackers;
    std::vector<StreamTriple> held;
    auto refill = [&] {
      for (auto& attacker : attackers) {
        try {
          held.push_back(runtime_.block_on(open_stream(attacker, addr)));
        } catch (const NodeError&) {
          // past its share, or nothing to take
        }
      }
    };
    for (int i = 0; i < c.keys; ++i) {
      attackers.push_back(start_node(std::vector<RelayUrl>{url_of(relay)}));
      ASSERT_TRUE(testing::eventually([&] { return attackers.back()->relay_reachable(); }));
    }
    for (int round = 0; round < c.rounds; ++round) refill();
    ASSERT_TRUE(testing::eventually([&] { return provider->endpoint().connection_count() == 12; }))
        << provider->endpoint().connection_count();

    // Each ping from a fresh key, with the attack taking back every slot it can in between.
    int served = 0;
    std::chrono::milliseconds slowest{0};
    constexpr int kPings = 8;
    for (int i = 0; i < kPings; ++i) {
      auto honest = start_node(std::vector<RelayUrl>{url_of(relay)});
      ASSERT_TRUE(testing::eventually([&] { return honest->relay_reachable(); }));
      const auto started = std::chrono::steady_clock::now();
      try {
        if (runtime_.block_on(request(honest, addr, wire::Ping{})) == wire::Response::success()) ++served;
      } catch (const NodeError& error) {
        ADD_FAILURE() << "honest ping " << i << ": " << error.text();
      }
      slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - started));
      honest->close();
      refill();
    }
    EXPECT_EQ(served, kPings);
    EXPECT_LT(slowest, std::chrono::seconds(3)) << slowest.count() << " ms";
    // The attack never holds more than the slots there are.
    EXPECT_TRUE(testing::eventually([&] { return provider->endpoint().connection_count() <= 12; }))
        << provider->endpoint().connection_count();
    held.clear();
    for (auto& attacker : attackers) attacker->close();
    provider->close();
  }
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

// The owner's own relay set is empty: the relay that the provider's address names is opened for the
// dial, kept for the next one, and closed once it has carried nothing for a minute.
TEST_F(RelayPathTest, ARelayOnlyThePeersAddressNamesIsOpenedForTheDialAndClosedWhenIdle) {
  RelayServer relay;
  auto provider = start_node(std::vector<RelayUrl>{url_of(relay)}, std::make_shared<MemoryShards>());
  auto owner = start_node(std::vector<RelayUrl>{});
  const auto addr = relay_only_addr(*provider);
  const std::string owner_id = hex::encode(owner->id());
  auto registered_times = [&](std::ptrdiff_t times) {
    return relay.wait_for([&](const auto& events) {
      return std::count_if(events.begin(), events.end(),
                           [&](const auto& e) { return e.registered && e.id == owner_id; }) == times;
    });
  };

  EXPECT_EQ(runtime_.block_on(request(owner, addr, wire::Ping{})), wire::Response::success());
  EXPECT_EQ(owner->foreign_relays(), std::vector<RelayUrl>{url_of(relay)});
  EXPECT_TRUE(owner->relay_map().empty());
  EXPECT_FALSE(owner->relay_reachable());
  EXPECT_EQ(runtime_.block_on(request(owner, addr, wire::Ping{})), wire::Response::success());
  EXPECT_TRUE(registered_times(1));

  // Once both connections are over nothing crosses the relay: half a minute of quiet keeps it, a
  // whole one closes it.
  ASSERT_TRUE(testing::eventually([&] {
    return owner->endpoint().connection_count() == 0 && provider->endpoint().connection_count() == 0;
  }));
  clock_->advance(std::chrono::seconds(30));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(owner->foreign_relays(), std::vector<RelayUrl>{url_of(relay)});
  EXPECT_TRUE(relay.registered().contains(owner_id));
  clock_->advance(std::chrono::seconds(31));
  EXPECT_TRUE(testing::eventually([&] { return owner->foreign_relays().empty(); }));
  EXPECT_TRUE(relay.wait_for([&](const auto& events) {
    return std::any_of(events.begin(), events.end(), [&](const auto& e) { return !e.registered && e.id == owner_id; });
  }));

  // The next dial opens it again.
  EXPECT_EQ(runtime_.block_on(request(owner, addr, wire::Ping{})), wire::Response::success());
  EXPECT_TRUE(registered_times(2));
}

// A peer that has left the relay: the relay answers the dial's first packets that it holds no
// such peer, and the dial gives up at once instead of waiting out its handshake, over a relay of
// the node's own set as over one opened for the dial.
TEST_F(RelayPathTest, ADialOfAPeerTheRelayNoLongerHoldsFailsAtOnce) {
  for (const bool own : {true, false}) {
    SCOPED_TRACE(own ? "the node's own relay" : "a relay opened for the dial");
    RelayServer relay;
    auto provider = start_node(std::vector<RelayUrl>{url_of(relay)}, std::make_shared<MemoryShards>());
    provider->endpoint().set_local_candidates({});
    auto owner = start_node(own ? std::vector<RelayUrl>{url_of(relay)} : std::vector<RelayUrl>{});
    const auto addr = relay_only_addr(*provider);
    if (own) {
      ASSERT_TRUE(testing::eventually([&] { return owner->relay_reachable(); }));
    }
    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(runtime_.block_on(request(owner, addr, wire::Ping{})), wire::Response::success());
    const auto reference = std::chrono::steady_clock::now() - began;

    const std::string provider_id = hex::encode(provider->id());
    provider->close();
    ASSERT_TRUE(relay.wait_for([&](const auto& events) {
      return std::any_of(events.begin(), events.end(), [&](const auto& e) { return !e.registered && e.id == provider_id; });
    }));
    began = std::chrono::steady_clock::now();
    EXPECT_THROW(runtime_.block_on(request(owner, addr, wire::Ping{})), NodeError);
    const auto took = std::chrono::steady_clock::now() - began;
    // A handshake gives up after 10 s.
    EXPECT_LT(took, reference + std::chrono::seconds(2))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }
}

// Hostile addresses name many relays that do not answer: one address opens at most two of them, all
// addresses together at most four, and a relay of the node's own set is never opened a second time.
TEST_F(RelayPathTest, TheRelaysOpenedForDialsStayWithinTheirCaps) {
  // Nothing listens on port 9 of these loopback addresses: each relay's first attempt fails at once.
  std::vector<RelayUrl> relays;
  for (int host = 2; host <= 9; ++host) relays.push_back(RelayUrl::parse("http://127.0.0." + std::to_string(host) + ":9/"));
  std::sort(relays.begin(), relays.end());
  QuicSettings quic;
  quic.idle_timeout = std::chrono::milliseconds(300);  // and so the handshakes' time-out
  auto owner = start_node(std::vector<RelayUrl>{relays.back()}, nullptr, quic);
  auto naming = [](const std::vector<RelayUrl>& urls) {
    EndpointAddr addr;
    addr.id = NodeKey::generate().public_key();
    for (const auto& url : urls) addr.addrs.insert(url);
    return addr;
  };
  auto dial_text = [&](EndpointAddr addr) -> std::string {
    try {
      runtime_.block_on(open_stream(owner, std::move(addr)));
    } catch (const NodeError& error) {
      return error.text();
    }
    return "connected";
  };
  const auto first = [&](std::size_t from, std::size_t count) {
    return std::vector<RelayUrl>(relays.begin() + static_cast<std::ptrdiff_t>(from),
                                 relays.begin() + static_cast<std::ptrdiff_t>(from + count));
  };

  struct Step {
    const char* name;
    std::vector<RelayUrl> named;
    std::vector<RelayUrl> open_after;
    bool dialled;  // else nothing was left to dial
  };
  const Step steps[] = {
      {"an address naming every relay", relays, first(0, 2), true},
      {"the same relays again", first(0, 2), first(0, 2), true},
      {"two more", first(2, 2), first(0, 4), true},
      {"beyond the total", first(4, 2), first(0, 4), false},
      {"the node's own relay", {relays.back()}, first(0, 4), true},
  };
  for (const auto& step : steps) {
    const std::string failure = dial_text(naming(step.named));
    EXPECT_NE(failure, "connected") << step.name;
    EXPECT_EQ(failure == "no reachable address for the endpoint", !step.dialled) << step.name << ": " << failure;
    EXPECT_EQ(owner->foreign_relays(), step.open_after) << step.name;
  }
  EXPECT_EQ(owner->relay_map(), std::vector<RelayUrl>{relays.back()});
}

}  // namespace
}  // namespace vortan::net::quic
