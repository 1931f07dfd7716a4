// A provider beside crowds of strangers' keys, each key within what one peer may do: many keys
// each asking under its own rate but together past the total, and many keys of one connection
// each, every connection holding a put open, on four networks. An owner new to the provider, as
// an owner with an order to put is, still pings, puts and gets within a few seconds.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "net/quic/peer_net.hpp"
#include "support/peer_exchanges.hpp"
#include "support/peer_process.hpp"
#include "support/request_flood.hpp"
#include "test_support/sanitizers.hpp"

namespace vortan::net::quic {
namespace {

using runtime::Task;
using Clock = std::chrono::steady_clock;

// A connection of the key's with one put of a made-up order open on it: its header and nothing
// more, the stream left open. The put declares a kibibyte, which the test's provider (it keeps
// shards in memory) takes at once, so that its memory figures are the transport's.
struct HeldPut {
  QuicConnection connection;
  BidiStream stream;
};

Task<HeldPut> hold_put(std::shared_ptr<QuicEndpoint> endpoint, EndpointId id, PathTarget target, std::uint64_t order) {
  QuicConnection connection = co_await testing::dial_from(std::move(endpoint), id, target);
  BidiStream stream = co_await connection.open_bidi_stream();
  co_await wire::write_json_line(*stream.send, wire::Request(wire::Put{order, 0, 1 << 10}));
  co_return HeldPut{std::move(connection), std::move(stream)};
}

// The provider's resident memory and processor time, for the figures each case prints: before the
// crowd, with it (the owner served beside it) and once it has gone.
struct ProviderFigures {
  explicit ProviderFigures(const testing::PeerProcess& provider)
      : provider(provider), before_kib(provider.resident_kib()), started(Clock::now()),
        cpu_before(provider.processor_seconds()) {}
  void crowd_at_full() {
    with_kib = provider.resident_kib();
    share = (provider.processor_seconds() - cpu_before) / std::chrono::duration<double>(Clock::now() - started).count();
  }
  void print(const char* crowd) const {
    // Read once the crowd's connections have ended and the provider has given back what they held
    // (within 8 MiB of where it began), or after 5 s.
    std::uint64_t after_kib = provider.resident_kib();
    (void)testing::eventually([&] { return (after_kib = provider.resident_kib()) < before_kib + (8 << 10); },
                              std::chrono::seconds(5));
    std::printf("%s: provider %llu KiB before, %llu KiB with the crowd, %llu KiB after; %.0f %% of a core\n", crowd,
                static_cast<unsigned long long>(before_kib), static_cast<unsigned long long>(with_kib),
                static_cast<unsigned long long>(after_kib), share * 100);
  }
  const testing::PeerProcess& provider;
  std::uint64_t before_kib;
  Clock::time_point started;
  double cpu_before;
  std::uint64_t with_kib = 0;
  double share = 0;
};

class CrowdTest : public ::testing::Test {
 protected:
  // The owner, with a key the provider has never seen: a ping, then three puts and three gets,
  // each on a connection of its own; each must be answered well within `limit` (stretched under
  // ThreadSanitizer, whose provider answers the crowd several times slower).
  void expect_owner_served(const EndpointAddr& provider, std::uint64_t first_order, Clock::duration limit) {
    auto owner = runtime_.block_on(start(std::nullopt, config::NetworkConfig{}, NodeKey::generate(), nullptr));
    auto timed = [&](const char* what, auto&& exchange) {
      const auto started = Clock::now();
      try {
        exchange();
      } catch (const NodeError& error) {
        ADD_FAILURE() << what << ": " << error.what();
      }
      const auto took = Clock::now() - started;
      EXPECT_LT(took, limit * testing::kSlowdown) << what << " took " << std::chrono::duration<double>(took).count() << " s";
    };
    timed("the ping", [&] {
      EXPECT_EQ(runtime_.block_on(request(owner, provider, wire::Ping{})), wire::Response::success());
    });
    for (std::uint64_t order = first_order; order < first_order + 3; ++order) {
      const auto shard = testing::random_bytes(64 << 10, order);
      timed("a put", [&] {
        EXPECT_EQ(runtime_.block_on(testing::put_shard(owner, provider, order, 0, shard)), wire::Response::success())
            << "order " << order;
      });
    }
    for (std::uint64_t order = first_order; order < first_order + 3; ++order) {
      timed("a get", [&] {
        const auto got = runtime_.block_on(testing::get_shard(owner, provider, order, 0));
        EXPECT_TRUE(got.response.ok) << "order " << order << ": " << got.response.err.value_or("");
        EXPECT_TRUE(got.bytes == testing::random_bytes(64 << 10, order)) << "order " << order;
      });
    }
    owner->close();
  }

