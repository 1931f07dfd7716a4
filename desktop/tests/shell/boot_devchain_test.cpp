// The boot's start of a whole node on the dev chain: the node and its control port with a fresh
// token in control.json, a control port that cannot be opened (the node is started and stopped
// again), and a configuration that stops the boot before any node exists.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <system_error>
#include <thread>

#include "app/node_state.hpp"
#include "app/start.hpp"
#include "base/logging.hpp"
#include "base/runtime/runtime.hpp"
#include "shell/boot.hpp"
#include "support/bridge_fixture.hpp"
#include "support/dev_chain.hpp"
#include "support/recording_sink.hpp"
#include "support/silent_listener.hpp"
#include "support/test_node.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::desktop::boot {
namespace {

namespace fs = std::filesystem;
using NodeResult = BootResult<std::shared_ptr<app::NodeState>>;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class BootStartTest : public test_support::DevChainTest {
 protected:
  // config.json on the dev chain, with a relay list address that refuses connections so that the
  // node never depends on what else runs on this machine.
  void write_config(std::uint16_t control_port) const {
    config::Config config;
    config.chain = test_support::chain_settings(deployment());
    config.roles.renter = true;
    config.network.relays_url = "http://127.0.0.1:1/relays.json";
    config.control_port = control_port;
    config.data_dir = data_dir();
    config.save();
  }

  fs::path data_dir() const { return temp_ / "data"; }

  NodeResult start(std::shared_ptr<api::events::EventSink> sink) {
    return rt_.block_on(boot::start(data_dir(), std::move(sink)));
  }

  void stop(std::shared_ptr<app::NodeState> node) {
    rt_.block_on(app::shutdown(std::move(node)));
    // The control server removes control.json once it has stopped, on its own task.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (fs::exists(data_dir() / "control.json") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(fs::exists(data_dir() / "control.json"));
  }

  runtime::Runtime rt_;
  testing::TempDir temp_;
};

unsigned post_command(std::uint16_t port, const std::string& token) {
  return test_support::raw_http(port, "POST /api/get_status HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                          token + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
      .status;
}

TEST_F(BootStartTest, StartsTheNodeAndServesTheControlPortWithAFreshTokenEachTime) {
  write_config(0);
  std::string earlier_token;
  for (const bool live : {true, false}) {
    SCOPED_TRACE(live ? "live emitter" : "emitter without listeners");
    logging::Capture logs;
    auto outcome = start(std::make_shared<test_support::RecordingSink>(live));
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<app::NodeState>>(outcome))
        << std::get<BootError>(outcome).text;
    auto node = std::get<std::shared_ptr<app::NodeState>>(outcome);

    const std::string control = read_text(data_dir() / "control.json");
    std::smatch parts;
    const std::regex control_form(R"re(\{"port":([1-9][0-9]{0,4}),"token":"([0-9a-f]{64})"\})re");
    ASSERT_TRUE(std::regex_match(control, parts, control_form)) << control;
    const auto port = static_cast<std::uint16_t>(std::stoul(parts[1].str()));
    const std::string token = parts[2].str();
    EXPECT_NE(token, earlier_token);
    earlier_token = token;

    EXPECT_EQ(post_command(port, token), 200u);
    EXPECT_EQ(post_command(port, std::string(64, '0')), 401u);
    const auto running = logs.find("HTTP cục bộ (cầu nối MetaMask) đang chạy");
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running[0].target, "vortan_desktop::boot");
    EXPECT_EQ(running[0].level, logging::Level::Info);
    EXPECT_EQ(running[0].field("port"), std::to_string(port));

    stop(std::move(node));
  }
}

TEST_F(BootStartTest, ControlPortInUseStopsTheStartedNode) {
  const testing::SilentListener taken;
  write_config(taken.port());

  const auto outcome = start(std::make_shared<test_support::RecordingSink>());

  ASSERT_TRUE(std::holds_alternative<BootError>(outcome));
  EXPECT_EQ(std::get<BootError>(outcome).text, "network: Could not open the local control port: " +
                                                   std::error_code(EADDRINUSE, std::system_category()).message());
  EXPECT_FALSE(fs::exists(data_dir() / "control.json"));
  // The node did start (its database is there) and was stopped again: closing the last connection
  // folds the write-ahead log back into the database and removes it.
  EXPECT_TRUE(fs::exists(data_dir() / "node.db"));
  EXPECT_FALSE(fs::exists(data_dir() / "node.db-wal"));
}

TEST_F(BootStartTest, ConfigurationFailureStartsNoNode) {
  fs::create_directories(data_dir());
  std::ofstream(data_dir() / "config.json") << R"({"chain": {"rpc_url": "http://127.0.0.1:8545"}})";

  const auto outcome = start(std::make_shared<test_support::RecordingSink>());

  ASSERT_TRUE(std::holds_alternative<BootError>(outcome));
  EXPECT_TRUE(std::get<BootError>(outcome).text.starts_with("config: config.json is invalid: "))
      << std::get<BootError>(outcome).text;
  EXPECT_FALSE(fs::exists(data_dir() / "node.db"));
  EXPECT_FALSE(fs::exists(data_dir() / "control.json"));
}

}  // namespace
}  // namespace vortan::desktop::boot
