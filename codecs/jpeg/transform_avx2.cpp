// The inverse transform of transform.cpp, eight rows (then eight columns) at
// a time, for processors with AVX2. The same sums of products in the same
// wrapping 32-bit arithmetic, so the same samples bit for bit; the tests
// compare the two on random and extreme blocks.
#include <immintrin.h>

#include <cstring>

#include "jpegdecoder.h"

namespace jpeg {

#if defined(__x86_64__) && defined(__GNUC__)

namespace {

#define AVX2 __attribute__((target("avx2")))

// The inputs of each pass are 16-bit values: every output of a pass is a
// sum of the eight inputs times integer constants, and vpmaddwd gives each
// pair's products summed exactly modulo 2^32, so gathering the butterflies'
// terms into one constant per input gives the plain route's wrapping sums
// bit for bit. Odd outputs in those terms (inputs x1, x3, x5, x7):
//   o0 = -11363 x7 + 2260 x1 - 6436 x3 + 9633 x5
//   o1 =   9633 x7 + 6437 x1 - 11362 x3 + 2261 x5
//   o2 =  -6436 x7 + 9633 x1 - 2259 x3 - 11362 x5
//   o3 =   2260 x7 + 11363 x1 + 9633 x3 + 6437 x5
// and even ones: e2 = 4433 x2 - 10704 x6, e3 = 10703 x2 + 4433 x6. The
// constants of any output add up to less than 61,300 in magnitude, so for
// 16-bit inputs no sum leaves +-2^31 by more than 2^25 from its bias.

AVX2 inline __m256i constants(int16_t a, int16_t b) {
  return _mm256_set1_epi32(static_cast<int32_t>(static_cast<uint16_t>(a)) | (static_cast<int32_t>(b) << 16));
}

// One pass over the rows of an 8 x 8 matrix of 16-bit values, held as
// rows [0 | 4], [1 | 5], [2 | 6], [3 | 7]: lane r of the 32-bit results
// y[i] is output i of the transform of row r, with `bias` added.
AVX2 inline void pass16(const __m256i* m, __m256i bias, __m256i* y) {
  // The transpose, as far as vpmaddwd needs it: the pairs of values
  // (0, 4), (1, 5), (2, 6), (3, 7) of rows 0 ... 3 in the low half, of rows
  // 4 ... 7 in the high half.
  const __m256i a0 = _mm256_unpacklo_epi16(m[0], m[1]), a1 = _mm256_unpackhi_epi16(m[0], m[1]);
  const __m256i a2 = _mm256_unpacklo_epi16(m[2], m[3]), a3 = _mm256_unpackhi_epi16(m[2], m[3]);
  const __m256i b0 = _mm256_unpacklo_epi32(a0, a2), b1 = _mm256_unpackhi_epi32(a0, a2);
  const __m256i b2 = _mm256_unpacklo_epi32(a1, a3), b3 = _mm256_unpackhi_epi32(a1, a3);
  const __m256i p04 = _mm256_unpacklo_epi16(b0, b2), p15 = _mm256_unpackhi_epi16(b0, b2);
  const __m256i p26 = _mm256_unpacklo_epi16(b1, b3), p37 = _mm256_unpackhi_epi16(b1, b3);

  const __m256i e0 = _mm256_add_epi32(_mm256_madd_epi16(p04, constants(8192, 8192)), bias);
  const __m256i e1 = _mm256_add_epi32(_mm256_madd_epi16(p04, constants(8192, -8192)), bias);
  const __m256i e2 = _mm256_madd_epi16(p26, constants(4433, -10704));
  const __m256i e3 = _mm256_madd_epi16(p26, constants(10703, 4433));
  const __m256i t10 = _mm256_add_epi32(e0, e3), t13 = _mm256_sub_epi32(e0, e3);
  const __m256i t11 = _mm256_add_epi32(e1, e2), t12 = _mm256_sub_epi32(e1, e2);
  const __m256i o0 = _mm256_add_epi32(_mm256_madd_epi16(p15, constants(2260, 9633)),
                                      _mm256_madd_epi16(p37, constants(-6436, -11363)));
  const __m256i o1 = _mm256_add_epi32(_mm256_madd_epi16(p15, constants(6437, 2261)),
                                      _mm256_madd_epi16(p37, constants(-11362, 9633)));
  const __m256i o2 = _mm256_add_epi32(_mm256_madd_epi16(p15, constants(9633, -11362)),
                                      _mm256_madd_epi16(p37, constants(-2259, -6436)));
  const __m256i o3 = _mm256_add_epi32(_mm256_madd_epi16(p15, constants(11363, 6437)),
                                      _mm256_madd_epi16(p37, constants(9633, 2260)));
  y[0] = _mm256_add_epi32(t10, o3);
  y[7] = _mm256_sub_epi32(t10, o3);
  y[1] = _mm256_add_epi32(t11, o2);
  y[6] = _mm256_sub_epi32(t11, o2);
  y[2] = _mm256_add_epi32(t12, o1);
  y[5] = _mm256_sub_epi32(t12, o1);
  y[3] = _mm256_add_epi32(t13, o0);
  y[4] = _mm256_sub_epi32(t13, o0);
}

// Two vectors of eight 32-bit values that fit 16 bits as [a | b].
AVX2 inline __m256i narrow(__m256i a, __m256i b) {
  return _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8);
}

// The block's rows r and r + 4 in m[r], r = 0 ... 3.
AVX2 inline void transformRows(const __m256i* m, uint8_t* const* out, int32_t column) {
  // Rows first: lanes hold the block's rows.
  __m256i y[8];
  pass16(m, _mm256_set1_epi32(2048), y);
  // Workspace column i: the low 16 bits of the sum >> 12 (bits 12 to 27).
  for (__m256i& v : y) v = _mm256_srai_epi32(_mm256_slli_epi32(v, 4), 16);
  // Then columns: the rows of the second pass are the workspace columns.
  const __m256i w[4] = {narrow(y[0], y[4]), narrow(y[1], y[5]), narrow(y[2], y[6]), narrow(y[3], y[7])};
  // Samples: sum >> 17 (it fits 16 bits) plus 128, folded into the bias,
  // saturated to 0 ... 255.
  pass16(w, _mm256_set1_epi32(65536 + (128 << 17)), y);
  for (__m256i& v : y) v = _mm256_srai_epi32(v, 17);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (int i = 0; i < 8; i += 4) {
    // Bytes of rows i ... i + 3, four columns at a time, then in order.
    const __m256i bytes = _mm256_permutevar8x32_epi32(
        _mm256_packus_epi16(_mm256_packs_epi32(y[i], y[i + 1]), _mm256_packs_epi32(y[i + 2], y[i + 3])), order);
    const __m128i low = _mm256_castsi256_si128(bytes), high = _mm256_extracti128_si256(bytes, 1);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out[i] + column), low);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out[i + 1] + column), _mm_unpackhi_epi64(low, low));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out[i + 2] + column), high);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out[i + 3] + column), _mm_unpackhi_epi64(high, high));
  }
}

