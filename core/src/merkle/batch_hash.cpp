#include "vortan/core/merkle/batch_hash.hpp"

#include <algorithm>
#include <atomic>

#include "keccak_avx2.hpp"
#include "keccak_avx512.hpp"
#include "vortan/core/merkle/keccak.hpp"

namespace vortan::core::merkle {

namespace {

// Also checks that the system saves the registers: YMM for AVX2, ZMM and the mask registers for
// AVX-512. The eight-way path leaves its tails to the four-way one, so it needs both.
HashPath detect_hash_path() noexcept {
  if (__builtin_cpu_supports("avx2") == 0) return HashPath::Scalar;
  if (__builtin_cpu_supports("avx512f") == 0 || __builtin_cpu_supports("avx512vl") == 0) return HashPath::Avx2;
  return HashPath::Avx512;
}

HashPath supported(HashPath path) noexcept { return std::min(path, fastest_hash_path()); }

void hash_scalar(ByteSlice prefix, ByteSlice records, std::size_t record_len, std::span<Digest> out) noexcept {
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = keccak256_concat({prefix, records.subspan(i * record_len, record_len)});
  }
}

using Kernel = void (*)(const std::uint8_t*, std::size_t, const std::uint8_t* const*, std::size_t,
                        std::uint8_t* const*) noexcept;

// Hashes the records in whole batches of `Width` and returns how many that was. With
// `spare_lanes`, a last batch of more than one record but fewer than `Width` is hashed too: its
// spare lanes repeat the last record and their digests are discarded, since a pass costs less than
// hashing two or three records one at a time.
template <std::size_t Width>
std::size_t hash_batches(Kernel kernel, ByteSlice prefix, ByteSlice records, std::size_t record_len,
                         std::span<Digest> out, bool spare_lanes) noexcept {
  const std::size_t count = out.size();
  const std::size_t passes = spare_lanes && count % Width > 1 ? count / Width + 1 : count / Width;
  Digest spare[Width];
  for (std::size_t pass = 0; pass < passes; ++pass) {
    const std::uint8_t* bodies[Width];
    std::uint8_t* digests[Width];
    for (std::size_t m = 0; m < Width; ++m) {
      const std::size_t record = pass * Width + m;
      bodies[m] = records.data() + std::min(record, count - 1) * record_len;
      digests[m] = record < count ? out[record].data() : spare[m].data();
    }
    kernel(prefix.data(), prefix.size(), bodies, record_len, digests);
  }
  return std::min(passes * Width, count);
}

}  // namespace

HashPath fastest_hash_path() noexcept {
  static const HashPath path = detect_hash_path();
  return path;
}

namespace {

std::atomic<HashPath>& chosen_path() noexcept {
  static std::atomic<HashPath> path{fastest_hash_path()};
  return path;
}

}  // namespace

HashPath hash_path() noexcept { return chosen_path().load(std::memory_order_relaxed); }

void use_hash_path(HashPath path) noexcept { chosen_path().store(supported(path), std::memory_order_relaxed); }

void hash_records(ByteSlice prefix, ByteSlice records, std::size_t record_len, std::span<Digest> out,
                  HashPath path) noexcept {
  path = supported(path);
  std::size_t done = 0;
  if (path == HashPath::Avx512) {
    done = hash_batches<8>(avx512::keccak256_x8, prefix, records, record_len, out, false);
  }
  if (path >= HashPath::Avx2) {
    done += hash_batches<4>(avx2::keccak256_x4, prefix, records.subspan(done * record_len), record_len,
                            out.subspan(done), true);
  }
  hash_scalar(prefix, records.subspan(done * record_len), record_len, out.subspan(done));
}

}  // namespace vortan::core::merkle
