// A transfer's datagrams across paths that carry different largest datagrams (UdpLink on
// 127.0.0.1): once the endpoint has learnt what the path carries, a stream goes in datagrams of
// about that size, and a path that carries only the smallest still carries the stream.
#include <gtest/gtest.h>

#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/error.hpp"
#include "net/quic/peer_net.hpp"
#include "net/quic/quic.hpp"
#include "support/streams.hpp"
#include "support/udp_link.hpp"

namespace vortan::net::quic {
namespace {

using runtime::Task;

struct PathCase {
  const char* name;
  std::size_t largest_payload;  // the largest UDP payload the path carries
  std::size_t expected_size;    // the datagrams that carry the stream are at least this long
};

void PrintTo(const PathCase& path, std::ostream* out) { *out << path.name; }

class PathMtuTest : public ::testing::TestWithParam<PathCase> {
 protected:
  runtime::Runtime runtime_{4};
};

Task<std::string> read_first_stream(QuicEndpoint& endpoint, bool* failed) {
  auto connection = co_await endpoint.accept();
  if (!connection) throw NodeError::network("no connection");
  auto stream = co_await connection->accept_bidi_stream();
  co_return co_await testing::read_to_end(*stream.receive, failed);
}

// Writes a MiB at a time to the stream until the link has carried a datagram of `size` bytes or
// more, or `most` MiB have gone; whether it has.
Task<bool> write_until_carried(net::ByteWriter& writer, const testing::UdpLink& link, std::size_t size,
                               std::size_t most) {
  const std::string mebibyte(1 << 20, 'l');
  for (std::size_t written = 0; written < most; ++written) {
    const auto carried = link.carried();
    if (!carried.datagrams_by_size.empty() && carried.datagrams_by_size.rbegin()->first >= size) co_return true;
    co_await testing::send_text(writer, mebibyte, false);
  }
  co_return false;
}

TEST_P(PathMtuTest, OnceThePathIsKnownAStreamGoesInDatagramsAsLongAsItCarries) {
  const PathCase& path = GetParam();
  QuicSettings serving;
  serving.accept_alpn = std::string(kAlpn);
  const NodeKey server_key = NodeKey::generate();
  QuicEndpoint server(server_key, serving);
  server.bind_udp(*SocketAddr::parse("127.0.0.1:0"));
  testing::UdpLink link(server.udp_addresses().front(), path.largest_payload);

  bool failed = false;
  auto read = boost::asio::co_spawn(runtime_.executor(), read_first_stream(server, &failed), boost::asio::use_future);
  QuicEndpoint dialler(NodeKey::generate(), QuicSettings{});
  const PathId udp = dialler.bind_udp(*SocketAddr::parse("127.0.0.1:0"));
  auto connection = runtime_.block_on(dialler.connect(server_key.public_key(), {PathTarget{udp, link.address()}}));
  auto stream = runtime_.block_on(connection.open_bidi_stream());
  // The endpoint learns what the path carries within a few of its round trips, whatever the bytes.
  const std::size_t learning_most = 256;
  ASSERT_TRUE(runtime_.block_on(write_until_carried(*stream.send, link, path.expected_size, learning_most)))
      << "after " << learning_most << " MiB the longest datagram carried was "
      << link.carried().datagrams_by_size.rbegin()->first << " bytes";
  const std::uint64_t dropped_while_learning = link.carried().dropped;
  link.reset();
  const std::string bytes(8 << 20, 's');
  runtime_.block_on(testing::send_text(*stream.send, bytes, true));
  EXPECT_GE(read.get().size(), bytes.size());
  EXPECT_FALSE(failed);
  dialler.close();
  server.close();

  const auto carried = link.carried();
  std::uint64_t total = 0;
  std::uint64_t long_enough = 0;
  for (const auto& [size, count] : carried.datagrams_by_size) {
    total += size * count;
    if (size >= path.expected_size) long_enough += size * count;
  }
  EXPECT_GE(static_cast<double>(long_enough), 0.9 * static_cast<double>(total))
      << "of " << total << " bytes, " << long_enough << " went in datagrams of " << path.expected_size
      << " bytes or more";
  // What the path refused were the probes of longer datagrams, each size three times at most.
  EXPECT_LE(dropped_while_learning + carried.dropped, 12u);
}

INSTANTIATE_TEST_SUITE_P(Paths, PathMtuTest,
                         ::testing::Values(PathCase{"Ethernet", 1472, 1400}, PathCase{"Tunnel", 1372, 1300},
                                           PathCase{"Smallest", 1200, 1200}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace vortan::net::quic
