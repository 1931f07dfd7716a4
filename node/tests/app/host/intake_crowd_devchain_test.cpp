// A provider's node in a process of its own on the dev chain, its chain sync polling, against a
// crowd of 16 stranger keys, each with 4 connections of 16 streams, putting shards of the next
// order ids before they are placed: the owner places the next order and puts its shard beside the
// crowd. The owner's outcome and time, and the provider's memory and processor time before, at
// the peak and after, are printed for each crowd. The provider is account 2, the owner account 1.
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/hex.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task_set.hpp"
#include "features/offers/service.hpp"
#include "net/endpoint_addr.hpp"
#include "net/node_key.hpp"
#include "net/quic/peer_net.hpp"
#include "net/wire.hpp"
#include "support/calldata.hpp"
#include "support/matched_slot.hpp"
#include "support/merkle_reference.hpp"
#include "support/peer_process.hpp"
#include "test_support/sanitizers.hpp"
#include "support/paths.hpp"
#include "support/peer_exchanges.hpp"
#include "test_support/process.hpp"

namespace vortan::app::host {
namespace {

namespace fs = std::filesystem;
using test_support::address_word;
using test_support::calldata;
using test_support::word;
using Clock = std::chrono::steady_clock;

// 1,024 streams: on one loopback address the provider's admission holds a source to 64 connections,
// and a crowd that took them all would turn the owner away before any put.
constexpr int kKeys = 16;
constexpr int kConnectionsPerKey = 2;
constexpr int kStreamsPerConnection = 32;
// The owner's shard: long enough that a stranger sending 32 KB/s holds its put for seconds.
constexpr std::size_t kShardLeaves = 8192;
// What the provider's resident memory may grow by beside any of the crowds.
constexpr std::uint64_t kMemoryBoundKib = 80 * 1024;
// The longest the owner's put may take beside a crowd: less than a put left to the mirror's whole
// wait. Alone it takes a fraction of a second, beside a crowd a few seconds on two busy cores.
constexpr auto kOwnerBound = std::chrono::duration_cast<std::chrono::seconds>(features::offers::kMirrorWait);

// How a stranger's put goes on after its header (each of a length no order of the test has).
enum class Body {
  HeaderOnly,  // nothing
  Trickled,    // a kibibyte each half second
  Heavy,       // declares 100 MiB and sends 64 KiB each 50 ms
};

struct Crowd {
  std::string name;
  int streams = 0;  // of each connection; 0: no crowd
  Body body = Body::HeaderOnly;
  // The longest the owner's put may take before its shard is stored; none where the crowd's bytes
  // set the pace: on two busy cores the test's own 1.3 GB/s of sending leaves the owner's handshake
  // no processor time, so that row holds the provider's memory alone.
  std::optional<std::chrono::seconds> within = kOwnerBound;
};

struct CrowdCount {
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::mutex mutex;  // guards codes
  std::map<std::string, int> codes;
};

const runtime::SystemClock kCrowdClock;

using vortan::testing::processor_seconds_of;
using vortan::testing::resident_kib_of;

// One stranger's put of `order`; its answer's code.
runtime::Task<std::string> strangers_put(net::quic::QuicConnection connection, std::uint64_t order, Body body,
                                         const std::atomic<bool>& stop) {
  auto stream = co_await connection.open_bidi_stream();
  const std::uint64_t declared = body == Body::Heavy ? 100ULL << 20 : 2ULL << 20;
  co_await net::wire::write_json_line(*stream.send, net::wire::Request(net::wire::Put{order, 0, declared}));
  net::BufferedReader reader(std::move(stream.receive));
  auto answer = runtime::spawn_job(co_await boost::asio::this_coro::executor,
                                   net::wire::read_json_line<net::wire::Response>(reader));
  if (body != Body::HeaderOnly) {
    const std::vector<std::uint8_t> piece(body == Body::Heavy ? 64 << 10 : 1 << 10, 0x5a);
    const auto pause = body == Body::Heavy ? std::chrono::milliseconds(50) : std::chrono::milliseconds(500);
    try {
      while (!answer.is_finished() && !stop.load()) {
        co_await stream.send->write_all(piece);
        co_await kCrowdClock.sleep(pause);
      }
    } catch (const NodeError&) {
      // The provider answered and closed its side: the answer tells how.
    }
  }
  const auto response = co_await answer.join();
  co_return response.err.value_or("ok");
}

// One connection of a stranger key with `streams` puts in flight, each of one of the four order
// ids from `first`, another as soon as one is answered, until the crowd stops.
runtime::Task<void> strangers_connection(std::shared_ptr<net::quic::PeerNet> net, net::EndpointAddr addr,
                                         std::uint64_t first, int streams, Body body, CrowdCount& crowd) {
  // The provider takes a few handshakes of one address at a time: one refused is tried again.
  std::optional<net::quic::StreamTriple> opened;
  while (!opened && !crowd.stop.load()) {
    try {
      opened = co_await net::quic::open_stream(net, addr);
    } catch (const NodeError&) {
    }
    if (!opened) co_await kCrowdClock.sleep(std::chrono::milliseconds(100));
  }
  if (!opened) co_return;
  const auto executor = co_await boost::asio::this_coro::executor;
  auto worker = [&, connection = opened->connection](int stream) -> runtime::Task<void> {
    for (std::uint64_t turn = 0; !crowd.stop.load(); ++turn) {
      std::string code;
      try {
        code = co_await strangers_put(connection, first + (turn + stream) % 4, body, crowd.stop);
      } catch (const NodeError&) {
        code = "transport";
      }
      ++crowd.answered;
      std::lock_guard lock(crowd.mutex);
      ++crowd.codes[code];
      if (code == "transport") break;  // the connection is closed: its streams end with it
    }
  };
  std::vector<runtime::JoinHandle<void>> workers;
  for (int stream = 0; stream < streams; ++stream) workers.push_back(runtime::spawn_job(executor, worker(stream)));
  for (auto& one : workers) co_await one.join();
  opened->connection.close(0, "done");
}

class IntakeCrowdDevChain : public test_support::MatchedSlotDevChain {
 protected:
  void SetUp() override {
    MatchedSlotDevChain::SetUp();
    offer_and_order(20);
    fs::create_directories(data_dir);
    fs::create_directories(storage_dir);
    provider = std::make_unique<testing::Child>(
        std::vector<std::string>{VORTAN_PROVIDER_NODE, data_dir.string(), storage_dir.string(), deployment().rpc_url,
                                 std::to_string(deployment().chain_id), deployment().market, deployment().usdg,
                                 deployment().accounts.at(2).private_key},
        testing::Pipes{.input = true, .output = true});
    addr = net::parse_endpoint_addr(provider->read_line(Clock::now() + std::chrono::seconds(60)));
    const config::NetworkConfig network;
    owner = rt.block_on(net::quic::start(std::nullopt, network, net::NodeKey::generate(), nullptr));
    std::mt19937 generator(11);
    for (int key = 0; key < kKeys; ++key) {
      std::array<std::uint8_t, 32> secret{};
      for (auto& byte : secret) byte = static_cast<std::uint8_t>(generator());
      for (int lane = 0; lane < kConnectionsPerKey; ++lane) {
        strangers.push_back(
            crowd_rt.block_on(net::quic::start(std::nullopt, network, net::NodeKey::from_secret(secret), nullptr)));
      }
    }
    std::mt19937 shard_bytes(7);
    shard.resize(kShardLeaves * 32);
    for (auto& byte : shard) byte = static_cast<std::uint8_t>(shard_bytes());
  }

