// What a stranger's gets cost a provider when their answers are never read: a key with 32
// connections asks for a public 32 MiB shard on each, reads each answer's line and never the
// shard. The provider (a child process) holds no more than the stranger's transport credited
// and acknowledged, not a send queue per stream, and its memory comes back once the stranger goes.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "net/quic/peer_net.hpp"
#include "net/stream.hpp"
#include "net/wire.hpp"
#include "support/peer_exchanges.hpp"
#include "support/peer_process.hpp"
#include "test_support/sanitizers.hpp"

namespace vortan::net::quic {
namespace {

using runtime::Task;

constexpr std::size_t kShardBytes = 32 << 20;
// As many connections as a key may hold, one get on each: the stranger's connections credit what
// their readers take, and an answer never read takes the whole of it.
constexpr std::size_t kConnections = 32;
// What the provider may hold for the whole crowd of unread gets above what it held before: at
// most what the stranger credited, its connections' first windows of 2 MiB, in flight at once,
// and 8 MiB for the streams' buffers and the connections; and what may be left once the stranger
// has gone. Each answer queued to its stream's send window besides would hold 4 MiB more, 128 MiB
// for the crowd.
constexpr std::uint64_t kHeldBoundKib = (kConnections * 2 + 8) << 10;
constexpr std::uint64_t kLeftBoundKib = 16 << 10;

struct UnreadGet {
  BidiStream stream;
  std::unique_ptr<BufferedReader> reader;
};

// On each connection, a get of the shard whose answer's line is read and never its shard; a
// stream refused past the key's rate is let go and asked again.
Task<std::vector<UnreadGet>> ask_unread(std::vector<QuicConnection> connections, std::uint64_t order) {
  const wire::Request request(wire::Get{order, 0, 0, std::nullopt});
  std::vector<UnreadGet> held;
  for (auto& connection : connections) {
    while (true) {
      // Locals, not temporaries of the co_await's expression: GCC 12 destroys those twice.
      UnreadGet get;
      get.stream = co_await connection.open_bidi_stream();
      co_await wire::write_json_line(*get.stream.send, request);
      co_await get.stream.send->finish();
      get.reader = std::make_unique<BufferedReader>(std::move(get.stream.receive));
      const auto response = co_await wire::read_json_line<wire::Response>(*get.reader);
      if (!response.ok) continue;
      held.push_back(std::move(get));
      break;
    }
  }
  co_return held;
}

Task<std::vector<QuicConnection>> dial_all(std::shared_ptr<QuicEndpoint> endpoint, EndpointId id, PathTarget target) {
  std::vector<QuicConnection> connections;
  for (std::size_t k = 0; k < kConnections; ++k) {
    connections.push_back(co_await endpoint->connect(id, std::vector<PathTarget>(1, target)));
  }
  co_return connections;
}

// The provider's resident size once it has stopped growing: the most of samples a quarter of a
// second apart, taken until two in a row differ by less than a MiB.
std::uint64_t settled_resident_kib(const testing::PeerProcess& provider) {
  std::uint64_t last = provider.resident_kib();
  std::uint64_t most = last;
  while (true) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const std::uint64_t now = provider.resident_kib();
    most = std::max(most, now);
    if ((now > last ? now - last : last - now) < 1024) return most;
    last = now;
  }
}

TEST(UnreadGetsTest, AStrangersUnreadGetsHoldLittleOfTheProvidersMemoryAndItComesBack) {
  runtime::Runtime runtime(4);
  testing::PeerProcess provider;
  const auto to = std::get<SocketAddr>(*provider.addr().addrs.begin());
  auto owner = runtime.block_on(start(std::nullopt, config::NetworkConfig{}, NodeKey::generate(), nullptr));
  const auto shard = testing::random_bytes(kShardBytes, 9);
  ASSERT_EQ(runtime.block_on(testing::put_shard(owner, provider.addr(), 9, 0, shard)), wire::Response::success());
  const std::uint64_t before = settled_resident_kib(provider);

  auto stranger = std::make_shared<QuicEndpoint>(NodeKey::generate(), QuicSettings{});
  const PathTarget from{stranger->bind_udp(*SocketAddr::parse("127.0.0.2:0")), to};
  auto connections = runtime.block_on(dial_all(stranger, provider.addr().id, from));
  auto gets = runtime.block_on(ask_unread(connections, 9));
  const std::uint64_t peak = settled_resident_kib(provider);
  // Another peer is still served in full beside the crowd.
  const auto got = runtime.block_on(testing::get_shard(owner, provider.addr(), 9, 0));
  EXPECT_TRUE(got.bytes == shard);

  gets.clear();
  for (auto& connection : connections) connection.close(0, "done");
  connections.clear();
  stranger->close();
  const bool came_back = testing::eventually(
      [&] { return provider.resident_kib() < before + kLeftBoundKib; }, std::chrono::seconds(20));
  std::printf("provider resident: %llu KiB before, %llu KiB with %zu unread gets, %llu KiB after\n",
              static_cast<unsigned long long>(before), static_cast<unsigned long long>(peak),
              kConnections, static_cast<unsigned long long>(provider.resident_kib()));
  if (testing::kMemoryBoundsMeasured) {
    EXPECT_LT(peak, before + kHeldBoundKib) << before << " KiB before, " << peak << " KiB with the unread gets";
    EXPECT_TRUE(came_back) << before << " KiB before, " << provider.resident_kib() << " KiB after";
  }
  owner->close();
  EXPECT_EQ(provider.stop(), 0);
}

}  // namespace
}  // namespace vortan::net::quic
