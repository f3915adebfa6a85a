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

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The zig-zag positions whose value is not 0, as a mask in zig-zag order,
// from eight look-ups of the natural-order mask's bytes.
struct ZigzagMasks {
  uint64_t byByte[8][256];
  ZigzagMasks() {
    int zigzag[64];
    for (int k = 0; k < 64; ++k) zigzag[kZigzagToNatural[k]] = k;
    for (int i = 0; i < 8; ++i)
      for (int v = 0; v < 256; ++v) {
        uint64_t m = 0;
        for (int j = 0; j < 8; ++j)
          if ((v >> j) & 1) m |= uint64_t{1} << zigzag[8 * i + j];
        byByte[i][v] = m;
      }
  }
};

inline uint64_t naturalNonzero(const int16_t* block) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  uint64_t zeros = 0;
  for (int i = 0; i < 4; ++i) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i + 8));
    const __m128i z = _mm_packs_epi16(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero));
    zeros |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(z))) << (16 * i);
  }
  return ~zeros;
#else
  uint64_t m = 0;
  for (int i = 0; i < 64; ++i) m |= static_cast<uint64_t>(block[i] != 0) << i;
  return m;
#endif
}

uint64_t zigzagNonzero(const int16_t* block) {
  static const ZigzagMasks masks;
  const uint64_t natural = naturalNonzero(block);
  uint64_t m = 0;
  for (int i = 0; i < 8; ++i) m |= masks.byByte[i][(natural >> (8 * i)) & 255];
  return m;
}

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

// The preview reads zig-zag positions 0, 1, 2 and 4 only. A correction bit
// never makes a value 0 or nonzero, so past position 4 those bits are only
// counted and dropped; new values are still stored everywhere, since later
// scans find their way by which values are nonzero.
template <bool reduced>
void acRefine(JpegDecoder& d, int component, int16_t* block) {
  const HuffmanTable& table = *d.acTables[d.scanComponents[component]->acTable];
  const int16_t p1 = static_cast<int16_t>(1 << d.approxLow);
  const int end = d.spectralEnd;
  int k = d.spectralStart;
  // The preview's note of which zig-zag positions are nonzero, past 4.
  uint64_t nonzero = 0;
  if (reduced && end > 4) nonzero = zigzagNonzero(block);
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
      bool found = false;
      for (; k <= end && (!reduced || k <= 4); ++k) {
        int16_t& c = block[kZigzagToNatural[k]];
        if (c != 0) {
          correct(d, c, p1);
        } else if (--r < 0) {
          found = true;
          break;
        }
      }
      if (reduced && !found && k <= end) {
        const uint64_t band = positions(k, end);
        uint64_t zeros = ~nonzero & band;
        for (; r > 0 && zeros != 0; --r) zeros &= zeros - 1;
        const int z = zeros != 0 ? __builtin_ctzll(zeros) : end + 1;
        skipBits(d.bits, bitCount(nonzero & band & (z > 63 ? ~uint64_t{0} : (uint64_t{1} << z) - 1)));
        k = z;
      }
      if (value != 0) {
        const int at = k <= 63 ? k : 63;
        block[kZigzagToNatural[at]] = value;
        if (reduced) nonzero |= uint64_t{1} << at;
      }
    }
  }
  if (d.eobRun > 0) {
    if (reduced) {
      for (; k <= end && k <= 4; ++k) {
        int16_t& c = block[kZigzagToNatural[k]];
        if (c != 0) correct(d, c, p1);
      }
      if (k <= end) skipBits(d.bits, bitCount(nonzero & positions(k, end)));
    } else {
      for (; k <= end; ++k) {
        int16_t& c = block[kZigzagToNatural[k]];
        if (c != 0) correct(d, c, p1);
      }
    }
    --d.eobRun;
  }
}

}  // namespace

void huffmanAcRefine(JpegDecoder& d, int component, int16_t* block) { acRefine<false>(d, component, block); }
void huffmanAcRefineReduced(JpegDecoder& d, int component, int16_t* block) {
  acRefine<true>(d, component, block);
}

}  // namespace jpeg
