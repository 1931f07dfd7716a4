#include "leaf_proof.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <set>
#include <system_error>

#include "vortan/core/abi.hpp"
#include "vortan/core/merkle/keccak.hpp"
#include "vortan/core/merkle/tree.hpp"

namespace vortan::prover {
namespace {

constexpr std::uint32_t kDraws = 16;

__extension__ typedef unsigned __int128 Wide;

// The big-endian 256-bit number modulo m (m > 0).
std::uint64_t mod_of(const core::Digest& number, std::uint64_t m) {
  Wide rest = 0;
  for (const auto byte : number) rest = (rest * 256 + byte) % m;
  return static_cast<std::uint64_t>(rest);
}

// At most `leaves` leaves' worth of the file's bytes; none when the file is gone.
std::vector<std::uint8_t> shard_bytes(const std::filesystem::path& path, std::uint64_t leaves) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code error;
    if (!std::filesystem::exists(path, error) && !error) return {};
    throw std::system_error(errno ? errno : EIO, std::generic_category(), "cannot open " + path.string());
  }
  std::vector<std::uint8_t> bytes;
  const std::uint64_t wanted = leaves * 32;
  std::array<char, 1 << 16> chunk{};
  while (bytes.size() < wanted && in) {
    in.read(chunk.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(chunk.size(), wanted - bytes.size())));
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + in.gcount());
  }
  if (in.bad()) throw std::system_error(EIO, std::generic_category(), "cannot read " + path.string());
  return bytes;
}

void put_word(std::vector<std::uint8_t>& out, std::uint64_t value) {
  const auto word = core::abi_word_u64(value);
  out.insert(out.end(), word.begin(), word.end());
}

// The ABI encoding of a bytes32[][] value on its own: its length, the offsets of its entries
// (counted from just after the length), then each entry's length and words.
std::vector<std::uint8_t> encode_nested(const std::vector<std::vector<core::Digest>>& lists) {
  std::vector<std::uint8_t> out;
  put_word(out, lists.size());
  std::uint64_t offset = 32 * lists.size();
  for (const auto& list : lists) {
    put_word(out, offset);
    offset += 32 + 32 * list.size();
  }
  for (const auto& list : lists) {
    put_word(out, list.size());
    for (const auto& word : list) out.insert(out.end(), word.begin(), word.end());
  }
  return out;
}

}  // namespace

std::vector<std::uint64_t> proof_leaf_indices(const core::Digest& seed, const core::Digest& root, std::uint64_t leaf_count) {
  const std::uint64_t modulus = leaf_count == 0 ? 1 : leaf_count;
  std::set<std::uint64_t> picked;
  for (std::uint32_t draw = 0; draw < kDraws; ++draw) {
    const std::array<std::uint8_t, 4> number = {static_cast<std::uint8_t>(draw >> 24), static_cast<std::uint8_t>(draw >> 16),
                                                static_cast<std::uint8_t>(draw >> 8), static_cast<std::uint8_t>(draw)};
    const auto hash = core::merkle::keccak256_concat({core::ByteSlice(seed), core::ByteSlice(root), core::ByteSlice(number)});
    picked.insert(mod_of(hash, modulus));
  }
  return {picked.begin(), picked.end()};
}

std::vector<std::uint8_t> leaf_proof(const core::Digest& seed, const std::vector<ShardSlot>& slots) {
  std::vector<std::vector<core::Digest>> leaves;
  std::vector<std::vector<core::Digest>> nodes;
  for (const auto& slot : slots) {
    const auto bytes = shard_bytes(slot.path, slot.leaf_count);
    core::merkle::BufferLeafSource source{core::ByteSlice(bytes)};
    const auto tree = core::merkle::MerkleTree::build_from_reader(source, slot.leaf_count, core::merkle::group_height_cap);
    const auto indices = proof_leaf_indices(seed, slot.root, slot.leaf_count);
    auto proof = tree.multiproof(source, indices);
    // The picked indices are sorted and below the leaf count, so the tree proves them; should it
    // refuse them, the slot's entry stays empty and the market refuses the proof.
    leaves.push_back(proof ? std::move(proof->leaves) : std::vector<core::Digest>{});
    nodes.push_back(proof ? std::move(proof->nodes) : std::vector<core::Digest>{});
  }
  const auto first = encode_nested(leaves);
  const auto second = encode_nested(nodes);
  std::vector<std::uint8_t> out;
  put_word(out, 64);
  put_word(out, 64 + first.size());
  out.insert(out.end(), first.begin(), first.end());
  out.insert(out.end(), second.begin(), second.end());
  return out;
}

}  // namespace vortan::prover
