#include "sfblock.h"

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstring>

#include "bitreader.h"
#include "movetofront.h"
#include "pool.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace surint {
namespace {

// A coded run of 1023 is a long run: it lasts until 1023 marked units have
// passed, whatever the unmarked ones between them.
constexpr int32_t kLongRun = 1023;

// A chain bit and its direction, looked up from the next 4 bits: 0 is no
// chain; 1 then 1: straight down; 1 then 0 1 1: one left; 0 1 0: two left;
// 0 0 1: one right; 0 0 0: two right.
struct ChainCode {
  int8_t bits;  // taken
  int8_t step;  // kNoChain or -2 .. +2
};
constexpr int8_t kNoChain = 99;
constexpr ChainCode kChainCodes[16] = {
    {1, kNoChain}, {1, kNoChain}, {1, kNoChain}, {1, kNoChain}, {1, kNoChain}, {1, kNoChain},
    {1, kNoChain}, {1, kNoChain}, {4, 2},        {4, 1},        {4, -2},       {4, -1},
    {2, 0},        {2, 0},        {2, 0},        {2, 0},
};

// After a new colour come the chain code and the next run length; the two
// looked up together from the next 10 bits when both lie in them (runs of
// up to 30), else the chain code alone and `run` is kLongCode.
struct ChainAndRun {
  uint8_t bits;  // taken
  int8_t step;
  uint16_t run;
};
constexpr uint16_t kLongCode = 0xFFFF;
constexpr int kChainAndRunBits = 10;

constexpr auto kChainsAndRuns = [] {
  std::array<ChainAndRun, 1 << kChainAndRunBits> table{};
  for (uint32_t code = 0; code < table.size(); ++code) {
    const ChainCode c = kChainCodes[code >> (kChainAndRunBits - 4)];
    const int left = kChainAndRunBits - c.bits;
    const uint32_t rest = code & ((1u << left) - 1);
    int ones = 0;
    while (ones < left && (rest >> (left - 1 - ones) & 1) != 0) ++ones;
    ChainAndRun& e = table[code];
    e.step = c.step;
    if (2 * ones + 1 > left) {
      e.bits = static_cast<uint8_t>(c.bits);
      e.run = kLongCode;
      continue;
    }
    const uint32_t tail = rest >> (left - 2 * ones - 1) & ((1u << ones) - 1);
    e.bits = static_cast<uint8_t>(c.bits + 2 * ones + 1);
    e.run = static_cast<uint16_t>((1u << ones) - 1 + tail);
  }
  return table;
}();

// The decoder's state for one block. `colorCache`: depths 15 and 24, 256
// rings of 64 colours with a start index each in `cacheStarts`; depth 8,
// 256 lists of 16 units of 2 bytes (its first 8 KB), and `pixelList` of 16
// single pixels. Colours are
// kept as the pixel block's bytes, blue | green << 8 | red << 16.
struct SfState {
  BlockBits in;
  uint32_t* colorCache;
  uint16_t* cacheStarts;
  uint8_t* pixelList;
  int32_t runLeft = 0;
  int32_t markRunLeft = 0;

  // 0; 1 0 x: 1 to 2; 1 1 0 x x: 3 to 6; ... k ones, a 0, then k bits.
  void readSfRunLength() {
    int64_t v;
    const uint32_t next = in.peek(32);
    const int ones = std::countl_one(next);
    if (ones < 16) {
      // The whole code lies in the 32 bits looked at.
      const int length = 2 * ones + 1;
      const uint32_t tail = next >> (32 - length) & ((1u << ones) - 1);
      in.skip(length);
      v = (int64_t{1} << ones) - 1 + tail;
    } else {
      int64_t k = 0;
      while (in.bit() != 0) ++k;  // ends: past the data the bits are 0
      uint64_t tail = 0;
      for (int64_t left = k; left > 0;) {
        const int n = static_cast<int>(std::min<int64_t>(left, 24));
        tail = (tail << n | in.bits(n)) & 0xFFFFFFFFu;
        left -= n;
      }
      // No picture holds a run of 2^31 units; longer codes saturate.
      v = k >= 31 ? INT32_MAX : (int64_t{1} << k) - 1 + static_cast<int64_t>(tail);
    }
    if (v == kLongRun) {
      markRunLeft = kLongRun;
      runLeft = kLongRun;
    } else {
      runLeft = static_cast<int32_t>(v > kLongRun ? v - 1 : v);
    }
  }

