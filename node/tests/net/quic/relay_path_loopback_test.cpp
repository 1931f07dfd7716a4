// Two endpoints that reach each other only through a relay server on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <span>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "base/runtime/virtual_clock.hpp"
#include "net/quic/peer_net.hpp"
#include "net/wire.hpp"
#include "store/db/db.hpp"
#include "support/memory_shards.hpp"
#include "support/peer_exchanges.hpp"
#include "support/relay_server.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::net::quic {
namespace {

using runtime::Task;
using testing::MemoryShards;
using testing::RelayServer;

class RelayPathTest : public ::testing::Test {
 protected:
  std::shared_ptr<PeerNet> start_node(std::optional<std::vector<RelayUrl>> relays,
                                      std::shared_ptr<ShardHandler> handler = nullptr, QuicSettings quic = {},
                                      NodeKey key = NodeKey::generate()) {
    PeerNetOptions options;
    options.quic = std::move(quic);
    options.relay_clock = clock_;
    return runtime_.block_on(start(std::move(relays), config::NetworkConfig{}, std::move(key), std::move(handler),
                                   std::move(options)));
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

// A key whose id starts with `first`, found by trying fresh ones as a stranger grinding keys would.
NodeKey key_starting_with(std::uint8_t first) {
  while (true) {
    auto key = NodeKey::generate();
    if (key.public_key()[0] == first) return key;
  }
}

// A connection of its own that has been served one ping and is kept open, idle.
Task<StreamTriple> served_ping(std::shared_ptr<PeerNet> net, EndpointAddr addr) {
  auto triple = co_await open_stream(std::move(net), std::move(addr));
  co_await wire::write_json_line(*triple.send, wire::Request(wire::Ping{}));
  co_await triple.send->finish();
  BufferedReader reader(std::move(triple.receive));
  if (co_await wire::read_json_line<wire::Response>(reader) != wire::Response::success()) {
    throw NodeError::network("the ping was not answered with success");
  }
  co_return StreamTriple{std::move(triple.connection), nullptr, nullptr};
}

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

// Strangers' keys, ground to sort after the honest owner's, hold every other slot of a provider
// whose offer names only the relay, and a fresh one dials whenever one of theirs is closed. Each
// holds one connection, as the owner does; the owner's is the one carrying a put or a get, and
// so it is never the one closed to make room.
TEST_F(RelayPathTest, FreshRelayedKeysNeverCloseAnHonestTransferInFlight) {
  RelayServer relay;
  QuicSettings caps;
  caps.max_incoming_connections = 6;
  caps.max_incoming_per_peer = 1;
  auto shards = std::make_shared<MemoryShards>();
  auto provider = start_node(std::vector<RelayUrl>{url_of(relay)}, shards, caps);
  provider->endpoint().set_local_candidates({});
  const auto addr = relay_only_addr(*provider);
  auto owner = start_node(std::vector<RelayUrl>{url_of(relay)}, nullptr, {}, key_starting_with(0x00));
  ASSERT_TRUE(testing::eventually([&] { return owner->relay_reachable(); }));
  const auto stored = testing::random_bytes(16 << 20, 5);
  ASSERT_EQ(runtime_.block_on(testing::put_shard(owner, addr, 7, 0, stored)), wire::Response::success());

  std::vector<std::shared_ptr<PeerNet>> strangers;
  std::vector<StreamTriple> held;
  auto stranger_dials = [&] {
    strangers.push_back(start_node(std::vector<RelayUrl>{url_of(relay)}, nullptr, {}, key_starting_with(0xff)));
    EXPECT_TRUE(testing::eventually([&] { return strangers.back()->relay_reachable(); }));
    held.push_back(runtime_.block_on(served_ping(strangers.back(), addr)));
  };
  for (int i = 0; i < 5; ++i) stranger_dials();

  struct Transfer {
    const char* name;
    std::function<Task<void>(StreamTriple&, std::unique_ptr<BufferedReader>&)> begin;  // up to the state held
    std::function<Task<void>(StreamTriple&, std::unique_ptr<BufferedReader>&)> end;
  };
  const auto body = testing::random_bytes(8 << 20, 6);
  constexpr std::size_t kFirstPart = 1 << 20;
  const Transfer transfers[] = {
      {"a put",
       [&](StreamTriple& triple, std::unique_ptr<BufferedReader>&) -> Task<void> {
         co_await wire::write_json_line(*triple.send, wire::Request(wire::Put{8, 0, body.size()}));
         co_await triple.send->write_all(std::span(body).first(kFirstPart));
       },
       [&](StreamTriple& triple, std::unique_ptr<BufferedReader>& reader) -> Task<void> {
         co_await triple.send->write_all(std::span(body).subspan(kFirstPart));
         co_await triple.send->finish();
         reader = std::make_unique<BufferedReader>(std::move(triple.receive));
         const auto response = co_await wire::read_json_line<wire::Response>(*reader);
         EXPECT_TRUE(response.ok) << response.err.value_or("");
       }},
      // The get's answer is far more than the stream's window: the provider's send stays under
      // way until the owner reads on.
      {"a get",
       [&](StreamTriple& triple, std::unique_ptr<BufferedReader>& reader) -> Task<void> {
         co_await wire::write_json_line(*triple.send, wire::Request(wire::Get{7, 0, 0, std::nullopt}));
         co_await triple.send->finish();
         reader = std::make_unique<BufferedReader>(std::move(triple.receive));
         const auto response = co_await wire::read_json_line<wire::Response>(*reader);
         EXPECT_TRUE(response.ok) << response.err.value_or("");
       },
       [&](StreamTriple&, std::unique_ptr<BufferedReader>& reader) -> Task<void> {
         std::vector<std::uint8_t> got;
         std::vector<std::uint8_t> buffer(1 << 16);
         while (const std::size_t count = co_await reader->read_some(buffer)) {
           got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(count));
         }
         EXPECT_TRUE(got == stored) << got.size() << " bytes";
       }},
  };
  for (const auto& transfer : transfers) {
    SCOPED_TRACE(transfer.name);
    const int calls_before = shards->calls();
    auto triple = runtime_.block_on(open_stream(owner, addr));
    std::unique_ptr<BufferedReader> reader;
    runtime_.block_on(transfer.begin(triple, reader));
    ASSERT_TRUE(testing::eventually([&] { return shards->calls() == calls_before + 1; }));
    ASSERT_TRUE(testing::eventually([&] { return provider->endpoint().connection_count() == 6; }))
        << provider->endpoint().connection_count();
    // Every slot turns over once and more while the transfer is under way.
    for (int i = 0; i < 8; ++i) stranger_dials();
    try {
      runtime_.block_on(transfer.end(triple, reader));
    } catch (const NodeError& error) {
      ADD_FAILURE() << error.text();
    }
    triple.connection.close(0, "done");
  }
  EXPECT_EQ(shards->shard(8, 0), std::optional(body));
  held.clear();
  for (auto& stranger : strangers) stranger->close();
  owner->close();
  provider->close();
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
