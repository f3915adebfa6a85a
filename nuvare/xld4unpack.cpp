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
#include <cstring>

#include "xld4.h"

namespace nuvare {
namespace {

// Codes of up to 24 bits from the packed bytes; bytes past `length` (the
// two 0 bytes put behind them, and anything further) read as 0.
class CodeReader {
 public:
  CodeReader(const uint8_t* bytes, uint32_t length) : bytes_(bytes), length_(length) {}

  // Bytes begun so far, the one in use counted.
  uint64_t bytesTaken() const { return (bit_ + 7) / 8; }

  uint32_t read(int w) {
    uint32_t v = 0;
    for (int i = 0; i < w; ++i) {
      const uint64_t byte = bit_ >> 3;
      const unsigned b = byte < length_ ? (bytes_[byte] >> (7 - (bit_ & 7))) & 1 : 0;
      v = v << 1 | b;
      ++bit_;
    }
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
  const uint8_t* bytes_;
  uint32_t length_;
  uint64_t bit_ = 0;
};

}  // namespace

uint32_t unpackStage1(const XldBuffers& buffers, uint32_t length) {
  uint8_t* out = buffers.symbols;
  uint16_t* start = buffers.entryStart;
  uint16_t* size = buffers.entryLength;
  for (uint32_t k = 0; k < 18; ++k) {
    out[kRootStart + k] = static_cast<uint8_t>(k);
    start[k] = static_cast<uint16_t>(kRootStart + k);
    size[k] = 1;
  }
  start[18] = 0;
  size[18] = 0;
  uint32_t usable = 17;  // entries 0 to 16; the next to define is entry `usable`
  int w = 3;
  uint32_t written = 0;
  CodeReader codes(buffers.packed, length);
  for (;;) {
    if (codes.bytesTaken() > length)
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
    const uint32_t from = start[e], n = size[e];
    if (written + n > kRootStart)
      return written;
    start[usable] = static_cast<uint16_t>(written);
    size[usable] = static_cast<uint16_t>(n + 1);
    ++usable;
    // Forward, byte by byte: the last byte of an entry defined by the
    // previous code is the first one written here.
    for (uint32_t i = 0; i < n; ++i)
      out[written + i] = out[from + i];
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
    const uint8_t b = symbols[i];
    if (b != 16) {
      out[written++] = b;
      ++i;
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
