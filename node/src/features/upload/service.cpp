#include "features/upload/service.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "base/hex.hpp"
#include "base/logging.hpp"
#include "base/sentences.hpp"
#include "base/text.hpp"
#include "features/upload/pipeline.hpp"
#include "features/upload/tar.hpp"
#include "vortan/core/arithmetic.hpp"
#include "vortan/codec/stream/encrypted_stream.hpp"
#include "vortan/codec/stream/manifest.hpp"

namespace vortan::features::upload {

namespace fs = std::filesystem;

namespace {

namespace stream = codec::stream;

constexpr logging::Logger kLog("vortan_node::features::upload::service");
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kWhole = 10'000;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMaxU64 - b ? kMaxU64 : a + b; }
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  const core::u128 product = core::u128{a} * b;
  return product > kMaxU64 ? kMaxU64 : static_cast<std::uint64_t>(product);
}
// part · 10,000 / whole in 128 bits.
std::uint64_t share_of(std::uint64_t part, std::uint64_t whole) {
  return static_cast<std::uint64_t>(core::u128{part} * kWhole / std::max<std::uint64_t>(whole, 1));
}

NodeError system_error_of(int error, const std::string& what) {
  return NodeError::storage(what + ": " + std::strerror(error));
}

// The last component of the path as UTF-8, or the fallback when it has none ("/", "..").
std::string source_name(const fs::path& path, std::string_view fallback) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const std::string name = fs::path(text).filename().native();
  if (name.empty() || name == "." || name == ".." || name == "/") return std::string(fallback);
  return text::to_valid_utf8(name);
}

// Mode bits of an archive entry: read-only without the owner's write permission.
std::uint32_t entry_mode(const struct stat& status, bool folder) {
  const bool read_only = (status.st_mode & S_IWUSR) == 0;
  if (folder) return read_only ? 0555 : 0755;
  return read_only ? 0444 : 0644;
}

std::uint64_t seconds_of(const struct timespec& time) { return time.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(time.tv_sec); }

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// What an entry below the chosen folder is, as the walk sees it.
enum class EntryKind { Folder, File, Other };

// An entry of a folder being walked, as the walk hands it to its visitor. `fd` is the entry's own
// descriptor for a folder; a file is opened by the visitor that needs its bytes, at `parent`.
struct WalkEntry {
  EntryKind kind = EntryKind::File;
  const std::string& rel;
  const struct stat& status;
  int parent = -1;
  const std::string& name;
};

// "{rel} is a named pipe, not a file or a folder": what an entry that is neither holds cannot be
// archived (a pipe would never end), so the walk names it rather than leaving it out unseen.
std::string not_a_file_text(const WalkEntry& entry) {
  const mode_t mode = entry.status.st_mode;
  const char* kind = S_ISFIFO(mode) ? "a named pipe" : S_ISSOCK(mode) ? "a socket"
                     : S_ISCHR(mode) || S_ISBLK(mode) ? "a device" : "another kind of entry";
  return entry.rel + " is " + kind + ", not a file or a folder";
}

// The folders from the chosen one down to the one being walked, by device and inode: a folder
// met again below itself (a link or a bind mount back to it) would be walked for ever.
struct Ancestry {
  dev_t device = 0;
  ino_t inode = 0;
  std::shared_ptr<const Ancestry> parent;

  static bool holds(const Ancestry* folder, const struct stat& status) {
    for (; folder != nullptr; folder = folder->parent.get()) {
      if (folder->device == status.st_dev && folder->inode == status.st_ino) return true;
    }
    return false;
  }
};

// What a walk does with a symbolic link below the chosen folder: the estimate skips it, the
// archive writer follows it to what it names.
enum class Links { Skip, Follow };

// The names in a folder, in the order the file system gives them.
std::vector<std::string> list_folder(int fd, const std::string& rel) {
  const int copy = ::dup(fd);
  if (copy < 0) throw system_error_of(errno, rel);
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    const int error = errno;
    ::close(copy);
    throw system_error_of(error, rel);
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int error = errno;
  ::closedir(dir);
  if (error != 0) throw system_error_of(error, rel);
  return names;
}

