// The whole preparation of an upload, timed end to end through the upload feature's own code
// (upload::service::prepare_file): the file is sealed into the encrypted stream, cut into k data
// shards coded into 2k recovery shards in stripes, and the 3k shard files are written, forced to
// disk and fingerprinted. It prints the input's MB/s, the MB/s of hashing the same 3k trees alone
// from memory, their ratio, the peak memory of the preparation, and whether the roots match the
// trees of the written files.
//
//   prepare_bench [--size-mib N] [--k K] [--hash-path scalar|avx2|avx512] [FILE]
//
// Without FILE a file of N MiB (default 256) of pseudo-random bytes is made first (not timed).
// --hash-path builds every tree with that Keccak path instead of the fastest the processor has.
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
#include "hash_path_option.hpp"
#include "input_file.hpp"
#include "vortan/core/merkle/batch_hash.hpp"
#include "vortan/core/merkle/file_tree.hpp"
#include "vortan/core/merkle/tree.hpp"

namespace {

namespace fs = std::filesystem;
namespace merkle = vortan::core::merkle;
namespace upload = vortan::features::upload;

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
  merkle::HashPath hash_path = merkle::fastest_hash_path();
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
    } else if (arg == "--hash-path" && i + 1 < argc) {
      options.hash_path = vortan::bench::hash_path_named(argv[++i]);
    } else {
      options.input = arg;
    }
  }
  return options;
}

// The same hashing alone: the group roots of every shard's 1 MiB stripes hashed from bytes already
// in memory, spread over the same number of threads as the preparation's hashing pool. Nothing is
// read or written, so this is the rate of the trees themselves.
double trees_alone_seconds(const upload::PreparedFile& prepared, unsigned threads) {
  const std::uint64_t shard_bytes = prepared.layout.shard_bytes;
  const std::uint64_t leaves = merkle::leaf_count(shard_bytes);
  const std::uint32_t h = merkle::group_height(leaves, merkle::group_height_cap);
  const std::uint64_t group_bytes = std::uint64_t{32} << h;
  constexpr std::uint64_t stripe = 1 << 20;
  const std::uint64_t stripes = (shard_bytes + stripe - 1) / stripe;
  const std::uint64_t tasks = stripes * prepared.shards.size();
  std::atomic<std::uint64_t> next{0};
  std::atomic<std::uint64_t> sink{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      std::vector<std::uint8_t> bytes(stripe, 0x5a);
      for (std::uint64_t task = next++; task < tasks; task = next++) {
        const std::uint64_t length = std::min(stripe, shard_bytes - task % stripes * stripe);
        const std::uint64_t whole = length / group_bytes * group_bytes;
        const auto roots = merkle::subtree_roots(vortan::core::ByteSlice(bytes).first(whole), h);
        sink += roots.empty() ? 0 : roots.front()[0];
      }
    });
  }
  for (auto& worker : workers) worker.join();
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  merkle::use_hash_path(options.hash_path);
  std::string pattern = (fs::temp_directory_path() / "vortan-prepare-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path scratch = pattern;
  fs::path input = options.input;
  if (input.empty()) {
    input = scratch / "input.bin";
    vortan::bench::make_input(input, options.size_mib << 20);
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
  const double trees_seconds = trees_alone_seconds(prepared, threads);
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);

  // The roots of the written shard files, built again from the files, must be the ones returned.
  bool agree = true;
  for (const auto& shard : prepared.shards) {
    agree = agree && merkle::build_file_tree(shard.path, prepared.layout.shard_bytes, merkle::group_height_cap).root() == shard.root;
  }
  std::printf("input %.1f MB, k %u, n %u, shard %llu bytes, %u threads, hash path %s\n", input_mb,
              prepared.layout.k, prepared.layout.n, static_cast<unsigned long long>(prepared.layout.shard_bytes),
              threads, vortan::bench::hash_path_name(merkle::hash_path()));
  std::printf("whole preparation: %.2f s, %.1f MB/s of input, %.2f s of processor time\n", prepare_seconds,
              input_mb / prepare_seconds, processor_seconds(usage) - processor_seconds(before));
  std::printf("trees alone:       %.2f s, %.1f MB/s of input, %.2f s of processor time\n", trees_seconds,
              input_mb / trees_seconds, processor_seconds(after) - processor_seconds(usage));
  std::printf("ratio:             %.2f\n", trees_seconds / prepare_seconds);
  std::printf("peak memory:       %.1f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  std::printf("roots %s\n", agree ? "agree" : "DIFFER");
  fs::remove_all(scratch);
  return agree ? 0 : 1;
}
