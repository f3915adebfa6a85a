#include "lzss.h"

#include <cstring>

namespace pafnor {

// The dictionary LArc starts from: 13 copies of each byte value, the values
// rising and falling, 128 zeros and 110 spaces, behind 18 bytes that hold 0
// (not the frame's spaces: archives that copy from them, at position 0xFEE
// before any output, record the CRC of zeros).
void Lz5Decoder::beginDecoding() {
  flagsLeft_ = 0;
  uint8_t* d = dictionary_;
  std::memset(d, 0, 18);
  for (unsigned i = 0; i < 256; ++i) std::memset(d + 18 + 13 * i, static_cast<int>(i), 13);
  for (unsigned i = 0; i < 256; ++i) {
    d[3346 + i] = static_cast<uint8_t>(i);
    d[3602 + i] = static_cast<uint8_t>(255 - i);
  }
  std::memset(d + 3858, 0, 128);
  std::memset(d + 3986, ' ', 110);
}

}  // namespace pafnor
