// What the multi-buffer Keccak-256 kernels share: the sponge's rate, the round constants and the
// reading of one message, prefix ‖ body, a rate block at a time. Everything here has internal
// linkage and comes from C headers only, on purpose: the AVX2 kernel's source is built with -mavx2,
// and a definition shared with the rest of the program, emitted there, could be the one the linker
// keeps; each kernel gets a copy of its own instead.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace vortan::core::merkle {

namespace {

constexpr size_t kRate = 136;
constexpr size_t kRateLanes = kRate / 8;

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001, 0x0000000000008082, 0x800000000000808A, 0x8000000080008000, 0x000000000000808B,
    0x0000000080000001, 0x8000000080008081, 0x8000000000008009, 0x000000000000008A, 0x0000000000000088,
    0x0000000080008009, 0x000000008000000A, 0x000000008000808B, 0x800000000000008B, 0x8000000000008089,
    0x8000000000008003, 0x8000000000008002, 0x8000000000000080, 0x000000000000800A, 0x800000008000000A,
    0x8000000080008081, 0x8000000000008080, 0x0000000080000001, 0x8000000080008008,
};

inline uint64_t load_le64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}

// One message seen as prefix ‖ body, read one rate block at a time.
struct Message {
  const uint8_t* prefix;
  size_t prefix_len;
  const uint8_t* body;

  // Bytes [offset, offset + length) of the message; a block that lies wholly in the body is read in
  // place, any other is assembled in scratch.
  const uint8_t* block(size_t offset, size_t length, uint8_t* scratch) const {
    if (offset >= prefix_len && length == kRate) return body + (offset - prefix_len);
    size_t filled = 0;
    if (offset < prefix_len) {
      filled = prefix_len - offset < length ? prefix_len - offset : length;
      memcpy(scratch, prefix + offset, filled);
    }
    if (filled < length) memcpy(scratch + filled, body + (offset + filled - prefix_len), length - filled);
    return scratch;
  }

  // The last block, whose first `rest` bytes are what is left of the message from offset, in
  // scratch: then the padding's 0x01 and zeros up to the end of its lane. The padding's closing
  // 0x80 in the last lane of the rate is left to the caller. Returns the number of lanes filled.
  size_t last_block(size_t offset, size_t rest, uint8_t* scratch) const {
    const size_t lanes = rest / 8 + 1;
    if (rest > 0) block(offset, rest, scratch);
    memset(scratch + rest, 0, lanes * 8 - rest);
    scratch[rest] = 0x01;
    return lanes;
  }
};

}  // namespace

}  // namespace vortan::core::merkle
