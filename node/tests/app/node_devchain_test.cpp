// The whole node on the dev chain: a start on a fresh data folder, commands over the control port
// with the run's bearer token, hosting turned on with a storage folder, and a clean stop.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/hosting.hpp"
#include "app/http/control_port.hpp"
#include "app/start.hpp"
#include "base/runtime/runtime.hpp"
#include "store/db/settings.hpp"
#include "support/bridge_fixture.hpp"
#include "support/dev_chain.hpp"
#include "support/recording_sink.hpp"
#include "support/test_node.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::app {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class NodeOnDevChain : public test_support::DevChainTest {
 protected:
  // Reads the file on each call, so it works only between http::start and the end of shutdown. An
  // absent file gives empty text, on which json::parse throws.
  std::string token() const {
    std::ifstream in(data_dir / "control.json", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return json::parse(text.str()).at("token");
  }
  // Content-Length counts the bytes of the dumped body, so the body has to be final before the
  // head is put together. Connection: close asks the server to end the connection after this one
  // reply.
  test_support::RawReply command(std::uint16_t port, const std::string& name, const json& req) const {
    const std::string body = req.dump();
    return test_support::raw_http(port, "POST /api/" + name + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                            token() + "\r\nContent-Length: " + std::to_string(body.size()) +
                                            "\r\nConnection: close\r\n\r\n" + body);
  }

  runtime::Runtime rt{4};
  testing::TempDir dir;
  // Has to stay declared after dir, since members are initialised in order of declaration.
  std::filesystem::path data_dir = dir.path() / "data";
};

TEST_F(NodeOnDevChain, StartsAnswersItsControlPortHostsAndStopsCleanly) {
  config::Config config;
  config.chain = test_support::chain_settings(deployment());
  config.roles.renter = true;
  config.provider = config::ProviderConfig{dir.path() / "shards", 64 << 20};
  config.data_dir = data_dir;
  // A folder that is there: its proof passes find nothing to change in the offer's matching.
  std::filesystem::create_directories(dir.path() / "shards");
  const auto node = rt.block_on(run(config));
  {
    // Seven is the three tasks of a node without roles plus four for the renter role; the provider
    // settings alone add none. The guard goes at the end of the block, before later steps add to
    // the same list.
    auto tasks = rt.block_on(node->tasks.lock());
    EXPECT_EQ((*tasks)->size(), 7U);
  }

  const auto sink = std::make_shared<test_support::RecordingSink>();
  const std::uint16_t port = rt.block_on(http::start(node, sink));
  EXPECT_EQ(node->bridge->port(), port);
  {
    auto tasks = rt.block_on(node->tasks.lock());
    EXPECT_EQ((*tasks)->size(), 9U) << "the status publisher and the upload-progress forwarder";
  }

  // Comes before hosting is switched on, because a node without a wallet refuses that switch. It
  // also brings the change counter to 1, the value the read-only command must leave as it is.
  const auto imported = command(port, "import_wallet",
                                {{"private_key", deployment().accounts.at(2).private_key}, {"password", "password 1"}});
  ASSERT_EQ(imported.status, 200U) << imported.body;
  EXPECT_EQ(json::parse(imported.body).at("address"), deployment().accounts.at(2).address);
  EXPECT_EQ(node->change_counter.load(), 1U);
  const auto fee = command(port, "estimate_send", {{"token", "ETH"}, {"to", deployment().accounts.at(3).address},
                                                   {"amount", "1000"}});
  EXPECT_EQ(fee.status, 200U) << fee.body;
  EXPECT_EQ(node->change_counter.load(), 1U) << "estimate_send is read-only";

  // Switching on stores "1", the value that makes a later start try hosting again, and takes the
  // task count from 9 to 12.
  rt.block_on(set_hosting_enabled(*node, true));
  EXPECT_EQ(rt.block_on(db::kv_get(node->pool, std::string(kHostingSetting))), "1");
  {
    auto tasks = rt.block_on(node->tasks.lock());
    EXPECT_EQ((*tasks)->size(), 12U) << "offer, proof and answer tasks (no relay list: no signalling)";
  }

  const auto stopping = std::chrono::steady_clock::now();
  rt.block_on(shutdown(node));
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 10s);
  EXPECT_TRUE(node->pool.is_closed());
  // The file may outlast the return of shutdown, so this polls up to 500 times 10 ms, about 5 s,
  // and leaves early once it is gone; the check after the loop decides.
  for (int i = 0; i < 500 && std::filesystem::exists(data_dir / "control.json"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(std::filesystem::exists(data_dir / "control.json"));
  EXPECT_LT(test_support::connect_loopback(port), 0) << "the control port no longer accepts";
}

}  // namespace
}  // namespace vortan::app
