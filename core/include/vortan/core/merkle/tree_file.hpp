// The tree file kept beside a stored shard: the root and the group roots of its tree, stamped with
// the length and modification time of the data file they were hashed from. It is a cache: a file
// that fails any check, or whose data file has changed since, is not used and the caller rebuilds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "vortan/core/merkle/tree.hpp"

namespace vortan::core::merkle {

inline constexpr std::size_t tree_file_header_len = 68;

// "VORTANT1", h (u32), L (u64), source length (u64), source time (u64), all little-endian, the root,
// then the group roots: 68 + 32·G bytes.
std::vector<std::uint8_t> tree_file_bytes(const MerkleTree& tree, std::uint64_t source_length,
                                          std::uint64_t source_time);

// A data file's length and modification time in nanoseconds since 1970-01-01 UTC (0 before 1970,
// 2^64 − 1 when it does not fit), as stored in and compared with a tree file.
struct FileStamp {
  std::uint64_t length = 0;
  std::uint64_t time_ns = 0;
};
// Throws std::system_error when the file's metadata cannot be read.
FileStamp file_stamp(const std::filesystem::path& path);

// Writes the tree of data_file to tree_file through "<tree_file>.part" with write_private_file
// (private_file.hpp), so that a reader never sees a half-written tree file. Throws std::system_error.
void save_tree_file(const std::filesystem::path& data_file, const std::filesystem::path& tree_file,
                    const MerkleTree& tree);

// The tree stored in tree_file when every check passes: the file's shape and magic, h consistent
// with L, the group-root count, the recomputed root, h and L as expected for expected_leaves under
// cap, the expected root, the stored source length's leaf count, and the data file's current length
// and modification time. Never fails: any problem gives none.
std::optional<MerkleTree> load_tree_file(const std::filesystem::path& data_file,
                                         const std::filesystem::path& tree_file, const Digest& expected_root,
                                         std::uint64_t expected_leaves, std::uint32_t cap);

}  // namespace vortan::core::merkle
