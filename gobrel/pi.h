// Pi pictures: 16 or 256 colours, a comment, an optional palette, and pixel
// data coded as pairs of pixels that are either copied from one of five
// nearby earlier places or coded colour by colour against per-colour
// move-to-front tables.
#pragma once

#include <cstdint>

#include "imagefilter.h"

namespace gobrel {

// The working record of one GETPICTURE call.
struct PiHeader {
  uint16_t width = 0;   // pixels, as stored
  uint16_t height = 0;  // stored rows
  uint16_t mode = 0;    // bit 7: no palette stored, the default one is used
  uint16_t doubleRows = 0;  // 1 when every stored row is shown twice
  uint16_t bitsPerPixel = 0;  // 4 or 8
};

int16_t readPictureInfo(frame::BitStream& in, PictureInfo* info);

// Reads from the signature up to and including the palette, so that the
// stream stands at the first byte of the compressed pixels, and builds the
// info block in `out` (unlocked on return).
int16_t readPiHeader(PiHeader& pi, frame::InputStream& in, frame::PictureBlocks& out);

// Decodes the pixels that follow the header into the pixel block of `out`.
int16_t decodePi(const PiHeader& pi, frame::BitStream& in, frame::PictureBlocks& out,
                 const frame::Progress& progress);

// GETPICTURE's format step: the header, then the pixels.
int16_t decodePicture(frame::BitStream& in, frame::PictureBlocks& out,
                      const frame::Progress& progress);

}  // namespace gobrel
