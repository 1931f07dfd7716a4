/*
 * Encrypts and decrypts a byte stream as a 52-byte header followed by chunks that AES-256-GCM
 * seals one by one. The encryptor fixes the header at construction and passes it as associated
 * data with each chunk; the decryptor keeps the same bytes and does likewise, so a chunk opens
 * only under the header it was sealed with. Chunk sizes, offsets and nonces follow from the nonce
 * prefix, the plaintext length and the index, which lets chunks be handled in any order.
 * Decryption starts at StreamDecryptor::open, which checks the key before a chunk is touched.
 */
#include "vortan/codec/stream/encrypted_stream.hpp"

#include <algorithm>
#include <cstring>

#include "aes_gcm.hpp"
#include "vortan/codec/stream/labels.hpp"
#include "vortan/core/merkle/keccak.hpp"

namespace vortan::codec::stream {

namespace {

constexpr std::uint8_t magic[4] = {'V', 'R', 'T', 'N'};
constexpr std::uint8_t version = 1;
constexpr std::uint64_t sealed_chunk_len = CHUNK_SIZE + TAG_LEN;

core::Digest key_commitment(Key key) noexcept {
  return core::merkle::keccak256_concat({core::bytes_of(key_commitment_label), key});
}

// Requires index < chunk_count(plaintext_len), or the subtraction wraps. For 1 MiB + 1 bytes,
// chunk 1 gets min(1 MiB, 1) = 1; an empty plaintext gives chunk 0 a length of 0.
std::uint64_t chunk_plaintext_len(std::uint64_t plaintext_len, std::uint64_t index) noexcept {
  return std::min(CHUNK_SIZE, plaintext_len - index * CHUNK_SIZE);
}

// prefix (7 bytes) ‖ index (4 bytes, big-endian) ‖ last-chunk flag. The index must fit 32 bits,
// which the callers check: 2^32 would be written as 0 and could repeat an earlier nonce. The flag
// marks the final chunk, so a stream cut at a chunk boundary can't pass for a whole one.
std::array<std::uint8_t, gcm_nonce_len> chunk_nonce(const NoncePrefix& prefix, std::uint64_t index,
                                                    std::uint64_t chunks) noexcept {
  std::array<std::uint8_t, gcm_nonce_len> nonce{};
  std::copy(prefix.begin(), prefix.end(), nonce.begin());
  for (int i = 0; i < 4; ++i) nonce[7 + i] = static_cast<std::uint8_t>(index >> (8 * (3 - i)));
  nonce[11] = index + 1 == chunks ? 1 : 0;
  return nonce;
}

}  // namespace

core::Digest derive_root_key(std::span<const std::uint8_t, 32> secret) noexcept {
  return core::merkle::keccak256_concat({core::bytes_of(root_key_label), secret});
}

std::uint64_t chunk_count(std::uint64_t plaintext_len) noexcept {
  // An empty plaintext still gets one chunk, whose tag authenticates the header.
  if (plaintext_len == 0) return 1;
  // Dividing before rounding up can't overflow, unlike adding CHUNK_SIZE - 1 first.
  return plaintext_len / CHUNK_SIZE + (plaintext_len % CHUNK_SIZE != 0 ? 1 : 0);
}

std::uint64_t encrypted_len(std::uint64_t plaintext_len) noexcept {
  return HEADER_LEN + plaintext_len + TAG_LEN * chunk_count(plaintext_len);
}

std::optional<ChunkRange> chunk_range(std::uint64_t plaintext_len, std::uint64_t index) noexcept {
  if (index >= chunk_count(plaintext_len)) return std::nullopt;
  // The offset counts the tags of earlier chunks but the length leaves out this chunk's own, so a
  // reader takes plaintext_len + TAG_LEN bytes.
  return ChunkRange{HEADER_LEN + index * sealed_chunk_len, chunk_plaintext_len(plaintext_len, index)};
}

StreamHeader StreamHeader::parse(core::ByteSlice stream) {
  // The size check comes first because the fixed offsets below reach byte 51.
  if (stream.size() < HEADER_LEN || !std::equal(std::begin(magic), std::end(magic), stream.begin())) {
    throw Error::format("header");
  }
  if (stream[4] != version) throw Error::format("version");
  StreamHeader header;
  std::copy(stream.begin() + 5, stream.begin() + 12, header.nonce_prefix.begin());
  // Big-endian; nothing vouches for this length until a chunk opens with the header as associated
  // data.
  for (int i = 0; i < 8; ++i) header.plaintext_len = header.plaintext_len << 8 | stream[12 + i];
  std::copy(stream.begin() + 20, stream.begin() + 52, header.key_commitment.begin());
  return header;
}

StreamEncryptor::StreamEncryptor(Key key, const NoncePrefix& nonce_prefix, std::uint64_t plaintext_len)
    : cipher_(std::make_unique<AesGcm>(key)), nonce_prefix_(nonce_prefix), plaintext_len_(plaintext_len) {
  std::copy(std::begin(magic), std::end(magic), header_.begin());
  header_[4] = version;
  std::copy(nonce_prefix.begin(), nonce_prefix.end(), header_.begin() + 5);
  for (int i = 0; i < 8; ++i) header_[12 + i] = static_cast<std::uint8_t>(plaintext_len >> (8 * (7 - i)));
  const core::Digest commitment = key_commitment(key);
  std::copy(commitment.begin(), commitment.end(), header_.begin() + 20);
}

// unique_ptr needs AesGcm complete to delete it, as it is here through aes_gcm.hpp.
StreamEncryptor::~StreamEncryptor() = default;
StreamEncryptor::StreamEncryptor(StreamEncryptor&&) noexcept = default;
StreamEncryptor& StreamEncryptor::operator=(StreamEncryptor&&) noexcept = default;

std::vector<std::uint8_t> StreamEncryptor::seal_chunk(std::uint64_t index, core::ByteSlice plaintext) const {
  std::vector<std::uint8_t> sealed(plaintext.size() + TAG_LEN);
  seal_chunk_into(index, plaintext, sealed);
  return sealed;
}

void StreamEncryptor::seal_chunk_into(std::uint64_t index, core::ByteSlice plaintext, std::span<std::uint8_t> out) const {
  const std::uint64_t chunks = chunk_count(plaintext_len_);
  // Must precede the length check, whose subtraction needs an index in range.
  if (index >= chunks) throw Error::invalid_param("chỉ số đoạn");
  if (plaintext.size() != chunk_plaintext_len(plaintext_len_, index)) throw Error::invalid_param("độ dài đoạn");
  if (index > UINT32_MAX) throw Error::invalid_param("quá nhiều đoạn");
  if (out.size() != plaintext.size() + TAG_LEN) throw Error::invalid_param("độ dài đoạn");
  if (!cipher_->seal(chunk_nonce(nonce_prefix_, index, chunks), header_, plaintext, out)) {
    throw Error::decrypt_failed();
  }
}

StreamDecryptor::StreamDecryptor(std::unique_ptr<AesGcm> cipher, const StreamHeader& header,
                                 core::ByteSlice header_bytes)
    : cipher_(std::move(cipher)), header_(header) {
  std::copy(header_bytes.begin(), header_bytes.begin() + HEADER_LEN, header_bytes_.begin());
}

StreamDecryptor::~StreamDecryptor() = default;
StreamDecryptor::StreamDecryptor(StreamDecryptor&&) noexcept = default;
StreamDecryptor& StreamDecryptor::operator=(StreamDecryptor&&) noexcept = default;

StreamDecryptor StreamDecryptor::open(Key key, core::ByteSlice stream) {
  const StreamHeader header = StreamHeader::parse(stream);
  // Tells a wrong key apart from altered chunks, which show up later as decrypt_failed.
  if (key_commitment(key) != header.key_commitment) throw Error::key_commitment_mismatch();
  return StreamDecryptor(std::make_unique<AesGcm>(key), header, stream.first(HEADER_LEN));
}

std::vector<std::uint8_t> StreamDecryptor::open_chunk(std::uint64_t index, core::ByteSlice sealed) const {
  // Input shorter than a tag gets an empty buffer instead of a wrapped size; open_chunk_into then
  // refuses its length.
  std::vector<std::uint8_t> plaintext(sealed.size() >= TAG_LEN ? sealed.size() - TAG_LEN : 0);
  open_chunk_into(index, sealed, plaintext);
  return plaintext;
}

void StreamDecryptor::open_chunk_into(std::uint64_t index, core::ByteSlice sealed, std::span<std::uint8_t> out) const {
  const std::uint64_t chunks = chunk_count(header_.plaintext_len);
  if (index >= chunks) throw Error::format("chỉ số đoạn");
  const std::uint64_t length = chunk_plaintext_len(header_.plaintext_len, index);
  if (sealed.size() != length + TAG_LEN || out.size() != length) throw Error::format("độ dài đoạn");
  if (index > UINT32_MAX) throw Error::invalid_param("quá nhiều đoạn");
  if (!cipher_->open(chunk_nonce(header_.nonce_prefix, index, chunks), header_bytes_, sealed, out)) {
    throw Error::decrypt_failed();
  }
}

// All or nothing: a chunk that fails to open throws, and the plaintext gathered so far is dropped
// with the buffer.
std::vector<std::uint8_t> decrypt_stream(Key key, core::ByteSlice stream) {
  const StreamDecryptor decryptor = StreamDecryptor::open(key, stream);
  const std::uint64_t plaintext_len = decryptor.header().plaintext_len;
  // A header length beyond the stream's own could wrap the 64-bit sum; no such stream is whole.
  if (plaintext_len > stream.size() || stream.size() != encrypted_len(plaintext_len)) {
    throw Error::format("độ dài bản mã");
  }
  // Each chunk is opened straight into its place in the output.
  std::vector<std::uint8_t> plaintext(plaintext_len);
  const std::uint64_t chunks = chunk_count(plaintext_len);
  for (std::uint64_t i = 0; i < chunks; ++i) {
    const ChunkRange range = *chunk_range(plaintext_len, i);
    decryptor.open_chunk_into(i, stream.subspan(range.offset, range.plaintext_len + TAG_LEN),
                              std::span(plaintext).subspan(i * CHUNK_SIZE, range.plaintext_len));
  }
  return plaintext;
}

}  // namespace vortan::codec::stream
