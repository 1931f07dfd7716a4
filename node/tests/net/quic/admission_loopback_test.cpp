// Admission of incoming connections under attack: hostile peers on other loopback addresses
// (127.0.0.2 and up) hold connections and handshakes, and an honest peer on 127.0.0.1 still gets
// in and completes an exchange. The provider runs in this process with small caps, or as a child
// process with the defaults, whose memory is watched.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>

#include "base/error.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/race.hpp"
#include "net/quic/peer_net.hpp"
#include "support/memory_shards.hpp"
#include "support/peer_exchanges.hpp"
#include "support/peer_process.hpp"
#include "test_support/sanitizers.hpp"

namespace vortan::net::quic {
namespace {

using runtime::Task;
namespace ip = boost::asio::ip;

ip::udp::endpoint udp_endpoint_of(const SocketAddr& addr) {
  ip::address_v4::bytes_type bytes{};
  std::copy_n(addr.ip.begin(), 4, bytes.begin());
  return ip::udp::endpoint(ip::address_v4(bytes), addr.port);
}

// A path that sends the first datagram of each connection from a UDP socket of its own and never
// anything after it, nor hands anything back: the handshakes it starts stay half open, as a raw
// socket spraying Initial packets leaves them. What comes back is read only to count the Retry
// packets among it. One that follows the Retry hands those back to its endpoint, whose answer to
// each goes out as the first datagram of the new connection id: its handshakes are proven to come
// from an address that receives, and stay half open all the same.
class HalfOpenPath final : public PacketPath {
 public:
  explicit HalfOpenPath(const std::string& local_ip, bool follow_retry = false)
      : socket_(context_, ip::udp::endpoint(ip::make_address(local_ip), 0)), follow_retry_(follow_retry) {
    socket_.non_blocking(true);
    const auto local = socket_.local_endpoint();
    local_ = *SocketAddr::parse(local.address().to_string() + ":" + std::to_string(local.port()));
  }
  ~HalfOpenPath() override { stop(); }

