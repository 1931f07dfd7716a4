// The whole preparation of an upload, timed end to end through the upload feature's own code
// (upload::service::prepare_file): the file is sealed into the encrypted stream, cut into k data
// shards coded into 2k recovery shards in stripes, and the 3k shard files are written, forced to
// disk and fingerprinted. It prints the input's MB/s, the MB/s of building the same 3k trees alone
// from the written shard files, their ratio, and the peak memory of the preparation.
//
//   prepare_bench [--size-mib N] [--k K] [FILE]
//
// Without FILE a file of N MiB (default 256) of pseudo-random bytes is made first (not timed).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "features/upload/service.hpp"
#include "vortan/core/merkle/file_tree.hpp"
#include "vortan/core/merkle/tree.hpp"

namespace {

namespace fs = std::filesystem;
namespace merkle = vortan::core::merkle;
namespace upload = vortan::features::upload;
using vortan::core::Digest;

double processor_seconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Options {
  std::uint64_t size_mib = 256;
  std::uint32_t k = 16;
  fs::path input;
};

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--size-mib" && i + 1 < argc) {
      options.size_mib = std::stoull(argv[++i]);
    } else if (arg == "--k" && i + 1 < argc) {
      options.k = static_cast<std::uint32_t>(std::stoul(argv[++i]));
    } else {
      options.input = arg;
    }
  }
  return options;
}

void make_input(const fs::path& path, std::uint64_t size) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 rng(42);
  std::vector<char> piece(4 << 20);
  for (std::uint64_t offset = 0; offset < size; offset += piece.size()) {
    for (std::size_t i = 0; i < piece.size(); i += 8) {
      const std::uint64_t word = rng();
      std::memcpy(piece.data() + i, &word, 8);
    }
    file.write(piece.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(piece.size(), size - offset)));
  }
}

// The same trees alone: every shard file's groups in runs of 1024, spread over the same number of
// threads as the preparation's hashing pool.
std::vector<Digest> trees_alone(const upload::PreparedFile& prepared, unsigned threads) {
  const std::uint64_t leaves = merkle::leaf_count(prepared.layout.shard_bytes);
  const std::uint32_t h = merkle::group_height(leaves, merkle::group_height_cap);
  const std::uint64_t groups = merkle::group_count(leaves, h);
  constexpr std::uint64_t run = 1024;
  const std::uint64_t runs_per_shard = (groups + run - 1) / run;
  std::vector<std::vector<Digest>> group_roots(prepared.shards.size(), std::vector<Digest>(groups));
  std::atomic<std::uint64_t> next{0};
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (std::uint64_t task = next++; task < runs_per_shard * prepared.shards.size(); task = next++) {
        const std::size_t shard = task / runs_per_shard;
        const std::uint64_t first = task % runs_per_shard * run;
        const auto roots = merkle::file_group_roots(prepared.shards[shard].path, first, std::min(groups, first + run), h);
        std::copy(roots.begin(), roots.end(), group_roots[shard].begin() + static_cast<std::ptrdiff_t>(first));
      }
    });
  }
  for (auto& worker : workers) worker.join();
  std::vector<Digest> roots;
  for (auto& shard : group_roots) {
    roots.push_back(merkle::MerkleTree::from_group_roots(leaves, merkle::group_height_cap, std::move(shard))->root());
  }
  return roots;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  std::string pattern = (fs::temp_directory_path() / "vortan-prepare-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path scratch = pattern;
  fs::path input = options.input;
  if (input.empty()) {
    input = scratch / "input.bin";
    make_input(input, options.size_mib << 20);
  }
  const double input_mb = static_cast<double>(fs::file_size(input)) / 1e6;

  const upload::PrepareJob job{std::make_shared<std::atomic<bool>>(false), nullptr};
  const std::array<std::uint8_t, 32> manifest_key{};
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  const auto start = std::chrono::steady_clock::now();
  const auto prepared = upload::service::prepare_file(input, scratch / "staging", job, manifest_key, 0, options.k);
  const double prepare_seconds = seconds_since(start);
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);

  const unsigned threads = upload::service::fingerprint_thread_count(prepared.layout.n);
  const auto alone_start = std::chrono::steady_clock::now();
  const auto alone_roots = trees_alone(prepared, threads);
  const double trees_seconds = seconds_since(alone_start);
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);

  std::vector<Digest> roots;
  for (const auto& shard : prepared.shards) roots.push_back(shard.root);
  std::printf("input %.1f MB, k %u, n %u, shard %llu bytes, %u threads\n", input_mb, prepared.layout.k,
              prepared.layout.n, static_cast<unsigned long long>(prepared.layout.shard_bytes), threads);
  std::printf("whole preparation: %.2f s, %.1f MB/s of input, %.2f s of processor time\n", prepare_seconds,
              input_mb / prepare_seconds, processor_seconds(usage) - processor_seconds(before));
  std::printf("trees alone:       %.2f s, %.1f MB/s of input, %.2f s of processor time\n", trees_seconds,
              input_mb / trees_seconds, processor_seconds(after) - processor_seconds(usage));
  std::printf("ratio:             %.2f\n", trees_seconds / prepare_seconds);
  std::printf("peak memory:       %.1f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  std::printf("roots %s\n", roots == alone_roots ? "agree" : "DIFFER");
  fs::remove_all(scratch);
  return roots == alone_roots ? 0 : 1;
}
