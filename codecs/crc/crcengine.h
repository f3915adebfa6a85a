// The routes of crc.h written once for any reflected CRC of up to 32 bits,
// given its register type and reflected polynomial. Each width is
// instantiated in a source of its own, so that a module links only the one
// it uses.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crc.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define CRC_FOLDING 1
#endif

namespace crc {

#if CRC_FOLDING
bool canFold();      // PCLMULQDQ and SSE4.1
bool canFoldWide();  // and VPCLMULQDQ with AVX2
#endif

// tables[0] is the byte-at-a-time table; tables[k][b] is the register after
// byte b is followed by k zero bytes, so that sixteen bytes fold in one step
// with sixteen independent look-ups.
template <typename Register, Register kReflected>
constexpr std::array<std::array<Register, 256>, 16> makeTables() {
  std::array<std::array<Register, 256>, 16> t{};
  for (unsigned b = 0; b < 256; ++b) {
    Register r = static_cast<Register>(b);
    for (int i = 0; i < 8; ++i)
      r = static_cast<Register>(r & 1 ? (r >> 1) ^ kReflected : r >> 1);
    t[0][b] = r;
  }
  for (int k = 1; k < 16; ++k)
    for (unsigned b = 0; b < 256; ++b)
      t[k][b] = static_cast<Register>(t[0][t[k - 1][b] & 0xFF] ^ (t[k - 1][b] >> 8));
  return t;
}

// x^e modulo the polynomial, as a folding constant: the term x^d at bit
// 63 - d (see the folding routes below).
template <typename Register, Register kReflected>
constexpr uint64_t foldConstant(unsigned e) {
  constexpr unsigned width = sizeof(Register) * 8;
  static_assert(width <= 32);
  uint64_t normal = 0;  // the polynomial in normal bit order, without x^width
  for (unsigned d = 0; d < width; ++d)
    if (static_cast<uint64_t>(kReflected) >> d & 1)
      normal |= uint64_t{1} << (width - 1 - d);
  uint64_t r = 1;  // x^e mod P in normal bit order
  for (unsigned i = 0; i < e; ++i) {
    const bool carry = r >> (width - 1) & 1;
    r = r << 1 & ((uint64_t{1} << width) - 1);
    if (carry)
      r ^= normal;
  }
  uint64_t k = 0;
  for (unsigned d = 0; d < width; ++d)
    if (r >> d & 1)
      k |= uint64_t{1} << (63 - d);
  return k;
}

template <typename Register, Register kReflected>
class Engine {
 public:
  static constexpr unsigned kWidth = sizeof(Register) * 8;
  static_assert(kWidth <= 32, "the sliced route takes the register into one 32-bit word");

  static Register bytewise(Register crc, const uint8_t* p, size_t n) {
    const auto& t = kTables[0];
    for (size_t i = 0; i < n; ++i)
      crc = static_cast<Register>(t[(crc ^ p[i]) & 0xFF] ^ (crc >> 8));
    return crc;
  }

  static Register sliced(Register crc, const uint8_t* p, size_t n) {
    const auto& t = kTables;
    while (n >= 16) {
      const uint32_t a = load32(p) ^ static_cast<uint32_t>(crc);
      const uint32_t b = load32(p + 4);
      const uint32_t c = load32(p + 8);
      const uint32_t d = load32(p + 12);
      crc = static_cast<Register>(
          t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^
          t[11][b & 0xFF] ^ t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24] ^
          t[7][c & 0xFF] ^ t[6][(c >> 8) & 0xFF] ^ t[5][(c >> 16) & 0xFF] ^ t[4][c >> 24] ^
          t[3][d & 0xFF] ^ t[2][(d >> 8) & 0xFF] ^ t[1][(d >> 16) & 0xFF] ^ t[0][d >> 24]);
      p += 16;
      n -= 16;
    }
    return bytewise(crc, p, n);
  }

  static Register update(Register crc, const uint8_t* p, size_t n) {
#if CRC_FOLDING
    if (n >= 1024 && canFoldWide())
      return foldedWide(crc, p, n);
    if (n >= 256 && canFold())
      return folded(crc, p, n);
#endif
    return sliced(crc, p, n);
  }

  static Register route(Route route, Register crc, const uint8_t* p, size_t n) {
    switch (route) {
      case Route::Bytewise:
        return bytewise(crc, p, n);
      case Route::Sliced:
        return sliced(crc, p, n);
#if CRC_FOLDING
      case Route::Folded:
        return n >= 64 && canFold() ? folded(crc, p, n) : sliced(crc, p, n);
      case Route::FoldedWide:
        return n >= 128 && canFoldWide() ? foldedWide(crc, p, n) : sliced(crc, p, n);
#else
      case Route::Folded:
      case Route::FoldedWide:
        break;
#endif
    }
    return sliced(crc, p, n);
  }

 private:
  using Tables = std::array<std::array<Register, 256>, 16>;
  static constexpr Tables kTables = makeTables<Register, kReflected>();

  static uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
  }

