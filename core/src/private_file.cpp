#include "vortan/core/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

namespace vortan::core {

namespace {

[[noreturn]] void fail(int code, const std::filesystem::path& path) {
  throw std::system_error(code, std::generic_category(), path.string());
}

// The temporary file while it is written: closed, and removed unless it was completed.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::filesystem::path path) : path_(std::move(path)) {
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) fail(errno, path_);
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) fail(errno, path_);
    // The process's umask may have taken more away than the group's and others' bits.
    if (::fchmod(fd_, 0600) != 0) {
      const int code = errno;
      ::close(fd_);
      ::unlink(path_.c_str());
      fail(code, path_);
    }
  }
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!completed_) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  void write_all(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      const ssize_t put = ::write(fd_, bytes.data(), bytes.size());
      if (put < 0) {
        if (errno == EINTR) continue;
        fail(errno, path_);
      }
      bytes = bytes.subspan(static_cast<std::size_t>(put));
    }
  }

  // Flushes and closes the file; from then on it stays when this object goes.
  void complete() {
    if (::fsync(fd_) != 0) fail(errno, path_);
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) fail(errno, path_);
    completed_ = true;
  }

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool completed_ = false;
};

// Locks shared by the whole process, one for each target by its hash: two writes of one target
// share its temporary name, so they take turns, and each one ends with its own bytes renamed into
// place. A fixed set, so that many targets cost nothing more.
std::mutex& target_lock(const std::filesystem::path& target) {
  static std::array<std::mutex, 64> locks;
  std::error_code error;
  auto key = std::filesystem::absolute(target, error).lexically_normal().string();
  if (error) key = target.string();
  return locks[std::hash<std::string>{}(key) % locks.size()];
}

constexpr std::size_t kReadPiece = 64 * 1024;

// A descriptor opened for reading, closed when it goes.
class ReadDescriptor {
 public:
  explicit ReadDescriptor(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) fail(errno, path);
  }
  ~ReadDescriptor() { ::close(fd_); }
  ReadDescriptor(const ReadDescriptor&) = delete;
  ReadDescriptor& operator=(const ReadDescriptor&) = delete;

  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::vector<std::uint8_t> read_file(const std::filesystem::path& path, std::size_t limit) {
  const ReadDescriptor file(path);
  std::vector<std::uint8_t> bytes;
  // Room for the file as it stands and one byte more, which tells its end without a second piece:
  // a file read whole costs its own size, not a piece and the copies of a growing buffer.
  struct stat status {};
  if (::fstat(file.get(), &status) == 0 && status.st_size > 0) {
    bytes.reserve(std::min(static_cast<std::size_t>(status.st_size) + 1, limit));
  }
  while (bytes.size() < limit) {
    const std::size_t filled = bytes.size();
    const std::size_t room = bytes.capacity() > filled ? bytes.capacity() - filled : kReadPiece;
    bytes.resize(filled + std::min(room, limit - filled));
    const ssize_t got = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR) {
      bytes.resize(filled);
      continue;
    }
    if (got < 0) fail(errno, path);
    bytes.resize(filled + static_cast<std::size_t>(got));
    if (got == 0) break;
  }
  return bytes;
}

void write_private_file(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                        std::string_view temporary_suffix) {
  std::lock_guard turn(target_lock(target));
  TemporaryFile temporary(std::filesystem::path(target).concat(temporary_suffix));
  temporary.write_all(bytes);
  temporary.complete();
  if (::rename(temporary.path().c_str(), target.c_str()) != 0) fail(errno, target);
  // The rename itself reaches the disk with the folder; a folder that cannot be flushed still
  // holds the new file.
  auto folder = target.parent_path();
  if (folder.empty()) folder = ".";
  const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd >= 0) {
    ::fsync(folder_fd);
    ::close(folder_fd);
  }
}

}  // namespace vortan::core
