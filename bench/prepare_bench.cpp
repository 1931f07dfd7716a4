// The whole preparation of an upload, timed end to end: a file on disk is encrypted into the
// stream (cipher.bin), cut into k data shards that are erasure-coded into 2k recovery shards in
// 1 MiB stripes, the 3k shard files are written, and every shard's Merkle root is computed from the
// stripes as they pass. It prints the input's MB/s, the MB/s of building the same 3k trees alone
// from the written shard files, their ratio, and the peak memory of the preparation.
//
//   prepare_bench [--size-mib N] [--k K] [--threads T] [FILE]
//
// Without FILE a file of N MiB (default 256) of pseudo-random bytes is made first (not timed).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vortan/codec/stream/encrypted_stream.hpp"
#include "vortan/codec/stream/erasure.hpp"
#include "vortan/core/merkle/file_tree.hpp"
#include "vortan/core/merkle/tree.hpp"

namespace {

namespace fs = std::filesystem;
namespace merkle = vortan::core::merkle;
namespace stream = vortan::codec::stream;
using vortan::core::ByteSlice;
using vortan::core::Digest;

constexpr std::uint64_t stripe_len = 1 << 20;
// Stripe sets in flight: the calling thread encrypts and codes ahead while the pool hashes.
constexpr int sets_in_flight = 3;

double processor_seconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class File {
 public:
  File(const fs::path& path, int flags) : fd_(::open(path.c_str(), flags | O_CLOEXEC, 0600)) {
    if (fd_ < 0) throw std::runtime_error("cannot open " + path.string());
  }
  ~File() { ::close(fd_); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Reads up to out.size() bytes at offset; the rest of out is zeroed.
  void read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t got = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw std::runtime_error("read failed");
      if (got == 0) break;
      done += static_cast<std::size_t>(got);
    }
    std::memset(out.data() + done, 0, out.size() - done);
  }
  void write_at(std::uint64_t offset, ByteSlice bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t wrote = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote < 0) throw std::runtime_error("write failed");
      done += static_cast<std::size_t>(wrote);
    }
  }

 private:
  int fd_;
};

// Long-lived pipeline memory on transparent huge pages: on a virtual machine a fault on a fresh
// 4 KiB page can cost more than hashing it, and these buffers are reused for the whole run.
class HugeBuffer {
 public:
  explicit HugeBuffer(std::size_t size) : size_((size + huge_page - 1) / huge_page * huge_page) {
    data_ = static_cast<std::uint8_t*>(::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (data_ == MAP_FAILED) throw std::bad_alloc();
    ::madvise(data_, size_, MADV_HUGEPAGE);
  }
  ~HugeBuffer() { ::munmap(data_, size_); }
  HugeBuffer(const HugeBuffer&) = delete;
  HugeBuffer& operator=(const HugeBuffer&) = delete;

  std::span<std::uint8_t> slice(std::size_t offset, std::size_t length) const { return {data_ + offset, length}; }

 private:
  static constexpr std::size_t huge_page = 2 << 20;
  std::size_t size_;
  std::uint8_t* data_;
};

// A fixed set of threads taking tasks in order; wait() returns when a group's tasks are done.
class Pool {
 public:
  explicit Pool(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
  }
  ~Pool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (auto& worker : workers_) worker.join();
  }

  struct Group {
    std::atomic<int> left{0};
  };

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

struct Options {
  std::uint64_t size_mib = 256;
  std::uint32_t k = 16;
  unsigned threads = 8;
  bool write_files = false;
  fs::path input;
};

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--size-mib" && i + 1 < argc) {
      options.size_mib = std::stoull(argv[++i]);
    } else if (arg == "--k" && i + 1 < argc) {
      options.k = static_cast<std::uint32_t>(std::stoul(argv[++i]));
    } else if (arg == "--threads" && i + 1 < argc) {
      options.threads = static_cast<unsigned>(std::stoul(argv[++i]));
    } else if (arg == "--write-files") {
      options.write_files = true;
    } else {
      options.input = arg;
    }
  }
  return options;
}

void make_input(const fs::path& path, std::uint64_t size) {
  const File file(path, O_WRONLY | O_CREAT | O_TRUNC);
  std::mt19937_64 rng(42);
  std::vector<std::uint8_t> piece(4 << 20);
  for (std::uint64_t offset = 0; offset < size; offset += piece.size()) {
    for (std::size_t i = 0; i < piece.size(); i += 8) {
      const std::uint64_t word = rng();
      std::memcpy(piece.data() + i, &word, 8);
    }
    file.write_at(offset, ByteSlice(piece).first(std::min<std::uint64_t>(piece.size(), size - offset)));
  }
}

