#include "features/download/rebuild.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/error.hpp"
#include "base/sentences.hpp"
#include "base/files.hpp"

namespace vortan::features::download {
namespace {

namespace stream = codec::stream;

constexpr std::uint64_t kSealedChunk = stream::CHUNK_SIZE + stream::TAG_LEN;

// Threads that open chunks and write their plaintext beside the one that reads and decodes: the
// two halves take about as long, and the sink's writes wait on the page cache as well.
constexpr unsigned kOpeners = 3;

// Opens sealed chunks and hands their plaintext to the sink on threads of its own. At most two
// chunks per thread wait at once, so the memory stays fixed; the first failure stops the rest and
// is thrown to the feeding thread. The buffers of opened chunks come back for reuse.
class ChunkOpeners {
 public:
  ChunkOpeners(const stream::StreamDecryptor& decryptor, const PlaintextSink& sink)
      : decryptor_(decryptor), sink_(sink) {
    for (unsigned i = 0; i < kOpeners; ++i) threads_.emplace_back([this] { work(); });
  }
  ~ChunkOpeners() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (auto& thread : threads_) thread.join();
  }
  ChunkOpeners(const ChunkOpeners&) = delete;
  ChunkOpeners& operator=(const ChunkOpeners&) = delete;

  // Queues the chunk; waits while the queue is full. Throws an opener's failure.
  void open(std::uint64_t index, std::uint64_t plaintext_len, std::vector<std::uint8_t> sealed) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return failure_ || queued_.size() < 2 * kOpeners; });
    if (failure_) std::rethrow_exception(failure_);
    queued_.push_back({index, plaintext_len, std::move(sealed)});
    ++pending_;
    lock.unlock();
    ready_.notify_one();
  }

  // Waits until every queued chunk is written. Throws an opener's failure.
  void finish() {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return failure_ || pending_ == 0; });
    if (failure_) std::rethrow_exception(failure_);
  }

  // The buffer of a chunk already opened, or none.
  std::vector<std::uint8_t> spare() {
    std::lock_guard lock(mutex_);
    if (spare_.empty()) return {};
    auto buffer = std::move(spare_.back());
    spare_.pop_back();
    return buffer;
  }

 private:
  struct Job {
    std::uint64_t index;
    std::uint64_t plaintext_len;
    std::vector<std::uint8_t> sealed;
  };

  void work() {
    // Aligned, so that a sink that writes around the page cache can take whole chunks that way.
    const files::AlignedBytes plain = files::aligned_bytes(stream::CHUNK_SIZE);
    std::unique_lock lock(mutex_);
    while (true) {
      ready_.wait(lock, [&] { return stopping_ || !queued_.empty(); });
      if (queued_.empty()) return;
      Job job = std::move(queued_.front());
      queued_.pop_front();
      const bool failed = failure_ != nullptr || stopping_;
      lock.unlock();
      room_.notify_all();
      std::exception_ptr error;
      if (!failed) {
        try {
          const std::span<std::uint8_t> out(plain.get(), static_cast<std::size_t>(job.plaintext_len));
          try {
            decryptor_.open_chunk_into(job.index, job.sealed, out);
          } catch (const codec::Error& codec_error) {
            throw NodeError(codec_error);
          }
          sink_(job.index * stream::CHUNK_SIZE, out);
        } catch (...) {
          error = std::current_exception();
        }
      }
      lock.lock();
      if (error && !failure_) failure_ = error;
      spare_.push_back(std::move(job.sealed));
      --pending_;
      room_.notify_all();
    }
  }

  const stream::StreamDecryptor& decryptor_;
  const PlaintextSink& sink_;
  std::mutex mutex_;  // guards everything below it
  std::condition_variable ready_;  // a job queued, or stopping
  std::condition_variable room_;   // a job taken or done, or a failure
  std::deque<Job> queued_;
  std::vector<std::vector<std::uint8_t>> spare_;
  std::size_t pending_ = 0;  // queued or being opened
  std::exception_ptr failure_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;  // last: they start once everything above is in place
};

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
  // Waits until every chunk handed to the openers is written; throws the first failure.
  void finish() {
    if (openers_) openers_->finish();
  }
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
      if (data_len_ < stream_len_) throw NodeError::storage(std::string(sentence::kEncryptedFileShort));
      decryptor_.emplace(stream::StreamDecryptor::open(key_, bytes.first(stream::HEADER_LEN)));
    } catch (const codec::Error& error) {
      throw NodeError(error);
    }
    openers_.emplace(*decryptor_, sink_);
  }

  Pending& pending_for(std::uint64_t index, std::uint64_t sealed_len) {
    auto found = pending_.find(index);
    if (found != pending_.end()) return found->second;
    Pending pending;
    // Buffers of opened chunks are taken again, so a long file costs no fresh memory per chunk.
    pending.sealed = openers_->spare();
    pending.sealed.resize(sealed_len);
    return pending_.emplace(index, std::move(pending)).first->second;
  }

  void finish_chunk(std::uint64_t index, std::uint64_t plaintext_len) {
    auto node = pending_.extract(index);
    openers_->open(index, plaintext_len, std::move(node.mapped().sealed));
    ++opened_;
  }

  stream::Key key_;
  std::uint64_t data_len_;
  const PlaintextSink& sink_;
  std::optional<stream::StreamDecryptor> decryptor_;
  std::uint64_t plaintext_len_ = 0;
  std::uint64_t stream_len_ = 0;
  std::map<std::uint64_t, Pending> pending_;
  std::uint64_t opened_ = 0;
  std::optional<ChunkOpeners> openers_;  // after the decryptor they use, so that they stop first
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
  assembler.finish();
  if (!assembler.complete()) throw NodeError::storage(std::string(sentence::kEncryptedFileShort));
  return assembler.plaintext_len();
}

}  // namespace vortan::features::download
