// The last step of a download: any k verified shards of an order become the file. The shards are
// decoded one column of at most 1 MiB at a time; each chunk of the encrypted stream is opened as
// soon as its bytes are in and its plaintext handed to the sink at its place in the file, on a few
// threads of the rebuild's own beside the one that decodes. Memory is the column (k pieces), the
// chunks that straddle a column's end or a shard's end, and two chunks per opening thread, whatever
// the size of the file. Blocking: run it on the blocking pool; the sources are read from the
// calling thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "vortan/codec/stream/encrypted_stream.hpp"
#include "vortan/codec/stream/erasure.hpp"
#include "vortan/core/digest.hpp"

namespace vortan::features::download {

// The widest column the rebuild decodes at once, per shard.
inline constexpr std::uint64_t kRebuildColumn = 1 << 20;

// One verified shard as the rebuild reads it: `read(offset, length, scratch)` gives the shard's
// bytes [offset, offset + length), either a view of bytes the source holds or `scratch` filled
// with them. Requires: the source holds at least the layout's shard_bytes bytes.
struct ShardSource {
  std::uint32_t index = 0;
  std::function<core::ByteSlice(std::uint64_t offset, std::size_t length, std::vector<std::uint8_t>& scratch)> read;
};

// A source over bytes the caller keeps alive for the rebuild.
ShardSource memory_shard(std::uint32_t index, core::ByteSlice bytes);

// Where the plaintext goes: bytes at their offset in the file, each chunk once, in no fixed order,
// from several threads at once.
using PlaintextSink = std::function<void(std::uint64_t offset, core::ByteSlice bytes)>;

// Rebuilds the encrypted stream from the shards (k · shard_bytes of data, of which the header's
// length is the stream), checks the key against the header's commitment and every chunk's tag,
// and writes the plaintext through the sink. Returns the plaintext's length. A failure can come
// after part of the plaintext was written: the caller discards what the sink holds. Throws
// NodeError: Codec (decoding, the header, the key commitment, a chunk's tag), Storage "The
// encrypted file is shorter than its header.", and what the sink throws.
std::uint64_t rebuild_job(const codec::stream::Layout& layout, std::span<const ShardSource> shards,
                          codec::stream::Key file_key, const PlaintextSink& sink);

}  // namespace vortan::features::download
