#include "predictor.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define KELVRA_WIDE_PREDICTOR 1
#endif

namespace kelvra {

void undoPredictorBytewise(uint8_t* row, uint32_t count, uint32_t distance) {
  for (uint32_t i = distance; i < count; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - distance]);
}

#if KELVRA_WIDE_PREDICTOR
namespace {

// Sixteen bytes whose samples, every `D`th byte, are summed from the first:
// each byte gets the bytes D, 2D, 4D, 8D places before it added in turn.
template <unsigned D>
__attribute__((target("ssse3"), always_inline)) inline __m128i runningSums(__m128i v) {
  v = _mm_add_epi8(v, _mm_slli_si128(v, D));
  v = _mm_add_epi8(v, _mm_slli_si128(v, 2 * D));
  if constexpr (4 * D < 16) v = _mm_add_epi8(v, _mm_slli_si128(v, 4 * D));
  if constexpr (8 * D < 16) v = _mm_add_epi8(v, _mm_slli_si128(v, 8 * D));
  return v;
}

// Pieces of 16 bytes for 1, 2 or 4 samples a pixel (whole pixels), of 15
// for 3 (five pixels; the sixteenth byte is then right too, and the next
// piece is loaded before it is stored over). The last pixel of each piece,
// repeated over sixteen bytes, is added to the next. Answers how many bytes
// from the start are undone.
template <unsigned D>
__attribute__((target("ssse3"))) uint32_t undoWide(uint8_t* row, uint32_t count) {
  constexpr unsigned kStep = D == 3 ? 15 : 16;
  constexpr unsigned kLast = kStep - D;
  alignas(16) uint8_t pattern[16];
  for (unsigned k = 0; k < 16; ++k) pattern[k] = static_cast<uint8_t>(kLast + k % D);
  const __m128i lastPixel = _mm_load_si128(reinterpret_cast<const __m128i*>(pattern));
  auto load = [](const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
  if (count < kStep + 16) return 0;
  __m128i carry = _mm_setzero_si128();
  __m128i v = load(row);
  uint32_t i = 0;
  for (; i + kStep + 16 <= count; i += kStep) {
    const __m128i next = load(row + i + kStep);
    v = _mm_add_epi8(runningSums<D>(v), carry);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i), v);
    carry = _mm_shuffle_epi8(v, lastPixel);
    v = next;
  }
  // The last piece stored ends 16 bytes after its start.
  return i == 0 ? 0 : i + 16 - kStep;
}

bool haveSsse3() {
  static const bool have = __builtin_cpu_supports("ssse3");
  return have;
}

}  // namespace
#endif

void undoPredictor(uint8_t* row, uint32_t count, uint32_t distance) {
  uint32_t done = 0;
#if KELVRA_WIDE_PREDICTOR
  if (haveSsse3()) {
    switch (distance) {
      case 1: done = undoWide<1>(row, count); break;
      case 2: done = undoWide<2>(row, count); break;
      case 3: done = undoWide<3>(row, count); break;
      case 4: done = undoWide<4>(row, count); break;
      default: break;
    }
  }
#endif
  // The bytes before `done` are undone; each further one needs the one
  // `distance` before it undone.
  for (uint32_t i = done > distance ? done : distance; i < count; ++i)
    row[i] = static_cast<uint8_t>(row[i] + row[i - distance]);
}

}  // namespace kelvra
