/*
 * Checks Keccak-256 against fixed digests and against itself. Known answers pin the padding and
 * the block size of 136 bytes, and the slice tests then show that input handed over in pieces
 * hashes like one buffer. The last test fixes the prefixes that keep Merkle leaves and nodes
 * apart.
 */
#include "vortan/core/merkle/keccak.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "bytes.hpp"

namespace vortan::core::merkle {
namespace {

using test::hex;

// Keccak-256 and SHA3-256 differ only in their padding byte, so even empty input tells them apart.
TEST(Keccak, EmptyListIsTheEmptyStringsDigestNotSha3) {
  const std::string empty_keccak = "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470";
  const std::string empty_sha3 = "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a";
  EXPECT_EQ(hex(keccak256_concat(std::span<const ByteSlice>{})), empty_keccak);
  EXPECT_EQ(hex(keccak256(ByteSlice{})), empty_keccak);
  EXPECT_NE(hex(keccak256(ByteSlice{})), empty_sha3);
}

TEST(Keccak, KnownDigests) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> input;
    const char* digest;
  };
  const Case cases[] = {
      {"abc", {'a', 'b', 'c'}, "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45"},
      // Padding falls on the block's last byte (0x01 ^ 0x80 = 0x81): one block.
      {"135 zero bytes", std::vector<std::uint8_t>(135), "29e3704feeca7fb9ba229f0fa04d9b36449cf3ad6e1d85d9cfff3a10df9abc3e"},
      // A full block is followed by a whole padding block.
      {"136 zero bytes", std::vector<std::uint8_t>(136), "3a5912a7c5faa06ee4fe906253e339467a9ce87d533c65be3c15cb231cdb25f9"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(keccak256(c.input)), c.digest) << c.name;
}

TEST(Keccak, ContractSelectorOfASignature) {
  // A selector is the first 4 bytes of the signature's digest, thus 8 hexadecimal digits.
  EXPECT_EQ(hex(keccak256("transfer(address,uint256)")).substr(0, 8), "a9059cbb");
}

TEST(Keccak, SlicesAbsorbedPiecewiseEqualOneBuffer) {
  const Digest whole = keccak256("abc");
  EXPECT_EQ(keccak256_concat({bytes_of("ab"), bytes_of("c")}), whole);
  EXPECT_EQ(keccak256_concat({bytes_of(""), bytes_of("abc"), bytes_of("")}), whole);

  // Splits on every side of the 136-byte block boundary.
  std::vector<std::uint8_t> data(400);
  // Neighbouring bytes differ, so a piece that is lost, repeated or moved changes the digest.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
  const Digest expected = keccak256(data);
  const ByteSlice all(data);
  for (std::size_t cut : {1u, 135u, 136u, 137u, 272u, 399u}) {
    for (std::size_t second : {0u, 1u, 135u, 136u}) {
      // Kept within the 400 bytes: cut 399 with 135 more ends at 400 and leaves the third slice
      // empty.
      const std::size_t end = std::min(cut + second, data.size());
      EXPECT_EQ(keccak256_concat({all.subspan(0, cut), all.subspan(cut, end - cut), all.subspan(end)}), expected)
          << cut << " " << second;
    }
  }
}

TEST(Keccak, ZeroHashesOfTheMerkleTree) {
  const Digest zero_leaf{};
  const std::uint8_t leaf_prefix[] = {0x00};
  const std::uint8_t node_prefix[] = {0x01};
  // A leaf hashes 33 bytes, prefix 0x00 and the leaf; a node hashes 65, prefix 0x01 and two child
  // digests.
  const Digest z0 = keccak256_concat({leaf_prefix, zero_leaf});
  const Digest z1 = keccak256_concat({node_prefix, z0, z0});
  EXPECT_EQ(hex(z0), "f39a869f62e75cf5f0bf914688a6b289caf2049435d8e68c5c5e6d05e44913f3");
  EXPECT_EQ(hex(z1), "4ed5c02d6d48c8932486c99d3ad999e5d8949dc3be3b3058cc2979690c3e3a62");
}

}  // namespace
}  // namespace vortan::core::merkle
