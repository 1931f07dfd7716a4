#include "features/upload/pipeline.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "base/files.hpp"
#include "vortan/core/merkle/tree.hpp"

namespace vortan::features::upload {
namespace {

namespace merkle = core::merkle;
namespace stream = codec::stream;
using core::ByteSlice;
using core::Digest;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMaxStripe = std::uint64_t{1} << 20;
// Three stripe sets of n stripes stay within this, whatever n.
constexpr std::uint64_t kStripeBudget = std::uint64_t{192} << 20;
// The longest group of leaves (128 leaves of 32 bytes): stripes are whole groups.
constexpr std::uint64_t kGroupBytes = std::uint64_t{32} << merkle::group_height_cap;
// Stripe sets in flight: the calling thread seals and codes ahead while the pool hashes.
constexpr int kSetsInFlight = 3;

NodeError system_failure(int error, const std::string& what) {
  return NodeError::storage(what + ": " + std::strerror(error));
}

// The source, read by position.
class PositionalFile {
 public:
  PositionalFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  ~PositionalFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  PositionalFile(const PositionalFile&) = delete;
  PositionalFile& operator=(const PositionalFile&) = delete;

  // Exactly out.size() bytes at offset; false when the file ends first.
  bool read_exact(std::uint64_t offset, std::span<std::uint8_t> out) const {
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t got = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw system_failure(errno, path_.string());
      if (got == 0) return false;
      done += static_cast<std::size_t>(got);
    }
    return true;
  }

 private:
  int fd_;
  std::filesystem::path path_;
};

// A shard file, written by position from several threads at once, around the page cache where it
// can: the shards are not read again here.
using ShardOutput = files::DirectOutput;

// Long-lived pipeline memory on transparent huge pages: on a virtual machine a fault on a fresh
// 4 KiB page can cost more than hashing it, and these buffers are reused for the whole pass.
class HugeBuffer {
 public:
  explicit HugeBuffer(std::size_t size) : size_(std::max<std::size_t>(1, (size + kHugePage - 1) / kHugePage) * kHugePage) {
    void* memory = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw system_failure(errno, "memory for the shards");
    data_ = static_cast<std::uint8_t*>(memory);
    ::madvise(data_, size_, MADV_HUGEPAGE);
  }
  ~HugeBuffer() { ::munmap(data_, size_); }
  HugeBuffer(const HugeBuffer&) = delete;
  HugeBuffer& operator=(const HugeBuffer&) = delete;

  std::span<std::uint8_t> slice(std::size_t offset, std::size_t length) const { return {data_ + offset, length}; }

 private:
  static constexpr std::size_t kHugePage = std::size_t{2} << 20;
  std::size_t size_;
  std::uint8_t* data_ = nullptr;
};

// The first failure of any thread of the pass. Guards itself.
class FirstFailure {
 public:
  bool failed() const noexcept { return failed_.load(std::memory_order_acquire); }
  void record(NodeError error) {
    std::lock_guard lock(mutex_);
    if (!error_) error_ = std::move(error);
    failed_.store(true, std::memory_order_release);
  }
  // The exception in flight, as the node error it carries.
  void record_current() {
    auto error = NodeError::from_current_exception();
    record(error ? std::move(*error) : NodeError::storage("A fingerprint thread stopped unexpectedly."));
  }
  std::optional<NodeError> take() {
    std::lock_guard lock(mutex_);
    return std::move(error_);
  }

 private:
  std::atomic<bool> failed_{false};
  std::mutex mutex_;  // guards error_
  std::optional<NodeError> error_;
};

// A fixed set of threads taking tasks in order; wait() returns once a group's tasks are done. The
// destructor runs what is still queued, then joins.
class HashingPool {
 public:
  struct Group {
    std::atomic<int> left{0};
  };

  explicit HashingPool(unsigned threads) {
    try {
      for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
    } catch (const std::system_error& error) {
      stop();
      throw NodeError::storage(error.what());
    }
  }
  ~HashingPool() { stop(); }
  HashingPool(const HashingPool&) = delete;
  HashingPool& operator=(const HashingPool&) = delete;

  void submit(Group& group, std::function<void()> task) {
    group.left.fetch_add(1);
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back([&group, task = std::move(task)] {
        task();
        if (group.left.fetch_sub(1) == 1) group.left.notify_all();
      });
    }
    ready_.notify_one();
  }
  static void wait(Group& group) {
    for (int left = group.left.load(); left != 0; left = group.left.load()) group.left.wait(left);
  }

