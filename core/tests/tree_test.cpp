/*
 * Checks the Merkle tree against a slow reference model, small trees worked out by hand, and
 * proofs that are made and then verified. Data is cut into 32-byte leaves, and a short last leaf
 * and the unused positions count as zeros. A built tree keeps only the levels from the group roots
 * upward, so making a proof reads leaves again through a source, which must hold the same bytes
 * the tree was built from. The verifier works from the root, leaf count, indices, leaves and
 * sibling nodes, without the tree.
 */
#include "vortan/core/merkle/tree.hpp"

#include <gtest/gtest.h>

#include <random>

#include "bytes.hpp"

#include "vortan/core/merkle/keccak.hpp"

namespace vortan::core::merkle {
namespace {

using test::pattern;

// A plain perfect tree over 2^D leaf positions, hashed one node at a time.
Digest reference_root(ByteSlice data) {
  const std::uint64_t leaves = leaf_count(data.size());
  // The leaf count is rounded up to a power of two: 5 leaves have depth 3 and so 8 positions, the
  // last three hashed as zero leaves.
  const std::uint64_t positions = std::uint64_t{1} << depth(leaves);
  // Leaves are hashed behind a 0 byte and inner nodes behind a 1 byte, so the two kinds never
  // share a hash input.
  const std::uint8_t leaf_prefix[] = {0};
  const std::uint8_t node_prefix[] = {1};
  std::vector<Digest> level;
  for (std::uint64_t i = 0; i < positions; ++i) {
    Digest leaf{};
    // The second bound stops at the end of the data and leaves the rest of the digest zero; with
    // 33 bytes, leaf 1 takes one byte and 31 zeros.
    for (std::size_t b = 0; b < 32 && i * 32 + b < data.size(); ++b) leaf[b] = data[i * 32 + b];
    level.push_back(keccak256_concat({leaf_prefix, leaf}));
  }
  while (level.size() > 1) {
    std::vector<Digest> next;
    // The number of positions is a power of two, so a level with more than one node has an even
    // count and level[i + 1] exists.
    for (std::size_t i = 0; i < level.size(); i += 2) next.push_back(keccak256_concat({node_prefix, level[i], level[i + 1]}));
    level = next;
  }
  return level[0];
}

Digest leaf_at(ByteSlice data, std::uint64_t index) {
  Digest leaf{};
  const auto bytes = leaves_in_range(data, index, 1);
  std::copy(bytes.begin(), bytes.end(), leaf.begin());
  return leaf;
}

TEST(MerkleShape, CountsDepthsAndGroups) {
  struct Case {
    std::uint64_t bytes, leaves;
    std::uint32_t depth, height;
    std::size_t groups;
  };
  // For 129 * 32 bytes, 129 leaves need 256 positions, hence depth 8. Groups stop at height 7, or
  // 128 leaves, which gives 2 group roots and 8 - 7 + 1 = 2 stored levels. Below the cap the
  // height equals the depth, and the single group root is the whole tree.
  const Case cases[] = {
      {0, 1, 0, 0, 1},          {32, 1, 0, 0, 1},         {33, 2, 1, 1, 1},
      {5 * 32, 5, 3, 3, 1},     {129 * 32, 129, 8, 7, 2}, {300 * 32, 300, 9, 7, 3},
      {1 << 20, 32768, 15, 7, 256},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(leaf_count(c.bytes), c.leaves) << c.bytes;
    EXPECT_EQ(depth(c.leaves), c.depth) << c.bytes;
    EXPECT_EQ(group_height(c.leaves, group_height_cap), c.height) << c.bytes;
    const auto tree = MerkleTree::build(pattern(c.bytes));
    EXPECT_EQ(tree.leaves(), c.leaves);
    EXPECT_EQ(tree.depth(), c.depth);
    EXPECT_EQ(tree.group_height(), c.height);
    EXPECT_EQ(tree.group_roots().size(), c.groups);
    EXPECT_EQ(tree.levels().size(), c.depth - c.height + 1);
    EXPECT_EQ(tree.levels().back().size(), 1u);
  }
  // A count this large needs 2^64 positions, a number that does not fit in 64 bits, so the depth
  // cannot be used as a shift on a 64-bit value here.
  EXPECT_EQ(depth(UINT64_MAX), 64u);
  EXPECT_EQ(group_height(100, 7), 7u);
  // A higher cap does not raise the height past the tree's own depth: 100 leaves have depth 7.
  EXPECT_EQ(group_height(100, 8), 7u);
}

TEST(MerkleRoot, SmallTreesByHand) {
  const auto z = zero_hashes(8);
  EXPECT_EQ(MerkleTree::build({}).root(), z[0]);

  const auto one = pattern(32);
  EXPECT_EQ(MerkleTree::build(one).root(), leaf_hash(leaf_at(one, 0)));

  const auto two = pattern(33);
  Digest second{};
  // The 33rd byte is all the data the second leaf has; the other 31 bytes stay zero.
  second[0] = two[32];
  EXPECT_EQ(MerkleTree::build(two).root(), node_hash(leaf_hash(leaf_at(two, 0)), leaf_hash(second)));

  // 300 leaves: three groups of 128, the third mostly zero leaves.
  const auto data = pattern(300 * 32);
  const auto tree = MerkleTree::build(data);
  const auto& g = tree.group_roots();
  ASSERT_EQ(tree.levels().size(), 3u);
  // Only three group roots are stored. The absent fourth group would be 128 zero leaves, so its
  // root z[7] stands in as the sibling of g[2].
  EXPECT_EQ(tree.levels()[1], (std::vector<Digest>{node_hash(g[0], g[1]), node_hash(g[2], z[7])}));
  EXPECT_EQ(tree.root(), node_hash(tree.levels()[1][0], tree.levels()[1][1]));
}

TEST(MerkleRoot, MatchesAPlainPerfectTree) {
  // The fixed seed gives the same extra sizes on each run, so a failing size can be repeated.
  std::mt19937_64 rng(11);
  std::vector<std::uint64_t> sizes = {0, 1, 31, 32, 33, 64, 5 * 32, 5 * 32 - 7, 129 * 32, 300 * 32, 4096 * 32 + 5};
  for (int i = 0; i < 6; ++i) sizes.push_back(rng() % 20000);
  for (std::uint64_t size : sizes) {
    const auto data = pattern(size, size);
    const Digest root = MerkleTree::build(data).root();
    EXPECT_EQ(root, reference_root(data)) << size;

    // Zero bytes up to the next leaf boundary change nothing.
    auto padded = data;
    padded.resize(leaf_count(size) * 32, 0);
    EXPECT_EQ(MerkleTree::build(padded).root(), root) << size;
  }
}

TEST(MerkleRoot, ReaderAndGroupRootsGiveTheSameTree) {
  for (std::uint64_t size : {0u, 100u, 129u * 32, 300u * 32 + 9}) {
    const auto data = pattern(size);
    const auto tree = MerkleTree::build(data);
    BufferLeafSource source(data);
    EXPECT_EQ(MerkleTree::build_from_reader(source, leaf_count(size), group_height_cap), tree) << size;

    const auto rebuilt = MerkleTree::from_group_roots(tree.leaves(), group_height_cap, tree.group_roots());
    ASSERT_TRUE(rebuilt.has_value());
    EXPECT_EQ(*rebuilt, tree);
    // The leaf count fixes how many group roots there must be. 301 leaves need exactly 3, and a
    // list of 4 or 2 is refused instead of being cut or filled up.
    auto more = tree.group_roots();
    more.push_back(Digest{});
    EXPECT_FALSE(MerkleTree::from_group_roots(tree.leaves(), group_height_cap, more).has_value());
    auto fewer = tree.group_roots();
    fewer.pop_back();
    EXPECT_FALSE(MerkleTree::from_group_roots(tree.leaves(), group_height_cap, fewer).has_value());
  }
  // Zero leaves count as one.
  EXPECT_TRUE(MerkleTree::from_group_roots(0, group_height_cap, {zero_hashes(0)[0]}).has_value());
}

TEST(MerkleRoot, SubtreeRootsOfRunsEqualOneByOne) {
  const auto data = pattern(8 * 128 * 32);
  for (std::uint32_t height : {0u, 1u, 3u, 7u}) {
    // A subtree of height h covers 32 << h bytes: 32 at height 0 and 4096 at height 7. The input
    // handed to subtree_roots is a whole number of such runs.
    const std::uint64_t run = std::uint64_t{32} << height;
    const auto roots = subtree_roots(ByteSlice(data).first(data.size() / run * run), height);
    ASSERT_EQ(roots.size(), data.size() / run);
    for (std::size_t i = 0; i < roots.size(); ++i) {
      EXPECT_EQ(roots[i], subtree_root(ByteSlice(data).subspan(i * run, run), height)) << height << " " << i;
    }
  }
  EXPECT_TRUE(subtree_roots({}, 7).empty());
}

TEST(MerkleRoot, SubtreeRootOfUnusualInputs) {
  // No bytes give a zero digest here, not the hash of a zero subtree, unlike MerkleTree::build,
  // whose empty tree has root z[0].
  EXPECT_EQ(subtree_root({}, 3), Digest{});
  const auto data = pattern(40);
  const Digest a = leaf_hash(leaf_at(data, 0));
  const Digest b = leaf_hash(leaf_at(data, 1));
  EXPECT_EQ(subtree_root(data, 1), node_hash(a, b));
  // An odd last node pairs with itself.
  EXPECT_EQ(subtree_root(data, 2), node_hash(node_hash(a, b), node_hash(a, b)));
  // A lone leaf is paired with itself, where the full tree would pair it with a zero leaf. A
  // partial group must therefore be filled with zeros first, as leaves_in_range does, or its root
  // will differ from the tree's.
  EXPECT_EQ(subtree_root(ByteSlice(data).first(32), 1), node_hash(a, a));
}

TEST(MerkleHelpers, LeavesInRangeAreZeroFilledPastTheData) {
  const auto data = pattern(40);
  const auto leaves = leaves_in_range(data, 1, 3);
  ASSERT_EQ(leaves.size(), 96u);
  EXPECT_TRUE(std::equal(data.begin() + 32, data.end(), leaves.begin()));
  EXPECT_TRUE(std::all_of(leaves.begin() + 8, leaves.end(), [](std::uint8_t b) { return b == 0; }));
  // The leaf's byte offset, (2^60 - 1) * 32, does not fit in 64 bits; the answer must still be one
  // zero leaf, not data from a wrapped offset.
  EXPECT_EQ(leaves_in_range(data, UINT64_MAX / 16, 1), std::vector<std::uint8_t>(32, 0));
  EXPECT_TRUE(leaves_in_range(data, 0, 0).empty());
}

TEST(MerkleHelpers, IndicesAndNodes) {
  struct Case {
    std::vector<std::uint64_t> indices;
    std::uint64_t leaves;
    bool valid;
  };
  // A list is valid when it has at least one index, rises strictly, so that no index repeats, and
  // stays below the leaf count.
  const Case cases[] = {
      {{}, 4, false},     {{0}, 1, true},      {{0, 1, 3}, 4, true}, {{3, 2}, 4, false},
      {{1, 1}, 4, false}, {{4}, 4, false},     {{0, 3}, 4, true},
  };
  for (const auto& c : cases) EXPECT_EQ(indices_valid(c.indices, c.leaves), c.valid) << c.indices.size();

  // Packed nodes are 32 bytes each, so no bytes at all and 33 bytes are both refused.
  EXPECT_FALSE(split_nodes({}).has_value());
  EXPECT_FALSE(split_nodes(pattern(33)).has_value());
  const auto bytes = pattern(64);
  const auto nodes = split_nodes(bytes);
  ASSERT_TRUE(nodes.has_value());
  ASSERT_EQ(nodes->size(), 2u);
  EXPECT_TRUE(std::equal((*nodes)[1].begin(), (*nodes)[1].end(), bytes.begin() + 32));
}

struct Proven {
  MerkleTree tree;
  MultiProof proof;
};

Proven prove(ByteSlice data, const std::vector<std::uint64_t>& indices) {
  auto tree = MerkleTree::build(data);
  BufferLeafSource source(data);
  auto proof = tree.multiproof(source, indices);
  // ASSERT_TRUE cannot be used in a function that returns a value. After a failed expectation the
  // caller therefore goes on with an empty proof.
  EXPECT_TRUE(proof.has_value());
  return {std::move(tree), proof.value_or(MultiProof{})};
}

TEST(MultiProof, ShapesOfKnownProofs) {
  const auto z = zero_hashes(3);
  {
    const auto data = pattern(32);
    const auto [tree, proof] = prove(data, {0});
    EXPECT_TRUE(proof.nodes.empty());
    EXPECT_EQ(proof.leaves, (std::vector<Digest>{leaf_at(data, 0)}));
    EXPECT_TRUE(verify_multiproof(tree.root(), 1, std::vector<std::uint64_t>{0}, proof.leaves, proof.nodes));
  }
  {
    const auto data = pattern(4 * 32);
    const auto [tree, proof] = prove(data, {2, 3});
    // Leaves 2 and 3 hash to their own parent, so the one thing missing for the root is the parent
    // of leaves 0 and 1.
    EXPECT_EQ(proof.nodes, (std::vector<Digest>{node_hash(leaf_hash(leaf_at(data, 0)), leaf_hash(leaf_at(data, 1)))}));
    EXPECT_TRUE(verify_multiproof(tree.root(), 4, std::vector<std::uint64_t>{2, 3}, proof.leaves, proof.nodes));
  }
  // With each leaf given and the count a power of two there are no unused positions, so the
  // verifier can compute each node itself.
  for (std::uint64_t leaves : {1u, 2u, 8u, 128u, 256u}) {
    std::vector<std::uint64_t> all(leaves);
    for (std::uint64_t i = 0; i < leaves; ++i) all[i] = i;
    EXPECT_TRUE(prove(pattern(leaves * 32), all).proof.nodes.empty()) << leaves;
  }
  {
    const auto [tree, proof] = prove(pattern(5 * 32), {0, 1, 2, 3, 4});
    // Five leaves sit in eight positions. Leaf 4 needs the zero leaf at 5, which is z[0], and
    // their parent needs the zero pair at 6 and 7, which is z[1]. Zero siblings are sent like
    // other nodes, lowest level first.
    EXPECT_EQ(proof.nodes, (std::vector<Digest>{z[0], z[1]}));
  }
}

TEST(MultiProof, RefusesInvalidIndexLists) {
  const auto data = pattern(4 * 32);
  const auto tree = MerkleTree::build(data);
  BufferLeafSource source(data);
  for (const auto& indices : {std::vector<std::uint64_t>{}, {3, 2}, {4}, {1, 1}}) {
    EXPECT_FALSE(tree.multiproof(source, indices).has_value());
  }
}

TEST(MultiProof, VerificationRejectsEveryTampering) {
  // 9603 bytes make 301 leaves, so 300 is the last valid index and the 301 tried below is just out
  // of range.
  const auto data = pattern(300 * 32 + 3);
  const std::vector<std::uint64_t> indices = {1, 2, 130, 299, 300};
  const auto [tree, proof] = prove(data, indices);
  const std::uint64_t leaves = tree.leaves();
  const Digest root = tree.root();
  ASSERT_TRUE(verify_multiproof(root, leaves, indices, proof.leaves, proof.nodes));
  ASSERT_FALSE(proof.nodes.empty());

  auto extra = proof.nodes;
  extra.push_back(Digest{});
  EXPECT_FALSE(verify_multiproof(root, leaves, indices, proof.leaves, extra));
  auto missing = proof.nodes;
  missing.pop_back();
  EXPECT_FALSE(verify_multiproof(root, leaves, indices, proof.leaves, missing));
  EXPECT_FALSE(verify_multiproof(root, leaves, std::vector<std::uint64_t>{2, 1, 130, 299, 300}, proof.leaves, proof.nodes));
  EXPECT_FALSE(verify_multiproof(root, leaves, std::vector<std::uint64_t>{1, 2, 130, 299, 301}, proof.leaves, proof.nodes));
  EXPECT_FALSE(verify_multiproof(root, leaves, std::span(indices).first(4), proof.leaves, proof.nodes));
  // 600 leaves have depth 10 rather than 9.
  EXPECT_FALSE(verify_multiproof(root, 600, indices, proof.leaves, proof.nodes));
  Digest other_root = root;
  other_root[0] ^= 1;
  EXPECT_FALSE(verify_multiproof(other_root, leaves, indices, proof.leaves, proof.nodes));

  for (std::size_t i = 0; i < proof.leaves.size(); ++i) {
    auto flipped = proof.leaves;
    // For leaf 300 this flips a fill byte, as only its first 3 bytes are data; the fill is hashed
    // too, so the proof must still fail.
    flipped[i][31] ^= 0x80;
    EXPECT_FALSE(verify_multiproof(root, leaves, indices, flipped, proof.nodes)) << "leaf " << i;
  }
  for (std::size_t i = 0; i < proof.nodes.size(); ++i) {
    auto flipped = proof.nodes;
    flipped[i][7] ^= 0x04;
    EXPECT_FALSE(verify_multiproof(root, leaves, indices, proof.leaves, flipped)) << "node " << i;
  }
}

TEST(MultiProof, RandomIndexSetsVerify) {
  std::mt19937_64 rng(5);
  for (int round = 0; round < 30; ++round) {
    const std::uint64_t size = 1 + rng() % 40000;
    const auto data = pattern(size, round);
    const std::uint64_t leaves = leaf_count(size);
    std::vector<std::uint64_t> indices;
    for (std::uint64_t i = 0; i < leaves; ++i) {
      if (rng() % 7 == 0) indices.push_back(i);
    }
    // Small inputs may get no index from the one-in-seven draw, and an empty list would be
    // refused.
    if (indices.empty()) indices.push_back(rng() % leaves);
    const auto [tree, proof] = prove(data, indices);
    // The proof lists its leaves in the order of the indices, with short ones filled up with
    // zeros.
    for (std::size_t i = 0; i < indices.size(); ++i) EXPECT_EQ(proof.leaves[i], leaf_at(data, indices[i]));
    EXPECT_TRUE(verify_multiproof(tree.root(), leaves, indices, proof.leaves, proof.nodes)) << size;
  }
}

}  // namespace
}  // namespace vortan::core::merkle
