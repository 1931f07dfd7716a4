// Merkle trees of files on disk: the positional leaf reader over a data file, the group roots of a
// range of groups (the work of one hashing thread), and the build that spreads a large file's
// groups over up to 8 such threads. All calls block on the file system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "vortan/core/merkle/tree.hpp"

namespace vortan::core::merkle {

// A file-system failure with the node's own text; what() is exactly that text.
class FileError : public std::system_error {
 public:
  FileError(std::errc code, std::string text) : std::system_error(std::make_error_code(code)), text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// Leaves of a data file, read by position: one source serves many reads in any order and from
// several threads at once. The file's length is taken when it is opened.
class FileLeafSource final : public LeafSource {
 public:
  // Throws std::system_error when the file cannot be opened or its length read.
  explicit FileLeafSource(const std::filesystem::path& path);
  ~FileLeafSource() override;
  FileLeafSource(const FileLeafSource&) = delete;
  FileLeafSource& operator=(const FileLeafSource&) = delete;

  std::uint64_t length() const noexcept { return length_; }

  // Leaves at or past the end read as zero. Fails with "Too many leaves requested." (invalid
  // argument) for more than 2^59 − 1 leaves, and when the file ends before the length it had when
  // it was opened.
  void read_leaves(std::uint64_t first, std::uint64_t count, std::vector<std::uint8_t>& buffer) override;

 private:
  int fd_ = -1;
  std::uint64_t length_ = 0;
};

// The group roots of groups [first_group, end_group) of the file at group height h, read in runs
// of 64 groups (256 KiB of leaves at h = 7). Open and read failures are thrown.
std::vector<Digest> file_group_roots(const std::filesystem::path& path, std::uint64_t first_group,
                                     std::uint64_t end_group, std::uint32_t h);

// How many hashing threads a file of that many groups gets: one per 1024 groups, at most the
// processors and at most max_threads (8 unless a benchmark asks otherwise), at least one.
unsigned hashing_threads(std::uint64_t groups, unsigned max_threads = 8) noexcept;

// The tree of a data file of `length` bytes (leaves past the file's end are zero), its groups split
// over hashing_threads scoped threads. The first failing thread's error, in thread order, is thrown;
// a thread that fails otherwise than on the file gives "A hashing thread panicked.".
MerkleTree build_file_tree(const std::filesystem::path& path, std::uint64_t length, std::uint32_t cap,
                           unsigned max_threads = 8);

}  // namespace vortan::core::merkle
