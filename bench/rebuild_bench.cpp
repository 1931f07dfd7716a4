// The download's verification and rebuild, timed through the download feature's own code: a file
// is first prepared by the upload feature (timed, for the rate to compare with); then its recovery
// shards are staged and checked as a download stages the shards it fetches, all k at once
// (download::StagedShard: each shard handed over in pieces as its fetch would hand them, each
// piece written to the shard's unnamed file and hashed into its tree on the blocking pool), and
// the file is rebuilt from them (download::rebuild_job, what a download runs once it holds k
// verified shards), so that every column is erasure-decoded: the staged shards are read a column
// at a time, each chunk opened as soon as its bytes are in and written to its place in the output
// file, which is forced to disk. It prints the rates in MB/s of the file, the ratio of the
// download's to the preparation's, the peak memory of the download, and whether the shards
// passed and the output is the input.
//
//   rebuild_bench [--size-mib N] [--k K] [--hash-path scalar|avx2|avx512]
//
// The input is N MiB (default 1024) of pseudo-random bytes, made first (not timed). --hash-path
// builds every tree with that Keccak path instead of the fastest the processor has.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task_set.hpp"
#include "features/download/rebuild.hpp"
#include "features/download/service.hpp"
#include "features/upload/service.hpp"
#include "hash_path_option.hpp"
#include "input_file.hpp"
#include "vortan/core/merkle/batch_hash.hpp"

namespace {

namespace fs = std::filesystem;
namespace download = vortan::features::download;
namespace merkle = vortan::core::merkle;
namespace upload = vortan::features::upload;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The peak resident set since the last reset, in MiB (VmHWM).
double peak_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

void reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

bool same_files(const fs::path& a, const fs::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> p(1 << 20), q(1 << 20);
  while (x && y) {
    x.read(p.data(), static_cast<std::streamsize>(p.size()));
    y.read(q.data(), static_cast<std::streamsize>(q.size()));
    if (x.gcount() != y.gcount() || std::memcmp(p.data(), q.data(), static_cast<std::size_t>(x.gcount())) != 0) {
      return false;
    }
  }
  return x.eof() && y.eof();
}

// Hands the shard file to the staged shard in the pieces its buffer takes, as a fetch would.
vortan::runtime::Task<void> stage(const fs::path& path, std::shared_ptr<download::StagedShard> staged) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  for (std::uint64_t offset = 0;;) {
    const auto buffer = staged->buffer();
    const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (got < 0) std::abort();
    if (got == 0) break;
    co_await staged->take(static_cast<std::size_t>(got));
    offset += static_cast<std::uint64_t>(got);
  }
  co_await staged->settle();
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t size_mib = 1024;
  std::uint32_t k = 16;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--size-mib") size_mib = std::stoull(argv[i + 1]);
    if (arg == "--k") k = static_cast<std::uint32_t>(std::stoul(argv[i + 1]));
    if (arg == "--hash-path") merkle::use_hash_path(vortan::bench::hash_path_named(argv[i + 1]));
  }
  std::string pattern = (fs::temp_directory_path() / "vortan-rebuild-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path scratch = pattern;
  const fs::path input = scratch / "input.bin";
  vortan::bench::make_input(input, size_mib << 20);
  const double input_mb = static_cast<double>(fs::file_size(input)) / 1e6;

  const upload::PrepareJob job{std::make_shared<std::atomic<bool>>(false), nullptr};
  const std::array<std::uint8_t, 32> manifest_key{};
  auto start = std::chrono::steady_clock::now();
  const auto prepared = upload::service::prepare_file(input, scratch / "staging", job, manifest_key, 0, k);
  const double prepare_seconds = seconds_since(start);

  const fs::path output = scratch / "output.bin";
  // The recovery shards k .. 2k − 1, all staged at once and each checked against its root, as the
  // download does with the shards it fetches.
  reset_peak();
  const double resident_before = peak_mib();
  start = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<download::StagedShard>> staged;
  for (std::uint32_t index = k; index < 2 * k; ++index) {
    staged.push_back(download::StagedShard::create(output, 0, prepared.layout.shard_bytes));
  }
  {
    vortan::runtime::Runtime runtime(4);
    auto all = [&]() -> vortan::runtime::Task<void> {
      vortan::runtime::TaskSet fetches(co_await boost::asio::this_coro::executor);
      for (std::uint32_t i = 0; i < k; ++i) fetches.spawn(stage(prepared.shards[k + i].path, staged[i]));
      while (co_await fetches.join_next()) {
      }
    };
    runtime.block_on(all());
  }
  bool verified = true;
  for (std::uint32_t i = 0; i < k; ++i) {
    verified = staged[i]->matches(prepared.shards[k + i].root, prepared.shards[k + i].leaf_count) && verified;
  }
  const double verify_seconds = seconds_since(start);

  // Then rebuilt from them, read back a column at a time.
  std::vector<download::ShardSource> sources;
  for (std::uint32_t i = 0; i < k; ++i) sources.push_back(staged[i]->source(k + i));
  auto layout = prepared.layout;
  layout.data_len = std::uint64_t{layout.k} * layout.shard_bytes;
  // Written as the download writes its staging file: around the page cache where it can.
  std::optional<vortan::files::DirectOutput> out;
  out.emplace(output, [](int, const std::string& path) { return vortan::NodeError::storage("cannot write " + path); });
  const download::PlaintextSink sink = [&out](std::uint64_t offset, vortan::core::ByteSlice bytes) {
    out->write_at(offset, bytes);
  };
  start = std::chrono::steady_clock::now();
  const std::uint64_t length = download::rebuild_job(layout, sources, prepared.file_key, sink);
  const double unsynced_seconds = seconds_since(start);
  out->truncate(length);
  out->sync();
  const double rebuild_seconds = seconds_since(start);
  const double rebuild_peak = peak_mib();
  out.reset();
  staged.clear();

  const bool same = length == fs::file_size(input) && same_files(input, output);
  std::printf("input %.1f MB, k %u, n %u, shard %llu bytes, from recovery shards %u..%u, hash path %s\n", input_mb,
              layout.k, layout.n, static_cast<unsigned long long>(layout.shard_bytes), k, 2 * k - 1,
              vortan::bench::hash_path_name(merkle::hash_path()));
  std::printf("preparation:  %.2f s, %.1f MB/s\n", prepare_seconds, input_mb / prepare_seconds);
  std::printf("verification: %.2f s, %.1f MB/s (k shards staged at once)\n", verify_seconds,
              input_mb / verify_seconds);
  std::printf("rebuild:      %.2f s, %.1f MB/s (of which %.2f s forcing the file to disk)\n", rebuild_seconds,
              input_mb / rebuild_seconds, rebuild_seconds - unsynced_seconds);
  std::printf("download:     %.2f s, %.1f MB/s (verification and rebuild)\n", verify_seconds + rebuild_seconds,
              input_mb / (verify_seconds + rebuild_seconds));
  std::printf("ratio:        %.2f (download rate / preparation rate)\n",
              prepare_seconds / (verify_seconds + rebuild_seconds));
  std::printf("peak memory:  %.1f MiB during the download (%.1f MiB resident before it)\n", rebuild_peak,
              resident_before);
  std::printf("shards %s, output %s\n", verified ? "verified" : "REJECTED", same ? "agrees" : "DIFFERS");
  fs::remove_all(scratch);
  return verified && same ? 0 : 1;
}