 private:
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (auto& worker : workers_) worker.join();
    workers_.clear();
  }
  void work() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  std::mutex mutex_;  // guards tasks_ and stopping_
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// The shape of the pass: the layout, the stripes and the tree's groups.
struct Plan {
  std::uint64_t plaintext_len;
  stream::Layout layout;
  std::uint64_t stripe;
  std::uint64_t stripes;
  std::uint64_t leaves;
  std::uint32_t h;
  std::uint64_t group_bytes;

  Plan(std::uint64_t plaintext, const stream::Layout& shape)
      : plaintext_len(plaintext), layout(shape), stripe(stripe_bytes(shape.n, shape.shard_bytes)) {
    stripes = (layout.shard_bytes + stripe - 1) / stripe;
    leaves = merkle::leaf_count(layout.shard_bytes);
    h = merkle::group_height(leaves, merkle::group_height_cap);
    group_bytes = std::uint64_t{32} << h;
  }
  std::uint64_t stripe_length(std::uint64_t s) const { return std::min(stripe, layout.shard_bytes - s * stripe); }
};

// Sealed chunks of the stream, sealed on demand in the order the stripes need them and dropped
// after the last stripe that reads them. A stripe reads at most two chunks of each data shard and
// keeps at most one for the next stripe.
class ChunkCache {
 public:
  ChunkCache(const Plan& plan, const stream::StreamEncryptor& encryptor, const PositionalFile& source,
             StepProgress& progress)
      : plan_(plan), encryptor_(encryptor), source_(source), progress_(progress),
        slot_of_(stream::chunk_count(plan.plaintext_len), kNoSlot),
        slots_(std::min<std::size_t>(3 * std::size_t{plan.layout.k} + 2, slot_of_.size())),
        memory_(slots_ * kSealedSpan) {
    for (std::size_t slot = slots_; slot-- > 0;) free_.push_back(slot);
    plain_.reserve(std::min(plan.plaintext_len, stream::CHUNK_SIZE));
  }

  // Seals every chunk that stripe s of the data shards reads and is not sealed yet.
  void seal_for_stripe(std::uint64_t s) {
    for_each_chunk(s, [&](std::uint64_t c) {
      if (slot_of_[c] != kNoSlot) return;
      service::check_cancelled(progress_.job);
      if (free_.empty()) throw NodeError::storage("Invalid segment.");
      const auto range = stream::chunk_range(plan_.plaintext_len, c);
      if (!range) throw NodeError::storage("Invalid segment.");
      slot_of_[c] = free_.back();
      free_.pop_back();
      plain_.resize(range->plaintext_len);
      if (!source_.read_exact(c * stream::CHUNK_SIZE, plain_)) throw service::source_changed_error();
      encryptor_.seal_chunk_into(c, plain_, chunk(c));
    });
  }

  // Stream bytes [offset, offset + out.size()), zero past the stream's end.
  void read(std::uint64_t offset, std::span<std::uint8_t> out) const {
    const std::uint64_t stream_len = plan_.layout.data_len;
    std::size_t done = 0;
    while (done < out.size()) {
      const std::uint64_t at = offset + done;
      if (at >= stream_len) {
        std::memset(out.data() + done, 0, out.size() - done);
        return;
      }
      std::size_t take;
      if (at < stream::HEADER_LEN) {
        take = std::min<std::uint64_t>(out.size() - done, stream::HEADER_LEN - at);
        std::memcpy(out.data() + done, encryptor_.header().data() + at, take);
      } else {
        const std::uint64_t c = (at - stream::HEADER_LEN) / kSealedSpan;
        const std::uint64_t within = (at - stream::HEADER_LEN) % kSealedSpan;
        const auto sealed = chunk(c);
        take = std::min<std::uint64_t>(out.size() - done, sealed.size() - within);
        std::memcpy(out.data() + done, sealed.data() + within, take);
      }
      done += take;
    }
  }

  // Drops the chunks that no stripe after s reads.
  void release_after_stripe(std::uint64_t s) {
    for_each_chunk(s, [&](std::uint64_t c) {
      if (slot_of_[c] != kNoSlot && last_stripe(c) <= s) {
        free_.push_back(slot_of_[c]);
        slot_of_[c] = kNoSlot;
      }
    });
  }

 private:
  static constexpr std::uint64_t kSealedSpan = stream::CHUNK_SIZE + stream::TAG_LEN;
  static constexpr std::size_t kNoSlot = ~std::size_t{0};