// Rows 0-1, 2-3, 4-5, 6-7 as [0 | 4], [1 | 5], [2 | 6], [3 | 7].
AVX2 inline void splitRows(__m256i v0, __m256i v1, __m256i v2, __m256i v3, __m256i* m) {
  m[0] = _mm256_permute2x128_si256(v0, v2, 0x20);
  m[1] = _mm256_permute2x128_si256(v0, v2, 0x31);
  m[2] = _mm256_permute2x128_si256(v1, v3, 0x20);
  m[3] = _mm256_permute2x128_si256(v1, v3, 0x31);
}

}  // namespace

AVX2 void inverseTransformRowsAvx2(const int16_t* block, uint8_t* const* out, int32_t column) {
  const __m256i* p = reinterpret_cast<const __m256i*>(block);
  __m256i m[4];
  splitRows(_mm256_loadu_si256(p), _mm256_loadu_si256(p + 1), _mm256_loadu_si256(p + 2),
            _mm256_loadu_si256(p + 3), m);
  transformRows(m, out, column);
}

AVX2 void storeClearedBlockAvx2(int16_t* block, uint8_t* const* out, int32_t column) {
  __m256i* p = reinterpret_cast<__m256i*>(block);
  const int16_t dc = block[0];
  const __m256i v0 = _mm256_loadu_si256(p), v1 = _mm256_loadu_si256(p + 1);
  const __m256i v2 = _mm256_loadu_si256(p + 2), v3 = _mm256_loadu_si256(p + 3);
  const __m256i zero = _mm256_setzero_si256();
  for (int i = 0; i < 4; ++i) _mm256_storeu_si256(p + i, zero);
  const __m256i notDc = _mm256_setr_epi16(0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m256i ac = _mm256_or_si256(_mm256_and_si256(v0, notDc), _mm256_or_si256(v1, _mm256_or_si256(v2, v3)));
  if (_mm256_testz_si256(ac, ac)) {
    // Only the DC coefficient: flat, as in storeBlockRows.
    const int16_t first = static_cast<int16_t>(dc * 2);
    const uint64_t sample = rangeLimited(static_cast<int16_t>((first + 8) >> 4)) * 0x0101010101010101ull;
    for (int y = 0; y < 8; ++y) std::memcpy(out[y] + column, &sample, 8);
    return;
  }
  __m256i m[4];
  splitRows(v0, v1, v2, v3, m);
  transformRows(m, out, column);
}

bool haveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}

#else

void inverseTransformRowsAvx2(const int16_t*, uint8_t* const*, int32_t) {}
void storeClearedBlockAvx2(int16_t*, uint8_t* const*, int32_t) {}
bool haveAvx2() { return false; }

#endif

}  // namespace jpeg
