// The provider's shard store: tree builds of 64 MiB and 1 GiB shard files on 1, 2 and 8 hashing
// threads, a 1 GiB put's intake with the wait after its last byte, proofs of 1, 8 and 128 leaves
// from a cached tree, from the tree file and from a rebuild, and the memory that the tree cache
// holds per stored GiB.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/runtime/runtime.hpp"
#include "features/storage/service.hpp"
#include "features/storage/tree_store.hpp"
#include "net/stream.hpp"
#include "store/db/db.hpp"

namespace {

namespace storage = vortan::features::storage;
namespace runtime = vortan::runtime;

constexpr std::uint64_t kMiB = 1 << 20;

// A temporary folder with the database and shard files of one size each, made once per size.
class Fixture {
 public:
  static Fixture& shared() {
    static Fixture fixture;
    return fixture;
  }
  ~Fixture() { std::filesystem::remove_all(folder_); }

  std::filesystem::path shard(std::uint64_t bytes) {
    auto& path = shards_[bytes];
    if (path.empty()) {
      path = folder_ / "storage" / std::to_string(bytes) / "0.shard";
      std::filesystem::create_directories(path.parent_path());
      std::ofstream out(path, std::ios::binary);
      std::mt19937_64 rng(bytes);
      std::vector<std::uint64_t> chunk(kMiB / 8);
      for (std::uint64_t written = 0; written < bytes; written += kMiB) {
        for (auto& word : chunk) word = rng();
        out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(kMiB));
      }
    }
    return path;
  }

  // A fresh service (empty cache) over the shard of that size, recorded as order `bytes`, slot 0.
  std::pair<std::shared_ptr<storage::StorageService>, storage::StoredShard> service(std::uint64_t bytes) {
    auto service = std::make_shared<storage::StorageService>(*pool_, folder_ / "storage", std::uint64_t{1} << 40,
                                                             std::make_shared<runtime::SystemClock>());
    auto& shard = records_[bytes];
    if (shard.size == 0) {
      const auto path = this->shard(bytes);
      const auto tree = runtime::block_on(service->spawn_tree_job(path, bytes));
      shard.order_id = bytes;
      shard.path = path;
      shard.size = bytes;
      shard.root = tree->root();
      shard.leaf_count = tree->leaves();
      shard.state = storage::ShardState::Matched;
    }
    return {service, shard};
  }

 private:
  Fixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vortan-storage-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    folder_ = pattern;
    pool_.emplace(runtime::block_on(vortan::db::open(folder_ / "node.db")));
  }

  std::filesystem::path folder_;
  std::optional<vortan::db::Pool> pool_;
  std::map<std::uint64_t, std::filesystem::path> shards_;
  std::map<std::uint64_t, storage::StoredShard> records_;
};

void tree_build(benchmark::State& state) {
  const auto bytes = static_cast<std::uint64_t>(state.range(0)) * kMiB;
  const auto threads = static_cast<unsigned>(state.range(1));
  const auto path = Fixture::shared().shard(bytes);
  for (auto _ : state) {
    benchmark::DoNotOptimize(storage::tree_store::build_tree(path, bytes, 7, threads).root());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(tree_build)
    ->ArgNames({"MiB", "threads"})
    ->ArgsProduct({{64, 1024}, {1, 2, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

enum Source { Cached, Loaded, Rebuilt };

void proof(benchmark::State& state) {
  const auto leaves = static_cast<std::uint64_t>(state.range(0));
  const auto source = static_cast<Source>(state.range(1));
  const std::uint64_t bytes = 64 * kMiB;
  auto [service, shard] = Fixture::shared().service(bytes);
  std::vector<std::uint64_t> indices(leaves);
  for (std::uint64_t i = 0; i < leaves; ++i) indices[i] = 1'000'003 + i * (source == Cached ? 1 : 17);
  runtime::block_on(service->prove_leaves(shard, indices));
  for (auto _ : state) {
    if (source != Cached) {
      state.PauseTiming();
      std::tie(service, shard) = Fixture::shared().service(bytes);
      if (source == Rebuilt) storage::tree_store::remove_tree(shard.path);
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(runtime::block_on(service->prove_leaves(shard, indices)).nodes.size());
  }
}
BENCHMARK(proof)
    ->ArgNames({"leaves", "source"})
    ->ArgsProduct({{1, 8, 128}, {Cached, Loaded, Rebuilt}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// A put's body from memory: the same random MiB over and over, in pieces of 64 KiB, noting when
// it handed out its last byte.
class MemoryBody final : public vortan::net::ByteReader {
 public:
  explicit MemoryBody(std::uint64_t length) : left_(length), block_(kMiB) {
    std::mt19937_64 rng(length);
    for (auto& byte : block_) byte = static_cast<std::uint8_t>(rng());
  }
  runtime::Task<std::size_t> read_some(std::span<std::uint8_t> buffer) override {
    const auto at = static_cast<std::size_t>(given_ % kMiB);
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>({buffer.size(), left_, 64 << 10, kMiB - at}));
    std::memcpy(buffer.data(), block_.data() + at, n);
    given_ += n;
    left_ -= n;
    if (left_ == 0 && n > 0) last_byte_ = std::chrono::steady_clock::now();
    co_return n;
  }
  std::chrono::steady_clock::time_point last_byte() const { return last_byte_; }

 private:
  std::uint64_t left_;
  std::uint64_t given_ = 0;
  std::vector<std::uint8_t> block_;
  std::chrono::steady_clock::time_point last_byte_{};
};

// A whole put's intake through the storage service: the bytes written to the shard file, its tree
// and tree file. after_last_byte_ms is the time from the last byte handed over to the tree ready,
// what the owner waits for beyond the transfer; set it against tree_build of the same size.
void intake(benchmark::State& state) {
  const auto bytes = static_cast<std::uint64_t>(state.range(0)) * kMiB;
  auto [service, unused] = Fixture::shared().service(64 * kMiB);
  double after_ms = 0;
  std::uint64_t order = 1'000'000;
  for (auto _ : state) {
    MemoryBody body(bytes);
    const auto reservation = runtime::block_on(service->reserve_space(++order, 0, bytes));
    const auto stored = runtime::block_on(service->store_shard(reservation, body));
    after_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - body.last_byte()).count();
    benchmark::DoNotOptimize(stored.root);
    state.PauseTiming();
    runtime::block_on(service->delete_shard_files(order, 0));
    state.ResumeTiming();
  }
  state.counters["after_last_byte_ms"] = after_ms / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(intake)->ArgName("MiB")->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  std::uint64_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// The growth of the resident set when the tree of a 1 GiB shard enters the cache from its file.
void tree_cache_memory(benchmark::State& state) {
  const std::uint64_t bytes = 1024 * kMiB;
  auto [warm, shard] = Fixture::shared().service(bytes);
  double per_gib = 0;
  for (auto _ : state) {
    auto [service, record] = Fixture::shared().service(bytes);
    const auto before = resident_bytes();
    runtime::block_on(service->load_tree(record));
    per_gib = static_cast<double>(resident_bytes() - before);
    benchmark::DoNotOptimize(service->cached_trees());
  }
  state.counters["cache_MiB_per_GiB"] = per_gib / static_cast<double>(kMiB);
}
BENCHMARK(tree_cache_memory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
