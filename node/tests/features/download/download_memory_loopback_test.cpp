// What a download holds in memory, measured in an owner's node of its own (a child process) that
// downloads over real QUIC endpoints on 127.0.0.1 from providers that serve a prepared order's
// shard files from disk: its peak resident set is the same for a small file and one sixteen times
// larger. And what a download killed while it rebuilds, or while it unpacks a folder, leaves in the
// folder it wrote to: nothing, once the node has started again.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "app/start.hpp"
#include "base/runtime/runtime.hpp"
#include "features/download/parts_ledger.hpp"
#include "features/download/service.hpp"
#include "features/upload/service.hpp"
#include "net/endpoint_addr.hpp"
#include "net/node_key.hpp"
#include "net/quic/endpoint_core.hpp"
#include "net/quic/peer_net.hpp"
#include "net/stream.hpp"
#include "store/db/db.hpp"
#include "support/paths.hpp"
#include "support/peer_exchanges.hpp"
#include "support/prepared_order.hpp"
#include "support/test_node.hpp"
#include "test_support/process.hpp"
#include "test_support/sanitizers.hpp"
#include "test_support/temp_dir.hpp"
#include "vortan/core/merkle/file_tree.hpp"

namespace vortan::features::download {
namespace {

namespace merkle = core::merkle;

// The bytes of a file read from its descriptor where the last read ended; owns the descriptor.
class FileBody final : public net::ByteReader {
 public:
  explicit FileBody(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) throw NodeError::storage("cannot open " + path.string());
  }
  ~FileBody() override { ::close(fd_); }
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;

  runtime::Task<std::size_t> read_some(std::span<std::uint8_t> buffer) override {
    const ssize_t got = ::read(fd_, buffer.data(), std::min<std::size_t>(buffer.size(), 256 * 1024));
    if (got < 0) throw NodeError::network(std::strerror(errno));
    co_return static_cast<std::size_t>(got);
  }

 private:
  int fd_;
};

// A provider that answers gets from shard files, each check leaf proven from the file's tree, so
// that serving a large order costs this process no copy of its shards. Safe from many tasks.
class FileShards final : public net::ShardHandler {
 public:
  void hold(std::uint64_t order, std::uint32_t slot, const std::filesystem::path& path) {
    const auto length = std::filesystem::file_size(path);
    auto tree = merkle::build_file_tree(path, length, merkle::group_height_cap);
    std::lock_guard lock(mutex_);
    shards_.emplace(std::pair(order, slot), Held{path, length, std::move(tree)});
  }

  runtime::Task<void> put(std::uint64_t, std::uint32_t, std::uint64_t, net::ByteReader&) override {
    throw NodeError::invalid_input("no puts here");
  }
  runtime::Task<net::ShardReply> get(std::uint64_t order, std::uint32_t slot, std::uint64_t check_leaf,
                                     const std::optional<net::wire::ReadAuth>&) override {
    const Held* held = nullptr;
    {
      std::lock_guard lock(mutex_);
      const auto found = shards_.find({order, slot});
      if (found == shards_.end()) throw NodeError::not_found("Shard not found.");
      held = &found->second;
    }
    merkle::FileLeafSource leaves(held->path);
    const std::array<std::uint64_t, 1> index{check_leaf};
    const auto proof = held->tree.multiproof(leaves, index);
    if (!proof) throw NodeError::invalid_input("Invalid leaf indices.");
    net::ShardReply reply;
    reply.len = held->length;
    reply.leaf = proof->leaves.front();
    reply.proof = proof->nodes;
    reply.body = std::make_unique<FileBody>(held->path);
    co_return reply;
  }
  runtime::Task<net::SegmentReply> segment(std::uint64_t, std::uint32_t, std::uint64_t, std::uint32_t,
                                           const std::optional<net::wire::ReadAuth>&) override {
    throw NodeError::invalid_input("no segments here");
  }
  runtime::Task<void> receipt(const std::string&, std::uint64_t, std::uint64_t, std::uint64_t,
                              const std::string&) override {
    throw NodeError::invalid_input("no receipts here");
  }

