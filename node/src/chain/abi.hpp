// The contract ABI of the node's calls: an argument tuple built word by word, with dynamic bytes and
// lists placed in tails after the head, and a reader of return data that takes narrow integers
// from the low bytes of their words, reads any non-zero word as true and ignores trailing bytes.
// Values only; an Encoder or a Decoder is used by one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "chain/types.hpp"

namespace vortan::chain::abi {

using Selector = std::array<std::uint8_t, 4>;

// The first 4 bytes of the Keccak-256 hash of a function signature such as "getOrder(uint64)".
Selector selector(std::string_view signature);

class Encoder {
 public:
  Encoder& u256(const U256& value);
  Encoder& u64(std::uint64_t value);
  Encoder& u32(std::uint32_t value);
  Encoder& boolean(bool value);
  Encoder& address(const Address& value);
  Encoder& bytes32(const Hash& value);
  // `bytes` and `string`, which the ABI lays out alike.
  Encoder& bytes(ByteView value);
  Encoder& text(std::string_view value);
  Encoder& bytes32_list(std::span<const Hash> values);
  Encoder& u64_list(std::span<const std::uint64_t> values);

  // The encoded tuple, offsets of dynamic members counted from its start.
  Bytes tuple() const;
  // The selector followed by the tuple.
  Bytes calldata(const Selector& selector) const;

 private:
  struct Member {
    Hash head{};                // the static word, or nothing yet for a dynamic member
    std::optional<Bytes> tail;  // the dynamic member's length word and data
  };
  Encoder& word(const Hash& word);
  Encoder& dynamic(Bytes tail);

  std::vector<Member> members_;
};

// Return data that does not hold the layout asked of it.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads the members of a tuple in order. Every reader throws DecodeError when the data ends early.
class Decoder {
 public:
  explicit Decoder(ByteView data) : data_(data) {}

  U256 u256();
  std::uint64_t u64();
  std::uint32_t u32();
  std::uint8_t u8();
  bool boolean();
  Address address();
  Hash bytes32();
  Bytes bytes();
  std::vector<std::uint64_t> u64_list();
  std::vector<std::uint32_t> u32_list();

 private:
  // The next head word.
  ByteView next_word();
  // The word at a byte offset of the tuple.
  ByteView word_at(std::size_t offset, std::string_view what) const;
  // The byte offset of a dynamic member's tail, from its head word.
  std::size_t tail_offset();
  // The element count of a tail, checked against the data left after it.
  std::size_t tail_length(std::size_t offset, std::size_t element_size);

  ByteView data_;
  std::size_t head_ = 0;  // byte offset of the next head word
};

}  // namespace vortan::chain::abi
