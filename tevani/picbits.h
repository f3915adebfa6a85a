// The codes of the PIC pixel data.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "widebits.h"

namespace tevani {

// The pixel data is read through frame::WideBits, taking over where the
// stream's own bit reads left off after the palette. Past the end of the
// data it gives 0 bits, as PIC decoders read a truncated picture.
using PicBits = frame::WideBits;

// A run of 2^j + v - 1 cells with j up to this many bits is read as such;
// longer runs are longer than any picture (65,535 x 131,070 pixels), so
// their last cell is never reached and nothing after them is read.
inline constexpr int kLongestRunBits = 40;
inline constexpr uint64_t kEndlessRun = ~uint64_t{0};

// j - 1 one bits and a 0, then j bits v: 2^j + v - 1 cells. Runs of up to
// 28 bits of length are read from the ready bits in one step.
inline uint64_t readRunLength(PicBits& in) {
  in.fill();
  const int ones = in.leadingOnes();
  if (ones < 28) {
    const int j = ones + 1;
    in.skip(j);
    return (uint64_t{1} << j) + in.take(j) - 1;
  }
  int j = 1;
  while (in.bit() != 0) {
    if (++j > kLongestRunBits)
      return kEndlessRun;
  }
  uint64_t v = in.bits(j > 32 ? j - 32 : j);
  if (j > 32)
    v = v << 32 | in.bits(32);
  return (uint64_t{1} << j) + v - 1;
}

// Chain steps: 01 left, 10 straight, 11 right, 0011 two right, 0010 two
// left; 000 ends the chain. Every code is at most 4 bits long, so the next
// 8 bits always hold two codes, and one look-up in a table of them takes
// two steps, one step and the end, or the end alone.
struct ChainSteps {
  uint8_t length;   // bits taken
  uint8_t steps;    // 0, 1 or 2
  bool ends;        // the chain's end code is among them
  int8_t sideways[2];  // cells, per step
};

// One code from its first 4 bits: its length and, unless it is the end
// (length 3), its step.
inline constexpr ChainSteps chainCode(unsigned top4) {
  if (top4 < 2) return {3, 0, true, {0, 0}};
  if (top4 < 4) return {4, 1, false, {static_cast<int8_t>(top4 == 3 ? 2 : -2), 0}};
  return {2, 1, false, {static_cast<int8_t>((top4 >> 2) - 2), 0}};
}

struct ChainStepTable {
  ChainSteps entries[256];
  constexpr ChainStepTable() : entries() {
    for (unsigned v = 0; v < 256; ++v) {
      ChainSteps e = chainCode(v >> 4);
      if (!e.ends) {
        const ChainSteps second = chainCode((v << e.length >> 4) & 15);
        e.length = static_cast<uint8_t>(e.length + second.length);
        e.ends = second.ends;
        if (!second.ends) {
          e.steps = 2;
          e.sideways[1] = second.sideways[0];
        }
      }
      entries[v] = e;
    }
  }
};
inline constexpr ChainStepTable kChainSteps;

}  // namespace tevani
