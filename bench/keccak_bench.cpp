// Keccak-256 throughput: the Crypto++ scalar path against our four-way AVX2 and eight-way AVX-512
// paths, on Merkle node inputs (0x01 and two 32-byte children) and on 1 MiB messages. A path the
// processor lacks runs as the fastest it has.
#include <benchmark/benchmark.h>

#include <vector>

#include "vortan/core/merkle/batch_hash.hpp"

namespace {

using vortan::core::Digest;
using vortan::core::merkle::HashPath;
using vortan::core::merkle::hash_records;

void node_hashes(benchmark::State& state, HashPath path) {
  constexpr std::size_t count = 4096;
  std::vector<std::uint8_t> children(64 * count, 0x5a);
  std::vector<Digest> out(count);
  const std::uint8_t prefix[] = {0x01};
  for (auto _ : state) {
    hash_records(prefix, children, 64, out, path);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}

void mebibyte_messages(benchmark::State& state, HashPath path) {
  constexpr std::size_t size = 1 << 20;
  std::vector<std::uint8_t> messages(8 * size, 0xa5);
  std::vector<Digest> out(8);
  for (auto _ : state) {
    hash_records({}, messages, size, out, path);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * messages.size()));
}

BENCHMARK_CAPTURE(node_hashes, scalar, HashPath::Scalar);
BENCHMARK_CAPTURE(node_hashes, avx2, HashPath::Avx2);
BENCHMARK_CAPTURE(node_hashes, avx512, HashPath::Avx512);
BENCHMARK_CAPTURE(mebibyte_messages, scalar, HashPath::Scalar);
BENCHMARK_CAPTURE(mebibyte_messages, avx2, HashPath::Avx2);
BENCHMARK_CAPTURE(mebibyte_messages, avx512, HashPath::Avx512);

}  // namespace

BENCHMARK_MAIN();