  std::span<std::uint8_t> chunk(std::uint64_t c) const {
    const auto range = *stream::chunk_range(plan_.plaintext_len, c);
    return memory_.slice(slot_of_[c] * kSealedSpan, range.plaintext_len + stream::TAG_LEN);
  }
  template <typename Visit>
  void for_each_chunk(std::uint64_t s, Visit visit) {
    const std::uint64_t length = plan_.stripe_length(s);
    for (std::uint32_t i = 0; i < plan_.layout.k; ++i) {
      const std::uint64_t begin = i * plan_.layout.shard_bytes + s * plan_.stripe;
      const std::uint64_t from = std::max<std::uint64_t>(begin, stream::HEADER_LEN);
      const std::uint64_t to = std::min(begin + length, plan_.layout.data_len);
      if (from >= to) continue;
      for (std::uint64_t c = (from - stream::HEADER_LEN) / kSealedSpan; c <= (to - 1 - stream::HEADER_LEN) / kSealedSpan;
           ++c) {
        visit(c);
      }
    }
  }
  // The last stripe that reads any byte of chunk c.
  std::uint64_t last_stripe(std::uint64_t c) const {
    const std::uint64_t begin = stream::HEADER_LEN + c * kSealedSpan;
    const std::uint64_t end = std::min(begin + kSealedSpan, plan_.layout.data_len);
    std::uint64_t last = 0;
    for (std::uint64_t at = begin; at < end;) {
      const std::uint64_t piece_end = std::min(end, (at / plan_.layout.shard_bytes + 1) * plan_.layout.shard_bytes);
      last = std::max(last, ((piece_end - 1) % plan_.layout.shard_bytes) / plan_.stripe);
      at = piece_end;
    }
    return last;
  }

  const Plan& plan_;
  const stream::StreamEncryptor& encryptor_;
  const PositionalFile& source_;
  StepProgress& progress_;
  std::vector<std::size_t> slot_of_;
  std::size_t slots_;
  HugeBuffer memory_;
  std::vector<std::size_t> free_;
  std::vector<std::uint8_t> plain_;
};

// The stripes of all n shards at one stripe offset, in memory kept from use to use.
struct StripeSet {
  StripeSet(std::uint32_t n, std::uint64_t stripe) : stripe(stripe), memory(n * stripe) {}
  std::span<std::uint8_t> shard(std::uint32_t i, std::uint64_t length) const { return memory.slice(i * stripe, length); }

  std::uint64_t stripe;
  HugeBuffer memory;
  HashingPool::Group hashed;
};

// Writes shard stripe s to its file and hashes it into the shard's group roots.
void write_and_hash(const Plan& plan, ByteSlice bytes, std::uint64_t s, std::vector<Digest>& roots,
                    const ShardOutput& file) {
  file.write_at(s * plan.stripe, bytes);
  const std::uint64_t first = s * plan.stripe / plan.group_bytes;
  const std::uint64_t whole = bytes.size() / plan.group_bytes;
  const auto whole_roots = merkle::subtree_roots(bytes.first(whole * plan.group_bytes), plan.h);
  std::copy(whole_roots.begin(), whole_roots.end(), roots.begin() + static_cast<std::ptrdiff_t>(first));
  if (whole * plan.group_bytes < bytes.size()) {
    std::vector<std::uint8_t> padded(plan.group_bytes, 0);
    std::memcpy(padded.data(), bytes.data() + whole * plan.group_bytes, bytes.size() - whole * plan.group_bytes);
    roots[first + whole] = merkle::subtree_root(padded, plan.h);
  }
}

std::unique_ptr<PositionalFile> open_source(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw service::source_changed_error();
  return std::make_unique<PositionalFile>(fd, path);
}

std::vector<std::unique_ptr<ShardOutput>> create_shard_files(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::unique_ptr<ShardOutput>> files;
  for (const auto& path : paths) files.push_back(std::make_unique<ShardOutput>(path, system_failure));
  return files;
}

// Everything one pass holds, in the order it must be released: the pool last declared, so that
// its threads finish their queued tasks before the memory those tasks use goes.
struct Pass {
  Pass(const EncodeInput& input, StepProgress& progress)
      : plan(input.plaintext_len, input.layout), encryptor(input.file_key, input.nonce_prefix, input.plaintext_len),
        source(open_source(input.source)), shards(create_shard_files(input.shard_paths)),
        chunks(plan, encryptor, *source, progress),
        group_roots(plan.layout.n, std::vector<Digest>(merkle::group_count(plan.leaves, plan.h))),
        pool(std::max(1U, input.threads)) {
    for (int i = 0; i < kSetsInFlight; ++i) {
      sets.push_back(std::make_unique<StripeSet>(plan.layout.n, plan.stripe_length(0)));
    }
  }
  ~Pass() { wait_all(); }
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;

  void wait_all() {
    for (auto& set : sets) HashingPool::wait(set->hashed);
  }

