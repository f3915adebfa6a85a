// The four kinds of code in Pi pixel data, and the move-to-front colour
// tables they index.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "widebits.h"

namespace gobrel {

// The codes are read through frame::WideBits. Past the end of the data it
// gives 0 bits: a truncated picture decodes on from zeros, which is what Pi
// readers do.
using PiBits = frame::WideBits;

// A colour code is a prefix naming a class of indices and then the bits of
// the index within the class. The class is looked up from the next few bits
// (3 at 16 colours, 7 at 256) and the whole code, at most 14 bits, taken in
// one step.
struct ColourClass {
  uint8_t prefixBits, valueBits, base;
};

// 16 colours: 1x, 00x, 010xx, 011xxx.
// Looked up from the next 3 bits.
inline constexpr ColourClass kColourClasses16[8] = {{2, 1, 2}, {2, 1, 2}, {3, 2, 4}, {3, 3, 8},
                                                    {1, 1, 0}, {1, 1, 0}, {1, 1, 0}, {1, 1, 0}};

// 256 colours: 1x, 00x, 010xx, then 011 followed by 00xx (8), 01xx (12),
// 10xxxx (16), 1100xxxx (32), 1101xxxx (48), 1110xxxxxx (64), 1111xxxxxxx
// (128).
inline constexpr ColourClass colourClass256(unsigned top7) {
  if (top7 & 0x40) return {1, 1, 0};
  if (!(top7 & 0x20)) return {2, 1, 2};
  if (!(top7 & 0x10)) return {3, 2, 4};
  switch (top7 & 0x0F) {
    case 0x0: case 0x1: case 0x2: case 0x3: return {5, 2, 8};
    case 0x4: case 0x5: case 0x6: case 0x7: return {5, 2, 12};
    case 0x8: case 0x9: case 0xA: case 0xB: return {5, 4, 16};
    case 0xC: return {7, 4, 32};
    case 0xD: return {7, 4, 48};
    case 0xE: return {7, 6, 64};
    default: return {7, 7, 128};
  }
}

struct ColourClassTable256 {
  ColourClass entries[128];
  constexpr ColourClassTable256() : entries() {
    for (unsigned i = 0; i < 128; ++i) entries[i] = colourClass256(i);
  }
};
inline constexpr ColourClassTable256 kColourClasses256;

inline unsigned readColourCode16(PiBits& b) {
  b.ensure(3);
  const ColourClass& c = kColourClasses16[b.peek(3)];
  return c.base + (b.bits(c.prefixBits + c.valueBits) & ((1u << c.valueBits) - 1));
}

inline unsigned readColourCode256(PiBits& b) {
  b.ensure(7);
  const ColourClass& c = kColourClasses256.entries[b.peek(7)];
  return c.base + (b.bits(c.prefixBits + c.valueBits) & ((1u << c.valueBits) - 1));
}

template <unsigned Colours>
unsigned readColourCode(PiBits& b) {
  return Colours == 16 ? readColourCode16(b) : readColourCode256(b);
}

// Colour pairs: two colour codes and the bit that says whether another pair
// follows, looked up together from the next 11 bits, which hold all three
// whenever both indices are below 8: the common case, since the tables keep
// the colours that follow each colour at their front. An entry holds the
// bits taken (0 when the three do not fit or an index is 8 or more), the
// two indices and the bit, packed in one word that the loop loads once.
inline constexpr int kPairBits = 11;

struct PairEntry {
  uint32_t packed;
  unsigned length() const { return packed & 0xFF; }
  // The same when it is not 0 (it is below 64): a shift uses only the low 6
  // bits of its count, so the window's shift can take the word as it is,
  // without a step between the load and the shift.
  unsigned shift() const { return packed & 63; }
  unsigned first() const { return packed >> 8 & 0xFF; }
  unsigned second() const { return packed >> 16 & 0xFF; }
  unsigned more() const { return packed >> 24; }
};

template <unsigned Colours>
struct PairTable {
  PairEntry entries[1u << kPairBits];
  PairTable() : entries() {
    for (uint32_t v = 0; v < (1u << kPairBits); ++v) {
      uint32_t rest = v << (32 - kPairBits);  // left-aligned, zeros below
      int left = kPairBits;
      uint8_t index[2] = {0, 0};
      bool fits = true;
      for (int k = 0; k < 2 && fits; ++k) {
        const ColourClass c = Colours == 16 ? kColourClasses16[rest >> 29] : colourClass256(rest >> 25);
        const int length = c.prefixBits + c.valueBits;
        if (length > left) {
          fits = false;
          break;
        }
        index[k] = static_cast<uint8_t>(c.base + ((rest >> (32 - length)) & ((1u << c.valueBits) - 1)));
        rest <<= length;
        left -= length;
      }
      if (!fits || left < 1 || index[0] >= 8 || index[1] >= 8) continue;
      entries[v].packed = static_cast<uint32_t>(kPairBits - left + 1) | uint32_t{index[0]} << 8 |
                          uint32_t{index[1]} << 16 | (rest >> 31) << 24;
    }
  }
};

// Built once, on first use.
template <unsigned Colours>
const PairEntry* pairEntries() {
  static const PairTable<Colours> table;
  return table.entries;
}

// Copy source: 00 0, 01 1, 10 2, 110 3, 111 4; by the first 3 bits, the
// code's length and the position.
inline constexpr uint8_t kPositionCodes[8][2] = {{2, 0}, {2, 0}, {2, 1}, {2, 1},
                                                 {2, 2}, {2, 2}, {3, 3}, {3, 4}};

// A position code and, when it starts a copy, the run length after it,
// looked up together from the next 8 bits. They hold both whenever the
// run is shorter than 8 pairs: the common case. An entry holds the
// position code's length and value, and the length of both codes with the
// run (0 when the run does not fit).
struct CopyEntry {
  uint8_t positionLength, position, length, run;
};

struct CopyTable {
  CopyEntry entries[256];
  CopyTable() : entries() {
    for (unsigned v = 0; v < 256; ++v) {
      const uint8_t* p = kPositionCodes[v >> 5];
      CopyEntry& e = entries[v];
      e.positionLength = p[0];
      e.position = p[1];
      const unsigned rest = (v << p[0]) & 0xFF;  // the run's bits, left-aligned
      const int left = 8 - p[0];
      if (!(rest & 0x80)) {
        e.length = static_cast<uint8_t>(p[0] + 1), e.run = 1;
      } else if (!(rest & 0x40) && left >= 3) {
        e.length = static_cast<uint8_t>(p[0] + 3), e.run = static_cast<uint8_t>(2 + (rest >> 5 & 1));
      } else if ((rest & 0xE0) == 0xC0 && left >= 5) {
        e.length = static_cast<uint8_t>(p[0] + 5), e.run = static_cast<uint8_t>(4 + (rest >> 3 & 3));
      }
    }
  }
};

// Built once, on first use.
inline const CopyEntry* copyEntries() {
  static const CopyTable table;
  return table.entries;
}

// A run of this many pairs covers any picture (at most 65,535 x 65,537
// pixels, so fewer than 2^31 pairs).
inline constexpr uint64_t kEndlessRun = UINT64_MAX;

// Pairs in a copy run: 0 gives 1; k ones, a 0 and k more bits v give
// 2^k + v. Codes with 32 or more ones name more pairs than any picture
// holds, so their value bits are not needed: the run fills the rest of the
// picture, after which nothing more is read.
inline uint64_t readRunLength(PiBits& b) {
  if (!b.bit()) return 1;
  int k = 1;
  while (b.bit()) {
    if (++k == 32) return kEndlessRun;
  }
  return (uint64_t{1} << k) + b.bits(k);
}

// Whether the decoding loops move a row's front to its new order with one
// byte shuffle (SSSE3's pshufb) rather than with shifts and masks: set once
// from what the processor offers. The tests set it either way to compare
// the two.
#if defined(__x86_64__)
inline bool processorShuffles() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("ssse3");
}
inline bool shuffleRoute = processorShuffles();
#else
inline bool shuffleRoute = false;
#endif

