// "P2SS": the model of "P2SF" (new colours, caches, chains) with every
// decision coded by a binary arithmetic decoder whose 128 context
// probabilities are stored at the start of the block data and never adapt.
// Whether a unit takes a new colour depends on how many new colours lie
// near it; literal colours are differences from a prediction made from the
// pixel above and the pixel before.
#pragma once

#include "pic2.h"

namespace surint {

class SsBlock : public Pic2Block {
 public:
  int16_t decode(frame::BitStream& in, uint8_t* bits, const frame::Progress& progress) override;
};

// The value that difference code n stands for around the prediction q:
// 0, 1, 2, 3, 4, ... are q, q + 1, q - 1, q + 2, q - 2, ... until one side
// reaches 0 or `top`, then the other side only.
int foldDifference(int n, int q, int top);

}  // namespace surint
