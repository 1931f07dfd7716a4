// The root of a buffer's Merkle tree, the one MerkleTree::build gives, computed from its bytes as
// they arrive in pieces of any size: whole groups are hashed as soon as they are in and folded
// into one pending node per level, so the memory is one group and a node per level whatever the
// length. For data too large to hold, such as a shard streaming from a provider to disk. Not safe
// for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "vortan/core/digest.hpp"
#include "vortan/core/merkle/stream_tree.hpp"

namespace vortan::core::merkle {

class StreamingRoot {
 public:
  // For exactly `length` bytes of data.
  explicit StreamingRoot(std::uint64_t length);

  // The next bytes. Returns false, taking none of them, when they would pass `length`.
  bool add(ByteSlice bytes);
  // The same, with the piece's whole groups hashed apart (GroupHasher::feed_hashed).
  bool add_hashed(ByteSlice bytes, const HashedGroups& hashed);
  std::uint64_t added() const noexcept { return groups_.fed(); }
  std::uint32_t height() const noexcept { return h_; }  // of its groups

  // The tree's leaf count and root, once all `length` bytes are in; none before.
  std::uint64_t leaves() const noexcept { return leaves_; }
  std::optional<Digest> root() const;

 private:
  std::uint64_t length_;
  std::uint64_t leaves_;
  std::uint32_t h_;
  GroupHasher groups_;
  std::vector<std::optional<Digest>> pending_;  // pending_[j]: a left node of height h + j
};

}  // namespace vortan::core::merkle
