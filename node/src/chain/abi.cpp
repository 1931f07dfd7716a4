/*
 * Packs call arguments into 32-byte big-endian words and reads results back out of them. Encoder
 * collects members in call order and lays nothing out until tuple, when the member count fixes
 * where the tails begin; calldata puts the selector in front. Decoder walks the head words in
 * order with head_ and, for bytes and lists, follows an offset to a tail. word_at, tail_offset and
 * tail_length check the bounds before data is read, so data that ends early raises DecodeError.
 */
#include "chain/abi.hpp"

#include <algorithm>
#include <string>

#include "vortan/core/merkle/keccak.hpp"

namespace vortan::chain::abi {
namespace {

constexpr std::size_t kWord = 32;

Hash word_of(const U256& value) {
  Hash word{};
  U256 rest = value;
  for (std::size_t i = 0; i < kWord; ++i) {
    word[kWord - 1 - i] = static_cast<std::uint8_t>(rest & 0xff);
    rest >>= 8;
  }
  return word;
}

Hash word_of_u64(std::uint64_t value) {
  Hash word{};
  // Fills only the last 8 bytes, lowest byte last: 258 ends in 01 02, with zeros before it.
  for (std::size_t i = 0; i < 8; ++i) word[kWord - 1 - i] = static_cast<std::uint8_t>(value >> (8 * i));
  return word;
}

void append(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// Rounds up to whole words: 0 stays 0, 1 and 32 give 32, 33 gives 64.
std::size_t padded(std::size_t size) { return (size + kWord - 1) / kWord * kWord; }

// Ignores the first 24 bytes; a caller that must not lose a larger value tests them itself, as
// tail_offset and tail_length do.
std::uint64_t low_u64(ByteView word) {
  std::uint64_t value = 0;
  for (std::size_t i = kWord - 8; i < kWord; ++i) value = (value << 8) | word[i];
  return value;
}

}  // namespace

Selector selector(std::string_view signature) {
  const auto digest = core::merkle::keccak256(signature);
  return {digest[0], digest[1], digest[2], digest[3]};
}

Encoder& Encoder::word(const Hash& word) {
  members_.push_back({word, std::nullopt});
  return *this;
}

// The tail must be complete, with its length word first and its size a multiple of 32, because
// tuple copies it unchanged and places the next tail right behind it.
Encoder& Encoder::dynamic(Bytes tail) {
  members_.push_back({Hash{}, std::move(tail)});
  return *this;
}

Encoder& Encoder::u256(const U256& value) { return word(word_of(value)); }
Encoder& Encoder::u64(std::uint64_t value) { return word(word_of_u64(value)); }
Encoder& Encoder::u32(std::uint32_t value) { return word(word_of_u64(value)); }
Encoder& Encoder::boolean(bool value) { return word(word_of_u64(value ? 1 : 0)); }

Encoder& Encoder::address(const Address& value) {
  Hash w{};
  // A 20-byte address sits at the low end of its word, after 12 zero bytes.
  std::copy(value.bytes.begin(), value.bytes.end(), w.begin() + 12);
  return word(w);
}

Encoder& Encoder::bytes32(const Hash& value) { return word(value); }

Encoder& Encoder::bytes(ByteView value) {
  Bytes tail;
  tail.reserve(kWord + padded(value.size()));
  append(tail, word_of_u64(value.size()));
  append(tail, value);
  // Zeros fill the last word, while the length word keeps the true size. Empty input leaves the
  // length word alone.
  tail.resize(kWord + padded(value.size()), 0);
  return dynamic(std::move(tail));
}

Encoder& Encoder::text(std::string_view value) {
  return bytes(ByteView(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
}

Encoder& Encoder::bytes32_list(std::span<const Hash> values) {
  Bytes tail;
  tail.reserve(kWord * (values.size() + 1));
  append(tail, word_of_u64(values.size()));
  for (const auto& value : values) append(tail, value);
  return dynamic(std::move(tail));
}

Encoder& Encoder::u64_list(std::span<const std::uint64_t> values) {
  Bytes tail;
  tail.reserve(kWord * (values.size() + 1));
  append(tail, word_of_u64(values.size()));
  for (const auto value : values) append(tail, word_of_u64(value));
  return dynamic(std::move(tail));
}

Bytes Encoder::tuple() const {
  Bytes out;
  // Tails start right after the head, which has one word per member. A u64 followed by 3 bytes
  // gives a head of 64 bytes, so the second word holds 64; the tail adds 64 more, 128 in all.
  std::size_t tail_at = kWord * members_.size();
  for (const auto& member : members_) {
    if (member.tail) {
      append(out, word_of_u64(tail_at));
      tail_at += member.tail->size();
    } else {
      append(out, member.head);
    }
  }
  // Same order as the loop above, or the offsets already written would point at the wrong tails.
  for (const auto& member : members_) {
    if (member.tail) append(out, *member.tail);
  }
  return out;
}

Bytes Encoder::calldata(const Selector& selector) const {
  Bytes out(selector.begin(), selector.end());
  append(out, tuple());
  return out;
}

ByteView Decoder::word_at(std::size_t offset, std::string_view what) const {
  // The first test keeps the subtraction from wrapping when offset lies past the end.
  if (offset > data_.size() || data_.size() - offset < kWord) {
    throw DecodeError("the return data is too short: " + std::string(what) + " needs bytes " + std::to_string(offset) +
                      " to " + std::to_string(offset + kWord) + " of " + std::to_string(data_.size()));
  }
  return data_.subspan(offset, kWord);
}

ByteView Decoder::next_word() {
  const auto word = word_at(head_, "a result word");
  // Moves on only after word_at has succeeded, so a failed read leaves head_ where it was.
  head_ += kWord;
  return word;
}

U256 Decoder::u256() {
  const auto word = next_word();
  U256 value = 0;
  for (const auto byte : word) value = (value << 8) | byte;
  return value;
}

std::uint64_t Decoder::u64() { return low_u64(next_word()); }
std::uint32_t Decoder::u32() { return static_cast<std::uint32_t>(low_u64(next_word())); }
std::uint8_t Decoder::u8() { return next_word()[kWord - 1]; }

bool Decoder::boolean() {
  const auto word = next_word();
  return std::any_of(word.begin(), word.end(), [](std::uint8_t byte) { return byte != 0; });
}

Address Decoder::address() {
  const auto word = next_word();
  Address value;
  // The first 12 bytes are dropped without a check.
  std::copy(word.begin() + 12, word.end(), value.bytes.begin());
  return value;
}

Hash Decoder::bytes32() {
  const auto word = next_word();
  Hash value{};
  std::copy(word.begin(), word.end(), value.begin());
  return value;
}

std::size_t Decoder::tail_offset() {
  const auto word = next_word();
  // An offset beyond what fits in 64 bits points past any return data.
  const bool huge = std::any_of(word.begin(), word.end() - 8, [](std::uint8_t byte) { return byte != 0; });
  const auto offset = low_u64(word);
  // An offset equal to the size passes here, but tail_length then fails to read a length word
  // there.
  if (huge || offset > data_.size()) {
    throw DecodeError("the return data is too short: a dynamic member starts at byte " +
                      (huge ? std::string("beyond 2^64") : std::to_string(offset)) + " of " +
                      std::to_string(data_.size()));
  }
  return static_cast<std::size_t>(offset);
}

std::size_t Decoder::tail_length(std::size_t offset, std::size_t element_size) {
  const auto word = word_at(offset, "a length word");
  const bool huge = std::any_of(word.begin(), word.end() - 8, [](std::uint8_t byte) { return byte != 0; });
  const auto length = low_u64(word);
  // Cannot wrap, because word_at has just shown that a whole word fits at offset.
  const std::size_t available = data_.size() - offset - kWord;
  // Dividing avoids the overflow that length * element_size could have. With 64 bytes left and
  // 32-byte elements, a length of 2 passes and 3 does not.
  if (huge || length > available / element_size) {
    throw DecodeError("the return data is too short: a dynamic member of " +
                      (huge ? std::string("more than 2^64") : std::to_string(length)) + " elements of " +
                      std::to_string(element_size) + " bytes has " + std::to_string(available) + " bytes");
  }
  return static_cast<std::size_t>(length);
}

Bytes Decoder::bytes() {
  const auto offset = tail_offset();
  const auto length = tail_length(offset, 1);
  // Only the length itself was checked, so data that stops before the zero padding is still
  // accepted.
  const auto start = data_.begin() + static_cast<std::ptrdiff_t>(offset + kWord);
  return Bytes(start, start + static_cast<std::ptrdiff_t>(length));
}

std::vector<std::uint64_t> Decoder::u64_list() {
  const auto offset = tail_offset();
  const auto length = tail_length(offset, kWord);
  std::vector<std::uint64_t> values;
  // tail_length has bounded length by the data present, so a huge length word cannot cause a huge
  // allocation.
  values.reserve(length);
  for (std::size_t i = 0; i < length; ++i) values.push_back(low_u64(word_at(offset + kWord * (i + 1), "a list element")));
  return values;
}

std::vector<std::uint32_t> Decoder::u32_list() {
  std::vector<std::uint32_t> values;
  // Keeps the low 32 bits of each element: 2^32 + 5 becomes 5.
  for (const auto value : u64_list()) values.push_back(static_cast<std::uint32_t>(value));
  return values;
}

}  // namespace vortan::chain::abi
