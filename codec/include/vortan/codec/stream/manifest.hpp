// The sealed file manifest: everything an owner needs to get a stored file back (name, size,
// erasure layout, shard roots and leaf counts, the stream key), as compact JSON sealed with
// AES-256-GCM under the owner's root key. Pure functions; failures are codec::Error.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vortan/codec/error.hpp"
#include "vortan/codec/stream/erasure.hpp"
#include "vortan/core/digest.hpp"

namespace vortan::codec::stream {

struct Manifest {
  std::uint8_t version = 1;
  std::string name;
  std::uint64_t plaintext_len = 0;
  Layout layout;
  // "0x" and 64 lowercase hexadecimal digits each, in shard order; consumers parse them.
  std::vector<std::string> roots;
  std::vector<std::uint64_t> leaf_counts;
  // The stream key as "0x" and 64 lowercase hexadecimal digits.
  std::string file_key;
  std::uint64_t created_at = 0;
  // Whether the payload is the archive of an uploaded folder (true) or a file as it was picked
  // (false); none in a manifest written before uploads said so, whose reader goes by the name.
  std::optional<bool> folder;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// The manifest as compact JSON, keys in the order of the record ("folder" last, only when it is
// set). Throws Format "bản kê" when the
// JSON cannot be produced (a name that is not UTF-8).
std::string manifest_json(const Manifest& manifest);

// "VRTM" ‖ nonce ‖ ciphertext ‖ tag, with the manifest label as associated data. Throws Format
// "bản kê" or DecryptFailed.
std::vector<std::uint8_t> seal_manifest(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                                        const Manifest& manifest);

// Throws Format "bản kê" for a blob of 31 bytes or fewer or another magic, DecryptFailed for a
// wrong key or damaged blob, and Format "bản kê" for a plaintext that is not a manifest. Keys may
// come in any order, unknown keys are skipped, each known key must appear once, and an array of
// the values in record order is read as the record (the same for the layout). "folder" may be
// missing; when it is there it is a boolean.
Manifest open_manifest(std::span<const std::uint8_t, 32> key, core::ByteSlice sealed);

}  // namespace vortan::codec::stream
