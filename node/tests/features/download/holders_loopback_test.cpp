// Downloads from holders that each run in a process of their own on 127.0.0.1, some of them gone
// (ended), frozen (SIGSTOP) at one step of a get, silent, refusing or granting no stream: every
// download ends byte-identical from the holders left, within seconds, and says what became of each
// holder it asked; a download that no holder answers ends within its fetches' bounds. Each case
// prints how long it took.
#include <signal.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <array>
#include <chrono>
#include <fstream>
#include <future>
#include <iostream>
#include <thread>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/runtime.hpp"
#include "features/chain_sync/service.hpp"
#include "features/download/adapters/peer.hpp"
#include "features/download/service.hpp"
#include "net/node_key.hpp"
#include "net/quic/peer_net.hpp"
#include "store/db/db.hpp"
#include "support/collecting_sink.hpp"
#include "support/paths.hpp"
#include "support/prepared_order.hpp"
#include "test_support/process.hpp"
#include "test_support/temp_dir.hpp"

// A namespace of its own: the unity build joins this file with the other download tests.
namespace vortan::features::download::holders {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

constexpr std::uint64_t kOrder = 3;
constexpr std::size_t kSlots = 6;

// One holder's part in a case: a mode of the holder program, or "ended" (it served, then its
// process ended) or "frozen" (stopped before the download dials it).
using Modes = std::array<std::string, kSlots>;

std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::int64_t ms_since(steady_clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count();
}

class HoldersLoopback : public ::testing::Test {
 protected:
  explicit HoldersLoopback(std::size_t file_bytes = 3 * (1 << 20) + 333) : plaintext(testing::random_bytes(file_bytes, 23)) {}
  ~HoldersLoopback() override {
    // A stopped holder is let go on before it is ended, so that nothing of it lingers.
    for (auto& holder : holders_) {
      if (holder->running()) holder->signal(SIGCONT);
    }
  }

  // Starts a holder per slot in its mode and mirrors the order with their endpoints.
  void start_holders(const Modes& modes) {
    std::vector<test_support::MirroredSlot> slots;
    for (std::size_t slot = 0; slot < kSlots; ++slot) {
      const auto shard_file = dir / ("shard-" + std::to_string(slot));
      std::ofstream(shard_file, std::ios::binary)
          .write(reinterpret_cast<const char*>(order.shards[slot].data()), static_cast<std::streamsize>(order.shards[slot].size()));
      const std::string& mode = modes[slot];
      const std::string program_mode = mode == "ended" || mode == "frozen" ? "serve" : mode;
      holders_.push_back(std::make_unique<testing::Child>(
          std::vector<std::string>{VORTAN_HOLDER_NODE, program_mode, std::to_string(kOrder), std::to_string(slot),
                                   shard_file.string()},
          testing::Pipes{true, true}));
      const std::string endpoint = holders_.back()->read_line(steady_clock::now() + seconds(30));
      ASSERT_FALSE(endpoint.empty()) << "holder " << slot << " did not start";
      slots.push_back({provider_of(slot), endpoint});
    }
    for (std::size_t slot = 0; slot < kSlots; ++slot) {
      if (modes[slot] == "ended") {
        holders_[slot]->close_input();
        EXPECT_EQ(holders_[slot]->wait(), 0);
      }
      if (modes[slot] == "frozen") holders_[slot]->signal(SIGSTOP);
    }
    test_support::mirror_order(pool, kOrder, "0x" + std::string(40, 'c'), order, slots);
  }

  static std::string provider_of(std::size_t slot) { return "0x" + std::string(39, '0') + std::to_string(slot); }

