// Erasure coding of 1 MiB stripes: 2k recovery stripes from k data stripes (bytes per second of
// data stripes), and the rebuild of every data shard from recovery shards only (the decoder's
// worst case).
#include <benchmark/benchmark.h>

#include <vector>

#include "vortan/codec/stream/erasure.hpp"

namespace {

namespace stream = vortan::codec::stream;
using vortan::core::ByteSlice;

constexpr std::uint64_t stripe = 1 << 20;

std::vector<std::vector<std::uint8_t>> data_stripes(std::uint32_t k) {
  std::vector<std::vector<std::uint8_t>> stripes(k, std::vector<std::uint8_t>(stripe));
  for (std::uint32_t i = 0; i < k; ++i) {
    for (std::uint64_t b = 0; b < stripe; ++b) stripes[i][b] = static_cast<std::uint8_t>(b * 31 + i);
  }
  return stripes;
}

void encode(benchmark::State& state) {
  const auto k = static_cast<std::uint32_t>(state.range(0));
  const auto stripes = data_stripes(k);
  const std::vector<ByteSlice> slices(stripes.begin(), stripes.end());
  // Recovery stripes go into buffers reused from stripe to stripe, as the upload does.
  std::vector<std::vector<std::uint8_t>> recovery(2 * k, std::vector<std::uint8_t>(stripe));
  const std::vector<std::span<std::uint8_t>> outputs(recovery.begin(), recovery.end());
  for (auto _ : state) {
    stream::encode_shards_into(k, slices, outputs);
    benchmark::DoNotOptimize(recovery.front().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k * stripe));
}

void decode_from_recovery(benchmark::State& state) {
  const auto k = static_cast<std::uint32_t>(state.range(0));
  const auto stripes = data_stripes(k);
  const std::vector<ByteSlice> slices(stripes.begin(), stripes.end());
  const auto recovery = stream::encode_shards(k, slices);
  const stream::Layout layout{k, 3 * k, stripe, k * stripe};
  std::vector<stream::IndexedShard> shards;
  for (std::uint32_t j = 0; j < k; ++j) shards.push_back({k + j, recovery[j]});
  for (auto _ : state) benchmark::DoNotOptimize(stream::decode_shards(layout, shards).data());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k * stripe));
}

BENCHMARK(encode)->Arg(4)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(decode_from_recovery)->Arg(4)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
