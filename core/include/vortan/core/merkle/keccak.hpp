// Keccak-256 as Ethereum defines it (padding domain byte 0x01, never SHA3-256's 0x06): the node's one
// hash function. Every digest of the node goes through keccak256_concat, which absorbs its slices one
// after another where they lie, as if they were one string, without joining them first.
// All functions are pure and safe to call from any number of threads.
#pragma once

#include <initializer_list>
#include <span>
#include <string_view>

#include "vortan/core/digest.hpp"

namespace vortan::core::merkle {

// The digest of the slices taken one after another. An empty list is the digest of the empty string.
Digest keccak256_concat(std::span<const ByteSlice> slices) noexcept;
Digest keccak256_concat(std::initializer_list<ByteSlice> slices) noexcept;

Digest keccak256(ByteSlice data) noexcept;
Digest keccak256(std::string_view text) noexcept;

}  // namespace vortan::core::merkle
