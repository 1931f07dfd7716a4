/*
 * Ties a shard's Merkle tree to a file whose name is derived from the data file's, so callers pass
 * only the data path; building, saving and loading are handed to core::merkle, and removal is done
 * here.
 */
#include "features/storage/tree_store.hpp"

#include <system_error>

#include "vortan/core/merkle/file_tree.hpp"
#include "vortan/core/merkle/tree_file.hpp"

namespace vortan::features::storage::tree_store {

std::filesystem::path tree_file_path(const std::filesystem::path& data_file) {
  std::filesystem::path tree = data_file;
  // Swaps only the last extension and keeps the directory: `a/3.shard` gives `a/3.tree`. Data
  // files differing only in extension would therefore share one tree file.
  tree.replace_extension("tree");
  return tree;
}

MerkleTree build_tree(const std::filesystem::path& data_file, std::uint64_t length, std::uint32_t cap,
                      unsigned max_threads) {
  return core::merkle::build_file_tree(data_file, length, cap, max_threads);
}

void save_tree(const std::filesystem::path& data_file, const MerkleTree& tree) {
  core::merkle::save_tree_file(data_file, tree_file_path(data_file), tree);
}

std::optional<MerkleTree> load_tree_file(const std::filesystem::path& data_file, const core::Digest& expected_root,
                                         std::uint64_t expected_leaves, std::uint32_t cap) {
  return core::merkle::load_tree_file(data_file, tree_file_path(data_file), expected_root, expected_leaves, cap);
}

void remove_tree(const std::filesystem::path& data_file) {
  std::error_code error;
  std::filesystem::remove(tree_file_path(data_file), error);
  // An already absent tree counts as removed, so repeating the call is harmless; other failures,
  // such as denied permission, are thrown with the tree's path.
  if (error && error != std::errc::no_such_file_or_directory) {
    throw std::filesystem::filesystem_error("remove", tree_file_path(data_file), error);
  }
}

}  // namespace vortan::features::storage::tree_store
