// Merkle trees of bytes that arrive in pieces, hashed as they come: each group is hashed once its
// bytes are all there, so the tree is ready as soon as the last piece is, with no second read of
// the data. `GroupHasher` turns the pieces into group roots; `StreamTree` keeps them and gives the
// tree MerkleTree::build gives of all the bytes. None is safe for concurrent use, but the groups
// that lie wholly inside a piece can be hashed apart (`hash_whole_groups`), on any thread and
// several pieces at once, and the piece then fed in its turn with those roots.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "vortan/core/merkle/tree.hpp"

namespace vortan::core::merkle {

// The groups that lie wholly inside one piece of the data, hashed apart from the hasher: the piece's
// first `head` bytes end a group that began before it, the `whole` bytes after them are the groups
// whose roots are `roots`, and the rest begin a group that ends after it.
struct HashedGroups {
  std::uint64_t offset = 0;  // where the piece starts in the data
  std::size_t head = 0;
  std::size_t whole = 0;
  std::vector<Digest> roots;
};

// Hashes the groups of 2^height leaves that lie wholly inside `bytes`, the piece of the data at
// `offset`. Safe to call from any thread.
HashedGroups hash_whole_groups(std::uint64_t offset, ByteSlice bytes, std::uint32_t height);

// The roots of the groups of 2^height leaves of `length` bytes that arrive in pieces, in order.
class GroupHasher {
 public:
  GroupHasher(std::uint64_t length, std::uint32_t height);

  // Hashes the groups that these bytes complete and hands each root to `take`, in order. Returns
  // false, taking none of the bytes, when they would pass the length.
  bool feed(ByteSlice bytes, const std::function<void(const Digest&)>& take);
  // The same for a piece whose whole groups were hashed apart: only the bytes around them are
  // hashed here. Requires: `hashed` is hash_whole_groups of these bytes at this height, and the
  // piece starts where the bytes fed so far end.
  bool feed_hashed(ByteSlice bytes, const HashedGroups& hashed, const std::function<void(const Digest&)>& take);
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
  // The next bytes, their whole groups hashed apart (GroupHasher::feed_hashed).
  void feed_hashed(ByteSlice bytes, const HashedGroups& hashed);
  std::uint64_t fed() const noexcept { return groups_.fed(); }
  std::uint32_t height() const noexcept { return height_; }  // of its groups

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
