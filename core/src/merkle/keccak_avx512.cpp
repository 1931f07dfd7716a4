// The file is built like every other; only the functions marked KECCAK_AVX512 are compiled for
// AVX-512, so nothing it includes, and nothing shared with the rest of the program, is ever emitted
// with those instructions.
//
// AVX-512 has what Keccak wants: a 64-bit rotate (vprolq) where AVX2 needs two shifts and an OR, and
// a three-input logic instruction (vpternlogq) that computes chi's b0 ^ (~b1 & b2) in one
// instruction and theta's five-way parities in two.
#include "keccak_avx512.hpp"

#include <immintrin.h>

#include "keccak_lanes.hpp"

#define KECCAK_AVX512 __attribute__((target("avx512f,avx512vl")))
// The helpers of one round are always inlined, so that the lanes stay in registers through it.
#define KECCAK_AVX512_INLINE __attribute__((target("avx512f,avx512vl"), always_inline)) inline

namespace vortan::core::merkle::avx512 {

namespace {

// vpternlogq's truth tables, indexed by (a << 2) | (b << 1) | c.
constexpr int kXor3 = 0x96;      // a ^ b ^ c
constexpr int kAndNotXor = 0xD2;  // a ^ (~b & c)

// GCC 12 takes the undefined source of the unmasked rotate and gather for an uninitialized value
// and warns; their forms with every lane selected compile to the same instructions.
constexpr __mmask8 kAllLanes = 0xFF;

template <int N>
KECCAK_AVX512_INLINE __m512i rotate(__m512i x) {
  if constexpr (N == 0) {
    return x;
  } else {
    return _mm512_maskz_rol_epi64(kAllLanes, x, N);
  }
}

KECCAK_AVX512_INLINE __m512i xor3(__m512i a, __m512i b, __m512i c) {
  return _mm512_ternarylogic_epi64(a, b, c, kXor3);
}

KECCAK_AVX512_INLINE __m512i parity(__m512i a, __m512i b, __m512i c, __m512i d, __m512i e) {
  return xor3(xor3(a, b, c), d, e);
}

// chi of one row: out[x] = b[x] ^ (~b[x + 1] & b[x + 2]).
KECCAK_AVX512_INLINE void chi(__m512i* out, __m512i b0, __m512i b1, __m512i b2, __m512i b3, __m512i b4) {
  out[0] = _mm512_ternarylogic_epi64(b0, b1, b2, kAndNotXor);
  out[1] = _mm512_ternarylogic_epi64(b1, b2, b3, kAndNotXor);
  out[2] = _mm512_ternarylogic_epi64(b2, b3, b4, kAndNotXor);
  out[3] = _mm512_ternarylogic_epi64(b3, b4, b0, kAndNotXor);
  out[4] = _mm512_ternarylogic_epi64(b4, b0, b1, kAndNotXor);
}

// One round of Keccak-f[1600] over eight states, from a into e; lane x + 5y of a state is a[x + 5y].
KECCAK_AVX512_INLINE void keccak_round(const __m512i* a, __m512i* e, std::uint64_t round_constant) {
  const __m512i c0 = parity(a[0], a[5], a[10], a[15], a[20]);
  const __m512i c1 = parity(a[1], a[6], a[11], a[16], a[21]);
  const __m512i c2 = parity(a[2], a[7], a[12], a[17], a[22]);
  const __m512i c3 = parity(a[3], a[8], a[13], a[18], a[23]);
  const __m512i c4 = parity(a[4], a[9], a[14], a[19], a[24]);
  const __m512i d0 = _mm512_xor_si512(c4, rotate<1>(c1));
  const __m512i d1 = _mm512_xor_si512(c0, rotate<1>(c2));
  const __m512i d2 = _mm512_xor_si512(c1, rotate<1>(c3));
  const __m512i d3 = _mm512_xor_si512(c2, rotate<1>(c4));
  const __m512i d4 = _mm512_xor_si512(c3, rotate<1>(c0));

  // theta, then rho and pi: row y of the result gathers the lanes that pi moves there, then chi.
  chi(e + 0, _mm512_xor_si512(a[0], d0), rotate<44>(_mm512_xor_si512(a[6], d1)),
      rotate<43>(_mm512_xor_si512(a[12], d2)), rotate<21>(_mm512_xor_si512(a[18], d3)),
      rotate<14>(_mm512_xor_si512(a[24], d4)));
  chi(e + 5, rotate<28>(_mm512_xor_si512(a[3], d3)), rotate<20>(_mm512_xor_si512(a[9], d4)),
      rotate<3>(_mm512_xor_si512(a[10], d0)), rotate<45>(_mm512_xor_si512(a[16], d1)),
      rotate<61>(_mm512_xor_si512(a[22], d2)));
  chi(e + 10, rotate<1>(_mm512_xor_si512(a[1], d1)), rotate<6>(_mm512_xor_si512(a[7], d2)),
      rotate<25>(_mm512_xor_si512(a[13], d3)), rotate<8>(_mm512_xor_si512(a[19], d4)),
      rotate<18>(_mm512_xor_si512(a[20], d0)));
  chi(e + 15, rotate<27>(_mm512_xor_si512(a[4], d4)), rotate<36>(_mm512_xor_si512(a[5], d0)),
      rotate<10>(_mm512_xor_si512(a[11], d1)), rotate<15>(_mm512_xor_si512(a[17], d2)),
      rotate<56>(_mm512_xor_si512(a[23], d3)));
  chi(e + 20, rotate<62>(_mm512_xor_si512(a[2], d2)), rotate<55>(_mm512_xor_si512(a[8], d3)),
      rotate<39>(_mm512_xor_si512(a[14], d4)), rotate<41>(_mm512_xor_si512(a[15], d0)),
      rotate<2>(_mm512_xor_si512(a[21], d1)));
  e[0] = _mm512_xor_si512(e[0], _mm512_set1_epi64(static_cast<long long>(round_constant)));
}

// Keccak-f[1600]. The rounds are unrolled so that the compiler keeps the 25 lanes in the 32
// registers from round to round rather than storing them between rounds.
KECCAK_AVX512 void permute_x8(__m512i* s) {
  __m512i a[25];
  __m512i e[25];
  for (int i = 0; i < 25; ++i) a[i] = s[i];
#pragma GCC unroll 12
  for (int r = 0; r < 24; r += 2) {
    keccak_round(a, e, kRoundConstants[r]);
    keccak_round(e, a, kRoundConstants[r + 1]);
  }
  for (int i = 0; i < 25; ++i) s[i] = a[i];
}

// XORs the first `lanes` 64-bit lanes of each message's block into the states: lane j of every
// message in one gather, from each block's address plus 8j.
KECCAK_AVX512 void absorb_x8(__m512i* s, const std::uint8_t* const blocks[8], std::size_t lanes) {
  long long from_first[8];
  for (int m = 0; m < 8; ++m) {
    from_first[m] =
        static_cast<long long>(reinterpret_cast<uintptr_t>(blocks[m]) - reinterpret_cast<uintptr_t>(blocks[0]));
  }
  const __m512i offsets = _mm512_loadu_si512(from_first);
  for (std::size_t j = 0; j < lanes; ++j) {
    const __m512i words =
        _mm512_mask_i64gather_epi64(_mm512_setzero_si512(), kAllLanes, offsets, blocks[0] + 8 * j, 1);
    s[j] = _mm512_xor_si512(s[j], words);
  }
}

}  // namespace

KECCAK_AVX512 void keccak256_x8(const std::uint8_t* prefix, std::size_t prefix_len,
                                const std::uint8_t* const bodies[8], std::size_t body_len,
                                std::uint8_t* const digests[8]) noexcept {
  Message messages[8];
  for (int m = 0; m < 8; ++m) messages[m] = {prefix, prefix_len, bodies[m]};
  const std::size_t total = prefix_len + body_len;

  // Unrolled, or the compiler makes a slow string instruction of it.
  __m512i s[25];
#pragma GCC unroll 25
  for (int i = 0; i < 25; ++i) s[i] = _mm512_setzero_si512();

  alignas(64) std::uint8_t scratch[8][kRate];
  const std::uint8_t* blocks[8];
  std::size_t offset = 0;
  for (; offset + kRate <= total; offset += kRate) {
    for (int m = 0; m < 8; ++m) blocks[m] = messages[m].block(offset, kRate, scratch[m]);
    absorb_x8(s, blocks, kRateLanes);
    permute_x8(s);
  }

  // The last block: what is left of the message, then the padding 0x01 ... 0x80. Only the lanes up
  // to the one holding 0x01 carry anything, besides the last lane's 0x80; Merkle leaves and nodes
  // are all such short blocks. What the prefix gives and the padding are the same in every message,
  // so the first message's block is laid out whole and the others copy it and put in their own
  // part of the body: one copy of unknown length a message rather than three.
  const std::size_t rest = total - offset;
  const std::size_t lanes = messages[0].last_block(offset, rest, scratch[0]);
  const std::size_t body_start = offset < prefix_len ? prefix_len - offset : 0;
  const std::size_t body_offset = offset + body_start - prefix_len;
  blocks[0] = scratch[0];
  for (int m = 1; m < 8; ++m) {
    memcpy(scratch[m], scratch[0], kRate);
    if (rest > body_start) memcpy(scratch[m] + body_start, bodies[m] + body_offset, rest - body_start);
    blocks[m] = scratch[m];
  }
  absorb_x8(s, blocks, lanes);
  const __m512i closing_bit = _mm512_set1_epi64(static_cast<long long>(0x8000000000000000ull));
  s[kRateLanes - 1] = _mm512_xor_si512(s[kRateLanes - 1], closing_bit);
  permute_x8(s);

  alignas(64) std::uint64_t words[4][8];
  for (int j = 0; j < 4; ++j) _mm512_store_si512(words[j], s[j]);
  for (int m = 0; m < 8; ++m) {
    for (int j = 0; j < 4; ++j) memcpy(digests[m] + 8 * j, &words[j][m], 8);
  }
}

}  // namespace vortan::core::merkle::avx512

#undef KECCAK_AVX512_INLINE
#undef KECCAK_AVX512
