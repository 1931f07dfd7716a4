/*
 * Builds call data as hex text: a selector cut from the front of a Keccak-256 digest, and words
 * without a prefix of their own, which calldata appends unchanged after its single "0x".
 */
#include "support/calldata.hpp"

#include <stdexcept>

#include "base/hex.hpp"
#include "vortan/core/abi.hpp"
#include "vortan/core/merkle/keccak.hpp"

namespace vortan::test_support {

std::string selector(std::string_view signature) {
  const auto digest = core::merkle::keccak256(signature);
  return hex::encode(core::ByteSlice(digest.data(), 4));
}

std::string word(std::uint64_t value) {
  const auto bytes = core::abi_word_u64(value);
  return hex::encode(bytes);
}

std::string address_word(std::string_view address) {
  if (address.size() != 42 || address.substr(0, 2) != "0x") {
    throw std::invalid_argument("not an address: " + std::string(address));
  }
  // 24 zeros and the 40 address digits make 64, so the address sits at the right end of its word.
  // Lowering A to F gives a mixed-case address the same word as its lowercase form.
  std::string text(24, '0');
  for (const char c : address.substr(2)) text.push_back(static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c));
  return text;
}

std::string calldata(std::string_view signature, std::initializer_list<std::string_view> words) {
  std::string data = "0x" + selector(signature);
  for (const auto item : words) data += item;
  return data;
}

}  // namespace vortan::test_support
