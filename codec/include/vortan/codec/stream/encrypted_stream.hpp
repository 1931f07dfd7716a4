// The encrypted file stream: a 52-byte header naming the plaintext length and committing to the
// key, then chunks of at most 1 MiB, each sealed with AES-256-GCM under the per-file key with the
// header as associated data. Chunks can be sealed in any order and on several threads at once;
// failures are codec::Error. Encryptors and decryptors are safe to share between threads.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "vortan/codec/error.hpp"
#include "vortan/core/digest.hpp"

namespace vortan::codec {
class AesGcm;
}

namespace vortan::codec::stream {

inline constexpr std::uint64_t CHUNK_SIZE = 1'048'576;
inline constexpr std::size_t HEADER_LEN = 52;
inline constexpr std::size_t TAG_LEN = 16;

using Key = std::span<const std::uint8_t, 32>;
using NoncePrefix = std::array<std::uint8_t, 7>;

// The owner's root key: keccak256_concat of [root-key label, secret].
core::Digest derive_root_key(std::span<const std::uint8_t, 32> secret) noexcept;

// N = ceil(L / CHUNK_SIZE), and 1 for L = 0.
std::uint64_t chunk_count(std::uint64_t plaintext_len) noexcept;
// 52 + L + 16·N.
std::uint64_t encrypted_len(std::uint64_t plaintext_len) noexcept;

struct ChunkRange {
  std::uint64_t offset;         // in the stream: 52 + i·(2^20 + 16)
  std::uint64_t plaintext_len;  // P(i) = min(2^20, L − i·2^20)
  friend bool operator==(const ChunkRange&, const ChunkRange&) = default;
};
// None when the index is not below N.
std::optional<ChunkRange> chunk_range(std::uint64_t plaintext_len, std::uint64_t index) noexcept;

struct StreamHeader {
  NoncePrefix nonce_prefix{};
  std::uint64_t plaintext_len = 0;
  core::Digest key_commitment{};

  // Reads the first 52 bytes; more may follow. Throws Format "header" or "version". The commitment
  // is not checked here.
  static StreamHeader parse(core::ByteSlice stream);
};

class StreamEncryptor {
 public:
  // Cannot fail: lays out the header and keys the cipher.
  StreamEncryptor(Key key, const NoncePrefix& nonce_prefix, std::uint64_t plaintext_len);
  ~StreamEncryptor();
  StreamEncryptor(StreamEncryptor&&) noexcept;
  StreamEncryptor& operator=(StreamEncryptor&&) noexcept;

  // The 52 bytes to write at offset 0 of the stream.
  const std::array<std::uint8_t, HEADER_LEN>& header() const noexcept { return header_; }

  // Chunk index's ciphertext followed by its tag (P(i) + 16 bytes). Throws InvalidParam
  // "chỉ số đoạn", "độ dài đoạn" or "quá nhiều đoạn", or DecryptFailed when the cipher fails.
  // Leaves the encryptor unchanged: the same chunk always seals to the same bytes.
  std::vector<std::uint8_t> seal_chunk(std::uint64_t index, core::ByteSlice plaintext) const;
  // The same into a buffer the caller reuses, so that a long stream costs no fresh memory per chunk.
  // Requires: out.size() == plaintext.size() + TAG_LEN.
  void seal_chunk_into(std::uint64_t index, core::ByteSlice plaintext, std::span<std::uint8_t> out) const;

 private:
  std::unique_ptr<AesGcm> cipher_;
  NoncePrefix nonce_prefix_;
  std::uint64_t plaintext_len_;
  std::array<std::uint8_t, HEADER_LEN> header_;
};

class StreamDecryptor {
 public:
  // Parses the header and checks the key against its commitment: Format "header" or "version",
  // or KeyCommitmentMismatch.
  static StreamDecryptor open(Key key, core::ByteSlice stream);
  ~StreamDecryptor();
  StreamDecryptor(StreamDecryptor&&) noexcept;
  StreamDecryptor& operator=(StreamDecryptor&&) noexcept;

  const StreamHeader& header() const noexcept { return header_; }

  // The plaintext of sealed chunk index. Throws Format "chỉ số đoạn" or "độ dài đoạn",
  // InvalidParam "quá nhiều đoạn", or DecryptFailed when the tag does not match.
  std::vector<std::uint8_t> open_chunk(std::uint64_t index, core::ByteSlice sealed) const;
  // The same into a buffer the caller owns. Requires: out.size() + TAG_LEN == sealed.size().
  void open_chunk_into(std::uint64_t index, core::ByteSlice sealed, std::span<std::uint8_t> out) const;

 private:
  StreamDecryptor(std::unique_ptr<AesGcm> cipher, const StreamHeader& header, core::ByteSlice header_bytes);

  std::unique_ptr<AesGcm> cipher_;
  StreamHeader header_;
  std::array<std::uint8_t, HEADER_LEN> header_bytes_;
};

// The whole plaintext of a whole stream. Throws what open throws, Format "độ dài bản mã" when the
// stream's length is not encrypted_len of its header (before anything is decrypted), and what
// open_chunk throws.
std::vector<std::uint8_t> decrypt_stream(Key key, core::ByteSlice stream);

}  // namespace vortan::codec::stream