// Walks the folder depth first, the chosen folder itself followed. Below it a symbolic link is
// skipped or followed as `links` says; a folder is entered, a regular file visited, and anything
// else (a pipe, a socket, a device) handed to the visitor as Other. Every entry is opened relative
// to its parent's descriptor. A folder that holds itself, through a link or a bind mount, is
// refused rather than entered again: with that, a walk ends whatever the links say (two links to
// one folder archive it twice; that is what they name). Throws NodeError::Storage with the
// failing path and the system's text.
template <class Visit>
void walk_folder(const fs::path& root, const std::string& root_name, Links links, Visit&& visit) {
  struct Pending {
    std::shared_ptr<Descriptor> parent;
    std::shared_ptr<const Ancestry> ancestry;  // the folders above the entry
    std::string name;
    std::string rel;
  };
  auto open_and_visit = [&](int fd, const std::string& rel, int parent, const std::string& name,
                            const std::shared_ptr<const Ancestry>& above, std::vector<Pending>& stack) {
    auto folder = std::make_shared<Descriptor>(fd);
    struct stat status {};
    if (::fstat(folder->get(), &status) != 0) throw system_error_of(errno, rel);
    if (Ancestry::holds(above.get(), status)) throw NodeError::storage(rel + " leads back into a folder that holds it");
    auto here = std::make_shared<const Ancestry>(Ancestry{status.st_dev, status.st_ino, above});
    const auto names = list_folder(folder->get(), rel);
    visit(WalkEntry{EntryKind::Folder, rel, status, parent, name});
    for (const auto& entry : names) stack.push_back({folder, here, entry, rel + "/" + entry});
  };

  const int follow = links == Links::Follow ? 0 : AT_SYMLINK_NOFOLLOW;
  const int no_follow_open = links == Links::Follow ? 0 : O_NOFOLLOW;
  std::vector<Pending> stack;
  const int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) throw system_error_of(errno, root.string());
  open_and_visit(root_fd, root_name, AT_FDCWD, root_name, nullptr, stack);
  while (!stack.empty()) {
    const Pending pending = std::move(stack.back());
    stack.pop_back();
    struct stat status {};
    if (::fstatat(pending.parent->get(), pending.name.c_str(), &status, follow) != 0) {
      throw system_error_of(errno, pending.rel);
    }
    if (S_ISLNK(status.st_mode)) continue;  // only when links are skipped
    if (S_ISDIR(status.st_mode)) {
      const int fd = ::openat(pending.parent->get(), pending.name.c_str(), O_RDONLY | O_DIRECTORY | no_follow_open | O_CLOEXEC);
      if (fd < 0) throw system_error_of(errno, pending.rel);
      open_and_visit(fd, pending.rel, pending.parent->get(), pending.name, pending.ancestry, stack);
    } else {
      const EntryKind kind = S_ISREG(status.st_mode) ? EntryKind::File : EntryKind::Other;
      visit(WalkEntry{kind, pending.rel, status, pending.parent->get(), pending.name});
    }
  }
}

// The archive file behind an 8 KiB buffer; the cancel flag is read before every write and the
// bytes accepted count as progress.
class ArchiveWriter {
 public:
  ArchiveWriter(int fd, const fs::path& path, StepProgress& progress) : fd_(fd), path_(path), progress_(progress) {
    buffer_.reserve(kBufferBytes);
  }

  void write(core::ByteSlice bytes) {
    service::check_cancelled(progress_.job);
    if (buffer_.size() + bytes.size() > kBufferBytes) flush();
    if (bytes.size() >= kBufferBytes) {
      write_out(bytes);
    } else {
      buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    }
    service::step_progress(progress_, bytes.size());
  }
  void zeros(std::uint64_t count) {
    static constexpr std::array<std::uint8_t, tar::kBlock> kZeros{};
    while (count > 0) {
      const std::uint64_t piece = std::min<std::uint64_t>(count, kZeros.size());
      write(core::ByteSlice(kZeros.data(), piece));
      count -= piece;
    }
  }
  void flush() {
    write_out(buffer_);
    buffer_.clear();
  }

 private:
  static constexpr std::size_t kBufferBytes = 8 * 1024;

  void write_out(core::ByteSlice bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t wrote = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote < 0) throw system_error_of(errno, path_.string());
      done += static_cast<std::size_t>(wrote);
    }
  }

  int fd_;
  const fs::path& path_;
  StepProgress& progress_;
  std::vector<std::uint8_t> buffer_;
};

