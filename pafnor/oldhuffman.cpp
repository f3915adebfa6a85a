/*
 * Decodes characters block by block: when the block's count runs out, decodeChar has readBlockHead
 * load the next count and rebuild both code tables before it looks up a symbol. Bad lengths or an
 * unusable table set decoderStatus_, and decodeChar then returns 0.
 */
#include "oldhuffman.h"

#include <cstring>

namespace pafnor {

void OldHuffmanDecoder::readBlockHead() {
  constexpr unsigned kChars = 286;
  blockCounter_ = static_cast<uint16_t>(bits_.getBits(16));
  bool single = false;
  for (unsigned i = 0; i < kChars; ++i) {
    t_.charLength[i] = static_cast<uint8_t>(bits_.getBits(1) ? bits_.getBits(4) + 1 : 0);
    if (i == 2 && t_.charLength[0] == 1 && t_.charLength[1] == 1 && t_.charLength[2] == 1) {
      single = true;
      break;
    }
  }
  bool empty;
  if (single) {
    const unsigned c = bits_.getBits(9);
    // With lengths zeroed, decode() drops no bits for this symbol. Nine bits reach 511, so a value
    // of 286 or more would be taken for a tree node; charUsable rules that out.
    std::memset(t_.charLength, 0, kChars);
    t_.single(t_.charTable, 4096, c);
    t_.charUsable = c < kChars;
  } else {
    if (!t_.build(kChars, t_.charLength, 12, t_.charTable, &empty)) {
      decoderStatus_ = ResultBrokenData;
      return;
    }
    t_.charUsable = !empty;
  }
  if (bits_.getBits(1)) {
    for (unsigned i = 0; i < 128; ++i) {
      t_.smallCodeLength[i] = static_cast<uint8_t>(bits_.getBits(4));
      if (i == 2 && t_.smallCodeLength[0] == 1 && t_.smallCodeLength[1] == 1 &&
          t_.smallCodeLength[2] == 1) {
        // Seven bits stay below 128, so this symbol needs no range check.
        const unsigned c = bits_.getBits(7);
        std::memset(t_.smallCodeLength, 0, 128);
        t_.single(t_.smallCodeTable, 256, c);
        t_.smallUsable = true;
        return;
      }
    }
  } else {
    fixedPositionLengths(t_.smallCodeLength, 128, 1);
  }
  if (!t_.build(128, t_.smallCodeLength, 8, t_.smallCodeTable, &empty)) {
    decoderStatus_ = ResultBrokenData;
    return;
  }
  t_.smallUsable = !empty;
}

unsigned OldHuffmanDecoder::decodeChar() {
  if (blockCounter_ == 0) {
    readBlockHead();
    if (decoderStatus_ != 0) return 0;
  }
  --blockCounter_;
  const int j = t_.charUsable ? t_.decode(bits_, t_.charTable, 12, t_.charLength, 286) : -1;
  if (j < 0) {
    decoderStatus_ = ResultBrokenData;
    return 0;
  }
  // Symbol 285 is extended by eight more bits, giving 285 to 540.
  return j == 285 ? 285 + bits_.getBits(8) : static_cast<unsigned>(j);
}

}  // namespace pafnor