  void TearDown() override {
    for (auto& net : strangers) net->close();
    if (owner) owner->close();
    if (provider) {
      provider->close_input();
      EXPECT_EQ(provider->wait(), 0);
    }
    MatchedSlotDevChain::TearDown();
  }

  // The owner's next order, of three slots whose slot 0 is `shard`.
  void place_order() const {
    const std::string root = hex::encode(test_support::naive_root(shard));
    const std::string other_root(64, '7');
    send(1, calldata("placeOrder(uint256,uint64,uint64,uint32,bytes32[],uint64[],bytes)",
                     {word(price), word(20), word(shard.size()), word(1), word(7 * 32), word(7 * 32 + 4 * 32),
                      word(7 * 32 + 8 * 32), word(3) + std::string(root) + other_root + other_root,
                      word(3) + word(kShardLeaves) + word(1) + word(1), word(1) + "c0" + std::string(62, '0')}));
  }

  std::vector<runtime::JoinHandle<void>> start_crowd(std::uint64_t first, const Crowd& crowd, CrowdCount& count) {
    std::vector<runtime::JoinHandle<void>> connections;
    if (crowd.streams == 0) return connections;
    for (const auto& net : strangers) {
      connections.push_back(
          runtime::spawn_job(crowd_rt.executor(),
                             strangers_connection(net, addr, first, crowd.streams, crowd.body, count)));
    }
    return connections;
  }

  fs::path data_dir = dir.path() / "provider";
  fs::path storage_dir = dir.path() / "provider-storage";
  runtime::Runtime rt{2};
  // The crowd's endpoints and puts on threads of their own: the owner's are not queued behind them.
  runtime::Runtime crowd_rt{2};
  std::unique_ptr<testing::Child> provider;
  net::EndpointAddr addr;
  std::shared_ptr<net::quic::PeerNet> owner;
  std::vector<std::shared_ptr<net::quic::PeerNet>> strangers;
  std::vector<std::uint8_t> shard;
};

// The provider's resident memory sampled until stopped: its highest.
class MemoryPeak {
 public:
  explicit MemoryPeak(pid_t pid) : pid_(pid), thread_([this] { sample(); }) {}
  ~MemoryPeak() { stop(); }
  std::uint64_t stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_.load();
  }

