// A provider's bound on its peers' request rate under a stranger's flood: a key with several
// connections and many streams asking gets of orders that do not exist, one after another, as
// fast as it is let. What the handler answers stays within the key's rate, the provider's
// processor time stays a small share of a core, and an honest peer beside it is answered. Over a
// relay, where every peer comes from the relay's address, each key is held to its own rate.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "net/quic/peer_net.hpp"
#include "net/request_rate.hpp"
#include "support/memory_shards.hpp"
#include "support/peer_exchanges.hpp"
#include "support/peer_process.hpp"
#include "support/relay_server.hpp"
#include "support/request_flood.hpp"
#include "test_support/sanitizers.hpp"

namespace vortan::net::quic {
namespace {

using runtime::Task;
using Clock = std::chrono::steady_clock;

Task<QuicConnection> dial_over_relays(std::shared_ptr<PeerNet> net, EndpointAddr addr) {
  auto targets = co_await net->dial_targets(addr);
  co_return co_await net->endpoint().connect(addr.id, std::move(targets));
}

// The most the handler may have answered for one key within `elapsed` of its first request.
double most_answered(const RequestRateLimits& limits, Clock::duration elapsed) {
  return limits.burst + limits.per_peer * std::chrono::duration<double>(elapsed).count();
}

class RequestRateTest : public ::testing::Test {
 protected:
  runtime::Runtime runtime_{4};
};

TEST_F(RequestRateTest, AStrangersFloodIsHeldToItsRateAndAnHonestPeerBesideItIsAnswered) {
  testing::PeerProcess provider;
  const auto to = std::get<SocketAddr>(*provider.addr().addrs.begin());
  auto stranger = std::make_shared<QuicEndpoint>(NodeKey::generate(), QuicSettings{});
  const PathTarget from_stranger{stranger->bind_udp(*SocketAddr::parse("127.0.0.2:0")), to};
  auto honest = runtime_.block_on(start(std::nullopt, config::NetworkConfig{}, NodeKey::generate(), nullptr));
  ASSERT_EQ(runtime_.block_on(request(honest, provider.addr(), wire::Ping{})), wire::Response::success());

  const double processor_before = provider.processor_seconds();
  const auto started = Clock::now();
  testing::RequestFlood flood(runtime_, {[&] { return testing::dial_from(stranger, provider.addr().id, from_stranger); }},
                              testing::FloodShape{4, 16});
  // Past its burst the stranger waits for its rate.
  ASSERT_TRUE(testing::eventually([&] { return flood.counts().answered >= 64; }, std::chrono::seconds(20)))
      << flood.counts().answered;

  const auto shard = testing::random_bytes(64 << 10, 5);
  EXPECT_EQ(runtime_.block_on(testing::put_shard(honest, provider.addr(), 5, 0, shard)), wire::Response::success());
  const auto got = runtime_.block_on(testing::get_shard(honest, provider.addr(), 5, 0));
  EXPECT_TRUE(got.response.ok);
  EXPECT_TRUE(got.bytes == shard);

  const auto counts = flood.counts();
  const auto elapsed = Clock::now() - started;
  const double processor = provider.processor_seconds() - processor_before;
  flood.stop();
  const RequestRateLimits limits;
  EXPECT_LE(static_cast<double>(counts.answered), most_answered(limits, elapsed))
      << counts.answered << " answered in " << std::chrono::duration<double>(elapsed).count() << " s";
  // Refused only what the connections' first stream credit let it open past its burst.
  EXPECT_LE(counts.refused, 4u * QuicSettings{}.max_streams_per_connection);
  // A sanitizer's instrumentation costs far more than the flood does.
  if (!testing::kAddressSanitizer && !testing::kThreadSanitizer) {
    EXPECT_LT(processor, 0.25 * std::chrono::duration<double>(elapsed).count())
        << processor << " processor seconds in " << std::chrono::duration<double>(elapsed).count() << " s";
  }
  stranger->close();
  honest->close();
  EXPECT_EQ(provider.stop(), 0);
}

// Sixteen keys on addresses of their own open 4,096 streams at once, then wait for their rates;
// once they have gone the provider's memory is back near where it was.
TEST_F(RequestRateTest, TheMemoryAFloodOfManyKeysTookComesBackOnceItEnds) {
  testing::PeerProcess provider;
  auto strangers =
      testing::strangers_of(provider.addr(), 16, [](int k) { return "127.0.0." + std::to_string(2 + k) + ":0"; });
  auto honest = runtime_.block_on(start(std::nullopt, config::NetworkConfig{}, NodeKey::generate(), nullptr));
  ASSERT_EQ(runtime_.block_on(request(honest, provider.addr(), wire::Ping{})), wire::Response::success());
  const std::uint64_t before = provider.resident_kib();
  {
    testing::RequestFlood flood(runtime_, strangers.diallers, testing::FloodShape{4, 16});
    ASSERT_TRUE(testing::eventually([&] { return flood.counts().answered >= 16u * 48; }, std::chrono::seconds(30)))
        << flood.counts().answered;
    EXPECT_EQ(runtime_.block_on(request(honest, provider.addr(), wire::Ping{})), wire::Response::success());
    flood.stop();
  }
  strangers.close();
  if (testing::kMemoryBoundsMeasured) {
    EXPECT_TRUE(testing::eventually([&] { return provider.resident_kib() < before + 12 * 1024; }))
        << before << " KiB before, " << provider.resident_kib() << " KiB after";
  }
  honest->close();
  EXPECT_EQ(provider.stop(), 0);
}

TEST_F(RequestRateTest, RelayedKeysAreEachHeldToTheirOwnRateAndAnHonestRelayedPeerIsAnswered) {
  testing::RelayServer relay;
  const auto relays = std::vector<RelayUrl>{RelayUrl::parse(relay.url())};
  auto shards = std::make_shared<testing::MemoryShards>();
  auto provider = runtime_.block_on(start(relays, config::NetworkConfig{}, NodeKey::generate(), shards));
  ASSERT_TRUE(testing::eventually([&] { return relay_addr_json(*provider).has_value(); }));
  const auto addr = parse_endpoint_addr(relay_addr_json(*provider).value_or("{}"));

  constexpr int kStrangers = 16;
  std::vector<std::shared_ptr<PeerNet>> strangers;
  std::vector<testing::FloodDialler> diallers;
  for (int k = 0; k < kStrangers; ++k) {
    strangers.push_back(runtime_.block_on(start(relays, config::NetworkConfig{}, NodeKey::generate(), nullptr)));
    ASSERT_TRUE(testing::eventually([&] { return strangers.back()->relay_reachable(); }));
    diallers.push_back([net = strangers.back(), addr] { return dial_over_relays(net, addr); });
  }
  auto honest = runtime_.block_on(start(relays, config::NetworkConfig{}, NodeKey::generate(), nullptr));
  ASSERT_TRUE(testing::eventually([&] { return honest->relay_reachable(); }));

  const auto started = Clock::now();
  testing::RequestFlood flood(runtime_, diallers, testing::FloodShape{1, 16});
  ASSERT_TRUE(testing::eventually([&] { return flood.counts().answered >= 16u * 48; }, std::chrono::seconds(30)))
      << flood.counts().answered;
  EXPECT_EQ(runtime_.block_on(request(honest, addr, wire::Ping{})), wire::Response::success());
  const auto shard = testing::random_bytes(64 << 10, 6);
  EXPECT_EQ(runtime_.block_on(testing::put_shard(honest, addr, 6, 0, shard)), wire::Response::success());

  const auto answered = flood.answered_by_key();
  const auto elapsed = Clock::now() - started;
  flood.stop();
  const RequestRateLimits limits;
  for (std::size_t k = 0; k < answered.size(); ++k) {
    // Each key its own burst and rate: none is starved by the others, none gets more.
    EXPECT_GT(answered[k], 0u) << "key " << k;
    EXPECT_LE(static_cast<double>(answered[k]), most_answered(limits, elapsed))
        << "key " << k << ": " << answered[k] << " in " << std::chrono::duration<double>(elapsed).count() << " s";
  }
  for (auto& net : strangers) net->close();
  honest->close();
  provider->close();
}

}  // namespace
}  // namespace vortan::net::quic
