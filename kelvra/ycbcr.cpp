#include "ycbcr.h"

#include <cmath>

#include "tiff.h"

namespace kelvra {

void YCbCrTables::build(const TiffDecoder& tiff) {
  const double* k = tiff.ycbcrCoefficients;
  const double* rb = tiff.referenceBlackWhite;
  const double lr = k[0], lb = k[2];
  // A green weight of 0 would divide by 0; such a file gets the usual one.
  const double lg = k[1] != 0 ? k[1] : 0.587;
  auto range = [](double black, double white) { return white - black != 0 ? white - black : 1; };
  auto fixed = [](double v) { return static_cast<int32_t>(std::lround(v * 65536)); };
  // The scaled codes are whole numbers (cut toward 0) held to +-4096, far
  // beyond any colour, as libtiff's RGBA reader takes them; so is the
  // black code they count from (the chroma's taken about 128).
  auto scaled = [](double v) { return std::fmax(-4096, std::fmin(4096, std::trunc(v))); };
  for (int c = 0; c < 256; ++c) {
    const double y = scaled((c - std::trunc(rb[0])) * 255 / range(rb[0], rb[1]));
    const double cb = scaled((c - 128 - std::trunc(rb[2] - 128)) * 127 / range(rb[2], rb[3]));
    const double cr = scaled((c - 128 - std::trunc(rb[4] - 128)) * 127 / range(rb[4], rb[5]));
    luma[c] = fixed(y);
    crToRed[c] = fixed((2 - 2 * lr) * cr);
    cbToBlue[c] = fixed((2 - 2 * lb) * cb);
    crToGreen[c] = fixed(-lr * (2 - 2 * lr) / lg * cr);
    cbToGreen[c] = fixed(-lb * (2 - 2 * lb) / lg * cb);
  }
}

}  // namespace kelvra
