// Two nodes, each behind a NAT of its own, in network namespaces this test makes (NatWorld): a put
// starts on the relay and moves to the direct path found by punching, and back to the relay when
// that path breaks; behind a NAT that gives every destination a new port the put stays on the
// relay and the punching stops within its bounds. Needs root, ip and nft; skipped without them.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "net/quic/quic.hpp"
#include "support/nat_world.hpp"
#include "support/paths.hpp"
#include "test_support/sanitizers.hpp"

namespace vortan::testing {
namespace {

using Side = NatWorld::Side;
using Mapping = NatWorld::Mapping;

struct PutResult {
  std::vector<std::string> paths;  // each path the owner saw, in order
  bool ok = false;
  double seconds = 0;
  bool same = false;  // the shard got back is the one put

  bool went_direct() const { return std::find(paths.begin(), paths.end(), "direct") != paths.end(); }
};

class NatPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NatWorld::available()) GTEST_SKIP() << "the NAT tests need root, ip and nft";
  }

  // The provider behind B, the owner behind A, both on the world's relay and STUN server.
  void start_nodes(NatWorld& world) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30) * kSlowdown;
    provider_ = std::make_unique<Child>(
        world.inside(world.node_namespace(Side::B),
                     {VORTAN_NAT_NODE, "provider", world.relay_url(), world.stun_address()}),
        Pipes{true, true});
    provider_addr_ = first_line(*provider_, "{", deadline);
    ASSERT_TRUE(provider_addr_.starts_with("{")) << "the provider did not start";
    owner_ = std::make_unique<Child>(
        world.inside(world.node_namespace(Side::A), {VORTAN_NAT_NODE, "owner", world.relay_url(), world.stun_address()}),
        Pipes{true, true});
    ASSERT_EQ(first_line(*owner_, "ready", deadline), "ready");
  }

  // The first line that starts with `start`, past the log lines; "" once the output ends.
  static std::string first_line(Child& child, std::string_view start, std::chrono::steady_clock::time_point deadline) {
    while (true) {
      std::string line = child.read_line(deadline);
      if (line.empty() || line.starts_with(start)) return line;
    }
  }

  void TearDown() override {
    owner_.reset();
    provider_.reset();
  }

  PutResult put(std::uint64_t order, std::size_t size, const std::function<void(const std::string&)>& on_path = {}) {
    owner_->write_line("put " + std::to_string(order) + " " + std::to_string(size) + " " + std::to_string(order) + " " +
                       provider_addr_);
    PutResult result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3) * kSlowdown;
    while (true) {
      const std::string line = owner_->read_line(deadline);
      if (line.empty()) break;
      if (line.starts_with("path ")) {
        const std::string path = line.substr(5);
        // "none" while the connection is being made or is gone.
        if (path != "none") result.paths.push_back(path);
        if (on_path) on_path(path);
      } else if (line.starts_with("put ")) {
        result.ok = line.starts_with("put ok ");
        result.seconds = std::stod(line.substr(line.rfind(' ') + 1)) / 1e6;
      } else if (line.starts_with("same ")) {
        result.same = line == "same yes";
        break;
      }
    }
    return result;
  }

  std::unique_ptr<Child> provider_;
  std::unique_ptr<Child> owner_;
  std::string provider_addr_;
};

double mib_per_second(std::size_t bytes, double seconds) { return static_cast<double>(bytes) / (1 << 20) / seconds; }

TEST_F(NatPathsTest, BehindPortPreservingNatsAPutMovesToTheDirectPathAndBackWhenItBreaks) {
  NatWorld world(Mapping::PortPreserving, Mapping::PortPreserving);
  start_nodes(world);
  if (HasFatalFailure()) return;

  // The relay's own rate: the same put with the direct path blocked stays on the relay.
  world.block_direct(true);
  const std::size_t relayed_size = 16 << 20;
  const auto relayed = put(1, relayed_size);
  world.block_direct(false);
  ASSERT_TRUE(relayed.ok);
  EXPECT_TRUE(relayed.same);
  EXPECT_FALSE(relayed.went_direct());

  const std::size_t moved_size = 192 << 20;
  const auto moved = put(2, moved_size);
  ASSERT_TRUE(moved.ok);
  EXPECT_TRUE(moved.same);
  ASSERT_FALSE(moved.paths.empty());
  EXPECT_EQ(moved.paths.front(), "relay");
  EXPECT_EQ(moved.paths.back(), "direct");
  const double relay_rate = mib_per_second(relayed_size, relayed.seconds);
  const double moved_rate = mib_per_second(moved_size, moved.seconds);
  std::cout << "relay path " << relay_rate << " MiB/s, put that moved to the direct path " << moved_rate << " MiB/s\n";
  EXPECT_GE(moved_rate, 5 * relay_rate);

  // The direct path breaks mid-put: the put goes on over the relay and completes. The put before
  // it went direct a moment ago, so this one dials that path first and has the relay only to fall
  // back to.
  bool removed = false;
  const auto broken = put(3, 160 << 20, [&](const std::string& path) {
    if (path == "direct" && !removed) {
      world.remove_direct_routes();
      removed = true;
    }
  });
  EXPECT_TRUE(removed);
  ASSERT_TRUE(broken.ok);
  EXPECT_TRUE(broken.same);
  ASSERT_TRUE(broken.went_direct());
  EXPECT_EQ(broken.paths.front(), "direct");
  EXPECT_EQ(broken.paths.back(), "relay");
}

TEST_F(NatPathsTest, BehindANatWithANewPortPerDestinationThePutStaysOnTheRelay) {
  NatWorld world(Mapping::PortPreserving, Mapping::NewPortPerDestination);
  start_nodes(world);
  if (HasFatalFailure()) return;
  const auto result = put(1, 16 << 20);
  ASSERT_TRUE(result.ok);
  EXPECT_TRUE(result.same);
  EXPECT_FALSE(result.went_direct());
  // Two connections (the put and the get), each side probing what the other announced: bounded,
  // and nothing more once the connections are gone.
  const auto probed = world.direct_datagrams();
  EXPECT_LE(probed, 2 * 2 * net::quic::kMaxCandidates * net::quic::kProbesPerCandidate);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(world.direct_datagrams(), probed);
}

}  // namespace
}  // namespace vortan::testing
