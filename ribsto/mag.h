// MAG ("MAKI02") pictures: 16 or 256 colours, stored as two-byte units that
// are either new bytes from the pixel stream or copies of a unit at one of
// fifteen nearby earlier places, chosen by a nibble of a per-cell flag byte.
#pragma once

#include <cstdint>

#include "imagefilter.h"

namespace ribsto {

// The decoder's working record for one GETPICTURE call.
struct MagHeader {
  int16_t width;   // pixels, after widening to whole 4-byte cells
  int16_t height;  // stored lines
  int16_t depth;   // 4 or 8 bits per pixel
  uint16_t mode;   // screen mode: bit 7 256 colours, bit 0 every line twice
  int16_t top;
  int16_t left;    // x0 rounded down to a cell
  int32_t flagAOffset;  // absolute positions of the three streams
  int32_t flagBOffset;
  int32_t pixelOffset;
};

int16_t readPictureInfo(frame::InputStream& in, PictureInfo* info);
int16_t decodePicture(frame::InputStream& in, frame::PictureBlocks& out,
                      const frame::Progress& progress);

}  // namespace ribsto
