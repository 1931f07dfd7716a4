// The erasure layout of an order and its coder: a stream cut into k data shards of equal length
// (a non-zero multiple of 64, zero past the data) and 2k recovery shards, any k of which rebuild
// the data. The code is a systematic Cauchy Reed-Solomon code over GF(2^8) (ISA-L), fixed forever:
// recovery shards whose roots are on chain decode only with the construction that made them. It
// works byte column by byte column, so coding stripes of the shards gives the same bytes as coding
// them whole. Pure functions; failures are codec::Error.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vortan/codec/error.hpp"
#include "vortan/core/digest.hpp"

namespace vortan::codec::stream {

struct Layout {
  std::uint32_t k = 0;
  std::uint32_t n = 0;
  std::uint64_t shard_bytes = 0;
  std::uint64_t data_len = 0;

  // {k, 3k, ceil(data_len / k) (at least 1) rounded up to a multiple of 64, data_len}. Throws
  // InvalidParam "k phải >= 1" or "k quá lớn", or the coder's own Erasure refusal when the 3k shards
  // are more than it codes (k above 85).
  static Layout make(std::uint64_t data_len, std::uint32_t k);

  friend bool operator==(const Layout&, const Layout&) = default;
};

// The 2k recovery shards of the k data shards, in order. Throws InvalidParam "số mảnh gốc" or
// "độ dài mảnh", or Erasure with the coder's message (more than 255 shards in all).
std::vector<std::vector<std::uint8_t>> encode_shards(std::uint32_t k, std::span<const core::ByteSlice> data_shards);
// The same into 2k buffers of the data shards' length that the caller reuses from stripe to stripe.
// Throws InvalidParam "độ dài mảnh" when their number or lengths differ.
void encode_shards_into(std::uint32_t k, std::span<const core::ByteSlice> data_shards,
                        std::span<const std::span<std::uint8_t>> recovery_shards);

struct IndexedShard {
  std::uint32_t index;
  core::ByteSlice bytes;
};

// The data (min(data_len, k·shard_bytes) bytes) from any k distinct shards; a shard listed twice
// counts once, the later copy winning. Throws InvalidParam "độ dài mảnh" or "chỉ số mảnh" at the
// first bad shard in list order, NotEnoughShards, or Erasure with the coder's message.
std::vector<std::uint8_t> decode_shards(const Layout& layout, std::span<const IndexedShard> shards);
// The k data shards into k buffers of shard_bytes that the caller reuses (data shard i into
// buffer i), for a rebuild that decodes column by column. Throws what decode_shards throws, and
// InvalidParam "độ dài mảnh" when the buffers' number or lengths differ.
void decode_shards_into(const Layout& layout, std::span<const IndexedShard> shards,
                        std::span<const std::span<std::uint8_t>> data_shards);

}  // namespace vortan::codec::stream
