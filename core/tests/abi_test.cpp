/*
 * Pins the byte layout of 32-byte ABI words by comparing their hexadecimal text, two digits a
 * byte.
 */
#include "vortan/core/abi.hpp"

#include <gtest/gtest.h>

#include "bytes.hpp"

namespace vortan::core {
namespace {

using test::hex;

TEST(AbiWords, Layouts) {
  EXPECT_EQ(hex(abi_word_u64(0)), std::string(64, '0'));
  EXPECT_EQ(hex(abi_word_u64(1)), std::string(62, '0') + "01");
  EXPECT_EQ(hex(abi_word_u64(0x0102030405060708)), std::string(48, '0') + "0102030405060708");
  EXPECT_EQ(hex(abi_word_u64(UINT64_MAX)), std::string(48, '0') + std::string(16, 'f'));

  Address address;
  // Every byte differs, so a reversed or shifted address would show; 12 zero bytes must come
  // before it.
  for (std::size_t i = 0; i < address.size(); ++i) address[i] = static_cast<std::uint8_t>(0xa0 + i);
  EXPECT_EQ(hex(abi_word_address(address)), std::string(24, '0') + hex(address));
}

TEST(AbiWords, WordsWithSixteenEndInTheWordSixteen) {
  Digest a;
  Digest b;
  a.fill(0xff);
  b.fill(0x11);
  const auto words = abi_words_with_16(a, b);
  EXPECT_EQ(hex(words), hex(a) + hex(b) + std::string(62, '0') + "10");
  const auto zeros = abi_words_with_16(Digest{}, Digest{});
  // The two digests fill bytes 0 to 63, so the third word starts at 64; its last byte 0x10 is 16.
  EXPECT_EQ(hex(std::span(zeros).subspan(64)), std::string(62, '0') + "10");
}

}  // namespace
}  // namespace vortan::core