  // Starts handing the Retry packets to `endpoint` as arrivals on `path`.
  void follow(QuicEndpoint& endpoint, PathId path) {
    reader_ = std::thread([this, &endpoint, path] {
      while (!stopped_) {
        if (!take_retries(&endpoint, path)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  void stop() {
    stopped_ = true;
    if (reader_.joinable()) reader_.join();
  }

  void send(const SocketAddr& to, std::span<const std::uint8_t> datagrams, std::size_t segment_size) override {
    const auto first = datagrams.first(std::min(segment_size, datagrams.size()));
    // A long header: flags, version, then the destination id's length and bytes.
    if (first.size() < 6 || (first[0] & 0x80) == 0 || first.size() < 6u + first[5]) return;
    std::string dcid(reinterpret_cast<const char*>(first.data()) + 6, first[5]);
    std::lock_guard lock(mutex_);
    if (!sent_to_.insert(std::move(dcid)).second) return;
    boost::system::error_code ignored;
    socket_.send_to(boost::asio::buffer(first.data(), first.size()), udp_endpoint_of(to), 0, ignored);
  }

  SocketAddr local_address() const override { return local_; }

  // Retry packets received so far.
  std::size_t retries() {
    if (!follow_retry_) take_retries(nullptr, 0);
    std::lock_guard lock(mutex_);
    return retries_;
  }

 private:
  // Reads what has come; true when anything had.
  bool take_retries(QuicEndpoint* endpoint, PathId path) {
    std::array<std::uint8_t, 2048> buffer{};
    ip::udp::endpoint from;
    boost::system::error_code error;
    bool any = false;
    while (true) {
      std::size_t size = 0;
      {
        std::lock_guard lock(mutex_);
        size = socket_.receive_from(boost::asio::buffer(buffer), from, 0, error);
        if (error) break;
        any = true;
        // A long header of type Retry in QUIC version 1.
        if (size <= 5 || (buffer[0] & 0x80) == 0 || ((buffer[0] >> 4) & 0x3) != 3) continue;
        ++retries_;
      }
      if (endpoint) {
        const auto sender = *SocketAddr::parse(from.address().to_string() + ":" + std::to_string(from.port()));
        endpoint->deliver(path, sender, std::span<const std::uint8_t>(buffer.data(), size));
      }
    }
    return any;
  }

  boost::asio::io_context context_;
  std::mutex mutex_;  // guards the socket and the members below
  ip::udp::socket socket_;
  SocketAddr local_;
  std::set<std::string> sent_to_;
  std::size_t retries_ = 0;
  const bool follow_retry_;
  std::atomic<bool> stopped_{false};
  std::thread reader_;
};

// An endpoint with one key that starts half-open handshakes from `local_ip`.
struct HalfOpener {
  explicit HalfOpener(const std::string& local_ip, bool follow_retry = false)
      : endpoint(NodeKey::generate(), QuicSettings{}), path(std::make_shared<HalfOpenPath>(local_ip, follow_retry)) {
    path_id = endpoint.add_path(path);
    if (follow_retry) path->follow(endpoint, path_id);
  }
  ~HalfOpener() {
    path->stop();
    endpoint.close();
  }

  // Starts `count` handshakes with the holder of `id` at `to`, `count` at once, and leaves them.
  void open(runtime::Runtime& runtime, const EndpointId& id, const SocketAddr& to, int count) {
    auto leave = [](QuicEndpoint& from, const EndpointId& peer, std::vector<PathTarget> target) -> Task<void> {
      runtime::SystemClock clock;
      co_await runtime::race(from.connect(peer, std::move(target)), clock.sleep(std::chrono::milliseconds(200)));
    };
    std::vector<std::future<void>> started;
    for (int i = 0; i < count; ++i) {
      started.push_back(boost::asio::co_spawn(runtime.executor(), leave(endpoint, id, {PathTarget{path_id, to}}),
                                              boost::asio::use_future));
    }
    for (auto& one : started) one.get();
  }

  QuicEndpoint endpoint;
  std::shared_ptr<HalfOpenPath> path;
  PathId path_id = 0;
};

// Dials one connection after another, the i-th on targets[i % size], and keeps each that opens.
Task<std::vector<QuicConnection>> dial_many(QuicEndpoint& from, const EndpointId& id, std::vector<PathTarget> targets,
                                            int count) {
  std::vector<QuicConnection> held;
  runtime::SystemClock clock;
  for (int i = 0; i < count; ++i) {
    try {
      std::vector<PathTarget> one(1, targets[static_cast<std::size_t>(i) % targets.size()]);
      auto outcome = co_await runtime::race(from.connect(id, std::move(one)), clock.sleep(std::chrono::seconds(5)));
      if (outcome.index() == 0) held.push_back(std::move(std::get<0>(outcome)));
    } catch (const NodeError&) {
      // refused
    }
  }
  co_return held;
}

// How the next connection from `from` on `target` ends: the dial's failure, or how the
// connection closed soon after it opened.
Task<std::string> next_dial_outcome(QuicEndpoint& from, const EndpointId& id, std::vector<PathTarget> target) {
  runtime::SystemClock clock;
  try {
    auto connection = co_await from.connect(id, std::move(target));
    auto outcome = co_await runtime::race(connection.closed(), clock.sleep(std::chrono::seconds(5)));
    if (outcome.index() == 1) co_return "stayed open";
    co_return std::get<0>(outcome).describe();
  } catch (const NodeError& error) {
    co_return error.text();
  }
}

// A connection from `from` on `target` that the provider kept past its handshake, or none when the
// dial failed or the connection was closed at once.
Task<std::optional<QuicConnection>> admitted(QuicEndpoint& from, const EndpointId& id, PathTarget target) {
  runtime::SystemClock clock;
  std::optional<QuicConnection> kept;
  try {
    std::vector<PathTarget> targets(1, target);
    kept.emplace(co_await from.connect(id, std::move(targets)));
    auto outcome = co_await runtime::race(kept->closed(), clock.sleep(std::chrono::milliseconds(300)));
    if (outcome.index() == 0) kept.reset();
  } catch (const NodeError&) {
    kept.reset();
  }
  co_return kept;
}

// Keeps the largest connection count of an endpoint seen while it runs.
class CountWatch {
 public:
  explicit CountWatch(const QuicEndpoint& endpoint)
      : thread_([this, &endpoint] {
          while (!stop_) {
            const std::size_t now = endpoint.connection_count();
            if (now > most_) most_ = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~CountWatch() { stop(); }

  std::size_t stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return most_;
  }
  // The most seen so far.
  std::size_t most() const { return most_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> most_{0};
  std::thread thread_;
};

QuicSettings small_caps() {
  QuicSettings settings;
  settings.max_incoming_connections = 24;
  settings.max_incoming_per_source = 8;
  settings.max_incoming_per_peer = 4;
  settings.max_incoming_per_prefix = 12;
  settings.max_incoming_handshakes = 12;
  settings.max_handshakes_per_source = 4;
  settings.retry_after_handshakes = 12;
  settings.incoming_handshake_timeout = std::chrono::milliseconds(1'500);
  return settings;
}

class AdmissionTest : public ::testing::Test {
 protected:
  std::shared_ptr<PeerNet> start_provider(QuicSettings settings) {
    PeerNetOptions options;
    options.quic = std::move(settings);
    return runtime_.block_on(start(std::nullopt, config::NetworkConfig{}, NodeKey::generate(), shards_, options));
  }

  // An honest peer on 127.0.0.1 puts a shard and reads it back.
  void expect_honest_exchange(const EndpointAddr& provider, std::uint64_t order) {
    auto honest = runtime_.block_on(start(std::nullopt, config::NetworkConfig{}, NodeKey::generate(), nullptr));
    const auto shard = testing::random_bytes(256 << 10, order);
    EXPECT_EQ(runtime_.block_on(testing::put_shard(honest, provider, order, 0, shard)), wire::Response::success());
    const auto got = runtime_.block_on(testing::get_shard(honest, provider, order, 0));
    EXPECT_TRUE(got.response.ok);
    EXPECT_TRUE(got.bytes == shard);
    honest->close();
  }

  runtime::Runtime runtime_{4};
  std::shared_ptr<testing::MemoryShards> shards_ = std::make_shared<testing::MemoryShards>();
};

struct HostileCase {
  std::string name;
  int keys = 1;
  std::vector<std::string> sources;  // each key binds one socket on each
  int dials_per_key = 0;
  std::size_t held = 0;  // the connections the attack ends up holding
  // Each key binds only sources[key % size], not one socket on each.
  bool spread = false;
  // What the attack holds once the honest peer got in; `held` when none had to make room.
  std::optional<std::size_t> held_after;
  // The network's share goes round its keys: one more dial from a key that holds less than
  // another there takes a place of that key's instead of being refused, and the attack never
  // holds more than `held`.
  bool shared_by_keys = false;
};

void PrintTo(const HostileCase& attack, std::ostream* out) { *out << attack.name; }

class HostileDiallers : public AdmissionTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileDiallers, HoldOnlyTheirShareAndAnHonestPeerStillCompletesAnExchange) {
  const HostileCase& attack = GetParam();
  auto provider = start_provider(small_caps());
  const auto addr = testing::loopback_addr(*provider);
  const auto to = std::get<SocketAddr>(*addr.addrs.begin());

  std::vector<std::unique_ptr<QuicEndpoint>> attackers;
  std::vector<std::vector<PathTarget>> targets;
  for (int k = 0; k < attack.keys; ++k) {
    attackers.push_back(std::make_unique<QuicEndpoint>(NodeKey::generate(), QuicSettings{}));
    targets.emplace_back();
    for (std::size_t i = 0; i < attack.sources.size(); ++i) {
      if (attack.spread && i != static_cast<std::size_t>(k) % attack.sources.size()) continue;
      const auto& source = attack.sources[i];
      targets.back().push_back(PathTarget{attackers.back()->bind_udp(*SocketAddr::parse(source + ":0")), to});
    }
  }
  CountWatch watch(provider->endpoint());
  std::vector<QuicConnection> held;
  for (std::size_t k = 0; k < attackers.size(); ++k) {
    auto some = runtime_.block_on(dial_many(*attackers[k], addr.id, targets[k], attack.dials_per_key));
    held.insert(held.end(), some.begin(), some.end());
  }
  EXPECT_TRUE(testing::eventually([&] { return provider->endpoint().connection_count() == attack.held; }))
      << provider->endpoint().connection_count();
  const std::size_t most = watch.stop();
  // Refused connections count against their source until they are forgotten, so one source never
  // has more than its share, even for a moment.
  if (attack.sources.size() == 1) {
    EXPECT_LE(most, small_caps().max_incoming_per_source);
  }

  // One more dial from the attack is refused, and the dialler is told so.
  const auto refused = runtime_.block_on(next_dial_outcome(*attackers.back(), addr.id, {targets.back().front()}));
  if (!attack.shared_by_keys) {
    EXPECT_NE(refused.find("refused the connection"), std::string::npos) << refused;
  }

  expect_honest_exchange(addr, 7);
  // The honest connections and the refused one are forgotten; the attack's stay, but for those
  // closed to make room.
  const std::size_t left = attack.held_after.value_or(attack.held);
  EXPECT_TRUE(testing::eventually([&] {
    const std::size_t now = provider->endpoint().connection_count();
    return attack.shared_by_keys ? now <= left : now == left;
  })) << provider->endpoint().connection_count();
  for (auto& attacker : attackers) attacker->close();
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, HostileDiallers,
    ::testing::Values(
        // Past its share of four the key's handshakes complete and are refused.
        HostileCase{"OneKeyOneSource", 1, {"127.0.0.2"}, 16, 4, false, std::nullopt},
        // New addresses do not give the key more than its share.
        HostileCase{"OneKeyThreeSources", 1, {"127.0.0.2", "127.0.0.3", "127.0.0.4"}, 24, 4, false, std::nullopt},
        // New keys do not give the address more than its share of eight.
        HostileCase{"ManyKeysOneSource", 12, {"127.0.0.5"}, 2, 8, false, std::nullopt},
        // Eight keys on four addresses of one network hold that network's share of twelve, not
        // the whole endpoint.
        HostileCase{"EightKeysOnFourAddressesOfOneNetwork",
                    8,
                    {"127.0.5.2", "127.0.5.3", "127.0.5.4", "127.0.5.5"},
                    4,
                    12,
                    true,
                    std::nullopt,
                    true},
        // Three networks fill every slot; the honest peer's network holds none, so the largest
        // holder gives one connection up.
        HostileCase{"ThreeNetworksFillEverySlot",
                    6,
                    {"127.0.1.2", "127.0.2.2", "127.0.3.2"},
                    4,
                    24,
                    true,
                    23}),
    [](const ::testing::TestParamInfo<HostileCase>& param) { return param.param.name; });

TEST_F(AdmissionTest, HalfOpenHandshakesFromOneSourceStayAtItsShareAndAreDroppedAfterTheTimeout) {
  auto provider = start_provider(small_caps());
  const auto addr = testing::loopback_addr(*provider);
  HalfOpener attacker("127.0.0.2");
  CountWatch watch(provider->endpoint());
  attacker.open(runtime_, addr.id, std::get<SocketAddr>(*addr.addrs.begin()), 40);
  // The source's share is held only until the handshake time-out, which a busy machine may let
  // pass before the opening returns: what counts is the most held at once.
  EXPECT_TRUE(testing::eventually([&] { return watch.most() == small_caps().max_handshakes_per_source; }))
      << watch.most();

  expect_honest_exchange(addr, 8);
  // The honest put's connection may still be held when its get's arrives.
  EXPECT_LE(watch.stop(), small_caps().max_handshakes_per_source + 2);
  // Below the Retry threshold the source was refused, not asked to prove its address.
  EXPECT_EQ(attacker.path->retries(), 0u);
  EXPECT_TRUE(
      testing::eventually([&] { return provider->endpoint().connection_count() == 0; }, std::chrono::seconds(5)));
}

TEST_F(AdmissionTest, PastTheThresholdFirstPacketsGetARetryAndHonestPeersStillConnect) {
  QuicSettings settings = small_caps();
  settings.max_handshakes_per_source = 12;
  settings.retry_after_handshakes = 3;
  settings.incoming_handshake_timeout = std::chrono::milliseconds(5'000);
  auto provider = start_provider(settings);
  const auto addr = testing::loopback_addr(*provider);
  HalfOpener attacker("127.0.0.2");
  attacker.open(runtime_, addr.id, std::get<SocketAddr>(*addr.addrs.begin()), 30);
  // The first three hold state; every later one was answered with a Retry the sender did not
  // follow, and left nothing behind.
  EXPECT_TRUE(testing::eventually([&] { return provider->endpoint().connection_count() == 3u; }))
      << provider->endpoint().connection_count();
  EXPECT_TRUE(testing::eventually([&] { return attacker.path->retries() == 27u; })) << attacker.path->retries();

  // Honest peers follow the Retry; one after another, and several at once.
  expect_honest_exchange(addr, 9);
  auto honest = runtime_.block_on(start(std::nullopt, config::NetworkConfig{}, NodeKey::generate(), nullptr));
  std::vector<std::future<wire::Response>> pings;
  for (int i = 0; i < 4; ++i) {
    pings.push_back(
        boost::asio::co_spawn(runtime_.executor(), request(honest, addr, wire::Ping{}), boost::asio::use_future));
  }
  for (auto& ping : pings) EXPECT_EQ(ping.get(), wire::Response::success());
  EXPECT_EQ(attacker.path->retries(), 27u);
}

// Eight keys on four addresses of one network hold that network's whole share. Peers of that same
// network with keys of their own still get in, each in place of a connection of the key that holds
// most there.
TEST_F(AdmissionTest, AKeyOfItsOwnGetsInWhereOtherKeysHoldItsNetworksShare) {
  auto provider = start_provider(small_caps());
  const auto addr = testing::loopback_addr(*provider);
  const auto to = std::get<SocketAddr>(*addr.addrs.begin());
  const std::vector<std::string> sources{"127.0.5.2", "127.0.5.3", "127.0.5.4", "127.0.5.5"};
  std::vector<std::unique_ptr<QuicEndpoint>> attackers;
  std::vector<QuicConnection> held;
  for (int k = 0; k < 8; ++k) {
    attackers.push_back(std::make_unique<QuicEndpoint>(NodeKey::generate(), QuicSettings{}));
    const PathTarget target{attackers.back()->bind_udp(*SocketAddr::parse(sources[k % 4] + ":0")), to};
    auto some = runtime_.block_on(dial_many(*attackers.back(), addr.id, {target}, 4));
    held.insert(held.end(), some.begin(), some.end());
  }
  const std::size_t share = small_caps().max_incoming_per_prefix;
  ASSERT_TRUE(testing::eventually([&] { return provider->endpoint().connection_count() == share; }))
      << provider->endpoint().connection_count();

  // Each time with a key of its own, as an owner's every exchange is a connection of its own.
  std::vector<std::unique_ptr<QuicEndpoint>> honest;
  std::vector<QuicConnection> kept;
  for (int i = 0; i < 3; ++i) {
    honest.push_back(std::make_unique<QuicEndpoint>(NodeKey::generate(), QuicSettings{}));
    const auto source = *SocketAddr::parse("127.0.5." + std::to_string(9 + i) + ":0");
    const PathTarget from_honest{honest.back()->bind_udp(source), to};
    auto connection = runtime_.block_on(admitted(*honest.back(), addr.id, from_honest));
    EXPECT_TRUE(connection.has_value()) << "connection " << i;
    if (connection) kept.push_back(std::move(*connection));
  }
  // The network still holds no more than its share.
  EXPECT_TRUE(testing::eventually([&] { return provider->endpoint().connection_count() == share; }))
      << provider->endpoint().connection_count();
  for (auto& one : honest) one->close();
  for (auto& attacker : attackers) attacker->close();
}

// Past the Retry threshold the attack follows every Retry from three addresses and leaves each
// proven handshake half open, again and again, so that the handshake slots are always taken. An
// honest dialler's handshake, proven the same way, takes the place of the oldest of the source that
// holds most, and every one of its connections gets in.
TEST_F(AdmissionTest, AHandshakeProvenByRetryIsNeverRefusedForOthersHalfOpenOnes) {
  QuicSettings settings = small_caps();
  settings.retry_after_handshakes = 3;
  settings.incoming_handshake_timeout = std::chrono::milliseconds(3'000);
  auto provider = start_provider(settings);
  const auto addr = testing::loopback_addr(*provider);
  const auto to = std::get<SocketAddr>(*addr.addrs.begin());
  std::vector<std::unique_ptr<HalfOpener>> attack;
  for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    attack.push_back(std::make_unique<HalfOpener>(source, true));
  }
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    while (!stop) {
      for (auto& opener : attack) opener->open(runtime_, addr.id, to, settings.max_handshakes_per_source);
    }
  });
  ASSERT_TRUE(testing::eventually(
      [&] { return provider->endpoint().connection_count() >= settings.max_incoming_handshakes; }))
      << provider->endpoint().connection_count();

  QuicEndpoint honest(NodeKey::generate(), QuicSettings{});
  const PathTarget from_honest{honest.bind_udp(*SocketAddr::parse("127.0.0.1:0")), to};
  int in = 0;
  constexpr int kDials = 10;
  for (int i = 0; i < kDials; ++i) {
    if (runtime_.block_on(admitted(honest, addr.id, from_honest))) ++in;
  }
  stop = true;
  flood.join();
  EXPECT_EQ(in, kDials);
  EXPECT_GT(attack.front()->path->retries(), 0u);
  honest.close();
}

// --- the provider in a process of its own, with the defaults -------------------------------------

TEST_F(AdmissionTest, AProviderWithTheDefaultsKeepsItsMemoryUnderRepeatedAttacks) {
  testing::PeerProcess provider;
  const auto to = std::get<SocketAddr>(*provider.addr().addrs.begin());
  HalfOpener half_opener("127.0.0.2");
  QuicEndpoint one_key(NodeKey::generate(), QuicSettings{});
  const PathTarget from_one_key{one_key.bind_udp(*SocketAddr::parse("127.0.0.3:0")), to};
  std::vector<QuicConnection> held;

  auto attack_round = [&] {
    half_opener.open(runtime_, provider.addr().id, to, 400);
    auto some = runtime_.block_on(dial_many(one_key, provider.addr().id, {from_one_key}, 60));
    held.insert(held.end(), some.begin(), some.end());
  };
  const std::uint64_t before = provider.resident_kib();
  attack_round();
  const std::uint64_t after_first = provider.resident_kib();
  for (int round = 0; round < 3; ++round) attack_round();
  const std::uint64_t after_last = provider.resident_kib();
  // What the attack holds is the two sources' shares (some 100 KiB a connection), not the whole
  // endpoint's cap; three more rounds hold no more than the first: every hostile handshake beyond
  // the shares was refused or sent a Retry, without state.
  if (testing::kMemoryBoundsMeasured) {
    EXPECT_LT(after_last, before + 12 * 1024) << before << " KiB before, then " << after_last << " KiB";
    EXPECT_LT(after_last, after_first + 4 * 1024) << after_first << " KiB, then " << after_last << " KiB";
  }

  expect_honest_exchange(provider.addr(), 10);
  one_key.close();
}

}  // namespace
}  // namespace vortan::net::quic
