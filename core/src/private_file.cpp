#include "vortan/core/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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

// "<target><suffix>.<process>-<count>": a name no other write uses, in this process or another
// one at the same time, so that two writes of one target never share a temporary file.
std::filesystem::path temporary_name(const std::filesystem::path& target, std::string_view suffix) {
  static std::atomic<std::uint64_t> count{0};
  std::string unique(suffix);
  unique += "." + std::to_string(::getpid()) + "-" + std::to_string(count.fetch_add(1) + 1);
  return std::filesystem::path(target).concat(unique);
}

}  // namespace

void write_private_file(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                        std::string_view temporary_suffix) {
  TemporaryFile temporary(temporary_name(target, temporary_suffix));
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
