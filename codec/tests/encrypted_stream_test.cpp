/*
 * Pins the encrypted stream format and the errors it reports. encrypt() builds whole streams from
 * the encryptor's header and chunks, and the tests feed these to decrypt_stream or to OpenSSL
 * directly, the latter so that the nonce layout is checked without the codec's own nonce code.
 * Plaintext, keys and prefix are fixed or seeded, so each run sees the same bytes. The refusal
 * tests expect a particular error for each bad input, not merely a failure.
 */
#include "vortan/codec/stream/encrypted_stream.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <functional>
#include <random>

#include "expect_error.hpp"
#include "vortan/codec/stream/labels.hpp"
#include "vortan/core/merkle/keccak.hpp"

namespace vortan::codec::stream {
namespace {

using test::error_of;

constexpr std::uint64_t MiB = 1 << 20;

std::vector<std::uint8_t> random_bytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint8_t> bytes(size);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(rng());
  return bytes;
}

std::array<std::uint8_t, 32> key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> key;
  key.fill(fill);
  return key;
}

const NoncePrefix prefix = {1, 2, 3, 4, 5, 6, 7};

// The stream as the upload writes it: header, then every chunk at its range, sealed last to first.
std::vector<std::uint8_t> encrypt(Key key, const std::vector<std::uint8_t>& plaintext) {
  const StreamEncryptor encryptor(key, prefix, plaintext.size());
  std::vector<std::uint8_t> stream(encrypted_len(plaintext.size()));
  std::copy(encryptor.header().begin(), encryptor.header().end(), stream.begin());
  // Testing i before lowering it ends the unsigned loop at 0: two chunks run as 1, then 0.
  for (std::uint64_t i = chunk_count(plaintext.size()); i-- > 0;) {
    const ChunkRange range = *chunk_range(plaintext.size(), i);
    const auto sealed = encryptor.seal_chunk(i, core::ByteSlice(plaintext).subspan(i * MiB, range.plaintext_len));
    std::copy(sealed.begin(), sealed.end(), stream.begin() + static_cast<std::ptrdiff_t>(range.offset));
  }
  return stream;
}

// Opens one chunk with OpenSSL directly under a given nonce, to pin the nonce layout.
bool opens_with_nonce(Key key, const std::vector<std::uint8_t>& stream, const ChunkRange& range,
                      const std::array<std::uint8_t, 12>& nonce) {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  // One spare byte keeps out.data() non-null for an empty chunk; EVP takes a null output as a sign
  // that the input is associated data.
  std::vector<std::uint8_t> out(range.plaintext_len + 1);
  int written = 0;
  const std::uint8_t* sealed = stream.data() + range.offset;
  std::vector<std::uint8_t> tag(sealed + range.plaintext_len, sealed + range.plaintext_len + 16);
  // The header goes in as associated data (null output) before the ciphertext, and the tag must be
  // set before the final call, which compares it. A failed step skips the rest but still reaches
  // the free below.
  bool ok = EVP_DecryptInit_ex(context, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
            EVP_DecryptUpdate(context, nullptr, &written, stream.data(), HEADER_LEN) == 1 &&
            EVP_DecryptUpdate(context, out.data(), &written, sealed, static_cast<int>(range.plaintext_len)) == 1 &&
            EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(context, out.data(), &written) == 1;
  EVP_CIPHER_CTX_free(context);
  return ok;
}

TEST(EncryptedStream, Sizes) {
  struct Case {
    std::uint64_t plaintext_len, chunks, stream_len;
  };
  // stream_len is 52 + plaintext + 16 per chunk: 0 bytes still make one chunk, 52 + 16 = 68, and
  // 2.5 MiB makes three, hence the 48.
  const Case cases[] = {
      {0, 1, 68}, {1, 1, 69}, {MiB, 1, 52 + MiB + 16}, {MiB + 1, 2, 52 + MiB + 1 + 32}, {5 * MiB / 2, 3, 52 + 5 * MiB / 2 + 48},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chunk_count(c.plaintext_len), c.chunks) << c.plaintext_len;
    EXPECT_EQ(encrypted_len(c.plaintext_len), c.stream_len) << c.plaintext_len;
    EXPECT_EQ(chunk_range(c.plaintext_len, c.chunks), std::nullopt);
    EXPECT_EQ(chunk_range(c.plaintext_len, 0), (ChunkRange{52, std::min(c.plaintext_len, MiB)}));
  }
  // Chunk 1 starts after the header and one sealed chunk of 1 MiB + 16, and holds the one byte
  // left over.
  EXPECT_EQ(chunk_range(MiB + 1, 1), (ChunkRange{52 + MiB + 16, 1}));
}