// A file's header and exactly the size its header names, padded to whole blocks. The file is what
// its name leads to, through any links; opened without waiting, so that a pipe put in its place
// meanwhile is refused rather than read for ever.
void pack_file(ArchiveWriter& archive, const WalkEntry& entry, std::vector<std::uint8_t>& buffer) {
  const Descriptor file(::openat(entry.parent, entry.name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) throw system_error_of(errno, entry.rel);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) throw system_error_of(errno, entry.rel);
  if (!S_ISREG(status.st_mode)) {
    throw NodeError::storage(not_a_file_text(WalkEntry{EntryKind::Other, entry.rel, status, entry.parent, entry.name}));
  }
  const auto size = static_cast<std::uint64_t>(status.st_size);
  archive.write(tar::entry_headers({entry.rel, false, size, entry_mode(status, false), seconds_of(status.st_mtim)}));
  for (std::uint64_t left = size; left > 0;) {
    const ssize_t got = ::read(file.get(), buffer.data(), std::min<std::uint64_t>(left, buffer.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw system_error_of(errno, entry.rel);
    if (got == 0) throw NodeError::storage(entry.rel + ": the file ended before its size");
    archive.write(core::ByteSlice(buffer.data(), static_cast<std::size_t>(got)));
    left -= static_cast<std::uint64_t>(got);
  }
  archive.zeros(tar::padded(size) - size);
}

void publish(StepProgress& progress, std::uint64_t hundredths) {
  if (!progress.job.progress) return;
  const auto percent = static_cast<std::uint8_t>(std::min<std::uint64_t>(hundredths / 100, 99));
  if (percent <= progress.published.load(std::memory_order_acquire)) return;
  std::lock_guard lock(progress.publish_mutex);
  if (percent <= progress.published.load(std::memory_order_acquire)) return;
  progress.published.store(percent, std::memory_order_release);
  // The cell may already hold more (an earlier attempt's value): it never goes down.
  if (progress.job.progress->borrow() < percent) progress.job.progress->send(percent);
}

std::uint64_t milliseconds(std::chrono::nanoseconds span) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(span).count()));
}

void random_fill(std::span<std::uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) throw NodeError::storage("the random generator failed");
}

stream::Layout layout_for(std::uint64_t plaintext_len, std::uint32_t k) {
  try {
    return stream::Layout::make(stream::encrypted_len(plaintext_len), k);
  } catch (const codec::Error& error) {
    throw NodeError(error);
  }
}

struct SourceStamp {
  std::uint64_t size = 0;
  struct timespec mtime {};
};

std::optional<SourceStamp> stamp_of(const fs::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return SourceStamp{static_cast<std::uint64_t>(status.st_size), status.st_mtim};
}

void create_staging(const fs::path& staging_dir) {
  std::error_code error;
  fs::create_directories(staging_dir, error);
  if (error) throw service::io_error(error, staging_dir);
}

// Encodes the source into the shard files and seals its manifest.
PreparedFile encrypt_to_staging(const fs::path& source, const fs::path& staging_dir,
                                std::span<const std::uint8_t, 32> manifest_key, std::uint64_t created_at,
                                std::uint32_t k, bool folder, StepProgress& progress) {
  PreparedFile prepared;
  prepared.name = source_name(source, "file");
  const auto before = stamp_of(source);
  if (!before) throw service::source_changed_error();
  prepared.plaintext_len = before->size;
  prepared.layout = layout_for(prepared.plaintext_len, k);
  random_fill(prepared.file_key);
  stream::NoncePrefix nonce_prefix{};
  random_fill(nonce_prefix);
  create_staging(staging_dir);
  prepared.staging_dir = staging_dir;

  const std::uint32_t n = prepared.layout.n;
  EncodeInput input{source, prepared.plaintext_len, prepared.file_key, nonce_prefix, prepared.layout, {},
                    service::fingerprint_thread_count(n)};
  for (std::uint32_t i = 0; i < n; ++i) input.shard_paths.push_back(staging_dir / (std::to_string(i) + ".shard"));
  service::begin_step(progress, Step::Encode, saturating_mul(prepared.layout.shard_bytes, n));
  const EncodedShards encoded = encode_to_shards(input, progress);

  const auto after = stamp_of(source);
  if (!after || after->size != before->size || after->mtime.tv_sec != before->mtime.tv_sec ||
      after->mtime.tv_nsec != before->mtime.tv_nsec) {
    throw service::source_changed_error();
  }

  stream::Manifest manifest;
  manifest.name = prepared.name;
  manifest.plaintext_len = prepared.plaintext_len;
  manifest.layout = prepared.layout;
  for (std::uint32_t i = 0; i < n; ++i) {
    prepared.shards.push_back({i, input.shard_paths[i], encoded.roots[i], encoded.leaf_count});
    manifest.roots.push_back(hex::encode_prefixed(encoded.roots[i]));
    manifest.leaf_counts.push_back(encoded.leaf_count);
  }
  manifest.file_key = hex::encode_prefixed(prepared.file_key);
  manifest.created_at = created_at;
  // The payload's kind, so that a file that is itself an archive comes back as that file.
  manifest.folder = folder;
  std::array<std::uint8_t, 12> nonce{};
  random_fill(nonce);
  try {
    prepared.manifest = stream::seal_manifest(manifest_key, nonce, manifest);
  } catch (const codec::Error& error) {
    throw NodeError(error);
  }
  return prepared;
}

}  // namespace

