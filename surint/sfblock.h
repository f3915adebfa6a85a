// "P2SF": one bit string, read most significant bit first, that describes
// the picture row by row from the top as runs of the current colour, each
// ending in a unit with a new colour. A new colour comes from a colour
// cache chosen by the colour before it, or literally. Any new colour, and
// any unit a chain has painted, may carry its colour one row down (straight,
// or one or two units to either side); a painted unit is marked and does not
// count in runs. At depth 8 a unit is two pixels, the left in the low byte.
#pragma once

#include "pic2.h"

namespace surint {

class SfBlock : public Pic2Block {
 public:
  int16_t decode(frame::BitStream& in, uint8_t* bits, const frame::Progress& progress) override;
};

}  // namespace surint