#if CRC_FOLDING
  // Folding with carry-less multiplication. Sixteen bytes loaded
  // little-endian are a polynomial of degree below 128 whose bit 0 is the
  // highest term (x^127), and a 64-bit half with bit i the term x^(63 - i);
  // the carry-less product of two such halves, read the same way over 128
  // bits, is their product times x. The message is sum L_j * x^(128 (m-1-j))
  // over its 16-byte pieces, and X * x^D + L stays congruent modulo P while
  // X (halves lo, hi: lo * x^64 + hi) is replaced by
  //   lo * (x^(D+63) mod P) + hi * (x^(D-1) mod P),
  // which has degree below 64 + width. Four pieces run side by side (D = 512
  // for a step of 64 bytes), then fold into one (D = 128). The CRC of the
  // folded 16 bytes from a zero register, by the tables, is the CRC of
  // everything folded into them.
  static constexpr uint64_t k575 = foldConstant<Register, kReflected>(512 + 63);
  static constexpr uint64_t k511 = foldConstant<Register, kReflected>(512 - 1);
  static constexpr uint64_t k191 = foldConstant<Register, kReflected>(128 + 63);
  static constexpr uint64_t k127 = foldConstant<Register, kReflected>(128 - 1);

  __attribute__((target("pclmul,sse4.1"), always_inline)) static __m128i fold(__m128i x,
                                                                              __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
  }

  __attribute__((target("pclmul,sse4.1"), always_inline)) static __m128i load128(const uint8_t* q) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
  }

  __attribute__((target("pclmul,sse4.1"))) static Register finish(__m128i x,
                                                                  const uint8_t* p,
                                                                  size_t n) {
    uint8_t folded[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(folded), x);
    return sliced(sliced(0, folded, 16), p, n);
  }

  __attribute__((target("pclmul,sse4.1"))) static Register folded(Register crc,
                                                                  const uint8_t* p,
                                                                  size_t n) {
    const __m128i by64 = _mm_set_epi64x(static_cast<long long>(k511), static_cast<long long>(k575));
    const __m128i by16 = _mm_set_epi64x(static_cast<long long>(k127), static_cast<long long>(k191));
    __m128i x0 = _mm_xor_si128(load128(p), _mm_cvtsi64_si128(static_cast<long long>(crc)));
    __m128i x1 = load128(p + 16), x2 = load128(p + 32), x3 = load128(p + 48);
    p += 64;
    n -= 64;
    while (n >= 64) {
      x0 = _mm_xor_si128(fold(x0, by64), load128(p));
      x1 = _mm_xor_si128(fold(x1, by64), load128(p + 16));
      x2 = _mm_xor_si128(fold(x2, by64), load128(p + 32));
      x3 = _mm_xor_si128(fold(x3, by64), load128(p + 48));
      p += 64;
      n -= 64;
    }
    x1 = _mm_xor_si128(x1, fold(x0, by16));
    x2 = _mm_xor_si128(x2, fold(x1, by16));
    x3 = _mm_xor_si128(x3, fold(x2, by16));
    while (n >= 16) {
      x3 = _mm_xor_si128(fold(x3, by16), load128(p));
      p += 16;
      n -= 16;
    }
    return finish(x3, p, n);
  }

  // The same folding on 256-bit registers (VPCLMULQDQ): four registers of
  // two 16-byte pieces each step over 128 bytes (D = 1024); at the end the
  // eight pieces are folded into one, 16 bytes at a time, in message order.
  static constexpr uint64_t k1087 = foldConstant<Register, kReflected>(1024 + 63);
  static constexpr uint64_t k1023 = foldConstant<Register, kReflected>(1024 - 1);

#define CRC_WIDE target("avx2,vpclmulqdq,pclmul,sse4.1")

  __attribute__((CRC_WIDE, always_inline)) static __m256i fold256(__m256i x, __m256i k) {
    return _mm256_xor_si256(_mm256_clmulepi64_epi128(x, k, 0x00),
                            _mm256_clmulepi64_epi128(x, k, 0x11));
  }

  __attribute__((CRC_WIDE, always_inline)) static __m256i load256(const uint8_t* q) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
  }

  __attribute__((CRC_WIDE)) static Register foldedWide(Register crc, const uint8_t* p, size_t n) {
    const __m256i by128 =
        _mm256_set_epi64x(static_cast<long long>(k1023), static_cast<long long>(k1087),
                          static_cast<long long>(k1023), static_cast<long long>(k1087));
    __m256i x0 = _mm256_xor_si256(
        load256(p), _mm256_zextsi128_si256(_mm_cvtsi64_si128(static_cast<long long>(crc))));
    __m256i x1 = load256(p + 32), x2 = load256(p + 64), x3 = load256(p + 96);
    p += 128;
    n -= 128;
    while (n >= 128) {
      x0 = _mm256_xor_si256(fold256(x0, by128), load256(p));
      x1 = _mm256_xor_si256(fold256(x1, by128), load256(p + 32));
      x2 = _mm256_xor_si256(fold256(x2, by128), load256(p + 64));
      x3 = _mm256_xor_si256(fold256(x3, by128), load256(p + 96));
      p += 128;
      n -= 128;
    }
    const __m128i by16 = _mm_set_epi64x(static_cast<long long>(k127), static_cast<long long>(k191));
    const __m128i pieces[8] = {_mm256_castsi256_si128(x0), _mm256_extracti128_si256(x0, 1),
                               _mm256_castsi256_si128(x1), _mm256_extracti128_si256(x1, 1),
                               _mm256_castsi256_si128(x2), _mm256_extracti128_si256(x2, 1),
                               _mm256_castsi256_si128(x3), _mm256_extracti128_si256(x3, 1)};
    __m128i x = pieces[0];
    for (int i = 1; i < 8; ++i)
      x = _mm_xor_si128(fold(x, by16), pieces[i]);
    while (n >= 16) {
      x = _mm_xor_si128(fold(x, by16), load128(p));
      p += 16;
      n -= 16;
    }
    return finish(x, p, n);
  }

#undef CRC_WIDE
#endif
};

}  // namespace crc
