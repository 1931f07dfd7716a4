// Built with -mavx2. Only C headers and internal-linkage code here, so that no inline function
// shared with the rest of the program is ever emitted with AVX2 instructions.
#include "keccak_avx2.hpp"

#include <immintrin.h>

#include "keccak_lanes.hpp"

namespace vortan::core::merkle::avx2 {

namespace {

// Rotation of each 64-bit lane left by N. Byte-multiple rotations are one shuffle.
template <int N>
inline __m256i rol(__m256i x) {
  if constexpr (N == 0) {
    return x;
  } else if constexpr (N == 8) {
    const __m256i order = _mm256_setr_epi8(7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14, 7, 0, 1, 2, 3, 4,
                                           5, 6, 15, 8, 9, 10, 11, 12, 13, 14);
    return _mm256_shuffle_epi8(x, order);
  } else if constexpr (N == 56) {
    const __m256i order = _mm256_setr_epi8(1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8, 1, 2, 3, 4, 5, 6,
                                           7, 0, 9, 10, 11, 12, 13, 14, 15, 8);
    return _mm256_shuffle_epi8(x, order);
  } else if constexpr (N == 1) {
    return _mm256_or_si256(_mm256_add_epi64(x, x), _mm256_srli_epi64(x, 63));
  } else {
    return _mm256_or_si256(_mm256_slli_epi64(x, N), _mm256_srli_epi64(x, 64 - N));
  }
}

inline __m256i xor5(__m256i a, __m256i b, __m256i c, __m256i d, __m256i e) {
  return _mm256_xor_si256(_mm256_xor_si256(_mm256_xor_si256(a, b), _mm256_xor_si256(c, d)), e);
}

// chi of one row: out[x] = b[x] ^ (~b[x + 1] & b[x + 2]).
inline void chi_row(__m256i* out, __m256i b0, __m256i b1, __m256i b2, __m256i b3, __m256i b4) {
  out[0] = _mm256_xor_si256(b0, _mm256_andnot_si256(b1, b2));
  out[1] = _mm256_xor_si256(b1, _mm256_andnot_si256(b2, b3));
  out[2] = _mm256_xor_si256(b2, _mm256_andnot_si256(b3, b4));
  out[3] = _mm256_xor_si256(b3, _mm256_andnot_si256(b4, b0));
  out[4] = _mm256_xor_si256(b4, _mm256_andnot_si256(b0, b1));
}

// One round of Keccak-f[1600] over four states, from a into e; lane x + 5y of a state is a[x + 5y].
inline void round(const __m256i* a, __m256i* e, std::uint64_t round_constant) {
  const __m256i c0 = xor5(a[0], a[5], a[10], a[15], a[20]);
  const __m256i c1 = xor5(a[1], a[6], a[11], a[16], a[21]);
  const __m256i c2 = xor5(a[2], a[7], a[12], a[17], a[22]);
  const __m256i c3 = xor5(a[3], a[8], a[13], a[18], a[23]);
  const __m256i c4 = xor5(a[4], a[9], a[14], a[19], a[24]);
  const __m256i d0 = _mm256_xor_si256(c4, rol<1>(c1));
  const __m256i d1 = _mm256_xor_si256(c0, rol<1>(c2));
  const __m256i d2 = _mm256_xor_si256(c1, rol<1>(c3));
  const __m256i d3 = _mm256_xor_si256(c2, rol<1>(c4));
  const __m256i d4 = _mm256_xor_si256(c3, rol<1>(c0));

  // theta, then rho and pi: row y of the result gathers the lanes that pi moves there, then chi.
  chi_row(e + 0, _mm256_xor_si256(a[0], d0), rol<44>(_mm256_xor_si256(a[6], d1)),
          rol<43>(_mm256_xor_si256(a[12], d2)), rol<21>(_mm256_xor_si256(a[18], d3)),
          rol<14>(_mm256_xor_si256(a[24], d4)));
  chi_row(e + 5, rol<28>(_mm256_xor_si256(a[3], d3)), rol<20>(_mm256_xor_si256(a[9], d4)),
          rol<3>(_mm256_xor_si256(a[10], d0)), rol<45>(_mm256_xor_si256(a[16], d1)),
          rol<61>(_mm256_xor_si256(a[22], d2)));
  chi_row(e + 10, rol<1>(_mm256_xor_si256(a[1], d1)), rol<6>(_mm256_xor_si256(a[7], d2)),
          rol<25>(_mm256_xor_si256(a[13], d3)), rol<8>(_mm256_xor_si256(a[19], d4)),
          rol<18>(_mm256_xor_si256(a[20], d0)));
  chi_row(e + 15, rol<27>(_mm256_xor_si256(a[4], d4)), rol<36>(_mm256_xor_si256(a[5], d0)),
          rol<10>(_mm256_xor_si256(a[11], d1)), rol<15>(_mm256_xor_si256(a[17], d2)),
          rol<56>(_mm256_xor_si256(a[23], d3)));
  chi_row(e + 20, rol<62>(_mm256_xor_si256(a[2], d2)), rol<55>(_mm256_xor_si256(a[8], d3)),
          rol<39>(_mm256_xor_si256(a[14], d4)), rol<41>(_mm256_xor_si256(a[15], d0)),
          rol<2>(_mm256_xor_si256(a[21], d1)));
  e[0] = _mm256_xor_si256(e[0], _mm256_set1_epi64x(static_cast<long long>(round_constant)));
}

// Keccak-f[1600]: rounds alternate between s and a second state so that no round copies lanes.
void permute(__m256i* s) {
  __m256i e[25];
  for (int r = 0; r < 24; r += 2) {
    round(s, e, kRoundConstants[r]);
    round(e, s, kRoundConstants[r + 1]);
  }
}

// XORs the first `lanes` 64-bit lanes of each message's block into the states.
void absorb(__m256i* s, const std::uint8_t* const blocks[4], std::size_t lanes) {
  for (std::size_t j = 0; j < lanes; ++j) {
    const __m256i words = _mm256_set_epi64x(
        static_cast<long long>(load_le64(blocks[3] + 8 * j)), static_cast<long long>(load_le64(blocks[2] + 8 * j)),
        static_cast<long long>(load_le64(blocks[1] + 8 * j)), static_cast<long long>(load_le64(blocks[0] + 8 * j)));
    s[j] = _mm256_xor_si256(s[j], words);
  }
}

}  // namespace

void keccak256_x4(const std::uint8_t* prefix, std::size_t prefix_len, const std::uint8_t* const bodies[4],
                  std::size_t body_len, std::uint8_t* const digests[4]) noexcept {
  Message messages[4];
  for (int m = 0; m < 4; ++m) messages[m] = {prefix, prefix_len, bodies[m]};
  const std::size_t total = prefix_len + body_len;

  __m256i s[25];
  for (__m256i& lane : s) lane = _mm256_setzero_si256();

  alignas(32) std::uint8_t scratch[4][kRate];
  const std::uint8_t* blocks[4];
  std::size_t offset = 0;
  for (; offset + kRate <= total; offset += kRate) {
    for (int m = 0; m < 4; ++m) blocks[m] = messages[m].block(offset, kRate, scratch[m]);
    absorb(s, blocks, kRateLanes);
    permute(s);
  }

  // The last block: what is left of the message, then the padding 0x01 ... 0x80. Only the lanes up
  // to the one holding 0x01 carry anything, besides the last lane's 0x80; Merkle leaves and nodes
  // are all such short blocks.
  std::size_t lanes = 0;
  for (int m = 0; m < 4; ++m) {
    lanes = messages[m].last_block(offset, total - offset, scratch[m]);
    blocks[m] = scratch[m];
  }
  absorb(s, blocks, lanes);
  s[kRateLanes - 1] = _mm256_xor_si256(s[kRateLanes - 1], _mm256_set1_epi64x(static_cast<long long>(0x8000000000000000ull)));
  permute(s);

  alignas(32) std::uint64_t words[4][4];
  for (int j = 0; j < 4; ++j) _mm256_store_si256(reinterpret_cast<__m256i*>(words[j]), s[j]);
  for (int m = 0; m < 4; ++m) {
    for (int j = 0; j < 4; ++j) memcpy(digests[m] + 8 * j, &words[j][m], 8);
  }
}

}  // namespace vortan::core::merkle::avx2
