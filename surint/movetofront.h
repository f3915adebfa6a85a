// Move-to-front in the 16-entry lists of the "P2SF" decoder at depth 8: the
// entry at `from` (0 to 15) becomes entry 0 and the entries before it move
// one place down; with `from` 15 and a new value, the last entry is dropped.
//
// With SSE2 the list is rebuilt in registers without a branch on `from`:
// every entry takes its predecessor when its index is at most `from`, else
// itself. Elsewhere a plain move.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace surint {

// 16 units of 2 bytes (two pixels each).
inline void moveToFront(uint16_t* list, size_t from, uint16_t value) {
#if defined(__SSE2__)
  auto* p = reinterpret_cast<__m128i*>(list);
  const __m128i limit = _mm_set1_epi16(static_cast<short>(from + 1));
  const __m128i low = _mm_loadu_si128(p), high = _mm_loadu_si128(p + 1);
  const __m128i index = _mm_set_epi16(7, 6, 5, 4, 3, 2, 1, 0);
  const __m128i shiftedLow = _mm_slli_si128(low, 2);
  const __m128i shiftedHigh = _mm_or_si128(_mm_slli_si128(high, 2), _mm_srli_si128(low, 14));
  const __m128i takeLow = _mm_cmplt_epi16(index, limit);
  const __m128i takeHigh = _mm_cmplt_epi16(_mm_add_epi16(index, _mm_set1_epi16(8)), limit);
  _mm_storeu_si128(
      p, _mm_or_si128(_mm_and_si128(takeLow, shiftedLow), _mm_andnot_si128(takeLow, low)));
  _mm_storeu_si128(
      p + 1, _mm_or_si128(_mm_and_si128(takeHigh, shiftedHigh), _mm_andnot_si128(takeHigh, high)));
#else
  std::memmove(list + 1, list, from * sizeof *list);
#endif
  list[0] = value;
}

// 16 single bytes.
inline void moveToFront(uint8_t* list, size_t from, uint8_t value) {
#if defined(__SSE2__)
  auto* p = reinterpret_cast<__m128i*>(list);
  const __m128i v = _mm_loadu_si128(p);
  const __m128i index = _mm_set_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  const __m128i take = _mm_cmplt_epi8(index, _mm_set1_epi8(static_cast<char>(from + 1)));
  _mm_storeu_si128(p, _mm_or_si128(_mm_and_si128(take, _mm_slli_si128(v, 1)), _mm_andnot_si128(take, v)));
#else
  std::memmove(list + 1, list, from);
#endif
  list[0] = value;
}

}  // namespace surint
