/*
 * Builds binary Keccak-256 Merkle trees over 32-byte leaves, and makes and checks proofs of
 * several leaves at once. The leaves count as filled up with zero leaves to a power of two, but
 * the zero subtrees are taken from a table of one hash per height. Data is hashed in groups of 2^h
 * leaves, and from_parts stores only the levels from the group roots up; multiproof rehashes
 * anything lower from a LeafSource. multiproof and verify_multiproof must walk the levels in the
 * same order, because the proof's nodes carry no positions.
 */
#include "vortan/core/merkle/tree.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "vortan/core/merkle/batch_hash.hpp"
#include "vortan/core/merkle/keccak.hpp"

namespace vortan::core::merkle {

namespace {

static_assert(sizeof(Digest) == 32, "levels are hashed as contiguous 32-byte nodes");

// The differing first byte keeps the hash input of a leaf apart from that of a node.
constexpr std::uint8_t leaf_prefix[] = {0x00};
constexpr std::uint8_t node_prefix[] = {0x01};

ByteSlice bytes_of_nodes(std::span<const Digest> nodes) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(nodes.data()), nodes.size() * sizeof(Digest)};
}

// Hashes the pairs of level[0, n) into next; an odd last node is paired with lone_partner, or with
// itself when there is none.
void pair_up(std::span<const Digest> level, const Digest* lone_partner, std::vector<Digest>& next) {
  // Five nodes make two pairs, hashed in one batch as 64-byte records, and next gets three
  // entries, the last from the lone fifth node. next must not be the vector behind level, as the
  // resize could move it; callers therefore keep two buffers and swap them.
  const std::size_t pairs = level.size() / 2;
  next.resize((level.size() + 1) / 2);
  hash_records(node_prefix, bytes_of_nodes(level.first(2 * pairs)), 64, std::span(next).first(pairs));
  if (level.size() % 2 == 1) {
    const Digest& lone = level.back();
    next[pairs] = node_hash(lone, lone_partner ? *lone_partner : lone);
  }
}

}  // namespace

// Empty data counts as one leaf. Rounding up by the remainder, rather than by adding 31 first,
// cannot overflow.
std::uint64_t leaf_count(std::uint64_t byte_length) noexcept {
  if (byte_length == 0) return 1;
  return byte_length / 32 + (byte_length % 32 != 0 ? 1 : 0);
}

// The base-2 logarithm rounded up: 5 leaves give bit_width(4) = 3, and 8 give bit_width(7) = 3.
// The early return also keeps leaves - 1 from wrapping at zero.
std::uint32_t depth(std::uint64_t leaves) noexcept {
  if (leaves < 2) return 0;
  return static_cast<std::uint32_t>(std::bit_width(leaves - 1));
}

std::uint64_t group_count(std::uint64_t leaves, std::uint32_t h) noexcept {
  // A shift by 64 or more is undefined, and a group that large holds any number of leaves.
  if (h >= 64) return leaves == 0 ? 0 : 1;
  const std::uint64_t whole = leaves >> h;
  return whole + ((leaves & ((std::uint64_t{1} << h) - 1)) != 0 ? 1 : 0);
}

std::uint32_t group_height(std::uint64_t leaves, std::uint32_t cap) noexcept {
  if (leaves < 2) return 0;
  return std::min(depth(leaves), cap);
}

Digest leaf_hash(const Digest& leaf) noexcept { return keccak256_concat({leaf_prefix, leaf}); }

Digest node_hash(const Digest& left, const Digest& right) noexcept {
  return keccak256_concat({node_prefix, left, right});
}

// Entry i is the root of a subtree of height i whose leaves are all zero, so there is one entry
// more than depth.
std::vector<Digest> zero_hashes(std::uint32_t depth) {
  std::vector<Digest> zeros;
  zeros.reserve(std::size_t{depth} + 1);
  zeros.push_back(leaf_hash(Digest{}));
  for (std::uint32_t i = 0; i < depth; ++i) zeros.push_back(node_hash(zeros.back(), zeros.back()));
  return zeros;
}

