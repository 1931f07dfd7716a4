// Merkle trees of bytes that arrive in pieces, hashed as they come: each group is hashed once its
// bytes are all there, so the tree is ready as soon as the last piece is, with no second read of
// the data. `GroupHasher` turns the pieces into group roots; `StreamTree` keeps them and gives the
// tree MerkleTree::build gives of all the bytes. None is safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "vortan/core/merkle/tree.hpp"

namespace vortan::core::merkle {

// The roots of the groups of 2^height leaves of `length` bytes that arrive in pieces, in order.
class GroupHasher {
 public:
  GroupHasher(std::uint64_t length, std::uint32_t height);

  // Hashes the groups that these bytes complete and hands each root to `take`, in order. Returns
  // false, taking none of the bytes, when they would pass the length.
  bool feed(ByteSlice bytes, const std::function<void(const Digest&)>& take);
  std::uint64_t fed() const noexcept { return fed_; }

  // The root of the last group, zero past the data's end (a single zero leaf for no data at all);
  // none when the data ended at a group's end. Requires: every byte fed.
  std::optional<Digest> last_group() const;

 private:
  std::uint64_t length_;
  std::uint32_t height_;
  std::size_t group_bytes_;
  std::uint64_t fed_ = 0;
  std::vector<std::uint8_t> partial_;  // the bytes of a group not yet whole
};

class StreamTree {
 public:
  // For `length` bytes in all, at group-height cap `cap`.
  StreamTree(std::uint64_t length, std::uint32_t cap);

  // The next bytes of the data. Throws std::length_error past the announced length.
  void feed(ByteSlice bytes);
  std::uint64_t fed() const noexcept { return groups_.fed(); }

  // The tree of the whole data. Throws std::length_error unless every announced byte was fed.
  // Requires: called once.
  MerkleTree finish();

 private:
  std::uint64_t length_;
  std::uint64_t leaves_;
  std::uint32_t height_;
  GroupHasher groups_;
  std::vector<Digest> roots_;
};

}  // namespace vortan::core::merkle
