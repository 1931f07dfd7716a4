// Keccak-256 Merkle trees over the 32-byte leaves of a shard: leaf and node hashing, the zero
// hashes that pad a tree to a power of two, the grouped tree that keeps only the nodes from the
// group height up, and multiproofs with their verification. A built tree is immutable and may be
// read from any number of threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vortan/core/digest.hpp"

namespace vortan::core::merkle {

// The group-height cap that every tree of the node is built with: groups of 128 leaves.
inline constexpr std::uint32_t group_height_cap = 7;

// ceil(byte_length / 32), and 1 for an empty input (one all-zero leaf).
std::uint64_t leaf_count(std::uint64_t byte_length) noexcept;
// 0 below two leaves, else ceil(log2 leaves).
std::uint32_t depth(std::uint64_t leaves) noexcept;
// 0 below two leaves, else min(ceil(log2 leaves), cap).
std::uint32_t group_height(std::uint64_t leaves, std::uint32_t cap) noexcept;

// The number of groups of 2^h leaf positions that cover the leaves: ceil(leaves / 2^h).
std::uint64_t group_count(std::uint64_t leaves, std::uint32_t h) noexcept;

// Keccak-256 of 0x00 ‖ leaf and of 0x01 ‖ left ‖ right.
Digest leaf_hash(const Digest& leaf) noexcept;
Digest node_hash(const Digest& left, const Digest& right) noexcept;

// z[0] = the hash of the all-zero leaf, z[i + 1] = node_hash(z[i], z[i]), for i up to depth.
std::vector<Digest> zero_hashes(std::uint32_t depth);

// count leaves of data from leaf start, as count · 32 bytes: zero past the end of the data.
std::vector<std::uint8_t> leaves_in_range(ByteSlice data, std::uint64_t start, std::uint64_t count);

// The root of the leaves in `leaves` after `height` pairings. Callers hand in exactly 2^height
// leaves; otherwise the last leaf is zero-filled, an odd last node is paired with itself, the first
// node left is returned, and an empty input gives 32 zero bytes.
Digest subtree_root(ByteSlice leaves, std::uint32_t height);

// subtree_root of each consecutive run of 2^height leaves, hashed level by level across all the
// runs at once so that the multi-buffer hash always has full batches.
// Requires: leaves.size() is a multiple of 32 · 2^height.
std::vector<Digest> subtree_roots(ByteSlice leaves, std::uint32_t height);

// The level above nodes of the given height: pairs left to right, a lone last node paired with
// zero_hashes[height]. Requires: zero_hashes.size() > height.
std::vector<Digest> parent_level(std::span<const Digest> level, std::uint32_t height,
                                 std::span<const Digest> zero_hashes);

// True when the list is non-empty, strictly increasing and its last index is below leaves.
bool indices_valid(std::span<const std::uint64_t> indices, std::uint64_t leaves) noexcept;

// The 32-byte nodes of a buffer; none when its length is 0 or not a multiple of 32.
std::optional<std::vector<Digest>> split_nodes(ByteSlice bytes);

// Where the tree builders and the multiproof read leaves from.
class LeafSource {
 public:
  virtual ~LeafSource() = default;
  // Fills buffer with exactly count · 32 bytes: the source's bytes from offset first · 32, zero
  // bytes past its end. Throws std::system_error (or a subclass) when the source cannot be read.
  virtual void read_leaves(std::uint64_t first, std::uint64_t count, std::vector<std::uint8_t>& buffer) = 0;
};

// A leaf source over bytes in memory. It borrows them: they must outlive it.
class BufferLeafSource final : public LeafSource {
 public:
  explicit BufferLeafSource(ByteSlice data) noexcept : data_(data) {}
  void read_leaves(std::uint64_t first, std::uint64_t count, std::vector<std::uint8_t>& buffer) override;

 private:
  ByteSlice data_;
};

struct MultiProof {
  // The requested leaves as raw data, in index order.
  std::vector<Digest> leaves;
  // The sibling nodes, by height from the leaves up and by increasing index within a height.
  std::vector<Digest> nodes;

  friend bool operator==(const MultiProof&, const MultiProof&) = default;
};

class MerkleTree {
 public:
  // The tree of a byte buffer, with the cap of 7.
  static MerkleTree build(ByteSlice data);
  // The tree of max(leaves, 1) leaves read group by group through the source; the source's first
  // error ends the build and passes through.
  static MerkleTree build_from_reader(LeafSource& source, std::uint64_t leaves, std::uint32_t cap);
  // None unless there are exactly ceil(max(leaves, 1) / 2^h) group roots.
  static std::optional<MerkleTree> from_group_roots(std::uint64_t leaves, std::uint32_t cap,
                                                    std::vector<Digest> group_roots);
  // The zero hashes and the levels above the group roots.
  // Requires: group_height and the number of roots fit leaves (from_group_roots checks this).
  static MerkleTree from_parts(std::uint64_t leaves, std::uint32_t group_height, std::vector<Digest> group_roots);

  const Digest& root() const noexcept;
  // levels()[0] are the group roots, levels()[j] the nodes of height group_height() + j.
  const std::vector<std::vector<Digest>>& levels() const noexcept { return levels_; }
  const std::vector<Digest>& group_roots() const noexcept { return levels_.front(); }
  const std::vector<Digest>& zero_hashes() const noexcept { return zero_hashes_; }
  std::uint64_t leaves() const noexcept { return leaves_; }
  std::uint32_t depth() const noexcept { return depth_; }
  std::uint32_t group_height() const noexcept { return group_height_; }

  // The leaves at the indices with the sibling nodes that bind them to the root, reading the
  // shard's leaves through source. None, without error, when indices_valid fails (callers report
  // "Invalid leaf indices."). The source's errors pass through.
  std::optional<MultiProof> multiproof(LeafSource& source, std::span<const std::uint64_t> indices) const;

  friend bool operator==(const MerkleTree&, const MerkleTree&) = default;

 private:
  MerkleTree() = default;

  std::vector<std::vector<Digest>> levels_;
  std::vector<Digest> zero_hashes_;
  std::uint64_t leaves_ = 0;
  std::uint32_t depth_ = 0;
  std::uint32_t group_height_ = 0;
};

// True exactly when the leaves at the indices, with the nodes in proof order, give the root of a
// tree of `leaves` leaves and every node is used. Never fails: a malformed proof is false.
bool verify_multiproof(const Digest& root, std::uint64_t leaves, std::span<const std::uint64_t> indices,
                       std::span<const Digest> leaf_values, std::span<const Digest> nodes);

}  // namespace vortan::core::merkle
