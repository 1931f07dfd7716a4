// A running node's descriptors and the programs started beside it: the control port's listener,
// the relay connection, the chain connection and the files it reads are the node's own, and a
// child process started the way the node starts its prover inherits none of them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/platform/process.hpp"
#include "features/storage/folder.hpp"
#include "features/wallet/keystore.hpp"
#include "support/control_port_node.hpp"
#include "support/dev_chain.hpp"
#include "support/peer_exchanges.hpp"
#include "support/relay_server.hpp"
#include "test_support/temp_dir.hpp"
#include "vortan/core/merkle/tree_file.hpp"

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
  // The descriptors a program started the way the node starts its prover was started with: the
  // shell lists them, one target a line, on its standard error.
  static std::vector<std::string> inherited_by_a_child() {
    platform::ProcessLimits limits;
    limits.stderr_tail_bytes = 1 << 16;
    std::error_code error;
    const auto outcome = platform::run_process(
        {"sh", "-c", R"(for fd in /proc/$$/fd/*; do readlink "$fd"; done >&2; exit 0)"}, limits, error);
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ(outcome.exit_code, 0) << outcome.stderr_tail;
    std::vector<std::string> inherited;
    std::istringstream lines(outcome.stderr_tail);
    for (std::string line; std::getline(lines, line);) inherited.push_back(line);
    return inherited;
  }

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

  const auto inherited = inherited_by_a_child();
  EXPECT_FALSE(inherited.empty());
  EXPECT_EQ(sockets_among(inherited), 0U);
  const std::string data = (dir.path() / "data").string();
  for (const auto& name : inherited) EXPECT_FALSE(name.starts_with(data)) << name;
}

// A program started while the node reads one of its files (a keystore, the storage folder's
// marker, a shard's tree) inherits no descriptor of it. Each file is a named pipe that the test
// holds open for writing and writes nothing into until the child has listed what it inherited,
// so the read is under way, its descriptor open, when the child starts.
TEST_F(ChildDescriptors, AChildStartedWhileTheNodeReadsAFileInheritsNoneOfIt) {
  namespace fs = std::filesystem;
  const fs::path folder = dir.path() / "reads";
  fs::create_directories(folder);
  std::ofstream(folder / "0.shard") << "data";
  struct Case {
    const char* name;
    fs::path file;
    std::function<void(const fs::path&)> read;
  };
  const Case cases[] = {
      {"keystore", folder / "keystore.json",
       [](const fs::path& file) {
         try {
           features::wallet::open_keystore_secret(file, "password");
         } catch (const NodeError&) {
           // An empty keystore is refused; only the read matters here.
         }
       }},
      {"folder marker", folder / std::string(features::storage::folder::kMarkerName),
       [](const fs::path& file) { features::storage::folder::holds_marker(file.parent_path(), "token"); }},
      {"shard tree", folder / "0.tree",
       [&](const fs::path& file) { core::merkle::load_tree_file(folder / "0.shard", file, {}, 1, 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::mkfifo(c.file.c_str(), 0600), 0);
    // A writer that stays open: the read waits for bytes, not for a writer to come.
    const int writer = ::open(c.file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    auto reading = std::async(std::launch::async, [&] { c.read(c.file); });
    const auto opened = [&](const std::vector<std::string>& names) {
      return std::count(names.begin(), names.end(), c.file.string());
    };
    ASSERT_TRUE(testing::eventually([&] { return opened(own_descriptors()) == 2; })) << "the read did not open it";
    const auto inherited = inherited_by_a_child();
    ::close(writer);
    reading.get();
    EXPECT_FALSE(inherited.empty());
    EXPECT_EQ(opened(inherited), 0);
    fs::remove(c.file);
  }
}

}  // namespace
}  // namespace vortan::app
