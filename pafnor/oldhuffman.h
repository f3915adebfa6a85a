// "-lh3-": static-Huffman blocks of LHarc's later versions. A block head is
// a 16-bit code count, 286 character lengths (a 1 bit and 4 bits of length
// less 1, or a 0 bit for an unused symbol), and a bit choosing 128 sent
// position lengths of 4 bits or the fixed position code. Three leading
// lengths of 1 mark a one-symbol set, whose symbol follows.
#pragma once

#include "adaptive.h"
#include "huffman.h"

namespace pafnor {

class OldHuffmanDecoder final : public LhaDecoder {
 public:
  using LhaDecoder::LhaDecoder;
  int16_t extract(frame::MemberOutput& output, const frame::Progress& progress) override {
    return runFrame(*this, output, progress);
  }
  void beginDecoding() {
    bits_.initBits();
    blockCounter_ = 0;
  }
  unsigned decodeChar();
  uint32_t decodePosition() {
    if (!t_.smallUsable) {
      decoderStatus_ = ResultBrokenData;
      return 0;
    }
    const int p = decodePositionFixed(t_, bits_, 128);
    if (p < 0) decoderStatus_ = ResultBrokenData;
    return p < 0 ? 0 : static_cast<uint32_t>(p);
  }

 private:
  void readBlockHead();
  uint16_t blockCounter_ = 0;
  HuffmanTables t_;
};

}  // namespace pafnor
