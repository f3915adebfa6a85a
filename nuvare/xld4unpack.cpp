// The two unpacking stages of every XLD4 block.
//
// Stage 1 reads codes of w bits, most significant bit first, w starting at
// 3: code 0 ends the block, code 1 widens the codes by a bit, code c >= 2
// writes entry c - 2 and defines the next entry as the string being written
// plus the byte that will follow it. Entries are (start, length) windows
// into the output itself; the 17 usable roots (bytes 0 to 16) sit behind
// the output area, and root 17 is the first entry to be replaced.
//
// Damaged blocks end stage 1 early rather than reach outside the buffers: an
// entry not yet defined, a 16,001st entry, a string that would run into the
// roots, or a code that starts beyond the packed bytes.
#include <bit>
#include <cstddef>
#include <cstring>

#include "xld4.h"

namespace nuvare {
namespace {

// Codes of up to 24 bits from the packed bytes; bytes past `length` (the
// two 0 bytes put behind them, and anything further) read as 0.
//
// The next `count_` bits wait at the top of `window_`; below them the
// window holds 0 bits or the true bits of the bytes that follow. `next_` is
// the first byte not yet wholly taken into the window and `taken_` the bits
// read so far. A refill tops the window up to at least 57 bits, so that any
// code of up to 24 bits is one shift.
class CodeReader {
 public:
  CodeReader(const uint8_t* bytes, uint32_t length) : bytes_(bytes), length_(length) {}

  // Whether more than `length` bytes have been begun, the one in use
  // counted: the bits read are those brought into the window less those
  // still waiting there.
  bool pastEnd() const {
    return 8 * static_cast<uint64_t>(next_) - static_cast<uint64_t>(count_) > 8 * uint64_t{length_};
  }

  // A code of 1 to 24 bits.
  uint32_t read(int w) {
    if (count_ < w) refill();
    const auto v = static_cast<uint32_t>(window_ >> (64 - w));
    window_ <<= w;
    count_ -= w;
    return v;
  }

  // Codes wider than 24 bits name no entry: answers 0, 1, or 2 for any
  // larger value.
  uint32_t readWide(int w) {
    bool high = false;
    for (int i = 0; i < w - 24; ++i)
      high |= read(1) != 0;
    const uint32_t low = read(24);
    return high ? 2 + kEntries : low;
  }

 private:
  void refill() {
    if (next_ + 8 <= length_) {
      // Eight bytes at once; the bits of a byte only partly taken in are
      // its own bits, and taking the byte in later ORs in the same bits.
      uint64_t piece;
      std::memcpy(&piece, bytes_ + next_, 8);
      window_ |= __builtin_bswap64(piece) >> count_;
      const int bytes = (63 - count_) >> 3;
      next_ += static_cast<uint32_t>(bytes);
      count_ += 8 * bytes;
      return;
    }
    while (count_ <= 56) {
      const uint64_t b = next_ < length_ ? bytes_[next_] : 0;
      ++next_;
      window_ |= b << (56 - count_);
      count_ += 8;
    }
  }

  const uint8_t* bytes_;
  uint32_t length_;
  uint64_t window_ = 0;
  int count_ = 0;
  uint32_t next_ = 0;
};

// Copies the string of `n` bytes at `from` to `to`, forward: where the two
// overlap (an entry defined by the previous code ends with the byte written
// first) each byte is read after it was written. A string wholly behind
// `to`, or a root (they lie beyond all output), goes in 16-byte pieces while
// the pieces stay clear of the roots, each piece read whole before it is
// written; what the last piece writes past the string is written over by the
// strings that follow before anything reads it. `symbols` is readable
// kSymbolsSpare bytes beyond the last root for the last root's piece.
void copyString(uint8_t* out, uint32_t to, uint32_t from, uint32_t n) {
  // With `from` beyond `to` the difference wraps to more than any length.
  if (n <= to - from && to + n + 16 <= kRootStart) {
    for (uint32_t i = 0; i < n; i += 16) {
      uint8_t piece[16];
      std::memcpy(piece, out + from + i, 16);
      std::memcpy(out + to + i, piece, 16);
    }
    return;
  }
  for (uint32_t i = 0; i < n; ++i)
    out[to + i] = out[from + i];
}

}  // namespace

uint32_t unpackStage1(const XldBuffers& buffers, uint32_t length) {
  uint8_t* out = buffers.symbols;
  XldEntry* entries = buffers.entries;
  for (uint32_t k = 0; k < 18; ++k) {
    out[kRootStart + k] = static_cast<uint8_t>(k);
    entries[k] = XldEntry{static_cast<uint16_t>(kRootStart + k), 1};
  }
  entries[18] = XldEntry{0, 0};
  uint32_t usable = 17;  // entries 0 to 16; the next to define is entry `usable`
  int w = 3;
  uint32_t written = 0;
  CodeReader codes(buffers.packed, length);
  for (;;) {
    if (codes.pastEnd())
      break;
    const uint32_t code = w <= 24 ? codes.read(w) : codes.readWide(w);
    if (code == 0)
      break;
    if (code == 1) {
      ++w;
      continue;
    }
    const uint32_t e = code - 2;
    if (e >= usable || usable >= kEntries)
      return written;
    uint32_t from = entries[e].start, n = entries[e].length;
    if constexpr (std::endian::native == std::endian::little && sizeof(XldEntry) == 4 &&
                  offsetof(XldEntry, length) == 2) {
      // Both fields in one load.
      uint32_t entry;
      std::memcpy(&entry, &entries[e], sizeof entry);
      from = entry & 0xFFFF;
      n = entry >> 16;
    }
    if (written + n > kRootStart)
      return written;
    entries[usable] = XldEntry{static_cast<uint16_t>(written), static_cast<uint16_t>(n + 1)};
    ++usable;
    copyString(out, written, from, n);
    written += n;
  }
  if (written < kRootStart)
    out[written] = 0;
  return written;
}

uint32_t unpackStage2(const uint8_t* symbols, uint32_t count, uint8_t* out) {
  auto at = [&](uint32_t i) -> uint8_t { return i < count ? symbols[i] : 0; };
  uint32_t written = 0;
  uint8_t v = 0;
  for (uint32_t i = 0; i < count && written < kBufferSize;) {
    if (symbols[i] != 16) {
      // Bytes up to the next escape are copied as they are.
      const void* escape = std::memchr(symbols + i, 16, count - i);
      uint32_t n = escape != nullptr ? static_cast<uint32_t>(static_cast<const uint8_t*>(escape) - symbols) - i
                                     : count - i;
      if (n > kBufferSize - written) n = kBufferSize - written;
      std::memcpy(out + written, symbols + i, n);
      written += n;
      i += n;
      continue;
    }
    uint8_t e = at(i + 1);
    uint32_t next = i + 3;
    if (e == 0) {
      v = at(i + 2);
      e = at(i + 3);
      next = i + 5;
    }
    const uint8_t f = at(next - 1);
    uint32_t times = f + 17u * e;
    if (times > kBufferSize - written)
      times = kBufferSize - written;
    std::memset(out + written, v, times);
    written += times;
    i = next;
  }
  return written;
}

}  // namespace nuvare
