// PIC pictures: a text part (machine information and comment), a header of
// big-endian words, an optional palette, and one MSB-first bit stream of
// runs. Each run continues the current colour and ends with a pixel of a new
// colour, which may start a chain that paints (24-bit) or marks (8-bit and
// type 33) the same colour down the picture, one row (two in type 33) a step.
#pragma once

#include <cstdint>

#include "imagefilter.h"

namespace tevani {

// The working record of one GETPICTURE call.
struct PicHeader {
  int16_t cancelled = 0;     // 1 after the progress callback asked to stop
  uint16_t type = 0;         // machine type word
  uint16_t depth = 0;        // colour depth word; 8 for types 33 and 49
  uint16_t aspect = 0x0101;  // low byte horizontal, high byte vertical
  // Width and output rows, taken as unsigned words (rows doubled for types
  // 33 and 49), so a header can never give a negative size.
  uint32_t outWidth = 0;
  uint32_t outHeight = 0;
  bool xss = false;  // "XSS" in the machine information: square pixels
};

// Which of the three pixel decoders a header calls for.
enum class PixelKind { Direct24, Indexed8, Type33 };
PixelKind pixelKind(const PicHeader& pic);

// Bits of one palette index in the 8-bit decoder: 4 for a 16-colour picture
// (decoded into the 8-bit bitmap), else 8.
int indexBits(const PicHeader& pic);

// Decodes the pixel bit stream into a new pixel block of `out`:
// ResultOk, ResultCancelled, ResultNoMemory or ResultMemoryError.
int16_t decodePixels(PicHeader& pic,
                     frame::BitStream& in,
                     frame::PictureBlocks& out,
                     const frame::Progress& progress);

int16_t readPictureInfo(frame::BitStream& in, PictureInfo* info);
int16_t decodePicture(frame::BitStream& in,
                      frame::PictureBlocks& out,
                      const frame::Progress& progress);

}  // namespace tevani