StepProgress::StepProgress(PrepareJob job_of, std::uint64_t pack_bound)
    : job(std::move(job_of)), bounds{0, std::min(pack_bound, kWhole), kWhole} {}

namespace service {

NodeError cancelled_error() { return NodeError::coded(std::string(sentence::kUploadCancelled), ErrorCode::Cancelled); }

NodeError source_changed_error() {
  return NodeError::coded(std::string(sentence::kFileChangedWhilePrepared), ErrorCode::Conflict);
}

NodeError io_error(const std::error_code& code, const fs::path& path) {
  return NodeError::storage(path.string() + ": " + code.message());
}

void check_cancelled(const PrepareJob& job) {
  if (job.cancel->load(std::memory_order_relaxed)) throw cancelled_error();
}

unsigned fingerprint_thread_count(std::uint32_t n) {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int available = ::sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
  return std::min<unsigned>(static_cast<unsigned>(std::max(available, 1)), std::max<std::uint32_t>(n, 1));
}

void begin_step(StepProgress& progress, Step step, std::uint64_t size) {
  const auto s = static_cast<std::size_t>(step);
  if (!progress.started[s]) progress.started[s] = std::chrono::steady_clock::now();
  progress.step.store(static_cast<std::uint8_t>(step));
  progress.total.store(std::max<std::uint64_t>(size, 1));
  progress.done.store(0);
  publish(progress, progress.bounds[s]);
}

void step_progress(StepProgress& progress, std::uint64_t bytes) {
  std::uint64_t done = progress.done.load(std::memory_order_relaxed);
  while (!progress.done.compare_exchange_weak(done, saturating_add(done, bytes), std::memory_order_relaxed)) {
  }
  done = saturating_add(done, bytes);
  const std::size_t s = std::min<std::size_t>(progress.step.load(std::memory_order_relaxed), 1);
  const std::uint64_t total = progress.total.load(std::memory_order_relaxed);
  const std::uint64_t low = progress.bounds[s];
  const std::uint64_t span = progress.bounds[s + 1] - low;
  publish(progress, low + static_cast<std::uint64_t>(core::u128{span} * std::min(done, total) / total));
}

void log_step_timings(StepProgress& progress) {
  const auto now = std::chrono::steady_clock::now();
  const auto& pack = progress.started[0];
  const auto& encode = progress.started[1];
  const std::uint64_t pack_ms = pack ? milliseconds((encode ? *encode : now) - *pack) : 0;
  const std::uint64_t encode_ms = encode ? milliseconds(now - *encode) : 0;
  const std::uint64_t encrypt_ms = milliseconds(progress.sealing);
  const std::uint64_t erasure_ms = milliseconds(progress.coding);
  // What the encode step spent besides sealing and coding: waiting for the hashing threads, which
  // write and fingerprint the shards.
  const std::uint64_t fingerprint_ms = encode_ms - std::min(encode_ms, encrypt_ms + erasure_ms);
  kLog.info("thời gian từng bước chuẩn bị file", {{"pack_ms", pack_ms},
                                                   {"encrypt_ms", encrypt_ms},
                                                   {"erasure_ms", erasure_ms},
                                                   {"fingerprint_ms", fingerprint_ms}});
  if (progress.job.progress) {
    std::lock_guard lock(progress.publish_mutex);
    if (progress.job.progress->borrow() <= 99) progress.job.progress->send(100);
  }
}

SourceInfo walk_source(const fs::path& path) {
  std::error_code error;
  const auto status = fs::status(path, error);
  const bool folder = !error && fs::is_directory(status);
  if (error || (!folder && !fs::is_regular_file(status))) throw NodeError::invalid_input(std::string(sentence::kNoFileOrFolder));
  if (!folder) {
    const std::uint64_t size = fs::file_size(path, error);
    if (error) throw io_error(error, path);
    return {source_name(path, "file"), size, 1, size, false, false};
  }
  SourceInfo info{source_name(path, "folder"), 0, 0, tar::kEndBytes, true, true};
  // The estimate leaves links out; the archive holds what they name, so it may come out longer.
  walk_folder(path, info.name, Links::Skip, [&](const WalkEntry& entry) {
    if (entry.kind == EntryKind::Other) throw NodeError::invalid_input(sentence::fill(sentence::kEntryNotUploadable, {not_a_file_text(entry)}));
    if (entry.kind == EntryKind::Folder) {
      info.payload_len = saturating_add(info.payload_len, tar::header_bytes(entry.rel.size() + 1));
      return;
    }
    const auto size = static_cast<std::uint64_t>(entry.status.st_size);
    info.file_count += 1;
    info.size_bytes = saturating_add(info.size_bytes, size);
    info.payload_len = saturating_add(info.payload_len, saturating_add(tar::header_bytes(entry.rel.size()), tar::padded(size)));
  });
  return info;
}

void pack_folder(const fs::path& folder, const std::string& archive_name, const fs::path& archive_path,
                 StepProgress& progress) {
  const Descriptor archive_file(::open(archive_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (archive_file.get() < 0) throw system_error_of(errno, archive_path.string());
  try {
    ArchiveWriter archive(archive_file.get(), archive_path, progress);
    std::vector<std::uint8_t> buffer(std::size_t{1} << 16);
    walk_folder(folder, archive_name, Links::Follow, [&](const WalkEntry& entry) {
      if (entry.kind == EntryKind::Other) throw NodeError::storage(not_a_file_text(entry));
      if (entry.kind == EntryKind::Folder) {
        const std::string name = entry.rel + "/";
        archive.write(tar::entry_headers({name, true, 0, entry_mode(entry.status, true), seconds_of(entry.status.st_mtim)}));
      } else {
        pack_file(archive, entry, buffer);
      }
    });
    archive.zeros(tar::kEndBytes);
    archive.flush();
  } catch (const NodeError& error) {
    if (progress.job.cancel->load()) throw cancelled_error();
    throw NodeError::storage(sentence::fill(sentence::kFolderNotPacked, {error.text()}));
  }
}

PreparedFile prepare_file(const fs::path& path, const fs::path& staging_dir, const PrepareJob& job,
                          std::span<const std::uint8_t, 32> manifest_key, std::uint64_t created_at, std::uint32_t k) {
  check_cancelled(job);
  std::error_code error;
  const auto status = fs::status(path, error);
  if (!error && fs::is_regular_file(status)) {
    check_cancelled(job);
    const std::uint64_t size = fs::file_size(path, error);
    if (error) throw io_error(error, path);
    layout_for(size, k);
    StepProgress progress(job, 0);
    auto prepared = encrypt_to_staging(path, staging_dir, manifest_key, created_at, k, false, progress);
    log_step_timings(progress);
    return prepared;
  }
  if (error || !fs::is_directory(status)) throw NodeError::invalid_input(std::string(sentence::kNoFileOrFolder));

  const SourceInfo info = walk_source(path);
  const std::uint64_t archive_len = info.payload_len;
  const auto layout = layout_for(archive_len, k);
  // Packing reads and writes every byte of the archive; encoding seals it, codes n shards of it
  // and hashes them on T threads.
  const std::uint64_t shard_total = saturating_mul(layout.shard_bytes, layout.n);
  const unsigned threads = fingerprint_thread_count(layout.n);
  const std::uint64_t hashing = saturating_mul(shard_total, 16) / threads;
  const std::uint64_t pack_weight = saturating_mul(archive_len, 2);
  const std::uint64_t whole = std::max<std::uint64_t>(
      1, saturating_add(saturating_add(pack_weight, archive_len), saturating_add(shard_total, hashing)));
  StepProgress progress(job, share_of(pack_weight, whole));
  create_staging(staging_dir);
  const fs::path archive_path = staging_dir / (info.name + ".tar");
  begin_step(progress, Step::Pack, archive_len);
  pack_folder(path, info.name, archive_path, progress);
  std::optional<PreparedFile> prepared;
  std::exception_ptr failure;
  try {
    prepared.emplace(encrypt_to_staging(archive_path, staging_dir, manifest_key, created_at, k, true, progress));
  } catch (...) {
    failure = std::current_exception();
  }
  fs::remove(archive_path, error);
  if (failure) std::rethrow_exception(failure);
  log_step_timings(progress);
  return std::move(*prepared);
}

}  // namespace service
}  // namespace vortan::features::upload
