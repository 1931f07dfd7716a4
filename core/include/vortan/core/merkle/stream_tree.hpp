// The Merkle tree of bytes that arrive in pieces, hashed as they come: each group is hashed once
// its bytes are all there, so the tree is ready as soon as the last piece is, with no second read
// of the data. Gives the same tree as MerkleTree::build of all the bytes. One thread at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "vortan/core/merkle/tree.hpp"

namespace vortan::core::merkle {

class StreamTree {
 public:
  // For `length` bytes in all, at group-height cap `cap`.
  StreamTree(std::uint64_t length, std::uint32_t cap);

  // The next bytes of the data. Throws std::length_error past the announced length.
  void feed(ByteSlice bytes);
  std::uint64_t fed() const noexcept { return fed_; }

  // The tree of the whole data. Throws std::length_error unless every announced byte was fed.
  // Requires: called once.
  MerkleTree finish();

 private:
  std::uint64_t length_;
  std::uint64_t leaves_;
  std::uint32_t height_;
  std::size_t group_bytes_;
  std::uint64_t fed_ = 0;
  std::vector<std::uint8_t> partial_;  // the bytes of a group not yet whole
  std::vector<Digest> roots_;
};

}  // namespace vortan::core::merkle
