// A provider's node killed while it receives a shard, in a process of its own on the dev chain:
// started again on its data folder, it has removed what the cut put left in its storage folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/runtime/cancel.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task_set.hpp"
#include "net/quic/peer_net.hpp"
#include "net/wire.hpp"
#include "support/matched_slot.hpp"
#include "support/paths.hpp"
#include "support/peer_exchanges.hpp"
#include "test_support/process.hpp"

namespace vortan::app::host {
namespace {

namespace fs = std::filesystem;

// The part files of puts in a folder of the storage folder.
std::vector<fs::path> part_files(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code error;
  for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
    if (entry->path().extension() == ".part") found.push_back(entry->path().filename());
  }
  return found;
}

// The put's request and the first half of the shard, then nothing more until `done`, the stream
// left open.
runtime::Task<void> put_half(std::shared_ptr<net::quic::PeerNet> owner, net::EndpointAddr provider, std::string shard,
                             runtime::CancelToken done) {
  auto triple = co_await net::quic::open_stream(std::move(owner), std::move(provider));
  co_await net::wire::write_json_line(*triple.send, net::wire::Request(net::wire::Put{1, 0, shard.size()}));
  const std::vector<std::uint8_t> half(shard.begin(), shard.begin() + static_cast<std::ptrdiff_t>(shard.size() / 2));
  co_await triple.send->write_all(half);
  co_await done.cancelled();
}

class CutPutDevChain : public test_support::MatchedSlotDevChain {
 protected:
  // The provider's node on its data folder; the wallet imported when `key` is given. Ready once it
  // has written its address.
  std::unique_ptr<testing::Child> start_provider(const std::string& key = {}) {
    std::vector<std::string> argv{VORTAN_PROVIDER_NODE,
                                  data_dir.string(),
                                  storage_dir.string(),
                                  deployment().rpc_url,
                                  std::to_string(deployment().chain_id),
                                  deployment().market,
                                  deployment().usdg};
    if (!key.empty()) argv.push_back(key);
    auto child = std::make_unique<testing::Child>(argv, testing::Pipes{.input = true, .output = true});
    address = child->read_line(std::chrono::steady_clock::now() + std::chrono::seconds(60));
    return child;
  }

  // The owner's order placed, the provider started for the first time with its wallet and the
  // owner's peer endpoint up; the shard of slot 0.
  std::string order_and_first_start() {
    std::string shard = offer_and_order(20);
    fs::create_directories(data_dir);
    fs::create_directories(storage_dir);
    provider = start_provider(deployment().accounts.at(2).private_key);
    const config::NetworkConfig network;
    owner = rt.block_on(net::quic::start(std::nullopt, network, net::NodeKey::generate(), nullptr));
    return shard;
  }

  fs::path data_dir = dir.path() / "provider";
  fs::path storage_dir = dir.path() / "provider-storage";
  std::string address;
  runtime::Runtime rt{2};
  std::shared_ptr<net::quic::PeerNet> owner;
  std::unique_ptr<testing::Child> provider;
};

TEST_F(CutPutDevChain, APutCutByTheProvidersDeathLeavesNoPartFileOnceItHasStartedAgain) {
  const std::string shard = order_and_first_start();
  ASSERT_FALSE(address.empty());
  runtime::CancelToken done;
  {
    runtime::TaskSet puts(rt.executor());
    puts.spawn(put_half(owner, net::parse_endpoint_addr(address), shard, done));
    ASSERT_TRUE(testing::eventually([&] { return !part_files(storage_dir / "1").empty(); }, std::chrono::seconds(60)))
        << "the provider is receiving the shard";
    provider->kill();
    done.cancel();
  }
  ASSERT_FALSE(part_files(storage_dir / "1").empty()) << "the killed put's part file is left on disk";

  provider = start_provider();
  ASSERT_FALSE(address.empty());
  EXPECT_EQ(part_files(storage_dir / "1"), std::vector<fs::path>{});
  EXPECT_FALSE(fs::exists(storage_dir / "1" / "0.shard"));
  provider->close_input();
  EXPECT_EQ(provider->wait(), 0);
  owner->close();
}

// A put that the provider's death cut after its shard took its final name and before its row was
// written leaves a shard file, and the shard's tree, that no row tells of: started again, the
// provider removes them, and keeps the shard it holds.
TEST_F(CutPutDevChain, AShardFileLeftWithoutItsRowIsRemovedOnceTheProviderHasStartedAgain) {
  const std::string shard = order_and_first_start();
  ASSERT_FALSE(address.empty());
  const auto put = rt.block_on(testing::put_shard(owner, net::parse_endpoint_addr(address), 1, 0,
                                                  std::vector<std::uint8_t>(shard.begin(), shard.end())));
  ASSERT_TRUE(put.ok) << put.err.value_or("");
  provider->close_input();
  ASSERT_EQ(provider->wait(), 0);

  const fs::path unrecorded = storage_dir / "2" / "0.shard";
  fs::create_directories(unrecorded.parent_path());
  std::ofstream(unrecorded, std::ios::binary) << shard;
  std::ofstream(storage_dir / "2" / "0.tree", std::ios::binary) << "a tree";
  provider = start_provider();
  ASSERT_FALSE(address.empty());
  EXPECT_FALSE(fs::exists(unrecorded));
  EXPECT_FALSE(fs::exists(storage_dir / "2" / "0.tree"));
  EXPECT_TRUE(fs::exists(storage_dir / "1" / "0.shard")) << "the shard held stays";
  EXPECT_TRUE(fs::exists(storage_dir / "1" / "0.tree"));
  provider->close_input();
  EXPECT_EQ(provider->wait(), 0);
  owner->close();
}

}  // namespace
}  // namespace vortan::app::host
