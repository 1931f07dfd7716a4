// Merkle tree building: the Crypto++ scalar path against the AVX2 and AVX-512 multi-buffer paths on
// one core, and a shard file hashed by one thread against eight.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "vortan/core/merkle/batch_hash.hpp"
#include "vortan/core/merkle/file_tree.hpp"
#include "vortan/core/merkle/tree.hpp"

namespace {

namespace merkle = vortan::core::merkle;

constexpr std::size_t in_memory_bytes = 16 << 20;
constexpr std::size_t file_bytes = 256 << 20;

// The seed is fixed, so each call with the same size gives the same bytes and runs stay
// comparable. Bytes are filled in whole 8-byte words; a size that is not a multiple of 8 keeps
// zeros in its last few bytes.
std::vector<std::uint8_t> random_bytes(std::size_t size) {
  std::mt19937_64 rng(1);
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t word = rng();
    std::memcpy(bytes.data() + i, &word, 8);
  }
  return bytes;
}

// Leaves plus the nodes above them: about two hashes per 32 bytes.
std::int64_t hashes_in_tree(std::size_t bytes) { return static_cast<std::int64_t>(2 * (bytes / 32) - 1); }

// The data is made and the path chosen before the loop, so neither is timed.
void build_in_memory(benchmark::State& state, merkle::HashPath path) {
  const auto data = random_bytes(in_memory_bytes);
  merkle::use_hash_path(path);
  for (auto _ : state) benchmark::DoNotOptimize(merkle::MerkleTree::build(data).root());
  // Puts the fastest path back, because build_file selects none itself.
  merkle::use_hash_path(merkle::fastest_hash_path());
  // For 16 MiB that is 524,288 leaves and 1,048,575 hashes per iteration.
  state.SetItemsProcessed(state.iterations() * hashes_in_tree(data.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

// Owns a temporary folder holding one file of random bytes, and deletes both when destroyed.
class ShardFile {
 public:
  ShardFile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vortan-bench-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the folder's name is known only after it returns.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    folder_ = pattern;
    const auto data = random_bytes(file_bytes);
    // The unnamed stream closes at the end of this statement, so the file is flushed before a
    // benchmark reads it.
    std::ofstream(path(), std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
  }
  ~ShardFile() { std::filesystem::remove_all(folder_); }
  std::filesystem::path path() const { return folder_ / "0.shard"; }

 private:
  std::filesystem::path folder_;
};

void build_file(benchmark::State& state) {
  // Static, so the 256 MiB file is written once, outside the timed loop, and shared by the
  // one-thread and eight-thread runs until the program exits.
  static const ShardFile shard;
  const auto threads = static_cast<unsigned>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(merkle::build_file_tree(shard.path(), file_bytes, merkle::group_height_cap, threads).root());
  }
  state.SetItemsProcessed(state.iterations() * hashes_in_tree(file_bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_bytes));
}

BENCHMARK_CAPTURE(build_in_memory, scalar, merkle::HashPath::Scalar)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(build_in_memory, avx2, merkle::HashPath::Avx2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(build_in_memory, avx512, merkle::HashPath::Avx512)->Unit(benchmark::kMillisecond);
// Rates use wall-clock time, since the default processor time covers only the main thread and
// would miss work done on others.
BENCHMARK(build_file)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
