// Decoding a picture with GETPICTURE (or GETPREVIEW) and checking the two
// blocks that come back before anything reads them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "blocks.h"
#include "modules.h"
#include "progress.h"
#include "source.h"

namespace dibhost {

// The info block and the pixel block of one decoded picture.
struct DecodedPicture {
  OwnedBlock info;
  OwnedBlock bits;
};

// Runs the module's GETPICTURE, or GETPREVIEW with `preview`. Both blocks
// belong to *picture whatever the result.
int16_t decodePicture(const Module& module, const Source& source, bool preview, Progress& progress,
                      DecodedPicture* picture);

// A checked view of a device-independent bitmap: an info block (header and
// colour table) and bottom-up rows, each padded to 4 bytes.
struct Dib {
  const uint8_t* infoBytes = nullptr;
  size_t infoSize = 0;
  const uint8_t* bitsBytes = nullptr;
  size_t bitsSize = 0;

  int32_t width = 0;
  int32_t height = 0;  // rows, stored bottom-up
  uint16_t bitCount = 0;
  const RgbQuad* colours = nullptr;
  uint32_t colourCount = 0;  // biClrUsed, or 2^bitCount; 0 at 24 bits
  size_t rowBytes = 0;

  const uint8_t* row(int32_t fromTop) const {
    return bitsBytes + static_cast<size_t>(height - 1 - fromTop) * rowBytes;
  }
};

// Fills *dib when the blocks describe a picture the writers can take, with
// every row inside the pixel block; else the reason.
bool describeDib(const uint8_t* info, size_t infoSize, const uint8_t* bits, size_t bitsSize,
                 Dib* dib, std::string* why);

}  // namespace dibhost
