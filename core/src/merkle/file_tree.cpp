/*
 * Builds the Merkle tree of a file by hashing disjoint ranges of groups on several threads and
 * joining their roots in group order. Each worker opens the file for itself and writes only its
 * own result slot, which the calling thread reads after joining the workers, so no lock is needed.
 * Errors travel back through the same slots and are rethrown by the caller.
 */
#include "vortan/core/merkle/file_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <thread>

namespace vortan::core::merkle {

namespace {

// The largest count whose product with 32 still fits 64 bits.
constexpr std::uint64_t max_leaves_per_read = (std::uint64_t{1} << 59) - 1;
// A hashing thread gets at least this many groups.
constexpr std::uint64_t groups_per_thread = 1024;
// Reads are far smaller than the 1024 groups allowed: a thread's buffers then stay small, and on a
// virtual machine touching fresh memory costs more than the extra reads.
constexpr std::uint64_t groups_per_read = 64;

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

FileLeafSource::FileLeafSource(const std::filesystem::path& path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw_errno(path.string());
  struct stat status {};
  if (::fstat(fd_, &status) != 0) {
    // Saved first because close may overwrite errno. The descriptor must be closed here, as the
    // destructor does not run when a constructor throws.
    const int saved = errno;
    ::close(fd_);
    throw std::system_error(saved, std::generic_category(), path.string());
  }
  length_ = static_cast<std::uint64_t>(status.st_size);
}

FileLeafSource::~FileLeafSource() {
  if (fd_ >= 0) ::close(fd_);
}

void FileLeafSource::read_leaves(std::uint64_t first, std::uint64_t count, std::vector<std::uint8_t>& buffer) {
  if (count > max_leaves_per_read) throw FileError(std::errc::invalid_argument, "Too many leaves requested.");
  // Zeroing the whole buffer supplies the padding: the reads below overwrite only the part that
  // the file covers.
  buffer.assign(count * 32, 0);
  // The bound on first is tested before the multiplication, which could otherwise wrap to an
  // offset inside the file.
  if (first > max_leaves_per_read || first * 32 >= length_) return;
  const std::uint64_t offset = first * 32;
  const std::uint64_t wanted = std::min<std::uint64_t>(buffer.size(), length_ - offset);
  std::uint64_t done = 0;
  while (done < wanted) {
    // pread may return fewer bytes than asked, so each turn resumes at offset + done.
    const ssize_t got = ::pread(fd_, buffer.data() + done, wanted - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw_errno("pread");
    }
    // length_ was taken at opening, so an early end means the file has shrunk since; failing here
    // keeps the missing bytes from being hashed as zeros.
    if (got == 0) throw FileError(std::errc::io_error, "The file ended before the leaves that were asked for.");
    done += static_cast<std::uint64_t>(got);
  }
}

std::vector<Digest> file_group_roots(const std::filesystem::path& path, std::uint64_t first_group,
                                     std::uint64_t end_group, std::uint32_t h) {
  FileLeafSource source(path);
  const std::uint64_t group_leaves = std::uint64_t{1} << h;
  std::vector<Digest> roots;
  roots.reserve(end_group > first_group ? end_group - first_group : 0);
  std::vector<std::uint8_t> buffer;
  for (std::uint64_t group = first_group; group < end_group;) {
    // With h = 7 a full batch is 64 · 128 · 32 = 262,144 bytes, and the buffer is reused from
    // batch to batch.
    const std::uint64_t batch = std::min(groups_per_read, end_group - group);
    source.read_leaves(group * group_leaves, batch * group_leaves, buffer);
    const auto batch_roots = subtree_roots(buffer, h);
    roots.insert(roots.end(), batch_roots.begin(), batch_roots.end());
    group += batch;
  }
  return roots;
}

unsigned hashing_threads(std::uint64_t groups, unsigned max_threads) noexcept {
  // hardware_concurrency may return 0 when the number is unknown.
  const std::uint64_t processors = std::max(1u, std::thread::hardware_concurrency());
  const std::uint64_t by_groups = groups / groups_per_thread + (groups % groups_per_thread != 0 ? 1 : 0);
  // 3000 groups need ceil(3000 / 1024) = 3 threads, if the processors and max_threads allow as
  // many; no groups still gives one.
  return static_cast<unsigned>(std::max<std::uint64_t>(1, std::min({processors, by_groups, std::uint64_t{max_threads}})));
}

MerkleTree build_file_tree(const std::filesystem::path& path, std::uint64_t length, std::uint32_t cap,
                           unsigned max_threads) {
  const std::uint64_t leaves = leaf_count(length);
  const std::uint32_t h = group_height(leaves, cap);
  const std::uint64_t groups = group_count(leaves, h);
  const unsigned threads = hashing_threads(groups, max_threads);
  // Rounded up so that the shares cover every group: 2050 groups on 3 threads give 684, 684 and
  // 682, the last range trimmed by the min below.
  const std::uint64_t share = groups / threads + (groups % threads != 0 ? 1 : 0);

  struct Result {
    std::vector<Digest> roots;
    std::exception_ptr error;
  };
  // Sized before any thread starts and not resized after, so the references the workers hold stay
  // valid.
  std::vector<Result> results(threads);
  std::vector<std::thread> workers;
  workers.reserve(threads);
  std::exception_ptr start_failure;
  for (unsigned i = 0; i < threads; ++i) {
    const std::uint64_t first = std::min(groups, i * share);
    const std::uint64_t end = std::min(groups, (i + 1) * share);
    try {
      workers.emplace_back([&path, first, end, h, &result = results[i]] {
        try {
          result.roots = file_group_roots(path, first, end, h);
        } catch (const std::system_error&) {
          // An exception leaving a thread's function would terminate the process, so it is stored
          // for the caller instead.
          result.error = std::current_exception();
        } catch (...) {
          result.error = std::make_exception_ptr(FileError(std::errc::io_error, "A hashing thread panicked."));
        }
      });
    } catch (...) {
      start_failure = std::current_exception();
      break;
    }
  }
  // Must come before any rethrow: destroying a joinable std::thread terminates the process, and
  // running workers still refer to path and results.
  for (auto& worker : workers) worker.join();
  if (start_failure) std::rethrow_exception(start_failure);

  std::vector<Digest> roots;
  roots.reserve(groups);
  for (auto& result : results) {
    // When several workers fail, the one with the lowest groups is reported.
    if (result.error) std::rethrow_exception(result.error);
    roots.insert(roots.end(), result.roots.begin(), result.roots.end());
  }
  auto tree = MerkleTree::from_group_roots(leaves, cap, std::move(roots));
  if (!tree) throw FileError(std::errc::io_error, "The shard tree has the wrong number of nodes.");
  return std::move(*tree);
}

}  // namespace vortan::core::merkle
