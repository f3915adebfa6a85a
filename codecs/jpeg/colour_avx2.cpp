// The YCbCr conversion of colour.cpp sixteen pixels at a time with AVX2:
// the same integer sums (the four tables are exact functions of the chroma
// value) in 16-bit lanes, clamped by saturation, interleaved to blue,
// green, red by byte shuffles. The tests compare it with the tables for
// every chroma pair.
#include "jpegdecoder.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>

namespace jpeg {

namespace {

#define AVX2 __attribute__((target("avx2")))

struct Masks {
  alignas(16) uint8_t m[3][3][16];  // [output chunk][channel][byte]
};

constexpr Masks makeMasks() {
  Masks k{};
  for (int chunk = 0; chunk < 3; ++chunk)
    for (int channel = 0; channel < 3; ++channel)
      for (int j = 0; j < 16; ++j) {
        const int n = 16 * chunk + j;
        k.m[chunk][channel][j] = n % 3 == channel ? static_cast<uint8_t>(n / 3) : 0x80;
      }
  return k;
}
constexpr Masks kMasks = makeMasks();

// The chroma terms of sixteen pixels in 16-bit lanes, exactly: for a
// 16-bit product p = c x, (p + 32768) >> 16 is its high half plus bit 15 of
// its low half. Blue's and red's factors exceed 16 bits: 58065 x is
// 65536 x - 7471 x, and 45941 x is 65536 x - 19595 x. Green's sum of two
// products is taken whole in 32-bit lanes.
AVX2 inline __m256i rounded(__m256i x, int16_t factor) {
  const __m256i f = _mm256_set1_epi16(factor);
  return _mm256_add_epi16(_mm256_mulhi_epi16(x, f), _mm256_srli_epi16(_mm256_mullo_epi16(x, f), 15));
}

AVX2 inline __m256i load(const uint8_t* p) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

AVX2 inline __m128i saturated(__m256i v) {
  return _mm_packus_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}

}  // namespace

AVX2 void convertYCbCrAvx2(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, int32_t n, uint8_t* out) {
  const __m256i c255 = _mm256_set1_epi16(255), half = _mm256_set1_epi32(32768);
  const __m256i greens = _mm256_set1_epi32(static_cast<int32_t>(static_cast<uint16_t>(-11277)) |
                                           static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(-23401)) << 16));
  int32_t x = 0;
  for (; x + 16 <= n; x += 16) {
    const __m256i l = load(y + x), b = load(cb + x), r = load(cr + x);
    const __m256i xb = _mm256_sub_epi16(_mm256_add_epi16(b, b), c255);
    const __m256i xr = _mm256_sub_epi16(_mm256_add_epi16(r, r), c255);
    const __m256i blue = _mm256_add_epi16(l, _mm256_add_epi16(xb, rounded(xb, -7471)));
    const __m256i red = _mm256_add_epi16(l, _mm256_add_epi16(xr, rounded(xr, -19595)));
    // Unpacking and packing within 128-bit halves keep the pixels in order.
    const __m256i g0 = _mm256_madd_epi16(_mm256_unpacklo_epi16(xb, xr), greens);
    const __m256i g1 = _mm256_madd_epi16(_mm256_unpackhi_epi16(xb, xr), greens);
    const __m256i green = _mm256_add_epi16(l, _mm256_packs_epi32(_mm256_srai_epi32(_mm256_add_epi32(g0, half), 16),
                                                                 _mm256_srai_epi32(_mm256_add_epi32(g1, half), 16)));
    const __m128i channels[3] = {saturated(blue), saturated(green), saturated(red)};
    for (int chunk = 0; chunk < 3; ++chunk) {
      __m128i v = _mm_setzero_si128();
      for (int c = 0; c < 3; ++c)
        v = _mm_or_si128(v, _mm_shuffle_epi8(channels[c],
                                             _mm_load_si128(reinterpret_cast<const __m128i*>(kMasks.m[chunk][c]))));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * x + 16 * chunk), v);
    }
  }
  if (x < n) convertYCbCrFast(y + x, cb + x, cr + x, n - x, out + 3 * x);
}

}  // namespace jpeg

#else

namespace jpeg {
void convertYCbCrAvx2(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, int32_t n, uint8_t* out) {
  convertYCbCrFast(y, cb, cr, n, out);
}
}  // namespace jpeg

#endif
