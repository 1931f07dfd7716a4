/*
 * Passes the core library's small-file calls on with their system errors turned into NodeError,
 * and moves large files through two descriptors on one path, an ordinary one and an O_DIRECT one.
 * The ordinary descriptor must open or the constructor throws; the direct one is optional, and a
 * negative value sends the bytes the ordinary way. DirectOutput's write_at changes no member, so
 * threads can share it, while DirectInput advances its own offset and may drop its direct
 * descriptor, so it serves one reader at a time.
 */
#include "base/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include "base/error.hpp"
#include "vortan/core/private_file.hpp"

namespace vortan::files {

void write_private_file(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                        std::string_view temporary_suffix) {
  try {
    core::write_private_file(target, bytes, temporary_suffix);
  } catch (const std::system_error& error) {
    throw NodeError::io(error.code(), error.what());
  }
}

std::string read_file(const std::filesystem::path& path, std::size_t limit) {
  try {
    const auto bytes = core::read_file(path, limit);
    return std::string(bytes.begin(), bytes.end());
  } catch (const std::system_error& error) {
    throw NodeError::io(error.code(), error.what());
  }
}

DirectOutput::DirectOutput(std::filesystem::path path, Failure failure) : path_(std::move(path)), failure_(failure) {
  buffered_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (buffered_ < 0) throw failure_(errno, path_.string());
  // Opened second, without O_CREAT or O_TRUNC, because the first open has made the file. A refusal
  // here is no error: direct_ stays negative and write_at uses the ordinary descriptor.
  direct_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC | O_DIRECT);
}

DirectOutput::~DirectOutput() {
  if (direct_ >= 0) ::close(direct_);
  ::close(buffered_);
}

void DirectOutput::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) const {
  std::size_t direct_bytes = 0;
  if (direct_ >= 0 && offset % kAlignment == 0 && reinterpret_cast<std::uintptr_t>(bytes.data()) % kAlignment == 0) {
    // Rounds down to whole blocks: 10000 aligned bytes at offset 8192 give 8192 direct bytes, and
    // the other 1808 go through the ordinary descriptor at offset 16384.
    direct_bytes = bytes.size() / kAlignment * kAlignment;
  }
  // A file system that refuses the direct form after all takes the bytes the ordinary way.
  if (direct_bytes > 0 && !write_all(direct_, offset, bytes.first(direct_bytes), true)) direct_bytes = 0;
  write_all(buffered_, offset + direct_bytes, bytes.subspan(direct_bytes), false);
}

void DirectOutput::truncate(std::uint64_t length) const {
  if (::ftruncate(buffered_, static_cast<off_t>(length)) != 0) throw failure_(errno, path_.string());
}

void DirectOutput::sync() const {
  // fsync works on the file, not on the descriptor, so this covers the direct writes too.
  if (::fsync(buffered_) != 0) throw failure_(errno, path_.string());
}

bool DirectOutput::write_all(int fd, std::uint64_t offset, std::span<const std::uint8_t> bytes, bool direct) const {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // pwrite may take fewer bytes than asked, so the next round resumes at done. It leaves the
    // descriptor's own file position alone, which lets threads share it.
    const ssize_t wrote = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0 && direct && errno == EINVAL && done == 0) return false;
    if (wrote < 0) throw failure_(errno, path_.string());
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

DirectInput::DirectInput(std::filesystem::path path, Failure failure) : path_(std::move(path)), failure_(failure) {
  buffered_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (buffered_ < 0) throw failure_(errno, path_.string());
  direct_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT);
}

DirectInput::~DirectInput() {
  if (direct_ >= 0) ::close(direct_);
  ::close(buffered_);
}

std::size_t DirectInput::read(std::span<std::uint8_t> buffer) {
  // The end of the file needs no special case: for 10000 bytes read in 8192-byte blocks the calls
  // return 8192 and 1808, then offset 10000 is unaligned, so the ordinary descriptor answers 0.
  const bool aligned = offset_ % kAlignment == 0 && buffer.size() % kAlignment == 0 &&
                       reinterpret_cast<std::uintptr_t>(buffer.data()) % kAlignment == 0;
  for (;;) {
    const int fd = direct_ >= 0 && aligned ? direct_ : buffered_;
    const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset_));
    if (got >= 0) {
      offset_ += static_cast<std::uint64_t>(got);
      return static_cast<std::size_t>(got);
    }
    if (errno == EINTR) continue;
    if (fd == direct_ && errno == EINVAL) {
      // A file system that opened the direct form but refuses it: the rest goes the ordinary way.
      ::close(direct_);
      direct_ = -1;
      continue;
    }
    throw failure_(errno, path_.string());
  }
}

std::string read_prefix(const std::filesystem::path& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  std::string text(limit, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // gcount is 0 when the file did not open, which makes the result empty; a 10-byte file read with
  // limit 64 gives 10 bytes.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

}  // namespace vortan::files
