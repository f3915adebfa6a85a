// The two-pass integer inverse transform (13-bit constants, one extra bit
// kept between the passes) and the range limit; the 2 x 2 transform of the
// preview is inline in jpegdecoder.h.
//
// Every step is a sum of products with integer constants, computed in
// 32 bits that wrap (damaged data can overflow them); the arithmetic is done
// on unsigned values so that a wrap is defined, and turned back to signed
// only for the shifts.
#include <cstring>

#include "jpegdecoder.h"

namespace jpeg {

namespace {

using U = uint32_t;

inline int32_t s32(U v) { return static_cast<int32_t>(v); }

// The one-dimensional transform of eight inputs (sign-extended 16-bit
// values, as unsigned), before scaling; `bias` is added to every output.
inline void transform1d(U x0, U x1, U x2, U x3, U x4, U x5, U x6, U x7, U bias, U* y) {
  U z1 = (x2 + x6) * 4433u;
  const U e2 = z1 - x6 * 15137u;
  const U e3 = z1 + x2 * 6270u;
  const U e0 = (x0 + x4) * 8192u + bias;
  const U e1 = (x0 - x4) * 8192u + bias;
  const U t10 = e0 + e3, t13 = e0 - e3, t11 = e1 + e2, t12 = e1 - e2;

  U o0 = x7, o1 = x5, o2 = x3, o3 = x1;
  z1 = o0 + o3;
  U z2 = o1 + o2, z3 = o0 + o2, z4 = o1 + o3;
  const U z5 = (z3 + z4) * 9633u;
  o0 *= 2446u;
  o1 *= 16819u;
  o2 *= 25172u;
  o3 *= 12299u;
  z1 = 0u - z1 * 7373u;
  z2 = 0u - z2 * 20995u;
  z3 = 0u - z3 * 16069u + z5;
  z4 = 0u - z4 * 3196u + z5;
  o0 += z1 + z3;
  o1 += z2 + z4;
  o2 += z2 + z3;
  o3 += z1 + z4;

  y[0] = t10 + o3;
  y[7] = t10 - o3;
  y[1] = t11 + o2;
  y[6] = t11 - o2;
  y[2] = t12 + o1;
  y[5] = t12 - o1;
  y[3] = t13 + o0;
  y[4] = t13 - o0;
}

inline U in(int16_t v) { return static_cast<U>(static_cast<int32_t>(v)); }

}  // namespace

// The shortcuts for rows and columns whose AC inputs are all 0 give exactly
// what the full formulas give (x0 x 8192 on every output); they only save
// the multiplications.
void inverseTransform(const int16_t* block, int16_t* ws) {
  U y[8];
  for (int r = 0; r < 8; ++r) {
    const int16_t* x = block + 8 * r;
    int16_t* out = ws + 8 * r;
    if ((x[1] | x[2] | x[3] | x[4] | x[5] | x[6] | x[7]) == 0) {
      const int16_t dc = static_cast<int16_t>(x[0] * 2);
      for (int i = 0; i < 8; ++i) out[i] = dc;
      continue;
    }
    transform1d(in(x[0]), in(x[1]), in(x[2]), in(x[3]), in(x[4]), in(x[5]), in(x[6]), in(x[7]),
                2048u, y);
    for (int i = 0; i < 8; ++i) out[i] = static_cast<int16_t>(s32(y[i]) >> 12);
  }
  for (int c = 0; c < 8; ++c) {
    int16_t* col = ws + c;
    if ((col[8] | col[16] | col[24] | col[32] | col[40] | col[48] | col[56]) == 0) {
      const int16_t v = static_cast<int16_t>((col[0] + 8) >> 4);
      for (int i = 0; i < 8; ++i) col[8 * i] = v;
      continue;
    }
    transform1d(in(col[0]), in(col[8]), in(col[16]), in(col[24]), in(col[32]), in(col[40]),
                in(col[48]), in(col[56]), 65536u, y);
    for (int i = 0; i < 8; ++i) col[8 * i] = static_cast<int16_t>(s32(y[i]) >> 17);
  }
}

void storeBlock(const int16_t* block, uint8_t* const* out, int32_t column) {
  alignas(16) int16_t ws[64];
  inverseTransform(block, ws);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) out[y][column + x] = rangeLimited(ws[8 * y + x]);
}

void makeRangeLimit(JpegDecoder& d) {
  auto* table = static_cast<uint8_t*>(d.pool->allocate(768));
  if (table == nullptr) {
    d.error = ResultNoMemory;
    return;
  }
  std::memset(table, 0, 256);
  for (int i = 0; i < 256; ++i) table[256 + i] = static_cast<uint8_t>(i);
  std::memset(table + 512, 255, 256);
  d.rangeLimit = table + 256;
}

}  // namespace jpeg
