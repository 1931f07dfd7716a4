#include "vortan/core/merkle/stream_tree.hpp"

#include <algorithm>
#include <stdexcept>

namespace vortan::core::merkle {

namespace {
// Whole groups are hashed in runs of at most this many, so that the level buffers stay small.
constexpr std::size_t kGroupsPerRun = 64;
}  // namespace

StreamTree::StreamTree(std::uint64_t length, std::uint32_t cap)
    : length_(length), leaves_(std::max<std::uint64_t>(leaf_count(length), 1)),
      height_(group_height(leaves_, cap)), group_bytes_(std::size_t{32} << height_) {
  partial_.reserve(group_bytes_);
  roots_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(group_count(leaves_, height_), 1 << 20)));
}

void StreamTree::feed(ByteSlice bytes) {
  if (bytes.size() > length_ - fed_) throw std::length_error("More bytes than the tree was announced.");
  fed_ += bytes.size();
  if (!partial_.empty()) {
    const std::size_t take = std::min(bytes.size(), group_bytes_ - partial_.size());
    partial_.insert(partial_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    bytes = bytes.subspan(take);
    if (partial_.size() < group_bytes_) return;
    roots_.push_back(subtree_root(partial_, height_));
    partial_.clear();
  }
  while (bytes.size() >= group_bytes_) {
    const std::size_t run = std::min(kGroupsPerRun, bytes.size() / group_bytes_);
    const auto run_roots = subtree_roots(bytes.first(run * group_bytes_), height_);
    roots_.insert(roots_.end(), run_roots.begin(), run_roots.end());
    bytes = bytes.subspan(run * group_bytes_);
  }
  partial_.assign(bytes.begin(), bytes.end());
}

MerkleTree StreamTree::finish() {
  if (fed_ != length_) throw std::length_error("The tree's data ended before its announced length.");
  if (roots_.size() < group_count(leaves_, height_)) {
    // The last group, zero past the data's end (a single zero leaf for no data at all).
    roots_.push_back(subtree_root(leaves_in_range(partial_, 0, std::uint64_t{1} << height_), height_));
  }
  return MerkleTree::from_parts(leaves_, height_, std::move(roots_));
}

}  // namespace vortan::core::merkle
