// The peer protocol between two processes on this machine: the provider side runs in a child
// process (the peer node for tests), started from an argument vector.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/error.hpp"
#include "net/quic/peer_net.hpp"
#include "support/paths.hpp"
#include "support/peer_exchanges.hpp"
#include "test_support/process.hpp"

namespace vortan::net::quic {
namespace {

// The child with its address. Closing its standard input asks it to stop.
class PeerProcess {
 public:
  PeerProcess() : child_({VORTAN_PEER_NODE}, {.input = true, .output = true}) {
    addr_ = parse_endpoint_addr(child_.read_line(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  }

  // Asks the child to stop and returns its exit status.
  int stop() {
    child_.close_input();
    return child_.wait();
  }

  const EndpointAddr& addr() const { return addr_; }

 private:
  vortan::testing::Child child_;
  EndpointAddr addr_;
};

class TwoProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = runtime_.block_on(start(std::nullopt, config::NetworkConfig{}, NodeKey::generate(), nullptr));
  }

  runtime::Runtime runtime_{4};
  std::shared_ptr<PeerNet> client_;
  PeerProcess peer_;
};

TEST_F(TwoProcessTest, APingGoesRoundTrip) {
  EXPECT_EQ(runtime_.block_on(request(client_, peer_.addr(), wire::Ping{})), wire::Response::success());
  EXPECT_EQ(client_->peer_count(), 1u);
  EXPECT_EQ(peer_.stop(), 0);
}

TEST_F(TwoProcessTest, APutShardComesBackByteIdenticalFromAGet) {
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
  EXPECT_EQ(answers.first, "{\"ok\":true}\n");
  EXPECT_EQ(answers.second, "{\"ok\":true}\n");
  EXPECT_EQ(peer_.stop(), 0);
}

}  // namespace
}  // namespace vortan::net::quic
