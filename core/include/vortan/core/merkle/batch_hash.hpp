// Keccak-256 of many equal-sized records behind one shared prefix, the shape of every Merkle leaf
// (0x00 then 32 bytes) and node (0x01 then 64 bytes). With AVX2 four records are hashed at once by
// our own multi-buffer Keccak-f[1600]; without it each record goes through keccak256_concat. Both
// paths give the same digests. Pure functions, safe from any number of threads.
#pragma once

#include <cstddef>
#include <span>

#include "vortan/core/digest.hpp"

namespace vortan::core::merkle {

enum class HashPath { Scalar, MultiBuffer };

// MultiBuffer when the processor (and the system) supports AVX2, else Scalar. Detected once.
HashPath fastest_hash_path() noexcept;

// The path that the tree builders use: the fastest unless a benchmark or test chose the other for
// the whole process. Choosing MultiBuffer without AVX2 keeps Scalar.
HashPath hash_path() noexcept;
void use_hash_path(HashPath path) noexcept;

// out[i] = keccak256_concat({prefix, records[i·record_len, (i + 1)·record_len)}).
// Requires: records.size() == record_len · out.size(). MultiBuffer falls back to Scalar where the
// processor lacks AVX2.
void hash_records(ByteSlice prefix, ByteSlice records, std::size_t record_len, std::span<Digest> out,
                  HashPath path = hash_path()) noexcept;

}  // namespace vortan::core::merkle
