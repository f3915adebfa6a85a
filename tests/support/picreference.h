// A plain PIC decoder for the tests, kept simple and slow on purpose: every
// bit read one at a time, every pixel of every run stepped through on its
// own, every chain step and mark checked where it lands. It decodes a memory
// image as GETPICTURE of Tevani does, with the module's choices for what the
// format leaves open (a chain step or mark source outside the rows is
// skipped, a run code of more than 40 one bits outlasts any picture, a type
// 33 row of one pixel holds no unit), so that the module's faster route can
// be checked against it on any bytes.
#pragma once

#include <cstdint>
#include <vector>

namespace testing_support {

struct PicDecoded {
  // ResultOk, or ResultUnknownFormat, ResultReadError or ResultBrokenData
  // for the header; pictures too large to allocate are not modelled.
  int16_t result = 0;
  uint32_t width = 0, rows = 0;
  int bitCount = 0;           // 8 or 24
  std::vector<uint8_t> bits;  // the pixel block, 4 spare bytes included
};

PicDecoded picReferencePicture(const std::vector<uint8_t>& file);

}  // namespace testing_support