  // Depths 15 and 24: a bit, then 6 bits of a cache index or a literal.
  template <int Depth>
  uint32_t readSfColor(uint32_t current) {
    const unsigned red = current >> 16 & 0xFF, green = current >> 8 & 0xFF;
    const unsigned x = Depth == 15 ? (green + (red >> 5)) & 0xFF : red;
    uint32_t* ring = colorCache + 64 * x;
    constexpr int kLiteral = Depth == 15 ? 15 : 24;
    const uint32_t next = in.peek(1 + kLiteral);
    if (next >> kLiteral != 0) {
      in.skip(7);
      return ring[(cacheStarts[x] + (next >> (kLiteral - 6) & 63)) & 63];
    }
    in.skip(1 + kLiteral);
    uint32_t colour;
    if (Depth == 15) {
      const uint32_t g = (next >> 10 & 31) << 3, r = (next >> 5 & 31) << 3, b = (next & 31) << 3;
      colour = b | g << 8 | r << 16;
    } else {
      colour = (next & 0xFF) | (next & 0xFF00) | (next >> 16 & 0xFF) << 16;
    }
    const uint16_t s = static_cast<uint16_t>((cacheStarts[x] - 1) & 63);
    cacheStarts[x] = s;
    ring[s] = colour;
    return colour;
  }

  uint8_t readPixel() {
    const uint32_t next = in.peek(9);
    if (next >> 8 != 0) {
      in.skip(5);
      const size_t e = next >> 4 & 15;
      const uint8_t p = pixelList[e];
      moveToFront(pixelList, e, p);
      return p;
    }
    in.skip(9);
    const auto p = static_cast<uint8_t>(next);
    moveToFront(pixelList, 15, p);
    return p;
  }

  // Depth 8: the context is the current unit's right pixel.
  uint32_t readSfUnit(uint32_t current) {
    uint16_t* list = reinterpret_cast<uint16_t*>(colorCache) + 16 * (current >> 8 & 0xFF);
    const uint32_t next = in.peek(5);
    if (next >> 4 != 0) {
      in.skip(5);
      const size_t e = next & 15;
      const uint16_t unit = list[e];
      moveToFront(list, e, unit);
      return unit;
    }
    in.skip(1);
    const uint32_t left = readPixel();
    const auto unit = static_cast<uint16_t>(left | static_cast<uint32_t>(readPixel()) << 8);
    moveToFront(list, 15, unit);
    return unit;
  }

  // The chain code, then the next run length: the step or kNoChain.
  int readChainAndRun() {
    const ChainAndRun c = kChainsAndRuns[in.peek(kChainAndRunBits)];
    in.skip(c.bits);
    if (c.run != kLongCode) {
      runLeft = c.run;
    } else {
      readSfRunLength();
    }
    return c.step;
  }