namespace {

// count leaves of data from leaf start into out, zero past the end of the data.
void copy_leaves(ByteSlice data, std::uint64_t start, std::uint64_t count, std::vector<std::uint8_t>& out) {
  // Clears what a reused buffer held before, so that leaves past the data read as zero.
  out.assign(count * 32, 0);
  // Lets through only starts for which start * 32 is at most the data's size, so the
  // multiplication below cannot overflow.
  if (start < data.size() / 32 + 1) {
    const std::uint64_t offset = start * 32;
    if (offset < data.size()) {
      const std::uint64_t length = std::min<std::uint64_t>(out.size(), data.size() - offset);
      if (length > 0) std::memcpy(out.data(), data.data() + offset, length);
    }
  }
}

}  // namespace

std::vector<std::uint8_t> leaves_in_range(ByteSlice data, std::uint64_t start, std::uint64_t count) {
  std::vector<std::uint8_t> leaves;
  copy_leaves(data, start, count, leaves);
  return leaves;
}

// A partial last leaf is filled with zeros, but missing leaves are not: an odd node is hashed with
// itself. The root matches that of the zero-filled tree only when 2^height leaves are given, so
// callers fill the group up first. No bytes at all give the all-zero digest, not a hash.
Digest subtree_root(ByteSlice leaves, std::uint32_t height) {
  const std::size_t count = leaves.size() / 32 + (leaves.size() % 32 != 0 ? 1 : 0);
  if (count == 0) return Digest{};
  std::vector<Digest> level(count);
  const std::size_t whole = leaves.size() / 32;
  hash_records(leaf_prefix, leaves.first(whole * 32), 32, std::span(level).first(whole));
  if (whole < count) {
    Digest last{};
    std::memcpy(last.data(), leaves.data() + whole * 32, leaves.size() - whole * 32);
    level[whole] = leaf_hash(last);
  }
  std::vector<Digest> next;
  for (std::uint32_t u = 0; u < height; ++u) {
    pair_up(level, nullptr, next);
    std::swap(level, next);
  }
  return level[0];
}

// Hashes several groups together, level by level: three groups of height 2 go from 12 nodes to 6
// to 3, one root for each group in order. The input must be whole groups, for then each level
// above the roots' own is even and no pair crosses a group edge.
std::vector<Digest> subtree_roots(ByteSlice leaves, std::uint32_t height) {
  // Kept per thread: callers hash runs of many groups, and fresh memory is not free.
  thread_local std::vector<Digest> level;
  thread_local std::vector<Digest> next;
  level.resize(leaves.size() / 32);
  hash_records(leaf_prefix, leaves.first(level.size() * 32), 32, level);
  for (std::uint32_t u = 0; u < height; ++u) {
    pair_up(level, nullptr, next);
    std::swap(level, next);
  }
  // Copied out rather than moved, so that the thread's buffer keeps its memory for the next run.
  return {level.begin(), level.end()};
}

std::vector<Digest> parent_level(std::span<const Digest> level, std::uint32_t height,
                                 std::span<const Digest> zero_hashes) {
  // height is that of the nodes in level, not of their parents, so a lone node is paired with a
  // zero subtree of its own size.
  std::vector<Digest> next;
  pair_up(level, &zero_hashes[height], next);
  return next;
}

// The indices must be strictly increasing, without duplicates; checking the last one against
// leaves then covers them all. Both proof functions rely on this order to find siblings next to
// each other.
bool indices_valid(std::span<const std::uint64_t> indices, std::uint64_t leaves) noexcept {
  if (indices.empty() || indices.back() >= leaves) return false;
  return std::adjacent_find(indices.begin(), indices.end(), std::greater_equal<>()) == indices.end();
}

