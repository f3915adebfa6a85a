// Adler-32 (RFC 1950): a, the sum of the bytes plus 1, and b, the sum of the
// successive values of a, both modulo 65521. Over a run of n bytes d[0..n-1]
// that starts from (a, b):
//   a' = a + sum d[i]
//   b' = b + n * a + sum (n - i) * d[i]
// The vector routes compute both sums for runs of 16 or 32 bytes at a time:
// the byte sum with a sum of absolute differences against zero, the weighted
// sum with multiply-adds of the bytes by the weights n - i, and for b the
// sum of a as it stood before each vector (times the vector's width).
#include "zlibwrapper.h"

#include <algorithm>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace flate {
namespace {

constexpr uint32_t kBase = 65521;
// The most bytes whose sums cannot overflow 32 bits before the modulo.
constexpr size_t kRun = 5552;

#if defined(__x86_64__)
// Horizontal sums of 32-bit lanes, widened.
__attribute__((target("ssse3"))) uint64_t sumLanes(__m128i v) {
  alignas(16) uint32_t lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), v);
  return uint64_t{lanes[0]} + lanes[1] + lanes[2] + lanes[3];
}
__attribute__((target("avx2"))) uint64_t sumLanes(__m256i v) {
  alignas(32) uint32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), v);
  uint64_t s = 0;
  for (uint32_t lane : lanes)
    s += lane;
  return s;
}
#endif

}  // namespace

uint32_t adler32Plain(uint32_t adler, const uint8_t* data, size_t count) {
  uint32_t a = adler & 0xFFFF, b = adler >> 16;
  while (count > 0) {
    const size_t n = std::min(count, kRun);
    for (size_t i = 0; i < n; ++i) {
      a += data[i];
      b += a;
    }
    a %= kBase;
    b %= kBase;
    data += n;
    count -= n;
  }
  return b << 16 | a;
}

#if defined(__x86_64__)
__attribute__((target("ssse3"))) uint32_t adler32Ssse3(uint32_t adler, const uint8_t* data, size_t count) {
  constexpr size_t kWidth = 16;
  uint64_t a = adler & 0xFFFF, b = adler >> 16;
  const __m128i weights = _mm_setr_epi8(16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  const __m128i ones = _mm_set1_epi16(1);
  const __m128i zero = _mm_setzero_si128();
  while (count >= kWidth) {
    const size_t vectors = std::min(count, kRun) / kWidth;
    __m128i sum = zero, sumsBefore = zero, weighted = zero;
    for (size_t k = 0; k < vectors; ++k, data += kWidth) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data));
      sumsBefore = _mm_add_epi32(sumsBefore, sum);
      sum = _mm_add_epi32(sum, _mm_sad_epu8(v, zero));
      weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_maddubs_epi16(v, weights), ones));
    }
    b += a * (vectors * kWidth) + kWidth * sumLanes(sumsBefore) + sumLanes(weighted);
    a += sumLanes(sum);
    a %= kBase;
    b %= kBase;
    count -= vectors * kWidth;
  }
  return adler32Plain(static_cast<uint32_t>(b << 16 | a), data, count);
}

__attribute__((target("avx2"))) uint32_t adler32Avx2(uint32_t adler, const uint8_t* data, size_t count) {
  constexpr size_t kWidth = 32;
  uint64_t a = adler & 0xFFFF, b = adler >> 16;
  const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15,
                                           14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  const __m256i ones = _mm256_set1_epi16(1);
  const __m256i zero = _mm256_setzero_si256();
  while (count >= kWidth) {
    const size_t vectors = std::min(count, kRun) / kWidth;
    __m256i sum = zero, sumsBefore = zero, weighted = zero;
    for (size_t k = 0; k < vectors; ++k, data += kWidth) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data));
      sumsBefore = _mm256_add_epi32(sumsBefore, sum);
      sum = _mm256_add_epi32(sum, _mm256_sad_epu8(v, zero));
      weighted = _mm256_add_epi32(weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(v, weights), ones));
    }
    b += a * (vectors * kWidth) + kWidth * sumLanes(sumsBefore) + sumLanes(weighted);
    a += sumLanes(sum);
    a %= kBase;
    b %= kBase;
    count -= vectors * kWidth;
  }
  return adler32Plain(static_cast<uint32_t>(b << 16 | a), data, count);
}
#endif

namespace {

using Adler32Route = uint32_t (*)(uint32_t, const uint8_t*, size_t);

Adler32Route chooseAdler32() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2"))
    return adler32Avx2;
  if (__builtin_cpu_supports("ssse3"))
    return adler32Ssse3;
#endif
  return adler32Plain;
}

const Adler32Route kAdler32 = chooseAdler32();

}  // namespace

uint32_t adler32Update(uint32_t adler, const uint8_t* data, size_t count) {
  return kAdler32(adler, data, count);
}

}  // namespace flate
