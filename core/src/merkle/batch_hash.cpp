#include "vortan/core/merkle/batch_hash.hpp"

#include <atomic>

#include "keccak_avx2.hpp"
#include "vortan/core/merkle/keccak.hpp"

namespace vortan::core::merkle {

namespace {

bool processor_has_avx2() noexcept {
  // Also checks that the system saves the YMM registers.
  return __builtin_cpu_supports("avx2") != 0;
}

void hash_scalar(ByteSlice prefix, ByteSlice records, std::size_t record_len, std::span<Digest> out) noexcept {
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = keccak256_concat({prefix, records.subspan(i * record_len, record_len)});
  }
}

}  // namespace

HashPath fastest_hash_path() noexcept {
  static const HashPath path = processor_has_avx2() ? HashPath::MultiBuffer : HashPath::Scalar;
  return path;
}

namespace {

std::atomic<HashPath>& chosen_path() noexcept {
  static std::atomic<HashPath> path{fastest_hash_path()};
  return path;
}

}  // namespace

HashPath hash_path() noexcept { return chosen_path().load(std::memory_order_relaxed); }

void use_hash_path(HashPath path) noexcept {
  chosen_path().store(path == HashPath::MultiBuffer ? fastest_hash_path() : HashPath::Scalar,
                      std::memory_order_relaxed);
}

void hash_records(ByteSlice prefix, ByteSlice records, std::size_t record_len, std::span<Digest> out,
                  HashPath path) noexcept {
  if (path == HashPath::Scalar || fastest_hash_path() == HashPath::Scalar) {
    hash_scalar(prefix, records, record_len, out);
    return;
  }
  const std::size_t count = out.size();
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const std::uint8_t* bodies[4];
    std::uint8_t* digests[4];
    for (std::size_t m = 0; m < 4; ++m) {
      bodies[m] = records.data() + (i + m) * record_len;
      digests[m] = out[i + m].data();
    }
    avx2::keccak256_x4(prefix.data(), prefix.size(), bodies, record_len, digests);
  }
  const std::size_t left = count - i;
  if (left == 1) {
    hash_scalar(prefix, records.subspan(i * record_len), record_len, out.subspan(i));
  } else if (left > 1) {
    // Two or three records still cost less as one four-way pass; the spare lanes repeat the last
    // record and their digests are discarded.
    Digest spare[4];
    const std::uint8_t* bodies[4];
    std::uint8_t* digests[4];
    for (std::size_t m = 0; m < 4; ++m) {
      const std::size_t record = m < left ? i + m : count - 1;
      bodies[m] = records.data() + record * record_len;
      digests[m] = m < left ? out[i + m].data() : spare[m].data();
    }
    avx2::keccak256_x4(prefix.data(), prefix.size(), bodies, record_len, digests);
  }
}

}  // namespace vortan::core::merkle
