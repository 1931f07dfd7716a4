/*
 * Computes Keccak-256 with Crypto++. The overloads all end in the span version, which feeds one
 * sponge slice by slice, so "ab", "c" and "a", "bc" give the same digest.
 */
#include "vortan/core/merkle/keccak.hpp"

#include <crypto++/keccak.h>

namespace vortan::core::merkle {

Digest keccak256_concat(std::span<const ByteSlice> slices) noexcept {
  CryptoPP::Keccak_256 sponge;
  for (const ByteSlice& slice : slices) {
    // An empty slice adds nothing and its data() may be null.
    if (!slice.empty()) sponge.Update(slice.data(), slice.size());
  }
  Digest digest;
  sponge.Final(digest.data());
  return digest;
}

Digest keccak256_concat(std::initializer_list<ByteSlice> slices) noexcept {
  return keccak256_concat(std::span<const ByteSlice>(slices.begin(), slices.size()));
}

Digest keccak256(ByteSlice data) noexcept { return keccak256_concat({data}); }

Digest keccak256(std::string_view text) noexcept { return keccak256_concat({bytes_of(text)}); }

}  // namespace vortan::core::merkle