 private:
  void sample() {
    while (!stop_.load()) {
      peak_ = std::max(peak_.load(), resident_kib_of(pid_));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> peak_{0};
  std::thread thread_;
};

// Each crowd puts shards of the next four order ids, and once it has had a thousand answers the
// owner places the next order and puts its shard: the shard is stored within the row's bound, and
// the provider's memory stays within kMemoryBoundKib of what it held before (outside the sanitizer builds).
TEST_F(IntakeCrowdDevChain, PutsOfTheNextOrderIdsTheOwnersPutStored) {
  const std::vector<Crowd> table{{"no crowd", 0},
                                 {"header-only", kStreamsPerConnection, Body::HeaderOnly},
                                 {"trickled 1 KB each 500 ms", kStreamsPerConnection, Body::Trickled},
                                 {"100 MiB declared, 1.3 MB/s a stream", kStreamsPerConnection, Body::Heavy,
                                  std::nullopt}};
  std::uint64_t order = 1;
  std::optional<double> alone;
  for (const auto& crowd : table) {
    SCOPED_TRACE(crowd.name);
    ++order;
    const std::uint64_t before_kib = resident_kib_of(provider->pid());
    const double before_cpu = processor_seconds_of(provider->pid());
    MemoryPeak peak(provider->pid());
    CrowdCount count;
    auto connections = start_crowd(order, crowd, count);
    ASSERT_TRUE(testing::eventually([&] { return crowd.streams == 0 || count.answered.load() >= 1000; },
                                    std::chrono::seconds(120)))
        << "the crowd's puts are answered";
    place_order();
    const auto started = Clock::now();
    net::wire::Response answer;
    try {
      answer = rt.block_on(testing::put_shard(owner, addr, order, 0, shard));
    } catch (const NodeError& error) {
      answer.err = error.text();
    }
    const double took = std::chrono::duration<double>(Clock::now() - started).count();
    const double during_cpu = processor_seconds_of(provider->pid());
    count.stop = true;
    for (auto& connection : connections) crowd_rt.block_on(connection.join());
    const std::uint64_t peak_kib = peak.stop();
    const std::uint64_t after_kib = resident_kib_of(provider->pid());
    if (!alone) alone = took;

    std::ostringstream figures;
    figures << crowd.name << ": owner " << answer.err.value_or("ok") << " in " << took << " s (alone " << *alone
            << " s); provider memory " << before_kib / 1024 << " -> peak " << peak_kib / 1024 << " -> after "
            << after_kib / 1024 << " MiB; processor " << during_cpu - before_cpu << " s; crowd";
    for (const auto& [code, n] : count.codes) figures << " " << code << "=" << n;
    std::cout << figures.str() << std::endl;
    RecordProperty(crowd.name, figures.str());
    // A crowd sized to load the ordinary build's provider takes every cycle of one under
    // ThreadSanitizer, which answers each put several times slower: there the case runs for the
    // sanitizer's checks of the intake, and the owner's outcome is judged in the other builds.
    if (crowd.within && vortan::testing::kCrowdBoundsMeasured) {
      EXPECT_TRUE(answer.ok) << answer.err.value_or("");
      EXPECT_LT(took, std::chrono::duration<double>(*crowd.within).count());
    }
    // Measured outside the sanitizer builds, whose resident size is mostly the sanitizer's own.
    if (vortan::testing::kMemoryBoundsMeasured) {
      EXPECT_LT(peak_kib, before_kib + kMemoryBoundKib);
    }
  }
}

// With the provider's offer withdrawn, a put of an order its mirror does not hold is answered at
// once that the provider takes none, not after a wait for its mirror.
TEST_F(IntakeCrowdDevChain, APutWhileTheOfferIsWithdrawnIsAnsweredAtOnce) {
  runtime::block_on(offers->withdraw_offer());
  std::optional<std::string> code;
  double took = 0;
  ASSERT_TRUE(testing::eventually(
      [&] {
        const auto started = Clock::now();
        const auto answer = rt.block_on(testing::put_shard(owner, addr, 2, 0, shard));
        took = std::chrono::duration<double>(Clock::now() - started).count();
        code = answer.err.value_or("ok");
        return code == "PROVIDER_UNAVAILABLE";
      },
      std::chrono::seconds(30)))
      << "the last answer: " << code.value_or("none");
  std::cout << "offer withdrawn: " << *code << " in " << took << " s" << std::endl;
}

}  // namespace
}  // namespace vortan::app::host