  // The chain bit and, after a 1, the direction: kNoChain or the step.
  int readChain() {
    const ChainCode c = kChainCodes[in.peek(4)];
    in.skip(c.bits);
    return c.step;
  }
};

template <uint32_t Size>
uint32_t load(const uint8_t* p) {
  return Size == 2 ? uint32_t{p[0]} | uint32_t{p[1]} << 8
                   : uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
}

template <uint32_t Size>
void store(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  if (Size == 3) p[2] = static_cast<uint8_t>(v >> 16);
}

// Writes `v` into the n units from p, and not one byte beyond them: the unit
// after them may hold a chain's colour. `spare` takes the stores of the
// first three units that lie beyond n, so that short fills, the most common
// by far, take no branch on their length.
template <uint32_t Size>
void fill(uint8_t* p, int32_t n, uint32_t v, uint8_t* spare) {
  if (Size == 2) {
    uint64_t pattern = v & 0xFFFF;
    pattern |= pattern << 16;
    pattern |= pattern << 32;
    for (int32_t j = 0; j < 3; ++j) {
      const uintptr_t inside = uintptr_t{0} - static_cast<uintptr_t>(j < n);
      const uintptr_t to = (reinterpret_cast<uintptr_t>(p + 2 * j) & inside) |
                           (reinterpret_cast<uintptr_t>(spare) & ~inside);
      std::memcpy(reinterpret_cast<uint8_t*>(to), &pattern, 2);
    }
    if (n > 3) {
      // 8-byte pieces, the last one ending at the last unit; they overlap
      // by whole units, so every unit gets the same two bytes.
      uint8_t* const end = p + 2 * static_cast<uint32_t>(n);
      for (p += 6; p + 8 < end; p += 8) std::memcpy(p, &pattern, 8);
      std::memcpy(end - 8, &pattern, 8);
    }
    return;
  }
  for (int32_t j = 0; j < n; ++j, p += Size) store<Size>(p, v);
}

// The marks of a row as bits, 64 units at a time: bit j of `bits_` for unit
// `base_` + j. The mark row is readable 64 bytes past its last unit, where
// no unit is ever marked.
class MarkWindow {
 public:
  MarkWindow(const uint8_t* marks, int32_t units) : marks_(marks), units_(units) { load(0); }

  // The first marked unit from i on, or `units` when none is left in the
  // row; i never goes back.
  int32_t next(int32_t i) {
    for (;;) {
      const auto d = static_cast<uint32_t>(i - base_);
      if (d < 64) {
        const uint64_t rest = bits_ >> d;
        if (rest != 0) return i + std::countr_zero(rest);
        i = base_ + 64;
      }
      if (i >= units_) return units_;
      load(i);
    }
  }

 private:
  void load(int32_t from) {
    base_ = from;
    const uint8_t* m = marks_ + from;
#if defined(__SSE2__)
    uint64_t unmarked = 0;
    for (int q = 0; q < 4; ++q) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m + 16 * q));
      const int zero = _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128()));
      unmarked |= uint64_t{static_cast<uint16_t>(zero)} << (16 * q);
    }
    bits_ = ~unmarked;
#else
    bits_ = 0;
    for (int j = 0; j < 64; ++j) bits_ |= static_cast<uint64_t>(m[j] != 0) << j;
#endif
  }

  const uint8_t* marks_;
  int32_t units_;
  int32_t base_ = 0;
  uint64_t bits_ = 0;
};

