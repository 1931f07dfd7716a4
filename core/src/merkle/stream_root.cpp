#include "vortan/core/merkle/stream_root.hpp"

#include "vortan/core/merkle/tree.hpp"

namespace vortan::core::merkle {
namespace {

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
    : length_(length), leaves_(leaf_count(length)), h_(group_height(leaves_, group_height_cap)), groups_(length, h_) {}

bool StreamingRoot::add(ByteSlice bytes) {
  return groups_.feed(bytes, [this](const Digest& group_root) { fold_into(pending_, group_root); });
}

bool StreamingRoot::add_hashed(ByteSlice bytes, const HashedGroups& hashed) {
  return groups_.feed_hashed(bytes, hashed, [this](const Digest& group_root) { fold_into(pending_, group_root); });
}

std::optional<Digest> StreamingRoot::root() const {
  if (groups_.fed() != length_) return std::nullopt;
  auto pending = pending_;
  if (const auto last = groups_.last_group()) fold_into(pending, *last);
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