// The shape of the work: the layout, and the stream positions of the shards' stripes.
struct Plan {
  std::uint64_t plaintext_len;
  stream::Layout layout;
  std::uint64_t stripes;
  std::uint64_t leaves;
  std::uint32_t h;
  std::uint64_t group_bytes;

  Plan(std::uint64_t plaintext, std::uint32_t k)
      : plaintext_len(plaintext), layout(stream::Layout::make(stream::encrypted_len(plaintext), k)) {
    stripes = (layout.shard_bytes + stripe_len - 1) / stripe_len;
    leaves = merkle::leaf_count(layout.shard_bytes);
    h = merkle::group_height(leaves, merkle::group_height_cap);
    group_bytes = std::uint64_t{32} << h;
  }
  std::uint64_t stripe_length(std::uint64_t s) const { return std::min(stripe_len, layout.shard_bytes - s * stripe_len); }
};

// Sealed chunks of the stream, sealed on demand in the order the stripes need them and dropped
// after the last stripe that reads them, so that the stream never has to be held or read back.
// A stripe reads at most two chunks of each data shard and keeps at most one for the next stripe.
class ChunkCache {
 public:
  ChunkCache(const Plan& plan, const stream::StreamEncryptor& encryptor, const File& source, const File* cipher)
      : plan_(plan), encryptor_(encryptor), source_(source), cipher_(cipher),
        slot_of_(stream::chunk_count(plan.plaintext_len), no_slot), slots_(3 * std::size_t{plan.layout.k} + 2),
        memory_(slots_ * sealed_span) {
    if (cipher_) cipher_->write_at(0, encryptor_.header());
    for (std::size_t slot = slots_; slot-- > 0;) free_.push_back(slot);
  }

  // Seals every chunk that stripe s of the data shards reads and is not sealed yet.
  void seal_for_stripe(std::uint64_t s) {
    for_each_chunk(s, [&](std::uint64_t c) {
      if (slot_of_[c] != no_slot) return;
      if (free_.empty()) throw std::logic_error("chunk cache full");
      slot_of_[c] = free_.back();
      free_.pop_back();
      const auto range = *stream::chunk_range(plan_.plaintext_len, c);
      plain_.resize(range.plaintext_len);
      source_.read_at(c * stream::CHUNK_SIZE, plain_);
      const auto sealed = chunk(c);
      encryptor_.seal_chunk_into(c, plain_, sealed);
      if (cipher_) cipher_->write_at(range.offset, sealed);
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
        const std::uint64_t c = (at - stream::HEADER_LEN) / sealed_span;
        const std::uint64_t within = (at - stream::HEADER_LEN) % sealed_span;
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
      if (slot_of_[c] != no_slot && last_stripe(c) <= s) {
        free_.push_back(slot_of_[c]);
        slot_of_[c] = no_slot;
      }
    });
  }

 private:
  static constexpr std::uint64_t sealed_span = stream::CHUNK_SIZE + stream::TAG_LEN;
  static constexpr std::size_t no_slot = ~std::size_t{0};

  std::span<std::uint8_t> chunk(std::uint64_t c) const {
    const auto range = *stream::chunk_range(plan_.plaintext_len, c);
    return memory_.slice(slot_of_[c] * sealed_span, range.plaintext_len + stream::TAG_LEN);
  }
  template <typename Visit>
  void for_each_chunk(std::uint64_t s, Visit visit) {
    const std::uint64_t length = plan_.stripe_length(s);
    for (std::uint32_t i = 0; i < plan_.layout.k; ++i) {
      const std::uint64_t begin = i * plan_.layout.shard_bytes + s * stripe_len;
      const std::uint64_t from = std::max<std::uint64_t>(begin, stream::HEADER_LEN);
      const std::uint64_t to = std::min(begin + length, plan_.layout.data_len);
      if (from >= to) continue;
      for (std::uint64_t c = (from - stream::HEADER_LEN) / sealed_span; c <= (to - 1 - stream::HEADER_LEN) / sealed_span;
           ++c) {
        visit(c);
      }
    }
  }
  // The last stripe index that reads any byte of chunk c.
  std::uint64_t last_stripe(std::uint64_t c) const {
    const std::uint64_t begin = stream::HEADER_LEN + c * sealed_span;
    const std::uint64_t end = std::min(begin + sealed_span, plan_.layout.data_len);
    std::uint64_t last = 0;
    for (std::uint64_t at = begin; at < end;) {
      const std::uint64_t piece_end = std::min(end, (at / plan_.layout.shard_bytes + 1) * plan_.layout.shard_bytes);
      last = std::max(last, ((piece_end - 1) % plan_.layout.shard_bytes) / stripe_len);
      at = piece_end;
    }
    return last;
  }

