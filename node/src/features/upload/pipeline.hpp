// The encode step of a preparation in one pass over the source: the calling thread seals the
// encrypted stream chunk by chunk, cuts it into the k data shards and codes the 2k recovery shards
// one stripe (at most 1 MiB of every shard) at a time, up to three stripes ahead of a pool of
// hashing threads that write each stripe to its shard file and hash it into the shard's group
// roots. Each chunk is sealed once, when the first stripe that reads it comes, and dropped after
// the last one, so the stream is never written out or read back. Memory: three stripe sets of n
// stripes, at most 3k + 2 sealed chunks, and the group roots (n · leaves / 128 digests).
// Blocking; one call per preparation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "features/upload/service.hpp"
#include "vortan/codec/stream/encrypted_stream.hpp"
#include "vortan/codec/stream/erasure.hpp"

namespace vortan::features::upload {

struct EncodeInput {
  std::filesystem::path source;
  std::uint64_t plaintext_len = 0;
  std::span<const std::uint8_t, 32> file_key;
  codec::stream::NoncePrefix nonce_prefix{};
  // For data_len = encrypted_len(plaintext_len).
  codec::stream::Layout layout;
  std::vector<std::filesystem::path> shard_paths;  // n, created or truncated here
  unsigned threads = 1;
};

// One root per shard, in index order, and the leaf count they share.
struct EncodedShards {
  std::vector<core::Digest> roots;
  std::uint64_t leaf_count = 0;
};

// The stripe length for n shards of that size: 1 MiB, less when n shards of three stripe sets
// would pass the memory budget, never below one group of leaves; at most the shard size.
std::uint64_t stripe_bytes(std::uint32_t n, std::uint64_t shard_bytes);

// Writes every shard file whole and forces it to disk; progress counts each stripe written and
// hashed. The cancel flag is read before every chunk, every stripe and every hashing task. Throws
// NodeError: Cancelled (which wins over any other failure), Conflict when the source ends early or
// cannot be opened, the codec's errors, Storage for a file, memory or thread failure.
EncodedShards encode_to_shards(const EncodeInput& input, StepProgress& progress);

}  // namespace vortan::features::upload
