// The peer protocol between two processes on this machine: the provider side runs in a child
// process (the peer node for tests), started from an argument vector.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/error.hpp"
#include "net/quic/peer_net.hpp"
#include "support/peer_exchanges.hpp"
#include "support/peer_process.hpp"

namespace vortan::net::quic {
namespace {

// Members are destroyed in reverse order: the peer process first, then the client, and the runtime
// last, so the runtime is still there while the client is torn down.
class TwoProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = runtime_.block_on(start(std::nullopt, config::NetworkConfig{}, NodeKey::generate(), nullptr));
  }

  runtime::Runtime runtime_{4};
  std::shared_ptr<PeerNet> client_;
  testing::PeerProcess peer_;
};

TEST_F(TwoProcessTest, APingGoesRoundTrip) {
  EXPECT_EQ(runtime_.block_on(request(client_, peer_.addr(), wire::Ping{})), wire::Response::success());
  EXPECT_EQ(client_->peer_count(), 1u);
  EXPECT_EQ(peer_.stop(), 0);
}

TEST_F(TwoProcessTest, APutShardComesBackByteIdenticalFromAGet) {
  // 64 << 20 is 67,108,864 bytes (64 MiB). The put and the get must name the same 9 and 4, since
  // that pair is what finds the shard again.
  const auto shard = testing::random_bytes(64 << 20, 11);
  EXPECT_EQ(runtime_.block_on(testing::put_shard(client_, peer_.addr(), 9, 4, shard)), wire::Response::success());
  const auto got = runtime_.block_on(testing::get_shard(client_, peer_.addr(), 9, 4));
  EXPECT_TRUE(got.response.ok);
  EXPECT_EQ(got.response.len, shard.size());
  EXPECT_TRUE(got.bytes == shard);
  EXPECT_EQ(peer_.stop(), 0);
}

TEST_F(TwoProcessTest, TwoStreamsOnOneConnectionEachGetTheirAnswer) {
  const auto answers = runtime_.block_on(testing::two_pings(client_, peer_.addr()));
  // Compared as raw text with the closing newline, so the line framing is checked along with the
  // JSON.
  EXPECT_EQ(answers.first, "{\"ok\":true}\n");
  EXPECT_EQ(answers.second, "{\"ok\":true}\n");
  EXPECT_EQ(peer_.stop(), 0);
}

}  // namespace
}  // namespace vortan::net::quic