// Depths 15 and 24, where runs are long: unit by unit, a branch on the state
// of each.
template <int Depth>
int32_t decodeRowsByUnit(const SfState& start, uint8_t* bits, int32_t height,
                         const BlockGeometry& g, uint8_t* marks, uint8_t* nextMarks,
                         const frame::Progress& progress) {
  // A copy of its own that no pixel store can touch, so that the bit window
  // and the run counts stay in registers.
  SfState s = start;
  constexpr uint32_t Size = Depth == 8 ? 2 : 3;
  const int32_t units = static_cast<int32_t>(g.units);
  uint8_t scratch[4];
  uint32_t current = 0;
  s.readSfRunLength();
  int32_t k = 0;
  for (; k < g.rows; ++k) {
    if (k % 8 == 0 && progress.report(static_cast<int16_t>(k), g.total)) break;
    std::memset(nextMarks - 4, 0, g.units + 8);
    uint8_t* rowStart = g.row(bits, height, k);
    // Chains from the last row decoded paint nothing.
    uint8_t* below = k + 1 < g.rows ? rowStart - g.stride : nullptr;
    // The chain bit, and a step after a 1.
    // A step that paints nothing paints a scratch unit instead, so that
    // whether a chain goes on costs no branch.
    auto paint = [&](int32_t i, int step, uint32_t v) {
      const int32_t t = i + step;
      const bool paints = step != kNoChain && below != nullptr && t >= 0 && t < units;
      store<Size>(paints ? below + static_cast<uint32_t>(t) * Size : scratch, v);
      (paints ? nextMarks[t] : scratch[3]) = 255;
    };
    auto chain = [&](int32_t i, uint32_t v) { paint(i, s.readChain(), v); };
    auto newColour = [&](uint32_t c) {
      if (Depth == 8) return s.readSfUnit(c);
      return s.template readSfColor<Depth>(c);
    };
    uint8_t* cursor = rowStart;
    for (int32_t i = 0; i < units; ++i, cursor += Size) {
      if (s.markRunLeft < 1) {
        if (marks[i] != 0) {
          current = load<Size>(cursor);
          chain(i, current);
        } else if (--s.runLeft >= 0) {
          store<Size>(cursor, current);
        } else {
          current = newColour(current);
          paint(i, s.readChainAndRun(), current);
          store<Size>(cursor, current);
        }
      } else if (marks[i] != 0) {
        current = load<Size>(cursor);
        chain(i, current);
        if (--s.markRunLeft == 0) s.readSfRunLength();
      } else {
        store<Size>(cursor, current);
      }
    }
    std::swap(marks, nextMarks);
  }
  // A stop leaves the rows not decoded as zeros, also the one that chains
  // had already painted ahead into.
  if (k < g.rows) std::memset(g.row(bits, height, k), 0, g.stride);
  return k;
}

// Depth 8, where nearly every other unit is marked or ends a run: rows are
// decoded from event to event, and the unmarked units before the next
// marked unit or run end take the current colour in one fill, so that no
// branch is taken per unit.
template <int Depth>
int32_t decodeRowsByEvent(const SfState& start, uint8_t* bits, int32_t height,
                          const BlockGeometry& g, uint8_t* marks, uint8_t* nextMarks,
                          const frame::Progress& progress) {
  // A copy of its own that no pixel store can touch, so that the bit window
  // and the run counts stay in registers.
  SfState s = start;
  constexpr uint32_t Size = Depth == 8 ? 2 : 3;
  const int32_t units = static_cast<int32_t>(g.units);
  uint8_t scratch[8];
  uint32_t current = 0;
  s.readSfRunLength();
  int32_t k = 0;
  for (; k < g.rows; ++k) {
    if (k % 8 == 0 && progress.report(static_cast<int16_t>(k), g.total)) break;
    std::memset(nextMarks - 4, 0, g.units + 8);
    uint8_t* rowStart = g.row(bits, height, k);
    // Chains from the last row decoded paint nothing: no target index lies
    // below a limit of 0.
    const uintptr_t below = reinterpret_cast<uintptr_t>(rowStart) - g.stride;
    const uint32_t limit = k + 1 < g.rows ? g.units : 0;
    // The chain bit, and a step after a 1. A step that paints nothing paints
    // a scratch unit instead, chosen by a mask, so that whether a chain goes
    // on costs no branch.
    auto paint = [&](int32_t i, int step, uint32_t v) {
      const auto t = static_cast<uint32_t>(i + (step == kNoChain ? -(1 << 24) : step));
      const uintptr_t paints = uintptr_t{0} - static_cast<uintptr_t>(t < limit);
      const uintptr_t unit = below + uintptr_t{t} * Size;
      const uintptr_t mark = reinterpret_cast<uintptr_t>(nextMarks) + t;
      const auto spare = reinterpret_cast<uintptr_t>(scratch);
      store<Size>(reinterpret_cast<uint8_t*>((unit & paints) | (spare & ~paints)), v);
      *reinterpret_cast<uint8_t*>((mark & paints) | ((spare + 4) & ~paints)) = 255;
    };
    auto chain = [&](int32_t i, uint32_t v) { paint(i, s.readChain(), v); };
    auto newColour = [&](uint32_t c) {
      if (Depth == 8) return s.readSfUnit(c);
      return s.template readSfColor<Depth>(c);
    };
    MarkWindow marked(marks, units);
    for (int32_t i = 0; i < units;) {
      const int32_t m = marked.next(i);
      uint8_t* cursor = rowStart + static_cast<uint32_t>(i) * Size;
      if (s.markRunLeft < 1) {
        if (s.runLeft < m - i) {
          // The run ends before the next marked unit.
          fill<Size>(cursor, s.runLeft, current, scratch);
          i += s.runLeft;
          cursor = rowStart + static_cast<uint32_t>(i) * Size;
          current = newColour(current);
          paint(i, s.readChainAndRun(), current);
          store<Size>(cursor, current);
          ++i;
          continue;
        }
        fill<Size>(cursor, m - i, current, scratch);
        s.runLeft -= m - i;
        if (m == units) break;
        current = load<Size>(rowStart + static_cast<uint32_t>(m) * Size);
        chain(m, current);
      } else {
        fill<Size>(cursor, m - i, current, scratch);
        if (m == units) break;
        current = load<Size>(rowStart + static_cast<uint32_t>(m) * Size);
        chain(m, current);
        if (--s.markRunLeft == 0) s.readSfRunLength();
      }
      i = m + 1;
    }
    std::swap(marks, nextMarks);
  }
  // A stop leaves the rows not decoded as zeros, also the one that chains
  // had already painted ahead into.
  if (k < g.rows) std::memset(g.row(bits, height, k), 0, g.stride);
  return k;
}

