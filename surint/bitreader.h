// The block decoders' bit reader: most significant bit first, as the stream's
// own readBit and readBits deliver them, but 64 bits at a time, through the
// frame's wide reader.
//
// It takes over from the stream's reader where that one stands (the unread
// bits of its last byte first) and gives the same bits; past the end of the
// data the stream gives 0 bytes, so the reader gives 0 bits. It reads ahead
// of the bits used, which shows only in the stream's position and status;
// nothing reads the stream after a block is decoded.
#pragma once

#include <cstdint>

#include "stream.h"
#include "widebits.h"

namespace surint {

class BlockBits {
 public:
  explicit BlockBits(frame::BitStream& in) : bits_(frame::WideBits::takeOver(in)) {}

  // The next k bits (1 to 32) without taking them.
  uint32_t peek(int k) {
    bits_.ensure(k);
    return bits_.peek(k);
  }

  // Takes k bits (0 to 32) already looked at with peek.
  void skip(int k) { bits_.skip(k); }

  unsigned bit() { return bits_.bit(); }

  // The next k bits (1 to 32), the first read the most significant.
  uint32_t bits(int k) { return bits_.bits(k); }

  // The next k bits (0 to 32); 0 bits are the value 0.
  uint32_t bitsOrNone(int k) { return k == 0 ? 0 : bits_.bits(k); }

 private:
  frame::WideBits bits_;
};

}  // namespace surint