  // The download into the folder, with the fetcher's options; waited for at most `limit`.
  DownloadResult download(const std::string& folder, FetchOptions options = {}, seconds limit = seconds(120)) {
    DownloadService service(mirror_service, make_shard_fetcher(owner, std::move(options)), nullptr, nullptr, nullptr);
    DownloadRequest request;
    request.destination = dir / folder / "big.bin";
    request.order_id = kOrder;
    request.file_key = order.prepared.file_key;
    request.trail = &trail;
    auto done = boost::asio::co_spawn(runtime_.executor(), service.download_file(request), boost::asio::use_future);
    if (done.wait_for(limit) != std::future_status::ready) {
      // Closing the endpoint ends every wait of the download, so that the test can go on.
      owner->close();
      done.wait();
      ADD_FAILURE() << "the download had not ended after " << limit.count() << " s";
      throw NodeError::network("the download did not end");
    }
    return done.get();
  }

  runtime::Runtime runtime_{4};
  testing::TempDir dir;
  std::vector<std::uint8_t> plaintext;
  test_support::PreparedOrder order = test_support::prepare_order(dir.path(), "big.bin", plaintext, 2);
  db::Pool pool = runtime::block_on(db::open(dir / "node.db"));
  std::shared_ptr<chain_sync::ChainSyncService> mirror_service =
      std::make_shared<chain_sync::ChainSyncService>(pool, std::make_shared<const runtime::SystemClock>(), 0);
  // The owner's endpoint as a node starts it.
  std::shared_ptr<net::quic::PeerNet> owner = runtime_.block_on(
      net::quic::start(std::nullopt, config::NetworkConfig{}, net::NodeKey::generate(), nullptr));
  std::vector<std::unique_ptr<testing::Child>> holders_;
  DownloadTrail trail;
  const std::vector<ProviderFetchResult>& asked = trail.asked;
};

struct Case {
  const char* name;
  Modes modes;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// The data shards' holders are asked first, three at once: the holders that misbehave are among
// them, and the download has to move on to the others.
const Case kCases[] = {
    {"four of six ended", {"ended", "ended", "ended", "ended", "serve", "serve"}},
    {"two frozen before the dial", {"frozen", "frozen", "serve", "serve", "serve", "serve"}},
    {"two frozen after the handshake", {"freeze-on-connect", "freeze-on-connect", "serve", "serve", "serve", "serve"}},
    {"two frozen after the header", {"freeze-after-header", "freeze-after-header", "serve", "serve", "serve", "serve"}},
    {"two frozen mid-body", {"freeze-mid-body", "freeze-mid-body", "serve", "serve", "serve", "serve"}},
    {"two silent after the request", {"silent", "silent", "serve", "serve", "serve", "serve"}},
    {"two refusing", {"refuse", "refuse", "serve", "serve", "serve", "serve"}},
    {"two granting no stream", {"no-stream", "no-stream", "serve", "serve", "serve", "serve"}},
    {"four gone each its own way", {"ended", "frozen", "silent", "no-stream", "serve", "serve"}},
};

class HoldersCase : public HoldersLoopback, public ::testing::WithParamInterface<Case> {};

TEST_P(HoldersCase, TheDownloadEndsByteIdenticalFromTheHoldersLeftWithinSeconds) {
  const Case& c = GetParam();
  start_holders(c.modes);
  const auto began = steady_clock::now();
  const auto result = download("out");
  const auto took = ms_since(began);
  std::cout << c.name << ": rebuilt in " << took << " ms\n";
  EXPECT_EQ(file_bytes(dir / "out" / "big.bin"), plaintext);
  EXPECT_LE(took, 10'000) << c.name;
  // Only honest holders delivered, and every holder asked has its line.
  for (const auto& fetch : result.fastest) {
    if (fetch.result == "ok") {
      EXPECT_EQ(c.modes[fetch.slot], "serve") << fetch.slot;
    }
  }
  EXPECT_EQ(asked, result.fastest);
  EXPECT_EQ(result.providers.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Holders, HoldersCase, ::testing::ValuesIn(kCases), [](const auto& test) {
  std::string name = test.param.name;
  for (auto& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
});

// Every holder misbehaves: the download fails once each fetch has met its bound, and says what
// became of every holder it asked.
TEST_F(HoldersLoopback, ADownloadThatNoHolderAnswersEndsWithinItsFetchesBounds) {
  start_holders({"no-stream", "silent", "frozen", "freeze-on-connect", "refuse", "no-stream"});
  FetchOptions quick;
  quick.reach = seconds(2);
  quick.stall = seconds(2);
  const auto began = steady_clock::now();
  std::optional<NodeError> failure;
  try {
    download("none", quick, seconds(60));
  } catch (const NodeError& error) {
    failure = error;
  }
  const auto took = ms_since(began);
  std::cout << "no holder answers: failed in " << took << " ms\n";
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->text(), "No provider sent a shard of this file, so it could not be rebuilt.");
  // The last fetch starts by the third hedge, and each ends within its reach and stall.
  EXPECT_LT(took, 3 * kFetchHedge.count() + 2 * 4'000 + 3'000);
  ASSERT_EQ(asked.size(), kSlots);
  for (const auto& fetch : asked) EXPECT_EQ(fetch.result, "error") << fetch.slot;
  EXPECT_FALSE(std::filesystem::exists(dir / "none" / "big.bin"));
}

// Holders whose processes have ended leave a port that refuses every datagram: each of their
// fetches is given up as soon as the refusal comes back, not once the hedge or the handshake's
// time-out has passed, so the download takes about as long as one from six live holders.
TEST_F(HoldersLoopback, HoldersWhosePortsRefuseAreGivenUpAtOnce) {
  start_holders({"serve", "serve", "serve", "serve", "serve", "serve"});
  auto began = steady_clock::now();
  download("reference");
  const auto reference = ms_since(began);
  for (std::size_t slot = 0; slot < 4; ++slot) {
    holders_[slot]->close_input();
    EXPECT_EQ(holders_[slot]->wait(), 0);
  }
  began = steady_clock::now();
  const auto result = download("refused");
  const auto took = ms_since(began);
  std::cout << "six live holders: rebuilt in " << reference << " ms; four refusing: in " << took << " ms\n";
  EXPECT_EQ(file_bytes(dir / "refused" / "big.bin"), plaintext);
  // The first wave, the holders of slots 0 to 2, is refused; the holder of slot 3, started beside
  // those of 4 and 5, may still be dialling when they have delivered.
  for (const auto& fetch : asked) {
    if (fetch.slot >= 4 || (fetch.slot == 3 && fetch.result == "cancelled")) continue;
    EXPECT_EQ(fetch.result, "error") << fetch.slot;
    EXPECT_LT(fetch.ms.value_or(kFetchHedge.count()), kFetchHedge.count() / 2) << fetch.slot;
  }
  EXPECT_GE(result.failed.size(), 3u);
  EXPECT_LT(took, reference + kFetchHedge.count() / 2);
}

// The last holder the download can ask answers and then stalls, as a path or a machine under load
// can for longer than the pace allows: cut for its pace, it is asked once more, since there is
// nobody else to ask, and the download ends byte-identical from it.
TEST_F(HoldersLoopback, TheLastHolderCutForItsPaceIsAskedOnceMore) {
  start_holders({"ended", "ended", "ended", "ended", "serve", "stall-once"});
  FetchOptions quick;
  quick.stall = seconds(2);
  quick.pace.window = seconds(2);
  const auto began = steady_clock::now();
  const auto result = download("stalled", quick);
  std::cout << "the last holder stalled once: rebuilt in " << ms_since(began) << " ms\n";
  EXPECT_EQ(file_bytes(dir / "stalled" / "big.bin"), plaintext);
  EXPECT_EQ(result.providers.size(), 2u);
  // Its line tells what its last fetch did, and it is not held against it.
  const auto last = std::find_if(asked.begin(), asked.end(), [](const auto& fetch) { return fetch.slot == 5; });
  ASSERT_NE(last, asked.end());
  EXPECT_EQ(last->result, "ok");
  EXPECT_EQ(std::count_if(asked.begin(), asked.end(), [](const auto& fetch) { return fetch.slot == 5; }), 1);
  EXPECT_TRUE(std::none_of(result.failed.begin(), result.failed.end(), [](const auto& f) { return f.slot == 5; }));
}

// A holder that takes the connection and never grants a stream holds one fetch only for its reach.
TEST_F(HoldersLoopback, AFetchFromAHolderThatGrantsNoStreamGivesUpAtItsReach) {
  start_holders({"no-stream", "serve", "serve", "serve", "serve", "serve"});
  FetchOptions options;
  options.reach = seconds(2);
  const auto fetcher = make_shard_fetcher(owner, options);
  test_support::CollectingSink body;
  const std::string endpoint = [&] {
    const auto found = runtime_.block_on(mirror_service->get_offer(provider_of(0)));
    return found->endpoint;
  }();
  auto fetch = boost::asio::co_spawn(runtime_.executor(),
                                     fetcher->fetch_shard(endpoint, kOrder, 0, 0, order.shards[0].size(), std::nullopt, body),
                                     boost::asio::use_future);
  const auto began = steady_clock::now();
  if (fetch.wait_for(seconds(30)) != std::future_status::ready) {
    owner->close();
    fetch.wait();
    FAIL() << "the fetch waited on the stream for good";
  }
  try {
    fetch.get();
    ADD_FAILURE() << "a holder without streams answered";
  } catch (const NodeError& error) {
    EXPECT_EQ(error.text(), "The provider did not take the request in time.");
  }
  EXPECT_LT(ms_since(began), 5'000);
}

// The staging files in the folder.
std::vector<std::string> parts_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".vortan-part")) names.push_back(name);
  }
  return names;
}

// Whether a staging file in the folder holds bytes: the rebuild's own file, not one of the
// unnamed buffers, which carry a staging name only between their creation and their unlink.
bool rebuild_written_in(const std::filesystem::path& folder) {
  for (const auto& name : parts_in(folder)) {
    std::error_code gone;
    const auto size = std::filesystem::file_size(folder / name, gone);
    if (!gone && size > 0) return true;
  }
  return false;
}

// A download large enough that its rebuild can be caught at work.
class KilledDownload : public HoldersLoopback {
 protected:
  KilledDownload() : HoldersLoopback(48 << 20) {}