 private:
  struct Held {
    std::filesystem::path path;
    std::uint64_t length = 0;
    merkle::MerkleTree tree;
  };
  std::mutex mutex_;  // guards shards_; a held shard is never changed or removed
  std::map<std::pair<std::uint64_t, std::uint32_t>, Held> shards_;
};

// The bytes at `offset` of the test's input, the same for every run: a file can be checked
// against it without a copy of it in memory.
std::uint64_t pattern_word(std::uint64_t offset) {
  std::uint64_t x = offset / 8 + 0x9e3779b97f4a7c15ULL;
  x ^= x >> 31;
  x *= 0xbf58476d1ce4e5b9ULL;
  return x ^ (x >> 29);
}

void write_pattern(const std::filesystem::path& path, std::uint64_t length) {
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint64_t> words(1 << 17);
  for (std::uint64_t at = 0; at < length; at += words.size() * 8) {
    for (std::size_t i = 0; i < words.size(); ++i) words[i] = pattern_word(at + i * 8);
    out.write(reinterpret_cast<const char*>(words.data()),
              static_cast<std::streamsize>(std::min<std::uint64_t>(words.size() * 8, length - at)));
  }
}

bool holds_pattern(const std::filesystem::path& path, std::uint64_t length) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint64_t> words(1 << 17);
  std::uint64_t at = 0;
  while (at < length) {
    const auto want = std::min<std::uint64_t>(words.size() * 8, length - at);
    if (!in.read(reinterpret_cast<char*>(words.data()), static_cast<std::streamsize>(want))) return false;
    for (std::size_t i = 0; i < want / 8; ++i) {
      if (words[i] != pattern_word(at + i * 8)) return false;
    }
    at += want;
  }
  return in.peek() == std::char_traits<char>::eof();
}

class DownloadMemory : public ::testing::Test {
 protected:
  struct Measured {
    std::uint64_t bytes = 0;
    std::uint64_t peak_kib = 0;
  };

  // A prepared file of that length with k = 2, its shards served from one provider endpoint and
  // the order in the mirror database "node.db" of the folder as order 3.
  struct ServedOrder {
    test_support::PreparedOrder order;
    std::shared_ptr<net::quic::PeerNet> provider;
  };
  ServedOrder serve(const testing::TempDir& dir, std::uint64_t length) {
    write_pattern(dir / "input.bin", length);
    ServedOrder served = serve_source(dir, dir / "input.bin");
    std::filesystem::remove(dir / "input.bin");
    return served;
  }
  // The file or folder prepared with k = 2 and served as order 3, as serve() does.
  ServedOrder serve_source(const testing::TempDir& dir, const std::filesystem::path& source) {
    const upload::PrepareJob job{std::make_shared<std::atomic<bool>>(false), nullptr};
    ServedOrder served;
    auto& order = served.order;
    order.prepared = upload::service::prepare_file(source, dir / "staging", job, test_support::kTestFilesKey, 0, 2);
    auto shards = std::make_shared<FileShards>();
    for (std::uint32_t slot = 0; slot < order.prepared.layout.n; ++slot) {
      shards->hold(3, slot, order.prepared.shards[slot].path);
    }
    served.provider = runtime_.block_on(
        net::quic::start(std::nullopt, config::NetworkConfig{}, net::NodeKey::generate(), shards));
    const std::string endpoint = net::endpoint_addr_json(testing::loopback_addr(*served.provider));
    std::vector<test_support::MirroredSlot> slots;
    for (std::uint32_t slot = 0; slot < order.prepared.layout.n; ++slot) {
      slots.push_back({"0x" + std::string(39, '0') + std::to_string(slot), endpoint});
    }
    db::Pool pool = runtime::block_on(db::open(dir / "node.db"));
    test_support::mirror_order(pool, 3, "0x" + std::string(40, 'c'), order, slots);
    return served;
  }