  const Plan& plan_;
  const stream::StreamEncryptor& encryptor_;
  const File& source_;
  const File* cipher_;
  std::vector<std::size_t> slot_of_;
  std::size_t slots_;
  HugeBuffer memory_;
  std::vector<std::size_t> free_;
  std::vector<std::uint8_t> plain_;
};

// The stripes of all 3k shards at one stripe offset, in memory kept from use to use.
struct StripeSet {
  explicit StripeSet(std::uint32_t n) : memory(n * stripe_len) {}
  std::span<std::uint8_t> shard(std::uint32_t i, std::uint64_t length) const { return memory.slice(i * stripe_len, length); }

  HugeBuffer memory;
  Pool::Group hashed;
};

// Hashes shard i's stripe s into its group roots (and writes it to its file when there is one).
void hash_stripe(const Plan& plan, ByteSlice bytes, std::uint64_t s, std::vector<Digest>& roots, const File* file) {
  if (file) file->write_at(s * stripe_len, bytes);
  const std::uint64_t first = s * stripe_len / plan.group_bytes;
  const std::uint64_t whole = bytes.size() / plan.group_bytes;
  const auto whole_roots = merkle::subtree_roots(bytes.first(whole * plan.group_bytes), plan.h);
  std::copy(whole_roots.begin(), whole_roots.end(), roots.begin() + static_cast<std::ptrdiff_t>(first));
  if (whole * plan.group_bytes < bytes.size()) {
    std::vector<std::uint8_t> padded(plan.group_bytes, 0);
    std::memcpy(padded.data(), bytes.data() + whole * plan.group_bytes, bytes.size() - whole * plan.group_bytes);
    roots[first + whole] = merkle::subtree_root(padded, plan.h);
  }
}

std::vector<Digest> roots_of(const Plan& plan, std::vector<std::vector<Digest>> group_roots) {
  std::vector<Digest> roots;
  for (auto& shard : group_roots) {
    roots.push_back(merkle::MerkleTree::from_group_roots(plan.leaves, merkle::group_height_cap, std::move(shard))->root());
  }
  return roots;
}

std::vector<Digest> prepare(const Plan& plan, const fs::path& input, const fs::path& staging, bool write_files,
                            Pool& pool) {
  const std::uint32_t k = plan.layout.k;
  const std::uint32_t n = plan.layout.n;

  std::array<std::uint8_t, 32> key{};
  stream::NoncePrefix prefix{};
  std::random_device random;
  for (auto& byte : key) byte = static_cast<std::uint8_t>(random());
  for (auto& byte : prefix) byte = static_cast<std::uint8_t>(random());
  const stream::StreamEncryptor encryptor(key, prefix, plan.plaintext_len);

  const File source(input, O_RDONLY);
  std::unique_ptr<File> cipher;
  std::vector<std::unique_ptr<File>> shard_files(n);
  if (write_files) {
    cipher = std::make_unique<File>(staging / "cipher.bin", O_RDWR | O_CREAT | O_TRUNC);
    for (std::uint32_t i = 0; i < n; ++i) {
      shard_files[i] = std::make_unique<File>(staging / (std::to_string(i) + ".shard"), O_WRONLY | O_CREAT | O_TRUNC);
    }
  }
  ChunkCache chunks(plan, encryptor, source, cipher.get());
  std::vector<std::vector<Digest>> group_roots(n, std::vector<Digest>(merkle::group_count(plan.leaves, plan.h)));

  std::vector<std::unique_ptr<StripeSet>> sets;
  for (int i = 0; i < sets_in_flight; ++i) sets.push_back(std::make_unique<StripeSet>(n));

  for (std::uint64_t s = 0; s < plan.stripes; ++s) {
    StripeSet& set = *sets[s % sets_in_flight];
    Pool::wait(set.hashed);
    const std::uint64_t length = plan.stripe_length(s);

    chunks.seal_for_stripe(s);
    std::vector<ByteSlice> data;
    std::vector<std::span<std::uint8_t>> recovery;
    for (std::uint32_t i = 0; i < k; ++i) {
      chunks.read(i * plan.layout.shard_bytes + s * stripe_len, set.shard(i, length));
      data.push_back(set.shard(i, length));
    }
    chunks.release_after_stripe(s);
    for (std::uint32_t j = k; j < n; ++j) recovery.push_back(set.shard(j, length));
    stream::encode_shards_into(k, data, recovery);

    for (std::uint32_t i = 0; i < n; ++i) {
      pool.submit(set.hashed, [&, i, s, length] {
        hash_stripe(plan, set.shard(i, length), s, group_roots[i], shard_files[i].get());
      });
    }
  }
  for (auto& set : sets) Pool::wait(set->hashed);
  return roots_of(plan, std::move(group_roots));
}