std::optional<std::vector<Digest>> split_nodes(ByteSlice bytes) {
  if (bytes.empty() || bytes.size() % 32 != 0) return std::nullopt;
  std::vector<Digest> nodes(bytes.size() / 32);
  std::memcpy(nodes.data(), bytes.data(), bytes.size());
  return nodes;
}

void BufferLeafSource::read_leaves(std::uint64_t first, std::uint64_t count, std::vector<std::uint8_t>& buffer) {
  copy_leaves(data_, first, count, buffer);
}

MerkleTree MerkleTree::build(ByteSlice data) {
  const std::uint64_t leaves = leaf_count(data.size());
  const std::uint32_t h = merkle::group_height(leaves, group_height_cap);
  const std::uint64_t group_bytes = std::uint64_t{32} << h;
  const std::uint64_t groups = group_count(leaves, h);
  // Whole groups in runs of up to 64, then the last group zero-filled when it is partial.
  constexpr std::uint64_t groups_per_run = 64;
  const std::uint64_t whole = data.size() / group_bytes;
  std::vector<Digest> roots;
  roots.reserve(groups);
  for (std::uint64_t g = 0; g < whole; g += groups_per_run) {
    const std::uint64_t run = std::min(groups_per_run, whole - g);
    const auto run_roots = subtree_roots(data.subspan(g * group_bytes, run * group_bytes), h);
    roots.insert(roots.end(), run_roots.begin(), run_roots.end());
  }
  // Reached when the data ends inside a group, and for empty data, whose one zero leaf is hashed
  // here.
  if (whole < groups) roots.push_back(subtree_root(leaves_in_range(data, whole << h, std::uint64_t{1} << h), h));
  return from_parts(leaves, h, std::move(roots));
}

MerkleTree MerkleTree::build_from_reader(LeafSource& source, std::uint64_t leaves, std::uint32_t cap) {
  leaves = std::max<std::uint64_t>(leaves, 1);
  const std::uint32_t h = merkle::group_height(leaves, cap);
  const std::uint64_t groups = group_count(leaves, h);
  std::vector<Digest> roots;
  roots.reserve(groups);
  std::vector<std::uint8_t> buffer;
  for (std::uint64_t g = 0; g < groups; ++g) {
    // The last group is asked for in full, even past the last leaf: with 5 leaves and h = 2 the
    // second read covers leaves 4 to 7. The source has to give zeros there for the root to come
    // out right.
    source.read_leaves(g << h, std::uint64_t{1} << h, buffer);
    roots.push_back(subtree_root(buffer, h));
  }
  return from_parts(leaves, h, std::move(roots));
}

std::optional<MerkleTree> MerkleTree::from_group_roots(std::uint64_t leaves, std::uint32_t cap,
                                                       std::vector<Digest> group_roots) {
  leaves = std::max<std::uint64_t>(leaves, 1);
  const std::uint32_t h = merkle::group_height(leaves, cap);
  // The roots must be exactly as many as the leaves make under cap: 5 leaves with cap 1 make 3
  // groups.
  if (group_roots.size() != group_count(leaves, h)) return std::nullopt;
  return from_parts(leaves, h, std::move(group_roots));
}

MerkleTree MerkleTree::from_parts(std::uint64_t leaves, std::uint32_t group_height, std::vector<Digest> group_roots) {
  MerkleTree tree;
  tree.leaves_ = leaves;
  tree.depth_ = merkle::depth(leaves);
  tree.group_height_ = group_height;
  tree.zero_hashes_ = merkle::zero_hashes(tree.depth_);
  tree.levels_.push_back(std::move(group_roots));
  // levels_[i] holds the nodes of height group_height + i, and the last level is the root alone.
  // For 5 leaves with group height 1 the levels have 3, 2 and 1 nodes.
  for (std::uint32_t u = group_height; u < tree.depth_; ++u) {
    tree.levels_.push_back(parent_level(tree.levels_.back(), u, tree.zero_hashes_));
  }
  return tree;
}

