/*
 * Hashes a byte string into a Merkle root with Keccak-256 and checks multiproofs against such a
 * root. Both functions share one set of leaf, node and depth helpers, so they agree on prefixes
 * and tree shape. Each works from the leaves upward, one level at a time, and keeps nothing
 * between calls.
 */
#include "support/merkle_reference.hpp"

#include <algorithm>
#include <map>

#include "vortan/core/merkle/keccak.hpp"

namespace vortan::test_support {
namespace {

core::Digest reference_leaf(const std::uint8_t* leaf) {
  std::vector<std::uint8_t> input(33, 0);
  std::copy(leaf, leaf + 32, input.begin() + 1);
  return core::merkle::keccak256(core::ByteSlice(input.data(), input.size()));
}

core::Digest reference_node(const core::Digest& left, const core::Digest& right) {
  // The digests overwrite bytes 1 to 64, so of the fill only the leading 1 stays; a leaf leads
  // with 0, which keeps the two kinds of hash input apart.
  std::vector<std::uint8_t> input(65, 1);
  std::copy(left.begin(), left.end(), input.begin() + 1);
  std::copy(right.begin(), right.end(), input.begin() + 33);
  return core::merkle::keccak256(core::ByteSlice(input.data(), input.size()));
}

// Smallest depth whose perfect tree holds the leaves: 5 leaves give 3, since 4 < 5 <= 8, while 0
// and 1 give 0.
std::uint32_t reference_depth(std::uint64_t leaves) {
  std::uint32_t depth = 0;
  while ((std::uint64_t{1} << depth) < leaves) ++depth;
  return depth;
}

}  // namespace

core::Digest naive_root(std::span<const std::uint8_t> data) {
  // Rounds up to whole 32-byte leaves, so 33 bytes make 2; empty data still counts as one zero
  // leaf.
  const std::uint64_t leaves = std::max<std::uint64_t>(1, (data.size() + 31) / 32);
  const std::uint64_t width = std::uint64_t{1} << reference_depth(leaves);
  std::vector<std::uint8_t> padded(width * 32, 0);
  std::copy(data.begin(), data.end(), padded.begin());
  std::vector<core::Digest> level(width);
  for (std::uint64_t i = 0; i < width; ++i) level[i] = reference_leaf(padded.data() + 32 * i);
  while (level.size() > 1) {
    std::vector<core::Digest> up(level.size() / 2);
    for (std::size_t i = 0; i < up.size(); ++i) up[i] = reference_node(level[2 * i], level[2 * i + 1]);
    level = std::move(up);
  }
  return level.front();
}

bool naive_verify(const core::Digest& root, std::uint64_t leaves, std::span<const std::uint64_t> indices,
                  std::span<const core::Digest> leaf_values, std::span<const core::Digest> nodes) {
  if (indices.empty() || indices.size() != leaf_values.size()) return false;
  std::map<std::uint64_t, core::Digest> known;
  for (std::size_t i = 0; i < indices.size(); ++i) {
    // Strictly rising indices rule out duplicates, and an index in the zero padding is refused
    // too.
    if (indices[i] >= leaves || (i > 0 && indices[i] <= indices[i - 1])) return false;
    known[indices[i]] = reference_leaf(leaf_values[i].data());
  }
  std::size_t next_node = 0;
  for (std::uint32_t height = 0; height < reference_depth(leaves); ++height) {
    std::map<std::uint64_t, core::Digest> parents;
    for (auto at = known.begin(); at != known.end(); ++at) {
      const std::uint64_t index = at->first;
      // With both children known no proof node is spent; the extra step skips the sibling, which
      // comes next in the ordered map.
      if (index % 2 == 0 && known.count(index + 1) != 0) {
        parents[index / 2] = reference_node(at->second, known[index + 1]);
        ++at;
        continue;
      }
      if (next_node == nodes.size()) return false;
      const core::Digest& sibling = nodes[next_node++];
      // An even index is a left child. Proving leaf 2 of 4 puts the first node on its right, then
      // the second on the left of parent 1.
      parents[index / 2] = index % 2 == 0 ? reference_node(at->second, sibling) : reference_node(sibling, at->second);
    }
    known = std::move(parents);
  }
  return next_node == nodes.size() && known.size() == 1 && known.begin()->first == 0 && known.begin()->second == root;
}

}  // namespace vortan::test_support
