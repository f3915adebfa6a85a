// Most-significant-bit-first reader over an input stream, 64 bits at a
// time, for decoders whose codes are read faster than BitStream's bit by
// bit reads allow.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "stream.h"

namespace frame {

// `window_` holds the unread bits left-aligned (the next bit is bit 63) and
// `count_` says how many of them are real, 0 to 64; the bits below them are
// 0 or the true bits of the bytes that follow. A refill appends whole bytes
// while at least 8 bits are free, so that after fill() at least 56 bits are
// ready (exactly 56 from the eight-byte refill when the count was a
// multiple of 8). Past the end of the data the stream gives 0 bytes, so
// the reader gives 0 bits. Bytes are taken from the stream ahead of the
// bits used: once a decoder has its reader, the stream's position says only
// how far the reader has looked, and the stream is not read otherwise until
// the reader is done with.
//
// The reader is a plain value, so that a decoding loop can keep its own
// copy in registers and hand it back when it stops.
class WideBits {
 public:
  // Starts at the stream's next byte.
  explicit WideBits(InputStream& in) : in_(&in) {}

  // Goes on where the stream's own bit reads left off: the unread bits of
  // the byte they last took come first, and the stream gives them up.
  static WideBits takeOver(BitStream& in) {
    WideBits b(in);
    b.window_ = uint64_t{in.bitBuffer} << 56;
    b.count_ = in.bitCount;
    in.bitCount = 0;
    return b;
  }

  // At least 56 bits ready.
  void fill() {
    if (count_ <= 56) refill();
  }
  // At least k bits ready, k <= 56.
  void ensure(int k) {
    if (count_ < k) refill();
  }

  // The next k bits (1 to 32) without taking them; k ready bits needed.
  uint32_t peek(int k) const { return static_cast<uint32_t>(window_ >> (64 - k)); }
  void skip(int k) {
    window_ <<= k;
    count_ -= k;
  }
  uint32_t take(int k) {
    const uint32_t v = peek(k);
    skip(k);
    return v;
  }
  // The number of leading one bits of the window; trusted only below the
  // count of ready bits.
  int leadingOnes() const { return std::countl_one(window_); }

  unsigned bit() {
    ensure(1);
    return take(1);
  }
  // The next k bits, 1 to 32.
  uint32_t bits(int k) {
    ensure(k);
    return take(k);
  }

 private:
  void refill() {
    if (in_->bufferedCount() >= 8) {
      // Eight bytes at once from the stream's buffer; only the whole bytes
      // that fit are taken, the bits of the next one below them are its own
      // and are ORed in again when it is taken.
      uint64_t piece;
      std::memcpy(&piece, in_->buffered(), 8);
      window_ |= __builtin_bswap64(piece) >> count_;
      const int bytes = (63 - count_) >> 3;
      in_->skipBuffered(bytes);
      count_ += 8 * bytes;
      return;
    }
    while (count_ <= 56) {
      window_ |= uint64_t{in_->readByte()} << (56 - count_);
      count_ += 8;
    }
  }

  InputStream* in_;
  uint64_t window_ = 0;
  int count_ = 0;
};

}  // namespace frame
