// YCbCr samples that are not JPEG-compressed, to red, green and blue, with
// the file's YCbCrCoefficients (the luma weights Lr, Lg, Lb of red, green
// and blue) and ReferenceBlackWhite (the codes of black and white for Y, of
// the chroma extremes for Cb and Cr):
//
//   Y' = (Y - Yblack) * 255 / (Ywhite - Yblack)
//   C' = (C - Cblack) * 127 / (Cwhite - Cblack)        for Cb and Cr
//   red = Y' + (2 - 2 Lr) Cr',  blue = Y' + (2 - 2 Lb) Cb',
//   green = Y' - Lr (2 - 2 Lr) / Lg Cr' - Lb (2 - 2 Lb) / Lg Cb'
//
// clamped to 0-255, in the arithmetic of libtiff's RGBA reader, so that the
// two give the same pixels: single-precision scaling, whole scaled codes,
// the red and blue terms rounded to whole levels on their own, the two green
// terms summed in 16.16 fixed point before rounding.
#pragma once

#include <cstdint>

namespace kelvra {

struct TiffDecoder;

struct YCbCrTables {
  int32_t luma[256];               // Y', whole levels
  int32_t crToRed[256], cbToBlue[256];  // whole levels
  int32_t crToGreen[256], cbToGreen[256];  // 16.16; cbToGreen holds the rounding half

  void build(const TiffDecoder& tiff);
  // Blue, green, red of one pixel.
  void convert(uint8_t y, uint8_t cb, uint8_t cr, uint8_t* bgr) const {
    const int32_t l = luma[y];
    bgr[0] = clamp(l + cbToBlue[cb]);
    bgr[1] = clamp(l + ((cbToGreen[cb] + crToGreen[cr]) >> 16));
    bgr[2] = clamp(l + crToRed[cr]);
  }

 private:
  static uint8_t clamp(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }
};

}  // namespace kelvra
