// The Merkle tree kept beside each stored shard: built from the data file by up to 8 hashing
// threads, saved as `<slot>.tree` (through `<slot>.tree.part`) with the data file's length and
// modification time, loaded back only when every check passes, and removed with the shard. All
// calls block on the file system and take no lock; callers run them on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "vortan/core/merkle/tree.hpp"

namespace vortan::features::storage::tree_store {

using MerkleTree = core::merkle::MerkleTree;

// `<slot>.tree` beside the data file `<slot>.shard`.
std::filesystem::path tree_file_path(const std::filesystem::path& data_file);

// The tree of the data file's first `length` bytes (zero leaves past its end) at group-height cap
// `cap`, the groups spread over at most `max_threads` hashing threads (one per 1024 groups, never
// more than the processors). Throws std::system_error: the first failing thread's error in thread
// order, "A hashing thread panicked.", "The shard tree has the wrong number of nodes.".
MerkleTree build_tree(const std::filesystem::path& data_file, std::uint64_t length, std::uint32_t cap,
                      unsigned max_threads = 8);

// Writes the tree file stamped with the data file's current length and modification time; an
// existing tree file is replaced only by a complete one. Throws std::system_error.
void save_tree(const std::filesystem::path& data_file, const MerkleTree& tree);

// The saved tree when the file is whole, consistent, of the expected root and leaf count at that
// cap, and stamped with the data file's current length and modification time; none otherwise.
std::optional<MerkleTree> load_tree_file(const std::filesystem::path& data_file, const core::Digest& expected_root,
                                         std::uint64_t expected_leaves, std::uint32_t cap);

// Removes the tree file; a missing one is no error. Throws std::filesystem::filesystem_error.
void remove_tree(const std::filesystem::path& data_file);

}  // namespace vortan::features::storage::tree_store
