#include "features/offers/service.hpp"

#include <algorithm>
#include <array>

#include "vortan/core/arithmetic.hpp"
#include "vortan/core/merkle/keccak.hpp"

namespace vortan::features::offers::service {
namespace {

constexpr std::uint32_t kDraws = 8;

template <class T>
void put_big_endian(std::uint8_t* out, T value) {
  for (std::size_t i = sizeof(T); i-- > 0;) {
    out[i] = static_cast<std::uint8_t>(value & 0xff);
    value >>= 8;
  }
}

}  // namespace

std::vector<std::uint64_t> check_leaf_indices(std::span<const std::uint8_t, 32> seed, std::uint64_t order_id,
                                              std::uint32_t slot, std::uint64_t leaf_count) {
  const std::uint64_t modulus = std::max<std::uint64_t>(leaf_count, 1);
  std::array<std::uint8_t, 48> input{};
  std::copy(seed.begin(), seed.end(), input.begin());
  put_big_endian(input.data() + 32, order_id);
  put_big_endian(input.data() + 40, slot);
  std::vector<std::uint64_t> indices;
  indices.reserve(kDraws);
  for (std::uint32_t draw = 0; draw < kDraws; ++draw) {
    put_big_endian(input.data() + 44, draw);
    const auto hash = core::merkle::keccak256(core::ByteSlice(input));
    core::u128 rest = 0;
    for (const std::uint8_t byte : hash) rest = (rest * 256 + byte) % modulus;
    const auto index = static_cast<std::uint64_t>(rest);
    const auto at = std::lower_bound(indices.begin(), indices.end(), index);
    if (at == indices.end() || *at != index) indices.insert(at, index);
  }
  return indices;
}

}  // namespace vortan::features::offers::service
