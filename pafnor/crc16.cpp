#include "crc16.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define PAFNOR_FOLDING 1
#endif

namespace pafnor {
namespace {

// tables[0] is the byte-at-a-time table; tables[k][b] is the register after
// byte b is followed by k zero bytes, so that sixteen bytes fold in one step
// with sixteen independent look-ups.
constexpr int kSlices = 16;
using Tables = std::array<std::array<uint16_t, 256>, kSlices>;

constexpr Tables makeTables() {
  Tables t{};
  for (unsigned b = 0; b < 256; ++b) {
    uint16_t r = static_cast<uint16_t>(b);
    for (int i = 0; i < 8; ++i) r = static_cast<uint16_t>(r & 1 ? (r >> 1) ^ 0xA001 : r >> 1);
    t[0][b] = r;
  }
  for (int k = 1; k < kSlices; ++k)
    for (unsigned b = 0; b < 256; ++b)
      t[k][b] = static_cast<uint16_t>(t[0][t[k - 1][b] & 0xFF] ^ (t[k - 1][b] >> 8));
  return t;
}

constexpr Tables kTables = makeTables();

inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

uint16_t crc16Sliced(uint16_t crc, const uint8_t* p, size_t n) {
  const auto& t = kTables;
  while (n >= 16) {
    const uint64_t a = load64(p) ^ crc;
    const uint64_t b = load64(p + 8);
    crc = static_cast<uint16_t>(t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^
                                t[12][(a >> 24) & 0xFF] ^ t[11][(a >> 32) & 0xFF] ^ t[10][(a >> 40) & 0xFF] ^
                                t[9][(a >> 48) & 0xFF] ^ t[8][a >> 56] ^ t[7][b & 0xFF] ^
                                t[6][(b >> 8) & 0xFF] ^ t[5][(b >> 16) & 0xFF] ^ t[4][(b >> 24) & 0xFF] ^
                                t[3][(b >> 32) & 0xFF] ^ t[2][(b >> 40) & 0xFF] ^ t[1][(b >> 48) & 0xFF] ^
                                t[0][b >> 56]);
    p += 16;
    n -= 16;
  }
  return crc16UpdateBytewise(crc, p, n);
}

#if PAFNOR_FOLDING

// Folding with carry-less multiplication. Sixteen bytes loaded little-endian
// are a polynomial of degree below 128 whose bit 0 is the highest term (x^127),
// and a 64-bit half with bit i the term x^(63 - i); the carry-less product of
// two such halves, read the same way over 128 bits, is their product times x.
// The message is sum L_j * x^(128 (m-1-j)) over its 16-byte pieces, and
// X * x^D + L stays congruent modulo P while X (halves lo, hi: lo * x^64 +
// hi) is replaced by lo * (x^(D+63) mod P) + hi * (x^(D-1) mod P), which has
// degree below 80. Four pieces run side by side (D = 512 for a step of 64
// bytes), then fold into one (D = 128). The CRC of the folded 16 bytes, by
// the table, is the CRC of everything folded into them, as the register
// starts at 0.
constexpr uint64_t foldConstant(unsigned e) {
  uint32_t r = 1;  // x^e mod P, P = x^16 + 0x8005 in normal bit order
  for (unsigned i = 0; i < e; ++i) {
    r <<= 1;
    if (r & 0x10000) r ^= 0x18005;
  }
  uint64_t k = 0;  // the term x^d at bit 63 - d
  for (unsigned d = 0; d < 16; ++d)
    if (r >> d & 1) k |= uint64_t{1} << (63 - d);
  return k;
}

constexpr uint64_t k575 = foldConstant(512 + 63), k511 = foldConstant(512 - 1);
constexpr uint64_t k191 = foldConstant(128 + 63), k127 = foldConstant(128 - 1);

__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

__attribute__((target("pclmul,sse4.1"))) uint16_t crc16Folded(uint16_t crc, const uint8_t* p, size_t n) {
  auto load = [](const uint8_t* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
  const __m128i by64 = _mm_set_epi64x(static_cast<long long>(k511), static_cast<long long>(k575));
  const __m128i by16 = _mm_set_epi64x(static_cast<long long>(k127), static_cast<long long>(k191));
  __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(crc));
  __m128i x1 = load(p + 16), x2 = load(p + 32), x3 = load(p + 48);
  p += 64;
  n -= 64;
  while (n >= 64) {
    x0 = _mm_xor_si128(fold(x0, by64), load(p));
    x1 = _mm_xor_si128(fold(x1, by64), load(p + 16));
    x2 = _mm_xor_si128(fold(x2, by64), load(p + 32));
    x3 = _mm_xor_si128(fold(x3, by64), load(p + 48));
    p += 64;
    n -= 64;
  }
  x1 = _mm_xor_si128(x1, fold(x0, by16));
  x2 = _mm_xor_si128(x2, fold(x1, by16));
  x3 = _mm_xor_si128(x3, fold(x2, by16));
  while (n >= 16) {
    x3 = _mm_xor_si128(fold(x3, by16), load(p));
    p += 16;
    n -= 16;
  }
  uint8_t folded[16];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(folded), x3);
  return crc16Sliced(crc16Sliced(0, folded, 16), p, n);
}

bool canFold() {
  static const bool available = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return available;
}

#endif

}  // namespace

uint16_t crc16UpdateBytewise(uint16_t crc, const uint8_t* p, size_t count) {
  const auto& t = kTables[0];
  while (count-- > 0) crc = static_cast<uint16_t>(t[(crc ^ *p++) & 0xFF] ^ (crc >> 8));
  return crc;
}

uint16_t crc16Update(uint16_t crc, const uint8_t* p, size_t n) {
#if PAFNOR_FOLDING
  if (n >= 256 && canFold()) return crc16Folded(crc, p, n);
#endif
  return crc16Sliced(crc, p, n);
}

uint16_t crc16UpdateRoute(Crc16Route route, uint16_t crc, const uint8_t* p, size_t n) {
  switch (route) {
    case Crc16Route::Bytewise:
      return crc16UpdateBytewise(crc, p, n);
    case Crc16Route::Sliced:
      return crc16Sliced(crc, p, n);
    case Crc16Route::Folded:
#if PAFNOR_FOLDING
      return n >= 64 && canFold() ? crc16Folded(crc, p, n) : crc16Sliced(crc, p, n);
#else
      return crc16Sliced(crc, p, n);
#endif
  }
  return crc16Sliced(crc, p, n);
}

bool crc16RouteAvailable(Crc16Route route) {
#if PAFNOR_FOLDING
  if (route == Crc16Route::Folded) return canFold();
#else
  if (route == Crc16Route::Folded) return false;
#endif
  return true;
}

}  // namespace pafnor