  // The owner's node of its own downloading into the folder, killed once the rebuild has begun. A
  // rebuild that a loaded machine let end unseen is tried again.
  void kill_while_rebuilding(const std::string& folder) {
    const auto destination = dir / folder / "big.bin";
    for (int attempt = 0; attempt < 5; ++attempt) {
      testing::Child owner_node({VORTAN_DOWNLOAD_NODE, (dir / "node.db").string(), std::to_string(kOrder),
                                 hex::encode(order.prepared.file_key), destination.string()});
      const auto until = steady_clock::now() + seconds(120);
      while (!rebuild_written_in(dir / folder) && !std::filesystem::exists(destination) && steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      owner_node.kill();
      if (!parts_in(dir / folder).empty()) return;
      std::filesystem::remove(destination);
    }
    FAIL() << "the rebuild was never caught at work";
  }
};

TEST_F(KilledDownload, ACrashLeavesNothingUnderTheFinalNameAndItsPartGoesWithTheNextDownloadOrStart) {
  start_holders({"serve", "serve", "serve", "serve", "serve", "serve"});
  kill_while_rebuilding("out");
  ASSERT_EQ(parts_in(dir / "out").size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir / "out" / "big.bin"));
  // The next download of the order rebuilds the file and removes the killed run's part.
  download("out");
  EXPECT_EQ(file_bytes(dir / "out" / "big.bin"), plaintext);
  EXPECT_TRUE(parts_in(dir / "out").empty());

  // Another crash: the next start clears the folder of such parts, and of nothing else.
  kill_while_rebuilding("later");
  ASSERT_EQ(parts_in(dir / "later").size(), 1u);
  std::ofstream(dir / "later" / "notes.vortan-part") << "not a download's";
  std::ofstream(dir / "later" / "big.3-0123.vortan-part") << "not a download's either";
  EXPECT_EQ(remove_leftover_parts(dir / "later"), 1u);
  auto left = parts_in(dir / "later");
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"big.3-0123.vortan-part", "notes.vortan-part"}));
}

}  // namespace
}  // namespace vortan::features::download::holders
