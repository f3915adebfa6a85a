#include "ycbcr.h"

#include <cmath>

#include "tiff.h"

namespace kelvra {
namespace {

// A float cut toward 0 to a 32-bit whole number; out of range (or not a
// number) it gives the lowest, as the processor's conversion does.
int32_t toWhole(float v) {
  if (!(v > -2147483648.0f && v < 2147483648.0f)) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// Code c scaled from [black, white] onto `scale` levels: a whole number
// held to +-4096, far beyond any colour. The difference c - black wraps at
// 32 bits.
int32_t scaledCode(int32_t c, float black, float white, float scale) {
  const float range = white - black != 0 ? white - black : 1;
  const auto difference = static_cast<int32_t>(static_cast<uint32_t>(c) - static_cast<uint32_t>(toWhole(black)));
  const float v = static_cast<float>(difference) * scale / range;
  return v < -4096.0f ? -4096 : v > 4096.0f ? 4096 : static_cast<int32_t>(v);
}

// A weight in 16.16 fixed point, held to [0, 2].
int32_t fixedWeight(float v) {
  v = v < 0 ? 0 : v > 2 ? 2 : v;
  return static_cast<int32_t>(v * 65536 + 0.5f);
}

}  // namespace

void YCbCrTables::build(const TiffDecoder& tiff) {
  float rb[6];
  for (int i = 0; i < 6; ++i) rb[i] = static_cast<float>(tiff.referenceBlackWhite[i]);
  const auto lr = static_cast<float>(tiff.ycbcrCoefficients[0]);
  const auto lb = static_cast<float>(tiff.ycbcrCoefficients[2]);
  // A green weight of 0 would divide by 0; such a file gets the usual one.
  const float lg = tiff.ycbcrCoefficients[1] != 0 ? static_cast<float>(tiff.ycbcrCoefficients[1]) : 0.587f;
  const int32_t red = fixedWeight(2 - 2 * lr), blue = fixedWeight(2 - 2 * lb);
  const int32_t redGreen = -fixedWeight(lr * (2 - 2 * lr) / lg), blueGreen = -fixedWeight(lb * (2 - 2 * lb) / lg);
  for (int c = 0; c < 256; ++c) {
    // The chroma codes are taken about 128, and so are their black and white.
    const int32_t cb = scaledCode(c - 128, rb[2] - 128, rb[3] - 128, 127);
    const int32_t cr = scaledCode(c - 128, rb[4] - 128, rb[5] - 128, 127);
    luma[c] = scaledCode(c, rb[0], rb[1], 255);
    crToRed[c] = (red * cr + 32768) >> 16;
    cbToBlue[c] = (blue * cb + 32768) >> 16;
    crToGreen[c] = redGreen * cr;
    cbToGreen[c] = blueGreen * cb + 32768;
  }
}

}  // namespace kelvra
