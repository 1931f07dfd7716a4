// Sealing and opening the encrypted file stream: 1 MiB chunks with AES-256-GCM.
#include <benchmark/benchmark.h>

#include <vector>

#include "vortan/codec/stream/encrypted_stream.hpp"

namespace {

namespace stream = vortan::codec::stream;

constexpr std::uint64_t plaintext_len = 64 << 20;
const std::array<std::uint8_t, 32> key{7};
const stream::NoncePrefix prefix{1, 2, 3, 4, 5, 6, 7};

// Each call returns a fresh vector, so the measured rate includes an allocation per chunk as well
// as the cipher.
void seal_chunks(benchmark::State& state) {
  const stream::StreamEncryptor encryptor(key, prefix, plaintext_len);
  const std::vector<std::uint8_t> chunk(stream::CHUNK_SIZE, 0x3c);
  std::uint64_t index = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(encryptor.seal_chunk(index, chunk).data());
    // 64 MiB is exactly 64 full chunks, so after index 63 comes (63 + 1) % 64 = 0. A larger index
    // would be refused, and a full-size chunk fits every index.
    index = (index + 1) % stream::chunk_count(plaintext_len);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream::CHUNK_SIZE));
}

void decrypt_whole_stream(benchmark::State& state) {
  const stream::StreamEncryptor encryptor(key, prefix, plaintext_len);
  std::vector<std::uint8_t> sealed(stream::encrypted_len(plaintext_len));
  std::copy(encryptor.header().begin(), encryptor.header().end(), sealed.begin());
  const std::vector<std::uint8_t> chunk(stream::CHUNK_SIZE, 0x3c);
  // The stream is sealed once, outside the timed loop. Chunk i lands at 52 + i·(2^20 + 16), so
  // chunk 1 starts at 1,048,644, right behind the tag of chunk 0.
  for (std::uint64_t i = 0; i < stream::chunk_count(plaintext_len); ++i) {
    const auto range = *stream::chunk_range(plaintext_len, i);
    const auto bytes = encryptor.seal_chunk(i, chunk);
    std::copy(bytes.begin(), bytes.end(), sealed.begin() + static_cast<std::ptrdiff_t>(range.offset));
  }
  for (auto _ : state) benchmark::DoNotOptimize(stream::decrypt_stream(key, sealed).data());
  // Counts plaintext only, without the header and tags, which keeps the rate comparable with
  // seal_chunks.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plaintext_len));
}

BENCHMARK(seal_chunks);
BENCHMARK(decrypt_whole_stream)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