TEST(EncryptedStream, HeaderLayout) {
  const auto key = key_of(9);
  // Eight different bytes make a wrong byte order visible. No chunk is sealed, so the huge length
  // costs no memory.
  const StreamEncryptor encryptor(key, prefix, 0x0102030405060708);
  const auto& header = encryptor.header();
  EXPECT_EQ(std::string(header.begin(), header.begin() + 4), "VRTN");
  EXPECT_EQ(header[4], 1);
  EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), header.begin() + 5));
  EXPECT_EQ(std::vector<std::uint8_t>(header.begin() + 12, header.begin() + 20),
            (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  const auto commitment = core::merkle::keccak256_concat({core::bytes_of(key_commitment_label), key});
  EXPECT_TRUE(std::equal(commitment.begin(), commitment.end(), header.begin() + 20));

  // A longer buffer is fine; only the first 52 bytes are read.
  std::vector<std::uint8_t> longer(header.begin(), header.end());
  longer.resize(100, 0xff);
  const StreamHeader parsed = StreamHeader::parse(longer);
  EXPECT_EQ(parsed.nonce_prefix, prefix);
  EXPECT_EQ(parsed.plaintext_len, 0x0102030405060708u);
  EXPECT_EQ(parsed.key_commitment, commitment);
}

TEST(EncryptedStream, RoundTrips) {
  const auto key = key_of(3);
  // No bytes, one byte, exactly one chunk, one byte into a second, and four chunks with a partial
  // last.
  for (std::uint64_t length : {std::uint64_t{0}, std::uint64_t{1}, MiB, MiB + 1, 3 * MiB + 12345}) {
    const auto plaintext = random_bytes(length, length);
    const auto stream = encrypt(key, plaintext);
    ASSERT_EQ(stream.size(), encrypted_len(length));
    EXPECT_EQ(decrypt_stream(key, stream), plaintext) << length;
  }
}

TEST(EncryptedStream, SealingIsRepeatableAndOrderFree) {
  const auto key = key_of(4);
  const auto plaintext = random_bytes(2 * MiB + 10, 1);
  const StreamEncryptor encryptor(key, prefix, plaintext.size());
  const auto first = encryptor.seal_chunk(1, core::ByteSlice(plaintext).subspan(MiB, MiB));
  const auto again = encryptor.seal_chunk(1, core::ByteSlice(plaintext).subspan(MiB, MiB));
  EXPECT_EQ(first, again);
  // No randomness enters the output: the same key, prefix and plaintext give the same stream.
  EXPECT_EQ(encrypt(key, plaintext), encrypt(key, plaintext));
}

TEST(EncryptedStream, OnlyTheLastChunksNonceEndsInOne) {
  const auto key = key_of(5);
  const auto nonce = [](std::uint32_t index, std::uint8_t last) {
    return std::array<std::uint8_t, 12>{1, 2, 3, 4, 5, 6, 7, static_cast<std::uint8_t>(index >> 24),
                                        static_cast<std::uint8_t>(index >> 16), static_cast<std::uint8_t>(index >> 8),
                                        static_cast<std::uint8_t>(index), last};
  };
  const auto empty = encrypt(key, {});
  EXPECT_TRUE(opens_with_nonce(key, empty, *chunk_range(0, 0), nonce(0, 1)));

  const auto stream = encrypt(key, random_bytes(MiB + 1, 2));
  EXPECT_TRUE(opens_with_nonce(key, stream, *chunk_range(MiB + 1, 0), nonce(0, 0)));
  // Chunk 0 of two is not the last, so the flag set to 1 must fail.
  EXPECT_FALSE(opens_with_nonce(key, stream, *chunk_range(MiB + 1, 0), nonce(0, 1)));
  EXPECT_TRUE(opens_with_nonce(key, stream, *chunk_range(MiB + 1, 1), nonce(1, 1)));
}

TEST(EncryptedStream, SealingRefusesBadChunks) {
  const auto key = key_of(6);
  const StreamEncryptor encryptor(key, prefix, MiB + 1);
  const std::vector<std::uint8_t> one(1);
  EXPECT_EQ(error_of([&] { encryptor.seal_chunk(2, one); }), Error::invalid_param("chỉ số đoạn"));
  // Chunk 0 of 1 MiB + 1 bytes must be a full 1 MiB, and chunk 1 exactly one byte, so one byte and
  // none are both refused.
  EXPECT_EQ(error_of([&] { encryptor.seal_chunk(0, one); }), Error::invalid_param("độ dài đoạn"));
  EXPECT_EQ(error_of([&] { encryptor.seal_chunk(1, {}); }), Error::invalid_param("độ dài đoạn"));

  // 2^33 chunks: index 2^32 is in range but does not fit the nonce.
  const StreamEncryptor huge(key, prefix, MiB << 33);
  // Full size, so the call gets past the length check and reaches the limit on the index.
  const std::vector<std::uint8_t> chunk(MiB);
  EXPECT_EQ(error_of([&] { huge.seal_chunk(std::uint64_t{1} << 32, chunk); }), Error::invalid_param("quá nhiều đoạn"));
  // The largest index that fits four bytes still seals.
  EXPECT_NO_THROW(huge.seal_chunk(UINT32_MAX, chunk));
}

// Header and length checks run before a chunk is opened, so the cases divide into damage seen from
// the layout and damage that only a tag reveals. The nonce prefix belongs to the second group: the
// commitment covers the key alone, so the change is noticed at the first chunk.
TEST(EncryptedStream, TamperingIsReportedByKind) {
  const auto key = key_of(7);
  const std::uint64_t length = 2 * MiB + 100;
  const auto good = encrypt(key, random_bytes(length, 3));
  const auto chunk1 = *chunk_range(length, 1);
  const auto chunk2 = *chunk_range(length, 2);

  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> tamper;
    Error expected;
  };
  const Case cases[] = {
      {"shorter than a header", [](auto& s) { s.resize(51); }, Error::format("header")},
      {"manifest magic", [](auto& s) { s[3] = 'M'; }, Error::format("header")},
      {"version 2", [](auto& s) { s[4] = 2; }, Error::format("version")},
      {"another key's commitment", [](auto& s) { s[30] ^= 1; }, Error::key_commitment_mismatch()},
      {"cut by one byte", [](auto& s) { s.pop_back(); }, Error::format("độ dài bản mã")},
      {"extended by one byte", [](auto& s) { s.push_back(0); }, Error::format("độ dài bản mã")},
      {"a flipped ciphertext byte", [&](auto& s) { s[chunk1.offset + 10] ^= 1; }, Error::decrypt_failed()},
      {"a flipped tag byte", [](auto& s) { s.back() ^= 1; }, Error::decrypt_failed()},
      {"a changed nonce prefix", [](auto& s) { s[5] ^= 1; }, Error::decrypt_failed()},
      {"two whole chunks swapped",
       [&](auto& s) {
         // Chunks 0 and 1 have the same sealed length, so the layout stays valid; each then meets
         // a nonce with the other's index.
         std::swap_ranges(s.begin() + static_cast<std::ptrdiff_t>(chunk1.offset),
                          s.begin() + static_cast<std::ptrdiff_t>(chunk1.offset + MiB + 16),
                          s.begin() + static_cast<std::ptrdiff_t>(chunk1.offset - MiB - 16));
       },
       Error::decrypt_failed()},
      {"last chunk dropped and length lowered to match",
       [&](auto& s) {
         // Cuts at the start of chunk 2, leaving 52 + 2 * (1 MiB + 16) bytes, just what the
         // lowered length calls for, so the size check passes. The changed header, as associated
         // data, makes the first chunk fail; the last-chunk flag would also stop chunk 1.
         s.resize(chunk2.offset);
         const std::uint64_t lowered = 2 * MiB;
         for (int i = 0; i < 8; ++i) s[12 + i] = static_cast<std::uint8_t>(lowered >> (8 * (7 - i)));
       },
       Error::decrypt_failed()},
  };
  for (const auto& c : cases) {
    auto stream = good;
    c.tamper(stream);
    EXPECT_EQ(error_of([&] { decrypt_stream(key, stream); }), c.expected) << c.name;
  }
  EXPECT_EQ(error_of([&] { decrypt_stream(key_of(8), good); }), Error::key_commitment_mismatch()) << "another key";
}