  // Downloads a file of that length in the child.
  Measured download(std::uint64_t length) {
    testing::TempDir dir;
    const ServedOrder served = serve(dir, length);
    const auto destination = dir / "out" / "big.bin";
    testing::Child owner({VORTAN_DOWNLOAD_NODE, (dir / "node.db").string(), "3",
                          hex::encode(served.order.prepared.file_key), destination.string()});
    std::istringstream line(owner.read_line(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
    Measured measured;
    line >> measured.bytes >> measured.peak_kib;
    EXPECT_EQ(owner.wait(), 0);
    served.provider->close();
    EXPECT_EQ(measured.bytes, length);
    EXPECT_TRUE(holds_pattern(destination, length));
    EXPECT_EQ(names_in(destination.parent_path()), std::vector<std::string>{"big.bin"})
        << "nothing but the file is left beside it";
    return measured;
  }

  static std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  runtime::Runtime runtime_{4};
};

TEST_F(DownloadMemory, APeakThatDoesNotGrowWithTheFile) {
  const Measured small = download(std::uint64_t{8} << 20);
  const Measured large = download(std::uint64_t{128} << 20);
  std::printf("peak resident set: %.1f MiB for 8 MiB, %.1f MiB for 128 MiB\n", small.peak_kib / 1024.0,
              large.peak_kib / 1024.0);
  // The shards are 4 and 64 MiB here. What the transport holds for a stream grows with how long
  // the stream lasts, up to its flow-control window: the first wave's three streams may hold that
  // much more for the larger file, and no more (a 512 MiB file peaks as a 128 MiB one does). The
  // rest of the margin is the allocator's and the threads': before, the larger file cost 385 MiB
  // more.
  constexpr std::uint64_t kWindowsKib = 3 * net::quic::kMaxStreamWindowBytes / 1024;
  if (testing::kMemoryBoundsMeasured) {
    EXPECT_LT(large.peak_kib, small.peak_kib + kWindowsKib + 16 * 1024)
        << "8 MiB: " << small.peak_kib << " KiB, 128 MiB: " << large.peak_kib << " KiB";
  }
}

TEST_F(DownloadMemory, AnOwnerKilledWhileRebuildingIntoACallersFolderLeavesNoPartAfterTheNextStart) {
  constexpr std::uint64_t kLength = std::uint64_t{8} << 20;
  testing::TempDir dir;
  const ServedOrder served = serve(dir, kLength);
  const auto data_dir = dir / "data";
  const auto folder = dir / "caller's folder";
  std::filesystem::create_directories(folder);
  // What the user keeps there, a staging name among it that no download of the node wrote.
  write_pattern(folder / "keep.bin", 4096);
  write_pattern(folder / "other.7-0123456789abcdef.vortan-part", 4096);
  // The kernel ends the owner (SIGXFSZ) once the rebuilt file passes 6 MiB: its shards (4 MiB
  // each) are in hand, and the part of the file it was writing stays where it was.
  const testing::ProgramResult killed = testing::run_program(
      {"prlimit", "--fsize=" + std::to_string(6 << 20), "--core=0", "--", VORTAN_DOWNLOAD_NODE,
       (dir / "node.db").string(), "3", hex::encode(served.order.prepared.file_key), (folder / "big.bin").string(),
       parts_ledger_folder(data_dir).string()});
  served.provider->close();
  EXPECT_NE(killed.exit_code, 0) << killed.output;
  const auto left = names_in(folder);
  ASSERT_EQ(left.size(), 3U) << "the killed download's part of the file is there";
  EXPECT_TRUE(is_staging_name(left[0], staging_prefix(folder / "big.bin", 3))) << left[0];

  // The node's next start over its data folder.
  config::Config config;
  config.chain = test_support::unreachable_chain();
  config.data_dir = data_dir;
  app::RunOptions options;
  options.node.environment = test_support::test_environment(data_dir);
  const auto node = runtime_.block_on(app::run(std::move(config), std::move(options)));
  runtime_.block_on(app::shutdown(node));
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"keep.bin", "other.7-0123456789abcdef.vortan-part"}))
      << "the recorded part is gone, and only it";
  EXPECT_TRUE(std::filesystem::is_empty(parts_ledger_folder(data_dir))) << "and so is its record";
}

TEST_F(DownloadMemory, AnOwnerKilledWhileUnpackingAFolderLeavesNothingOfItAfterTheNextStart) {
  testing::TempDir dir;
  // A folder with a file at its top and one in a subfolder, uploaded as a folder.
  const auto source = dir / "picked" / "Big folder";
  std::filesystem::create_directories(source / "sub");
  write_pattern(source / "top.bin", std::uint64_t{3} << 20);
  write_pattern(source / "sub" / "inner.bin", 4096);
  const ServedOrder served = serve_source(dir, source);
  const auto data_dir = dir / "data";
  const auto folder = dir / "caller's folder";
  std::filesystem::create_directories(folder);
  write_pattern(folder / "keep.bin", 4096);
  // The owner is killed once its unpacking makes the subfolder: the archive is decrypted whole by
  // then, and the unpacking's own folder exists.
  std::string asan_options = "ASAN_OPTIONS=verify_asan_link_order=0";
  if (const char* given = std::getenv("ASAN_OPTIONS")) asan_options += std::string(":") + given;
  const testing::ProgramResult killed = testing::run_program(
      {"env", std::string("LD_PRELOAD=") + VORTAN_KILL_AT_MKDIR, "VORTAN_KILL_AT_MKDIR=sub", asan_options,
       VORTAN_DOWNLOAD_NODE, (dir / "node.db").string(), "3", hex::encode(served.order.prepared.file_key),
       (folder / "Big folder.tar").string(), parts_ledger_folder(data_dir).string(), "Big folder"});
  served.provider->close();
  EXPECT_EQ(killed.exit_code, -1) << "killed by a signal: " << killed.output;
  EXPECT_EQ(names_in(folder).size(), 3U) << "the archive and the unpacking's folder are there";

  // The node's next start over its data folder.
  config::Config config;
  config.chain = test_support::unreachable_chain();
  config.data_dir = data_dir;
  app::RunOptions options;
  options.node.environment = test_support::test_environment(data_dir);
  const auto node = runtime_.block_on(app::run(std::move(config), std::move(options)));
  runtime_.block_on(app::shutdown(node));
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"keep.bin"}) << "nothing decrypted is left";
  EXPECT_TRUE(std::filesystem::is_empty(parts_ledger_folder(data_dir)));
}

}  // namespace
}  // namespace vortan::features::download
