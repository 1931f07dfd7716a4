#include "vortan/core/merkle/stream_root.hpp"

#include <algorithm>

#include "vortan/core/merkle/tree.hpp"

namespace vortan::core::merkle {
namespace {

constexpr std::size_t kGroupsPerRun = 64;

// Adds a node at the lowest height as a binary counter adds one: pairs of equal height are hashed
// and carried up.
void fold_into(std::vector<std::optional<Digest>>& pending, const Digest& node) {
  Digest carry = node;
  std::size_t j = 0;
  for (; j < pending.size() && pending[j]; ++j) {
    carry = node_hash(*pending[j], carry);
    pending[j].reset();
  }
  if (j == pending.size()) pending.emplace_back();
  pending[j] = carry;
}

}  // namespace

StreamingRoot::StreamingRoot(std::uint64_t length)
    : length_(length), leaves_(leaf_count(length)), h_(group_height(leaves_, group_height_cap)),
      group_bytes_(std::uint64_t{32} << h_) {
  tail_.reserve(static_cast<std::size_t>(group_bytes_));
}

bool StreamingRoot::add(ByteSlice bytes) {
  if (bytes.size() > length_ - added_) return false;
  added_ += bytes.size();
  if (!tail_.empty()) {
    const std::size_t take = std::min<std::size_t>(bytes.size(), static_cast<std::size_t>(group_bytes_) - tail_.size());
    tail_.insert(tail_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    bytes = bytes.subspan(take);
    if (tail_.size() < group_bytes_) return true;
    fold_into(pending_, subtree_root(tail_, h_));
    tail_.clear();
  }
  // Whole groups in runs of 64, as MerkleTree::build hashes them: the hash keeps working memory
  // per thread as large as a run.
  const auto group = static_cast<std::size_t>(group_bytes_);
  const std::size_t whole = bytes.size() / group * group;
  for (std::size_t at = 0; at < whole; at += kGroupsPerRun * group) {
    const std::size_t run = std::min(kGroupsPerRun * group, whole - at);
    for (const auto& group_root : subtree_roots(bytes.subspan(at, run), h_)) fold_into(pending_, group_root);
  }
  tail_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(whole), bytes.end());
  return true;
}

std::optional<Digest> StreamingRoot::root() const {
  if (added_ != length_) return std::nullopt;
  auto pending = pending_;
  // The last group, zero past the data, as the tree pads it.
  if (!tail_.empty() || length_ == 0) {
    std::vector<std::uint8_t> last(static_cast<std::size_t>(group_bytes_), 0);
    std::copy(tail_.begin(), tail_.end(), last.begin());
    fold_into(pending, subtree_root(last, h_));
  }
  // Up to the tree's depth, a node without a right neighbour paired with the zero subtree.
  const std::uint32_t top = depth(leaves_);
  const auto zeros = zero_hashes(top);
  std::optional<Digest> carry;
  for (std::uint32_t height = h_; height < top; ++height) {
    const std::size_t j = height - h_;
    const std::optional<Digest> left = j < pending.size() ? pending[j] : std::nullopt;
    if (left && carry) {
      carry = node_hash(*left, *carry);
    } else if (left) {
      carry = node_hash(*left, zeros[height]);
    } else if (carry) {
      carry = node_hash(*carry, zeros[height]);
    }
  }
  // A full tree has folded into one node at its top.
  if (!carry && top - h_ < pending.size()) carry = pending[top - h_];
  return carry;
}

}  // namespace vortan::core::merkle