TEST(EncryptedStream, OpeningRefusesBadChunks) {
  const auto key = key_of(1);
  const StreamEncryptor encryptor(key, prefix, MiB << 33);
  const auto decryptor = StreamDecryptor::open(key, encryptor.header());
  const std::vector<std::uint8_t> sealed(MiB + 16);
  // The header declares 2^33 chunks, so index 2^33 is the first out of range, while 2^32 is in
  // range but too large for the nonce.
  EXPECT_EQ(error_of([&] { decryptor.open_chunk(std::uint64_t{1} << 33, sealed); }), Error::format("chỉ số đoạn"));
  EXPECT_EQ(error_of([&] { decryptor.open_chunk(0, std::vector<std::uint8_t>(MiB)); }), Error::format("độ dài đoạn"));
  EXPECT_EQ(error_of([&] { decryptor.open_chunk(std::uint64_t{1} << 32, sealed); }),
            Error::invalid_param("quá nhiều đoạn"));
  // Zeros of the right length pass every check but the tag.
  EXPECT_EQ(error_of([&] { decryptor.open_chunk(0, sealed); }), Error::decrypt_failed());
}

TEST(RootKey, IsTheLabelledHashOfTheSecret) {
  std::array<std::uint8_t, 32> secret = key_of(0x42);
  const core::Digest root = derive_root_key(secret);
  std::array<std::uint8_t, 50> joined;
  // Fixes the label at 50 - 32 = 18 bytes and stops the test before the copies could overrun
  // joined.
  ASSERT_EQ(root_key_label.size() + secret.size(), joined.size());
  std::memcpy(joined.data(), root_key_label.data(), root_key_label.size());
  std::memcpy(joined.data() + root_key_label.size(), secret.data(), secret.size());
  EXPECT_EQ(root, core::merkle::keccak256(joined));
  // One bit flipped in each of the 32 bytes in turn, to show that no byte of the secret is left
  // out.
  for (std::size_t i = 0; i < secret.size(); ++i) {
    auto changed = secret;
    changed[i] ^= 1;
    EXPECT_NE(derive_root_key(changed), root) << i;
  }
}

}  // namespace
}  // namespace vortan::codec::stream
