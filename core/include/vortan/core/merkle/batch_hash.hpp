// Keccak-256 of many equal-sized records behind one shared prefix, the shape of every Merkle leaf
// (0x00 then 32 bytes) and node (0x01 then 64 bytes). With AVX-512 eight records are hashed at once
// by our own multi-buffer Keccak-f[1600], with AVX2 four; without either each record goes through
// keccak256_concat. Every path gives the same digests. Pure functions, safe from any number of
// threads.
#pragma once

#include <cstddef>
#include <span>

#include "vortan/core/digest.hpp"

namespace vortan::core::merkle {

// From the slowest to the fastest: Crypto++ one record at a time, four records at once on AVX2,
// eight at once on AVX-512 (F and VL), whose odd tails go four at a time, then one at a time.
enum class HashPath { Scalar, Avx2, Avx512 };

// The fastest path that the processor (and the system) supports. Detected once.
HashPath fastest_hash_path() noexcept;

// The path that the tree builders use: the fastest unless a benchmark or test chose an older one
// for the whole process. A path the processor lacks gives the fastest it has.
HashPath hash_path() noexcept;
void use_hash_path(HashPath path) noexcept;

// out[i] = keccak256_concat({prefix, records[i·record_len, (i + 1)·record_len)}).
// Requires: records.size() == record_len · out.size(). A path the processor lacks gives the fastest
// it has.
void hash_records(ByteSlice prefix, ByteSlice records, std::size_t record_len, std::span<Digest> out,
                  HashPath path = hash_path()) noexcept;

}  // namespace vortan::core::merkle
