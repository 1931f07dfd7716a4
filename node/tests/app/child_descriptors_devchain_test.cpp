// A running node's descriptors and the programs started beside it: the control port's listener,
// the relay connection and the chain connection are the node's own, and a child process started
// the way the node starts its prover inherits none of them.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/platform/process.hpp"
#include "support/control_port_node.hpp"
#include "support/dev_chain.hpp"
#include "support/peer_exchanges.hpp"
#include "support/relay_server.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::app {
namespace {

// What each open descriptor of this process names ("socket:[…]", a path, "pipe:[…]").
std::vector<std::string> own_descriptors() {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    found.push_back(std::filesystem::read_symlink(entry.path(), ignored).string());
  }
  return found;
}

std::size_t sockets_among(const std::vector<std::string>& names) {
  std::size_t count = 0;
  for (const auto& name : names) count += name.starts_with("socket:") ? 1 : 0;
  return count;
}

class ChildDescriptors : public test_support::DevChainTest {
 protected:
  runtime::Runtime rt{4};
  testing::TempDir dir;
};

TEST_F(ChildDescriptors, AChildOfARunningNodeInheritsNoneOfItsSockets) {
  testing::RelayServer relay;
  testing::RelayListServer list;
  list.publish({relay.url()});
  const auto sockets_before = sockets_among(own_descriptors());
  test_support::ControlPortNode node(rt, deployment(), dir.path() / "data", {.renter = true, .provider = std::nullopt, .relays_url = list.url(), .environment = {}});
  ASSERT_TRUE(testing::eventually([&] { return node.state().endpoint->relay_reachable(); }));
  // A command that reads the chain leaves the chain connection open for the next one.
  ASSERT_EQ(node.call("get_status").status, 200U);
  ASSERT_GE(sockets_among(own_descriptors()), sockets_before + 3) << "the node's sockets are not open";

  // The shell lists the descriptors it was started with, one target a line, on its standard error.
  platform::ProcessLimits limits;
  limits.stderr_tail_bytes = 1 << 16;
  std::error_code error;
  const auto outcome = platform::run_process(
      {"sh", "-c", R"(for fd in /proc/$$/fd/*; do readlink "$fd"; done >&2; exit 0)"}, limits, error);
  ASSERT_FALSE(error) << error.message();
  ASSERT_EQ(outcome.exit_code, 0) << outcome.stderr_tail;
  std::vector<std::string> inherited;
  std::istringstream lines(outcome.stderr_tail);
  for (std::string line; std::getline(lines, line);) inherited.push_back(line);
  EXPECT_FALSE(inherited.empty());
  EXPECT_EQ(sockets_among(inherited), 0U) << outcome.stderr_tail;
  const std::string data = (dir.path() / "data").string();
  for (const auto& name : inherited) EXPECT_FALSE(name.starts_with(data)) << name;
}

}  // namespace
}  // namespace vortan::app