// The same amount of tree building alone: from the written shard files in runs of 1024 groups, or,
// when nothing was written, the same stripe-sized hashing tasks over bytes already in memory.
double trees_alone_seconds(const Plan& plan, const fs::path& staging, bool from_files, Pool& pool,
                           std::vector<Digest>& roots) {
  const std::uint64_t groups = merkle::group_count(plan.leaves, plan.h);
  std::vector<std::vector<Digest>> group_roots(plan.layout.n, std::vector<Digest>(groups));
  std::vector<std::vector<std::uint8_t>> stripes(plan.layout.n, std::vector<std::uint8_t>(plan.stripe_length(0), 0x5a));
  const auto start = std::chrono::steady_clock::now();
  Pool::Group done;
  for (std::uint32_t i = 0; i < plan.layout.n; ++i) {
    if (from_files) {
      for (std::uint64_t first = 0; first < groups; first += 1024) {
        pool.submit(done, [&, i, first] {
          const auto run = merkle::file_group_roots(staging / (std::to_string(i) + ".shard"), first,
                                                    std::min(groups, first + 1024), plan.h);
          std::copy(run.begin(), run.end(), group_roots[i].begin() + static_cast<std::ptrdiff_t>(first));
        });
      }
    } else {
      for (std::uint64_t s = 0; s < plan.stripes; ++s) {
        pool.submit(done, [&, i, s] {
          hash_stripe(plan, ByteSlice(stripes[i]).first(plan.stripe_length(s)), s, group_roots[i], nullptr);
        });
      }
    }
  }
  Pool::wait(done);
  const double seconds = seconds_since(start);
  roots = roots_of(plan, std::move(group_roots));
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  std::string pattern = (fs::temp_directory_path() / "vortan-prepare-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path staging = pattern;
  fs::path input = options.input;
  if (input.empty()) {
    input = staging / "input.bin";
    make_input(input, options.size_mib << 20);
  }
  const Plan plan(fs::file_size(input), options.k);
  const double input_mb = static_cast<double>(plan.plaintext_len) / 1e6;

  Pool pool(options.threads);
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  const auto start = std::chrono::steady_clock::now();
  const auto roots = prepare(plan, input, staging, options.write_files, pool);
  const double prepare_seconds = seconds_since(start);
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);

  if (options.write_files) ::sync();
  std::vector<Digest> alone_roots;
  const double trees_seconds = trees_alone_seconds(plan, staging, options.write_files, pool, alone_roots);
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);

  std::printf("input %.1f MB, k %u, n %u, shard %llu bytes, %u threads, shard files %s\n", input_mb, options.k,
              plan.layout.n, static_cast<unsigned long long>(plan.layout.shard_bytes), options.threads,
              options.write_files ? "written" : "not written");
  std::printf("whole preparation: %.2f s, %.1f MB/s of input, %.2f s of processor time\n", prepare_seconds,
              input_mb / prepare_seconds, processor_seconds(usage) - processor_seconds(before));
  std::printf("trees alone:       %.2f s, %.1f MB/s of input, %.2f s of processor time\n", trees_seconds,
              input_mb / trees_seconds, processor_seconds(after) - processor_seconds(usage));
  std::printf("ratio:             %.2f\n", trees_seconds / prepare_seconds);
  std::printf("peak memory:       %.1f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  if (options.write_files) std::printf("roots %s\n", roots == alone_roots ? "agree" : "DIFFER");
  fs::remove_all(staging);
  return !options.write_files || roots == alone_roots ? 0 : 1;
}
