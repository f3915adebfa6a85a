// A plain decoder of Pic2 "P2SF" and "P2SS" block data for the tests, kept
// simple and slow on purpose: bits taken one at a time, every decision and
// number read as the format describes it, pixels written byte by byte into
// a pixel block laid out as the filter's. It follows Surint's own choices
// for odd geometry (a block row wider than the picture's row is refused,
// rows below the picture are not decoded), so that the module's faster
// route can be checked against it on any bytes.
#pragma once

#include <cstdint>
#include <vector>

namespace testing_support {

struct Pic2ReferenceBits {
  int16_t result = 0;         // ResultOk, ResultUnknownFormat or ResultBrokenData
  std::vector<uint8_t> bits;  // the pixel block, 4 spare bytes included
};

// The pixel block of a `width` x `height` picture of `depth` bits whose
// first known block is `name` ("P2SF" or "P2SS") with `blockWidth` pixels
// in each of `blockRows` rows, coded as `data` (bits past its end read 0).
Pic2ReferenceBits pic2ReferenceBlock(const char* name, int depth, int width, int height,
                                     int blockWidth, int blockRows,
                                     const std::vector<uint8_t>& data);

}  // namespace testing_support