const Digest& MerkleTree::root() const noexcept {
  const auto& top = levels_.back();
  return top.empty() ? zero_hashes_[depth_] : top.front();
}

std::optional<MultiProof> MerkleTree::multiproof(LeafSource& source, std::span<const std::uint64_t> indices) const {
  if (!indices_valid(indices, leaves_)) return std::nullopt;
  MultiProof proof;
  std::vector<std::uint8_t> buffer;
  proof.leaves.reserve(indices.size());
  for (std::uint64_t index : indices) {
    source.read_leaves(index, 1, buffer);
    Digest& leaf = proof.leaves.emplace_back();
    std::memcpy(leaf.data(), buffer.data(), leaf.size());
  }

  // The sibling of a node of height p, which the proven set does not give.
  auto sibling = [&](std::uint64_t s, std::uint32_t p) -> Digest {
    // Levels below the group roots are not stored, so the sibling is rehashed from its 2^p leaves,
    // unless it starts past the last leaf and is a zero subtree.
    if (p < group_height_) {
      if (s << p >= leaves_) return zero_hashes_[p];
      source.read_leaves(s << p, std::uint64_t{1} << p, buffer);
      return subtree_root(buffer, p);
    }
    const auto& level = levels_[p - group_height_];
    return s < level.size() ? level[s] : zero_hashes_[p];
  };

  std::vector<std::uint64_t> current(indices.begin(), indices.end());
  std::vector<std::uint64_t> next;
  for (std::uint32_t p = 0; p < depth_; ++p) {
    next.clear();
    for (std::size_t i = 0; i < current.size(); ++i) {
      const std::uint64_t index = current[i];
      // As the indices increase, only index + 1 can match here, and the pair needs no node from
      // the proof. In a tree of 8 leaves, indices 2, 3 and 6 add node 7 at height 0, then nodes 0
      // and 2 at height 1, and nothing at height 2.
      if (i + 1 < current.size() && current[i + 1] == (index ^ 1)) {
        ++i;
      } else {
        proof.nodes.push_back(sibling(index ^ 1, p));
      }
      // Parents stay strictly increasing, since siblings have been merged into one entry.
      next.push_back(index >> 1);
    }
    std::swap(current, next);
  }
  return proof;
}

bool verify_multiproof(const Digest& root, std::uint64_t leaves, std::span<const std::uint64_t> indices,
                       std::span<const Digest> leaf_values, std::span<const Digest> nodes) {
  if (indices.size() != leaf_values.size() || !indices_valid(indices, leaves)) return false;
  std::vector<std::pair<std::uint64_t, Digest>> entries;
  entries.reserve(indices.size());
  for (std::size_t j = 0; j < indices.size(); ++j) entries.emplace_back(indices[j], leaf_hash(leaf_values[j]));

  std::size_t used = 0;
  std::vector<std::pair<std::uint64_t, Digest>> next;
  const std::uint32_t levels = depth(leaves);
  for (std::uint32_t p = 0; p < levels; ++p) {
    next.clear();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto& [index, hash] = entries[i];
      Digest parent;
      if (i + 1 < entries.size() && entries[i + 1].first == (index ^ 1)) {
        parent = node_hash(hash, entries[i + 1].second);
        ++i;
      } else {
        if (used == nodes.size()) return false;
        const Digest& node = nodes[used++];
        // An odd index is a right child, so its sibling goes on the left.
        parent = (index & 1) ? node_hash(node, hash) : node_hash(hash, node);
      }
      next.emplace_back(index >> 1, parent);
    }
    std::swap(entries, next);
  }
  // Nodes left over make the proof fail just as missing ones do, so a proof has exactly one
  // accepted length.
  return used == nodes.size() && entries.size() == 1 && entries.front().second == root;
}

}  // namespace vortan::core::merkle
