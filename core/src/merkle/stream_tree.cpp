/*
 * Turns a byte stream of announced length into Merkle group roots as it arrives, and into a tree
 * at the end. Bytes pass in order through GroupHasher, which keeps back less than one group
 * between calls and hands each finished root to a callback; StreamTree's callback appends it to a
 * list. hash_whole_groups hashes a piece without touching any hasher, and feed_hashed later enters
 * the result at its offset. finish comes last, when the whole announced length has been fed.
 */
#include "vortan/core/merkle/stream_tree.hpp"

#include <algorithm>
#include <stdexcept>

namespace vortan::core::merkle {

namespace {
// Whole groups are hashed in runs of at most this many, as MerkleTree::build hashes them, so that
// the level buffers of each run stay small.
constexpr std::size_t kGroupsPerRun = 64;
}  // namespace

GroupHasher::GroupHasher(std::uint64_t length, std::uint32_t height)
    : length_(length), height_(height), group_bytes_(std::size_t{32} << height) {
  partial_.reserve(group_bytes_);
}

HashedGroups hash_whole_groups(std::uint64_t offset, ByteSlice bytes, std::uint32_t height) {
  const std::size_t group_bytes = std::size_t{32} << height;
  HashedGroups hashed;
  hashed.offset = offset;
  const auto into_group = static_cast<std::size_t>(offset % group_bytes);
  // Splits the piece into head, whole groups and tail. With height 2 a group is 128 bytes: 300
  // bytes at offset 100 give a head of 28, which ends the open group, 256 bytes in two whole
  // groups, and a tail of 16 that feed_hashed buffers.
  hashed.head = std::min(bytes.size(), into_group == 0 ? 0 : group_bytes - into_group);
  hashed.whole = (bytes.size() - hashed.head) / group_bytes * group_bytes;
  hashed.roots.reserve(hashed.whole / group_bytes);
  for (ByteSlice rest = bytes.subspan(hashed.head, hashed.whole); !rest.empty();) {
    const std::size_t run = std::min(kGroupsPerRun, rest.size() / group_bytes);
    const auto roots = subtree_roots(rest.first(run * group_bytes), height);
    hashed.roots.insert(hashed.roots.end(), roots.begin(), roots.end());
    rest = rest.subspan(run * group_bytes);
  }
  return hashed;
}

bool GroupHasher::feed_hashed(ByteSlice bytes, const HashedGroups& hashed,
                              const std::function<void(const Digest&)>& take) {
  // fed_ never passes length_, so the subtraction cannot wrap, as a sum of fed_ and the size
  // could.
  if (bytes.size() > length_ - fed_) return false;
  if (hashed.offset != fed_ || hashed.head + hashed.whole > bytes.size() ||
      hashed.roots.size() * group_bytes_ != hashed.whole) {
    throw std::logic_error("The hashed groups are not of this piece.");
  }
  feed(bytes.first(hashed.head), take);
  if (hashed.whole > 0) {
    // The head ended its group, so the whole groups start on an edge with nothing pending.
    fed_ += hashed.whole;
    for (const auto& root : hashed.roots) take(root);
  }
  feed(bytes.subspan(hashed.head + hashed.whole), take);
  return true;
}

bool GroupHasher::feed(ByteSlice bytes, const std::function<void(const Digest&)>& take) {
  if (bytes.size() > length_ - fed_) return false;
  fed_ += bytes.size();
  if (!partial_.empty()) {
    const std::size_t more = std::min(bytes.size(), group_bytes_ - partial_.size());
    partial_.insert(partial_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(more));
    bytes = bytes.subspan(more);
    if (partial_.size() < group_bytes_) return true;
    take(subtree_root(partial_, height_));
    partial_.clear();
  }
  while (bytes.size() >= group_bytes_) {
    const std::size_t run = std::min(kGroupsPerRun, bytes.size() / group_bytes_);
    for (const auto& root : subtree_roots(bytes.first(run * group_bytes_), height_)) take(root);
    bytes = bytes.subspan(run * group_bytes_);
  }
  // Less than a group is left here and partial_ is empty, so this keeps the rule that partial_ is
  // always shorter than a group between calls.
  partial_.assign(bytes.begin(), bytes.end());
  return true;
}

// Returns nothing when the data ended on a group edge, since that root was already handed out.
// Zero-length data still has one group, a single zero leaf.
std::optional<Digest> GroupHasher::last_group() const {
  if (partial_.empty() && length_ != 0) return std::nullopt;
  return subtree_root(leaves_in_range(partial_, 0, std::uint64_t{1} << height_), height_);
}

StreamTree::StreamTree(std::uint64_t length, std::uint32_t cap)
    : length_(length), leaves_(std::max<std::uint64_t>(leaf_count(length), 1)),
      height_(group_height(leaves_, cap)), groups_(length, height_) {
  // The cap keeps a very large announced length from reserving more than 2^20 roots (32 MiB)
  // before any data has come.
  roots_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(group_count(leaves_, height_), 1 << 20)));
}

void StreamTree::feed(ByteSlice bytes) {
  if (!groups_.feed(bytes, [this](const Digest& root) { roots_.push_back(root); })) {
    throw std::length_error("More bytes than the tree was announced.");
  }
}

void StreamTree::feed_hashed(ByteSlice bytes, const HashedGroups& hashed) {
  if (!groups_.feed_hashed(bytes, hashed, [this](const Digest& root) { roots_.push_back(root); })) {
    throw std::length_error("More bytes than the tree was announced.");
  }
}

MerkleTree StreamTree::finish() {
  if (groups_.fed() != length_) throw std::length_error("The tree's data ended before its announced length.");
  if (const auto last = groups_.last_group()) roots_.push_back(*last);
  // The roots move into the tree, which leaves this object without them.
  return MerkleTree::from_parts(leaves_, height_, std::move(roots_));
}

}  // namespace vortan::core::merkle
