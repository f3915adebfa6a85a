// The bit reader of the PIC pixel data and the codes read through it.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "stream.h"

namespace tevani {

// Most-significant-bit-first reader over the stream, 64 bits at a time,
// taking over where the stream's own bit reader left off after the palette.
//
// `window_` holds the unread bits left-aligned (the next bit is bit 63) and
// `count_` says how many of them are real, 0 to 64; the bits below them are
// 0 or the true bits of the bytes that follow. A refill appends whole bytes
// while at least 8 bits are free, so that after fill() at least 57 bits are
// ready. Past the end of the data the stream gives 0 bytes, so the reader
// gives 0 bits, as PIC decoders read a truncated picture. Reading ahead only
// moves the stream, which nothing looks at once the pixels are decoded.
class PicBits {
 public:
  explicit PicBits(frame::BitStream& in)
      : in_(in), window_(uint64_t{in.bitBuffer} << 56), count_(in.bitCount) {
    in.bitCount = 0;
  }

  // At least 57 bits ready.
  void fill() {
    if (count_ <= 56)
      refill();
  }
  void ensure(int k) {
    if (count_ < k)
      refill();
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
  // The number of leading one bits of the window; trusted only below
  // the count of ready bits.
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
    if (in_.bufferedCount() >= 8) {
      // Eight bytes at once from the stream's buffer; only the whole bytes
      // that fit are taken, the bits of the next one below them are its own
      // and are ORed in again when it is taken.
      uint64_t piece;
      std::memcpy(&piece, in_.buffered(), 8);
      window_ |= __builtin_bswap64(piece) >> count_;
      const int bytes = (63 - count_) >> 3;
      in_.skipBuffered(bytes);
      count_ += 8 * bytes;
      return;
    }
    while (count_ <= 56) {
      window_ |= uint64_t{in_.readByte()} << (56 - count_);
      count_ += 8;
    }
  }

  frame::InputStream& in_;
  uint64_t window_;
  int count_;
};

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
