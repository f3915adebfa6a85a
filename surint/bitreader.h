// The block decoders' bit reader: most significant bit first, as the stream's
// own readBit and readBits deliver them, but 64 bits at a time.
#pragma once

#include <cstdint>
#include <cstring>

#include "stream.h"

namespace surint {

// `window` holds the unread bits left-aligned (the next bit is bit 63) and
// `count` says how many of them are real, 0 to 64; the bits below them are
// 0 or the true bits of the bytes that follow. A refill appends whole bytes
// while at least 8 bits are free, eight at once from the stream's buffer
// where it holds them (the bits of a byte only partly taken in are its own,
// and taking it in later ORs in the same bits).
//
// It takes over from the stream's reader where that one stands (the unread
// bits of its last byte first) and gives the same bits; past the end of the
// data the stream gives 0 bytes, so the reader gives 0 bits. It reads ahead
// of the bits used, which shows only in the stream's position and status;
// nothing reads the stream after a block is decoded.
class BlockBits {
 public:
  explicit BlockBits(frame::BitStream& in)
      : in_(in),
        window_(in.bitCount > 0 ? static_cast<uint64_t>(in.bitBuffer) << 56 : 0),
        count_(in.bitCount > 0 ? in.bitCount : 0) {}

  // The next k bits (1 to 32) without taking them.
  uint32_t peek(int k) {
    if (count_ < k) refill();
    return static_cast<uint32_t>(window_ >> (64 - k));
  }

  // Takes k bits (0 to 32) already looked at with peek.
  void skip(int k) {
    window_ <<= k;
    count_ -= k;
  }

  unsigned bit() {
    if (count_ < 1) refill();
    const auto b = static_cast<unsigned>(window_ >> 63);
    window_ <<= 1;
    --count_;
    return b;
  }

  // The next k bits (1 to 32), the first read the most significant.
  uint32_t bits(int k) {
    const uint32_t v = peek(k);
    skip(k);
    return v;
  }

  // The next k bits (0 to 32); 0 bits are the value 0.
  uint32_t bitsOrNone(int k) {
    if (count_ < k) refill();
    const uint32_t v = k == 0 ? 0 : static_cast<uint32_t>(window_ >> (64 - k));
    skip(k);
    return v;
  }

 private:
  void refill() {
    if (in_.bufferedCount() >= 8) {
      uint64_t piece;
      std::memcpy(&piece, in_.buffered(), 8);
      window_ |= __builtin_bswap64(piece) >> count_;
      const int bytes = (63 - count_) >> 3;
      in_.skipBuffered(bytes);
      count_ += 8 * bytes;
      return;
    }
    while (count_ <= 56) {
      window_ |= static_cast<uint64_t>(in_.readByte()) << (56 - count_);
      count_ += 8;
    }
  }

  frame::BitStream& in_;
  uint64_t window_ = 0;
  int count_ = 0;
};

}  // namespace surint
