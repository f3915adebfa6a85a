// "P2BI" and "P2BM": the pixels as stored, row after row. Depth 8 is a
// palette index a byte, depth 24 red, green, blue; a 15-bit pixel is a word
// with green in bits 15 to 11, red in 10 to 6 and blue in 5 to 1, first
// byte low in "P2BI" and high in "P2BM".
#pragma once

#include "pic2.h"

namespace surint {

class RawBlock : public Pic2Block {
 public:
  int16_t decode(frame::BitStream& in, uint8_t* bits, const frame::Progress& progress) override;

  bool bigEndian = false;
};

}  // namespace surint
