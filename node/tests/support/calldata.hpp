// Hand-built contract calls for tests: selectors from our own Keccak, 32-byte words and "0x" hex
// text, so that a test states the exact bytes it sends rather than trusting the encoder under test.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vortan::test_support {

// The 8 hex digits of the first 4 bytes of Keccak-256 of the signature text.
std::string selector(std::string_view signature);

// One 32-byte word as 64 hex digits: an unsigned integer, or an address given as "0x" and 40 hex digits.
std::string word(std::uint64_t value);
std::string address_word(std::string_view address);

// "0x", the signature's selector, then the words as they are.
std::string calldata(std::string_view signature, std::initializer_list<std::string_view> words);

}  // namespace vortan::test_support