  Plan plan;
  stream::StreamEncryptor encryptor;
  std::unique_ptr<PositionalFile> source;
  std::vector<std::unique_ptr<ShardOutput>> shards;
  ChunkCache chunks;
  std::vector<std::vector<Digest>> group_roots;
  std::vector<std::unique_ptr<StripeSet>> sets;
  FirstFailure failure;
  HashingPool pool;
};

// A pool task that does nothing once the pass has failed or is cancelled, and records its own
// failure (a cancellation seen included) for the preparing thread.
template <class Body>
std::function<void()> guarded(Pass& pass, StepProgress& progress, Body body) {
  return [&pass, &progress, body = std::move(body)] {
    if (pass.failure.failed()) return;
    try {
      service::check_cancelled(progress.job);
      body();
    } catch (...) {
      pass.failure.record_current();
    }
  };
}

// The stripes of the data shards from the sealed stream, then the recovery stripes.
void code_stripe(Pass& pass, StripeSet& set, std::uint64_t s, StepProgress& progress) {
  const std::uint32_t k = pass.plan.layout.k;
  const std::uint32_t n = pass.plan.layout.n;
  const std::uint64_t length = pass.plan.stripe_length(s);
  const auto sealing_start = Clock::now();
  pass.chunks.seal_for_stripe(s);
  std::vector<ByteSlice> data;
  std::vector<std::span<std::uint8_t>> recovery;
  for (std::uint32_t i = 0; i < k; ++i) {
    pass.chunks.read(i * pass.plan.layout.shard_bytes + s * pass.plan.stripe, set.shard(i, length));
    data.push_back(set.shard(i, length));
  }
  pass.chunks.release_after_stripe(s);
  const auto coding_start = Clock::now();
  for (std::uint32_t j = k; j < n; ++j) recovery.push_back(set.shard(j, length));
  stream::encode_shards_into(k, data, recovery);
  progress.sealing += coding_start - sealing_start;
  progress.coding += Clock::now() - coding_start;
}

void run_pass(Pass& pass, StepProgress& progress) {
  const std::uint32_t n = pass.plan.layout.n;
  for (std::uint64_t s = 0; s < pass.plan.stripes && !pass.failure.failed(); ++s) {
    StripeSet& set = *pass.sets[s % kSetsInFlight];
    HashingPool::wait(set.hashed);
    service::check_cancelled(progress.job);
    const std::uint64_t length = pass.plan.stripe_length(s);
    code_stripe(pass, set, s, progress);
    for (std::uint32_t i = 0; i < n; ++i) {
      pass.pool.submit(set.hashed, guarded(pass, progress, [&pass, &set, &progress, i, s, length] {
                         write_and_hash(pass.plan, set.shard(i, length), s, pass.group_roots[i], *pass.shards[i]);
                         service::step_progress(progress, length);
                       }));
    }
  }
  pass.wait_all();
  if (pass.failure.failed()) return;
  // Every shard on disk before its root is reported: the order will be placed on these roots.
  HashingPool::Group synced;
  for (std::uint32_t i = 0; i < n; ++i) {
    pass.pool.submit(synced, guarded(pass, progress, [&pass, i] { pass.shards[i]->sync(); }));
  }
  HashingPool::wait(synced);
}

}  // namespace

std::uint64_t stripe_bytes(std::uint32_t n, std::uint64_t shard_bytes) {
  const std::uint64_t budgeted = kStripeBudget / (kSetsInFlight * std::max<std::uint64_t>(n, 1)) / kGroupBytes * kGroupBytes;
  const std::uint64_t stripe = std::clamp(budgeted, kGroupBytes, kMaxStripe);
  return std::max<std::uint64_t>(1, std::min(stripe, shard_bytes));
}

EncodedShards encode_to_shards(const EncodeInput& input, StepProgress& progress) {
  std::optional<NodeError> failure;
  EncodedShards result;
  {
    Pass pass(input, progress);
    try {
      run_pass(pass, progress);
    } catch (...) {
      pass.failure.record_current();
    }
    pass.wait_all();
    failure = pass.failure.take();
    if (!failure) {
      result.leaf_count = pass.plan.leaves;
      for (auto& shard : pass.group_roots) {
        const auto tree = merkle::MerkleTree::from_group_roots(pass.plan.leaves, merkle::group_height_cap, std::move(shard));
        if (!tree) throw NodeError::storage("A shard has no fingerprint.");
        result.roots.push_back(tree->root());
      }
    }
  }
  if (failure) {
    if (progress.job.cancel->load()) throw service::cancelled_error();
    throw std::move(*failure);
  }
  return result;
}

}  // namespace vortan::features::upload