  runtime::Runtime runtime_{4};
};

// Forty-eight keys, each asking 14 gets a second of an order that does not exist (under the 16 a
// second one key may ask, and 672 a second together, past the 512 of all peers).
TEST_F(CrowdTest, ManyKeysEachUnderItsRateButTogetherPastTheTotalLeaveAnOwnerItsRequests) {
  testing::PeerProcess provider;
  ProviderFigures figures(provider);
  auto strangers =
      testing::strangers_of(provider.addr(), 48, [](int k) { return "127.0.7." + std::to_string(2 + k) + ":0"; });
  testing::FloodShape shape{4, 16};
  shape.per_second_per_key = 14;
  testing::RequestFlood flood(runtime_, strangers.diallers, shape);
  // Well past every key's burst: the crowd asks at its pace and takes what the total gives it.
  ASSERT_TRUE(testing::eventually([&] { return flood.counts().answered >= 48u * 120; }, std::chrono::seconds(60)))
      << flood.counts().answered;
  ASSERT_TRUE(testing::eventually([&] { return flood.counts().refused > 0; }, std::chrono::seconds(30)));

  expect_owner_served(provider.addr(), 20, std::chrono::seconds(5));
  figures.crowd_at_full();
  flood.stop();
  strangers.close();
  figures.print("48 keys at 14 gets a second");
  EXPECT_EQ(provider.stop(), 0);
}

// Four networks of 64 keys each, one connection a key, each holding a put open: every one of the
// provider's 256 places for incoming connections is taken by a connection with a stream in flight.
TEST_F(CrowdTest, KeysOfOneConnectionEachHoldingAPutOpenLeaveAnOwnerItsConnections) {
  testing::PeerProcess provider;
  ProviderFigures figures(provider);
  const auto to = std::get<SocketAddr>(*provider.addr().addrs.begin());
  std::vector<std::shared_ptr<QuicEndpoint>> strangers;
  std::vector<HeldPut> held;
  for (int network = 1; network <= 4; ++network) {
    const auto source = *SocketAddr::parse("127." + std::to_string(network) + ".0.2:0");
    for (int k = 0; k < 64; ++k) {
      strangers.push_back(std::make_shared<QuicEndpoint>(NodeKey::generate(), QuicSettings{}));
      const PathTarget from{strangers.back()->bind_udp(source), to};
      try {
        held.push_back(runtime_.block_on(hold_put(strangers.back(), provider.addr().id, from, 1'000 + held.size())));
      } catch (const NodeError& error) {
        ADD_FAILURE() << "key " << held.size() << " of the crowd: " << error.what();
      }
    }
  }
  // The last of them is in, its put's header read: every place is held.
  ASSERT_EQ(held.size(), 256u);

  expect_owner_served(provider.addr(), 30, std::chrono::seconds(5));
  figures.crowd_at_full();
  held.clear();
  for (auto& stranger : strangers) stranger->close();
  figures.print("256 keys holding a put each");
  EXPECT_EQ(provider.stop(), 0);
}

}  // namespace
}  // namespace vortan::net::quic