// Per-colour move-to-front tables, n rows of n entries (n = 16 or 256): row p
// learns which colours follow colour p. Row p starts p, p - 1, ... modulo n.
//
// Nearly every look-up and move stays within a row's first 8 entries, so
// these are kept apart, 8 bytes a row in an array of their own, and the
// entries 8 to n - 1 follow as a second array. A colour is then one byte
// load at 8p + i, straight from the colour p just decoded, so that a run of
// colours waits on nothing but those loads; the move to the front works on
// the 8 bytes as a whole beside it. At 256 colours the table is 2,048 +
// 63,488 = 65,536 bytes.
template <unsigned Colours>
struct ColourTable {
  static constexpr unsigned kBack = Colours - 8;
  alignas(8) uint8_t fronts[Colours][8];
  uint8_t backs[Colours][kBack];

  void init() {
    for (unsigned p = 0; p < Colours; ++p) {
      for (unsigned i = 0; i < 8; ++i) fronts[p][i] = static_cast<uint8_t>((p - i) & (Colours - 1));
      for (unsigned i = 8; i < Colours; ++i) backs[p][i - 8] = static_cast<uint8_t>((p - i) & (Colours - 1));
    }
  }

  // The colour at entry i of row p, moved to the front of that row.
  uint8_t take(unsigned p, unsigned i) {
    if (i < 8) return takeFrontOf<false>(p, i);
    uint8_t* back = backs[p];
    const uint8_t c = back[i - 8];
    std::memmove(back + 1, back, i - 8);
    back[0] = fronts[p][7];
    storeFront(fronts[p], loadFront(fronts[p]) << 8 | c);
    return c;
  }

