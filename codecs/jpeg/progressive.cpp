// Progressive Huffman scans. A DC scan codes the DC differences (first
// scan) or one more bit of every DC value (refinement); an AC scan codes the
// band Ss ... Se of one component: a first scan its values shifted left by
// Al, with runs of blocks that hold nothing more in the band (EOB runs); a
// refinement scan one more bit of each value already nonzero (correction
// bits) and the values that become nonzero at this bit.
//
// Damaged data: a run that takes the position past 63 lands on position 0
// (the padding of the zig-zag table), as in sequential scans; a refinement's
// new value whose run of zeros passes the end of the band is stored at the
// position after the band (63 when the band ends there), where libjpeg and
// so most viewers put it.
#include <algorithm>
#include <cstring>

#include "huffman.h"
#include "scans.h"

namespace jpeg {

namespace {

// A value shifted left by the successive approximation, kept to 16 bits.
inline int16_t shifted(int32_t v, int al) { return static_cast<int16_t>(static_cast<uint32_t>(v) << al); }

// The correction bit of a value already nonzero: 1 adds the bit at Al to
// its magnitude (unless it is there already).
inline void correct(JpegDecoder& d, int16_t& coefficient, int16_t p1) {
  if (d.bits.getBits(1) != 0 && (coefficient & p1) == 0)
    coefficient = static_cast<int16_t>(coefficient >= 0 ? coefficient + p1 : coefficient - p1);
}

// The length of an EOB run from its symbol's run nibble: 2^r plus r bits.
inline uint32_t eobRunLength(JpegDecoder& d, int r) {
  uint32_t run = 1u << r;
  if (r != 0) run += d.bits.getBits(r);
  return run;
}

}  // namespace

void huffmanDcFirst(JpegDecoder& d, int component, int16_t* block) {
  const HuffmanTable& table = *d.dcTables[d.scanComponents[component]->dcTable];
  const int s = huffmanSymbol(d, table);
  int32_t difference = 0;
  if (s != 0 && s <= 15) difference = extend(d.bits.getBits(s), s);
  d.lastDc[component] = static_cast<int16_t>(d.lastDc[component] + difference);
  block[0] = shifted(d.lastDc[component], d.approxLow);
}

void huffmanDcRefine(JpegDecoder& d, int, int16_t* block) {
  if (d.bits.getBits(1) != 0) block[0] = static_cast<int16_t>(block[0] | (1 << d.approxLow));
}

void huffmanAcFirst(JpegDecoder& d, int component, int16_t* block) {
  if (d.eobRun > 0) {
    --d.eobRun;
    return;
  }
  const HuffmanTable& table = *d.acTables[d.scanComponents[component]->acTable];
  const int al = d.approxLow, end = d.spectralEnd;
  for (int k = d.spectralStart; k <= end; ++k) {
    const int rs = huffmanSymbol(d, table), r = rs >> 4, s = rs & 15;
    if (s != 0) {
      k += r;
      block[kZigzagToNatural[k]] = shifted(extend(d.bits.getBits(s), s), al);
    } else if (r == 15) {
      k += 15;
    } else {
      d.eobRun = eobRunLength(d, r) - 1;
      return;
    }
  }
}

namespace {

inline uint32_t bitCount(uint64_t v) {
  v -= (v >> 1) & 0x5555555555555555ull;
  v = (v & 0x3333333333333333ull) + ((v >> 2) & 0x3333333333333333ull);
  v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return static_cast<uint32_t>((v * 0x0101010101010101ull) >> 56);
}

// Zig-zag positions from .. to (to at most 63), as a mask.
inline uint64_t positions(int from, int to) {
  const uint64_t upTo = to >= 63 ? ~uint64_t{0} : (uint64_t{2} << to) - 1;
  return upTo & ~((uint64_t{1} << from) - 1);
}

// The position of the set bit of x with r set bits below it, or -1 when x
// has no more than r set bits: counts per byte summed into each byte, the
// byte found by comparing all of them at once, the bit by a table.
struct BitsInByte {
  uint8_t at[256][8];
  BitsInByte() {
    for (int v = 0; v < 256; ++v)
      for (int i = 0, n = 0; i < 8; ++i)
        if ((v >> i) & 1) at[v][n++] = static_cast<uint8_t>(i);
  }
};

inline int selectBit(uint64_t x, int r) {
  static const BitsInByte table;
  constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  uint64_t sums = x - ((x >> 1) & 0x5555555555555555ull);
  sums = (sums & 0x3333333333333333ull) + ((sums >> 2) & 0x3333333333333333ull);
  sums = ((sums + (sums >> 4)) & 0x0F0F0F0F0F0F0F0Full) * ones;  // byte i: bytes 0 ... i
  if (static_cast<int>(sums >> 56) <= r) return -1;
  // Bytes whose sum is r or less come first; their number is the byte.
  const uint64_t beyond = ((sums | highs) - ones * static_cast<uint64_t>(r + 1)) & highs;
  const int byte = static_cast<int>(bitCount(~beyond & highs));
  const int before = static_cast<int>(((sums << 8) >> (8 * byte)) & 255);
  return 8 * byte + table.at[(x >> (8 * byte)) & 255][r - before];
}

// Drops n bits as n reads of one bit would, with a refill check before each:
// the checks passed over all find 16 bits or more held, so none of them
// would have refilled.
inline void skipBits(JpegBitStream& bits, uint32_t n) {
  while (n > 0) {
    if (bits.bitCount < 16)
      bits.refill();
    else if (bits.bitCount < 32)
      bits.refillAhead();
    const uint32_t m = std::min<uint32_t>(n, static_cast<uint32_t>(bits.bitCount - 15));
    bits.dropBits(static_cast<int>(m));
    n -= m;
  }
}

// The slot of a compact block that holds zig-zag position k (0, 1, 2, 4),
// or -1.
inline int compactSlot(int k) { return k <= 2 ? k : k == 4 ? 3 : -1; }

inline uint64_t compactMask(const int16_t* block) {
  uint64_t m;
  std::memcpy(&m, block + 4, 8);
  return m;
}
inline void setCompactMask(int16_t* block, uint64_t m) { std::memcpy(block + 4, &m, 8); }

}  // namespace

void huffmanAcRefine(JpegDecoder& d, int component, int16_t* block) {
  const HuffmanTable& table = *d.acTables[d.scanComponents[component]->acTable];
  const int16_t p1 = static_cast<int16_t>(1 << d.approxLow);
  const int end = d.spectralEnd;
  int k = d.spectralStart;
  if (d.eobRun == 0) {
    for (; k <= end; ++k) {
      const int rs = huffmanSymbol(d, table), s = rs & 15;
      int r = rs >> 4;
      int16_t value = 0;
      if (s != 0) {
        // The size of a new value is always 1; its bit is the sign.
        value = d.bits.getBits(1) != 0 ? p1 : static_cast<int16_t>(-p1);
      } else if (r != 15) {
        d.eobRun = eobRunLength(d, r);
        break;  // the rest of this block is the first block of the run
      }
      // Passes r positions still zero (and the nonzero ones among them,
      // which take a correction bit each); the next zero takes the value.
      for (; k <= end; ++k) {
        int16_t& c = block[kZigzagToNatural[k]];
        if (c != 0) {
          correct(d, c, p1);
        } else if (--r < 0) {
          break;
        }
      }
      if (value != 0) block[k <= 63 ? kZigzagToNatural[k] : 63] = value;
    }
  }
  if (d.eobRun > 0) {
    for (; k <= end; ++k) {
      int16_t& c = block[kZigzagToNatural[k]];
      if (c != 0) correct(d, c, p1);
    }
    --d.eobRun;
  }
}

void huffmanAcFirstCompact(JpegDecoder& d, int component, int16_t* block) {
  if (d.eobRun > 0) {
    --d.eobRun;
    return;
  }
  const HuffmanTable& table = *d.acTables[d.scanComponents[component]->acTable];
  const int al = d.approxLow, end = d.spectralEnd;
  uint64_t mask = compactMask(block);
  for (int k = d.spectralStart; k <= end; ++k) {
    const int rs = huffmanSymbol(d, table), r = rs >> 4, s = rs & 15;
    if (s != 0) {
      k += r;
      const int16_t v = shifted(extend(d.bits.getBits(s), s), al);
      if (k > 63) {
        block[0] = v;  // natural position 0, where a run past 63 lands
      } else {
        mask = (mask & ~(uint64_t{1} << k)) | static_cast<uint64_t>(v != 0) << k;
        const int slot = compactSlot(k);
        if (slot >= 0) block[slot] = v;
      }
    } else if (r == 15) {
      k += 15;
    } else {
      d.eobRun = eobRunLength(d, r) - 1;
      break;
    }
  }
  setCompactMask(block, mask);
}

// As huffmanAcRefine; the positions past 4 are found in the mask, and their
// correction bits only counted and dropped.
void huffmanAcRefineCompact(JpegDecoder& d, int component, int16_t* block) {
  const HuffmanTable& table = *d.acTables[d.scanComponents[component]->acTable];
  const int16_t p1 = static_cast<int16_t>(1 << d.approxLow);
  const int end = d.spectralEnd;
  int k = d.spectralStart;
  uint64_t nonzero = compactMask(block);
  // The correction bit of a nonzero position up to 4, read in its turn.
  auto correctAt = [&](int at) {
    const int slot = compactSlot(at);
    if (slot >= 0)
      correct(d, block[slot], p1);
    else
      d.bits.getBits(1);
  };
  if (d.eobRun == 0) {
    for (; k <= end; ++k) {
      const int rs = huffmanSymbol(d, table), s = rs & 15;
      int r = rs >> 4;
      int16_t value = 0;
      if (s != 0) {
        value = d.bits.getBits(1) != 0 ? p1 : static_cast<int16_t>(-p1);
      } else if (r != 15) {
        d.eobRun = eobRunLength(d, r);
        break;
      }
      bool found = false;
      for (; k <= end && k <= 4; ++k) {
        if ((nonzero >> k) & 1) {
          correctAt(k);
        } else if (--r < 0) {
          found = true;
          break;
        }
      }
      if (!found && k <= end) {
        const uint64_t band = positions(k, end);
        const int zero = selectBit(~nonzero & band, r);
        const int z = zero >= 0 ? zero : end + 1;
        skipBits(d.bits, bitCount(nonzero & band & (z > 63 ? ~uint64_t{0} : (uint64_t{1} << z) - 1)));
        k = z;
      }
      if (value != 0) {
        const int at = k <= 63 ? k : 63;
        nonzero |= uint64_t{1} << at;
        const int slot = compactSlot(at);
        if (slot >= 0) block[slot] = value;
      }
    }
  }
  if (d.eobRun > 0) {
    for (; k <= end && k <= 4; ++k)
      if ((nonzero >> k) & 1) correctAt(k);
    if (k <= end) skipBits(d.bits, bitCount(nonzero & positions(k, end)));
    --d.eobRun;
  }
  setCompactMask(block, nonzero);
}

void clearCompactBand(int16_t* block, int start, int end) {
  for (int k = start; k <= end && k <= 4; ++k) {
    const int slot = compactSlot(k);
    if (slot >= 0) block[slot] = 0;
  }
  if (end >= 1) setCompactMask(block, compactMask(block) & ~positions(start < 1 ? 1 : start, end));
}

void compactBlock(const int16_t* block, int16_t* compact) {
  uint64_t mask = 0;
  for (int k = 1; k < 64; ++k) mask |= static_cast<uint64_t>(block[kZigzagToNatural[k]] != 0) << k;
  compact[0] = block[0];
  compact[1] = block[1];
  compact[2] = block[8];
  compact[3] = block[9];
  setCompactMask(compact, mask);
}

}  // namespace jpeg
