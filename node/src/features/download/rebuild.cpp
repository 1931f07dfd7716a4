#include "features/download/rebuild.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include "base/error.hpp"

namespace vortan::features::download {
namespace {

namespace stream = codec::stream;

constexpr std::uint64_t kSealedChunk = stream::CHUNK_SIZE + stream::TAG_LEN;

// Gathers the sealed chunks of the stream from pieces that arrive in any order, and opens each one
// as soon as all of its bytes are in. The header must come first (the first piece of shard 0).
class ChunkAssembler {
 public:
  ChunkAssembler(stream::Key key, std::uint64_t data_len, const PlaintextSink& sink)
      : key_(key), data_len_(data_len), sink_(sink) {}

  // The piece of the stream at `position`; bytes past the stream's end are the last shard's zeros.
  void feed(std::uint64_t position, core::ByteSlice bytes) {
    if (!decryptor_) open(position, bytes);
    const std::uint64_t end = std::min(position + bytes.size(), stream_len_);
    std::uint64_t at = std::max<std::uint64_t>(position, stream::HEADER_LEN);
    while (at < end) {
      const std::uint64_t index = (at - stream::HEADER_LEN) / kSealedChunk;
      const std::uint64_t chunk_start = stream::HEADER_LEN + index * kSealedChunk;
      const auto range = *stream::chunk_range(plaintext_len_, index);
      const std::uint64_t sealed_len = range.plaintext_len + stream::TAG_LEN;
      const std::uint64_t take = std::min(end, chunk_start + sealed_len) - at;
      Pending& pending = pending_for(index, sealed_len);
      std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at - position), take,
                  pending.sealed.begin() + static_cast<std::ptrdiff_t>(at - chunk_start));
      pending.filled += take;
      if (pending.filled == sealed_len) finish_chunk(index, range.plaintext_len);
      at += take;
    }
  }

  std::uint64_t plaintext_len() const { return plaintext_len_; }
  // Every chunk was opened: none is left waiting for bytes.
  bool complete() const { return decryptor_ && pending_.empty() && opened_ == stream::chunk_count(plaintext_len_); }

 private:
  struct Pending {
    std::vector<std::uint8_t> sealed;
    std::uint64_t filled = 0;
  };

  void open(std::uint64_t position, core::ByteSlice bytes) {
    if (position != 0 || bytes.size() < stream::HEADER_LEN) throw NodeError(codec::Error::format("header"));
    try {
      const auto header = stream::StreamHeader::parse(bytes);
      plaintext_len_ = header.plaintext_len;
      stream_len_ = stream::encrypted_len(plaintext_len_);
      if (data_len_ < stream_len_) throw NodeError::storage("The encrypted file is shorter than its header.");
      decryptor_.emplace(stream::StreamDecryptor::open(key_, bytes.first(stream::HEADER_LEN)));
    } catch (const codec::Error& error) {
      throw NodeError(error);
    }
  }

  Pending& pending_for(std::uint64_t index, std::uint64_t sealed_len) {
    auto found = pending_.find(index);
    if (found != pending_.end()) return found->second;
    Pending pending;
    // Buffers of opened chunks are taken again, so a long file costs no fresh memory per chunk.
    if (!spare_.empty()) {
      pending.sealed = std::move(spare_.back());
      spare_.pop_back();
    }
    pending.sealed.resize(sealed_len);
    return pending_.emplace(index, std::move(pending)).first->second;
  }

  void finish_chunk(std::uint64_t index, std::uint64_t plaintext_len) {
    auto node = pending_.extract(index);
    plain_.resize(plaintext_len);
    try {
      decryptor_->open_chunk_into(index, node.mapped().sealed, plain_);
    } catch (const codec::Error& error) {
      throw NodeError(error);
    }
    sink_(index * stream::CHUNK_SIZE, plain_);
    ++opened_;
    spare_.push_back(std::move(node.mapped().sealed));
  }

  stream::Key key_;
  std::uint64_t data_len_;
  const PlaintextSink& sink_;
  std::optional<stream::StreamDecryptor> decryptor_;
  std::uint64_t plaintext_len_ = 0;
  std::uint64_t stream_len_ = 0;
  std::map<std::uint64_t, Pending> pending_;
  std::vector<std::vector<std::uint8_t>> spare_;
  std::vector<std::uint8_t> plain_;
  std::uint64_t opened_ = 0;
};

}  // namespace

ShardSource memory_shard(std::uint32_t index, core::ByteSlice bytes) {
  return ShardSource{index, [bytes](std::uint64_t offset, std::size_t length, std::vector<std::uint8_t>&) {
                       return bytes.subspan(offset, length);
                     }};
}

std::uint64_t rebuild_job(const stream::Layout& layout, std::span<const ShardSource> shards, stream::Key file_key,
                          const PlaintextSink& sink) {
  const std::uint32_t k = layout.k;
  const std::uint64_t shard_bytes = layout.shard_bytes;
  ChunkAssembler assembler(file_key, std::uint64_t{k} * shard_bytes, sink);
  // k comes from the order: the column is sized only once k shards are in hand.
  if (shards.size() < k) throw NodeError(codec::Error::not_enough_shards());
  std::vector<std::vector<std::uint8_t>> scratch(shards.size());
  std::vector<stream::IndexedShard> pieces(shards.size());
  // One column buffer for the whole rebuild: fresh memory per column costs more than decoding it.
  std::vector<std::uint8_t> column(static_cast<std::size_t>(std::uint64_t{k} * std::min(kRebuildColumn, shard_bytes)));
  std::vector<std::span<std::uint8_t>> outputs(k);
  // Column by column: each gives every data shard's bytes at the same offset, which lie in k places
  // of the stream; the chunks they complete are opened at once.
  for (std::uint64_t offset = 0; offset < shard_bytes || offset == 0; offset += kRebuildColumn) {
    const std::uint64_t width = std::min(kRebuildColumn, shard_bytes - offset);
    for (std::size_t i = 0; i < shards.size(); ++i) {
      pieces[i] = {shards[i].index, shards[i].read(offset, static_cast<std::size_t>(width), scratch[i])};
    }
    for (std::uint32_t i = 0; i < k; ++i) outputs[i] = std::span(column).subspan(i * width, width);
    try {
      stream::decode_shards_into(stream::Layout{k, layout.n, width, std::uint64_t{k} * width}, pieces, outputs);
    } catch (const codec::Error& error) {
      throw NodeError(error);
    }
    for (std::uint32_t i = 0; i < k; ++i) {
      assembler.feed(i * shard_bytes + offset, core::ByteSlice(column).subspan(i * width, width));
    }
    if (width == 0) break;
  }
  if (!assembler.complete()) throw NodeError::storage("The encrypted file is shorter than its header.");
  return assembler.plaintext_len();
}

}  // namespace vortan::features::download