  // Entry i (below 8) of row p, moved to the front: entries 0 to i - 1 move
  // up one, those above i stay. The colour is loaded from an address made
  // of p in one step (column i of the fronts, plus 8p), not from the row's
  // address that the move uses, which would cost a step more between one
  // colour and the next; the empty asm keeps the compiler from making one
  // address of the two. Shuffle: the processor has SSSE3 (shuffleRoute).
  template <bool Shuffle>
  unsigned takeFrontOf(unsigned p, unsigned i) {
    const uint8_t* column = &fronts[0][0] + i;
    asm("" : "+r"(column));
    const unsigned c = column[8 * size_t{p}];
    uint8_t* front = fronts[p];
#if defined(__x86_64__)
    if constexpr (Shuffle) {
      // Written out as asm, so that the rest of the module needs no SSSE3.
      __m128i row = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(front));
      asm("pshufb %1, %0" : "+x"(row) : "m"(kMoveToFront[i]));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(front), row);
      return c;
    }
#endif
    const uint64_t v = loadFront(front);
    const uint64_t above = kAboveFront[i];
    storeFront(front, (v & above) | ((v << 8 | c) & ~above));
    return c;
  }

  // A front as a number, entry k in bits 8k to 8k + 7.
  static uint64_t loadFront(const uint8_t* front) {
    uint64_t v;
    std::memcpy(&v, front, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
  }
  static void storeFront(uint8_t* front, uint64_t v) {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    std::memcpy(front, &v, 8);
  }

  static constexpr uint64_t kAboveFront[8] = {
      ~uint64_t{0} << 8,  ~uint64_t{0} << 16, ~uint64_t{0} << 24, ~uint64_t{0} << 32,
      ~uint64_t{0} << 40, ~uint64_t{0} << 48, ~uint64_t{0} << 56, 0};

  // The same moves as byte shuffles: byte k of the new front is byte
  // kMoveToFront[i][k] of the old one.
  struct alignas(16) Shuffle {
    uint8_t from[16];
  };
  static constexpr Shuffle moveToFront(unsigned i) {
    Shuffle s{};
    for (unsigned k = 0; k < 16; ++k) s.from[k] = static_cast<uint8_t>(k == 0 ? i : k <= i ? k - 1 : k);
    return s;
  }
  static constexpr Shuffle kMoveToFront[8] = {moveToFront(0), moveToFront(1), moveToFront(2), moveToFront(3),
                                              moveToFront(4), moveToFront(5), moveToFront(6), moveToFront(7)};
};
static_assert(sizeof(ColourTable<256>) == 65536);
static_assert(sizeof(ColourTable<16>) == 256);

}  // namespace gobrel
