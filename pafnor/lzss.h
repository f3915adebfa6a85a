// "-lzs-" and "-lz5-", the plain LZSS formats of LArc.
//
// "-lzs-" (2 KB): a flag bit; 1 and 8 bits are a literal, 0, an 11-bit
// position and a 4-bit length (2 to 17) a match.
// "-lz5-" (4 KB): bytes, not bits; a flag byte governs the next eight items,
// bit 0 first; a 1 bit is a literal byte, a 0 bit two bytes: the position's
// low 8 bits, then its high 4 bits and the length less 3 in the low nibble.
// Positions are dictionary positions, offset by 18 (lzs) or 19 (lz5) from
// where the next byte is written; lz5 starts with a prepared dictionary.
#pragma once

#include "decoder.h"

namespace pafnor {

class LzsDecoder final : public LhaDecoder {
 public:
  using LhaDecoder::LhaDecoder;
  int16_t extract(frame::MemberOutput& output, const frame::Progress& progress) override {
    return runFrame(*this, output, progress);
  }
  void beginDecoding() { bits_.initBits(); }
  unsigned decodeChar() {
    if (bits_.getBits(1) != 0) return bits_.getBits(8);
    matchPosition_ = bits_.getBits(11);
    return bits_.getBits(4) + 256;
  }
  uint32_t decodePosition() { return (dictionaryPos_ - matchPosition_ - 18) & 0x7FF; }

 private:
  uint32_t matchPosition_ = 0;
};

class Lz5Decoder final : public LhaDecoder {
 public:
  using LhaDecoder::LhaDecoder;
  int16_t extract(frame::MemberOutput& output, const frame::Progress& progress) override {
    return runFrame(*this, output, progress);
  }
  void beginDecoding();
  unsigned decodeChar() {
    if (flagsLeft_ == 0) {
      flags_ = bits_.nextByte();
      flagsLeft_ = 8;
    }
    --flagsLeft_;
    unsigned c = bits_.nextByte();
    if ((flags_ & 1) == 0) {
      const unsigned next = bits_.nextByte();
      matchPosition_ = c | (next & 0xF0) << 4;
      c = (next & 0x0F) + 256;
    }
    flags_ >>= 1;
    return c;
  }
  uint32_t decodePosition() { return (dictionaryPos_ - matchPosition_ - 19) & 0xFFF; }

 private:
  unsigned flags_ = 0;
  unsigned flagsLeft_ = 0;
  uint32_t matchPosition_ = 0;
};

}  // namespace pafnor
