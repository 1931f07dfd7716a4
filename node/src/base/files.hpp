// Private files: key files, keystores and the configuration are replaced whole, with mode 0600,
// through a temporary file beside them and a rename (vortan/core/private_file.hpp, which the tree
// files share), and small files are read whole close-on-exec; and large files written by position
// around the page cache. Blocking: call them on
// the blocking pool from asynchronous code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vortan::files {

// A file written by position from several threads at once. Whole aligned blocks go around the
// page cache where the file system allows it (O_DIRECT): on a virtual machine each fresh
// page-cache page costs more than writing it out, and the writer does not read the file again.
// The rest (an unaligned piece, or everything where direct writes are refused) goes through the
// ordinary descriptor. Failures are thrown as `failure` makes them from the system's code and the
// path.
class DirectOutput {
 public:
  using Failure = NodeError (*)(int code, const std::string& path);
  // Bytes at an offset that is a multiple of this, from memory aligned to it, go direct.
  static constexpr std::size_t kAlignment = 4096;

  // Creates the file, or empties it.
  DirectOutput(std::filesystem::path path, Failure failure);
  ~DirectOutput();
  DirectOutput(const DirectOutput&) = delete;
  DirectOutput& operator=(const DirectOutput&) = delete;

  void write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) const;
  void truncate(std::uint64_t length) const;
  void sync() const;

 private:
  // False only for a direct write refused as such (EINVAL) before any byte went.
  bool write_all(int fd, std::uint64_t offset, std::span<const std::uint8_t> bytes, bool direct) const;

  std::filesystem::path path_;
  Failure failure_;
  int buffered_ = -1;
  int direct_ = -1;
};

// A file read once from its start to its end. Whole aligned blocks into aligned memory come
// around the page cache where the file system allows it (O_DIRECT), as DirectOutput writes them:
// a file that was written that way is not in the cache, and reading it through the cache fills a
// fresh page for every 4 KiB, which on a virtual machine costs several times the read itself.
// The rest (an unaligned piece, or everything where direct reads are refused) goes through the
// ordinary descriptor.
class DirectInput {
 public:
  using Failure = NodeError (*)(int code, const std::string& path);
  static constexpr std::size_t kAlignment = DirectOutput::kAlignment;

  DirectInput(std::filesystem::path path, Failure failure);
  ~DirectInput();
  DirectInput(const DirectInput&) = delete;
  DirectInput& operator=(const DirectInput&) = delete;

  // The next bytes of the file, at most buffer.size(); 0 at its end.
  std::size_t read(std::span<std::uint8_t> buffer);

 private:
  std::filesystem::path path_;
  Failure failure_;
  int buffered_ = -1;
  int direct_ = -1;
  std::uint64_t offset_ = 0;
};

// Memory aligned for DirectInput and DirectOutput, `size` bytes of it, not initialised.
struct AlignedFree {
  void operator()(std::uint8_t* bytes) const { ::operator delete(bytes, std::align_val_t{DirectOutput::kAlignment}); }
};
using AlignedBytes = std::unique_ptr<std::uint8_t[], AlignedFree>;
inline AlignedBytes aligned_bytes(std::size_t size) {
  return AlignedBytes(static_cast<std::uint8_t*>(::operator new(size, std::align_val_t{DirectOutput::kAlignment})));
}

// At most `limit` bytes from the start of the file; empty when it cannot be read.
std::string read_prefix(const std::filesystem::path& path, std::size_t limit);

// core::write_private_file with its failure as NodeError::io: the system's code, and the text
// "{path}: {system's message}" naming the file that failed.
void write_private_file(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                        std::string_view temporary_suffix = ".tmp");

inline void write_private_file(const std::filesystem::path& target, std::string_view bytes,
                               std::string_view temporary_suffix = ".tmp") {
  write_private_file(target, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                     temporary_suffix);
}

// core::read_file as text, through a descriptor no child process inherits; its failure as
// NodeError::io, like write_private_file's.
std::string read_file(const std::filesystem::path& path, std::size_t limit = std::numeric_limits<std::size_t>::max());

}  // namespace vortan::files