uint8_t* zeroed(frame::BlockPool* pool, uint32_t bytes) {
  auto* p = static_cast<uint8_t*>(pool->allocate(bytes));
  if (p != nullptr) std::memset(p, 0, bytes);
  return p;
}

}  // namespace

int16_t SfBlock::decode(frame::BitStream& in, uint8_t* bits, const frame::Progress& progress) {
  BlockGeometry g;
  int16_t result = prepare(in, true, progress, &g);
  if (result != ResultOk) return result;
  frame::BlockPool* pool = frame::BlockPool::create();
  if (pool == nullptr) return ResultNoMemory;
  // Mark rows with 4 spare bytes before the first unit and 64 after the
  // last, for the look at 64 marks at once.
  uint8_t* marks = zeroed(pool, g.units + 68);
  uint8_t* nextMarks = zeroed(pool, g.units + 68);
  auto* colorCache = reinterpret_cast<uint32_t*>(zeroed(pool, 256 * 256));
  auto* cacheStarts = reinterpret_cast<uint16_t*>(zeroed(pool, 512 * 2));
  if (marks == nullptr || nextMarks == nullptr || colorCache == nullptr || cacheStarts == nullptr) {
    frame::BlockPool::releaseAll(pool);
    return ResultNoMemory;
  }
  SfState s{BlockBits(in), colorCache, cacheStarts, reinterpret_cast<uint8_t*>(cacheStarts)};
  int32_t done;
  switch (g.depth) {
    case 8:
      done = decodeRowsByEvent<8>(s, bits, picture->height, g, marks + 4, nextMarks + 4, progress);
      break;
    case 15:
      done = decodeRowsByUnit<15>(s, bits, picture->height, g, marks + 4, nextMarks + 4, progress);
      break;
    default:
      done = decodeRowsByUnit<24>(s, bits, picture->height, g, marks + 4, nextMarks + 4, progress);
      break;
  }
  frame::BlockPool::releaseAll(pool);
  return finish(g, done, progress);
}

}  // namespace surint
