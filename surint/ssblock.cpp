#include "ssblock.h"

#include <algorithm>
#include <cstring>

#include "bitreader.h"
#include "pool.h"

namespace surint {
namespace {

// Contexts of the arithmetic decoder.
constexpr unsigned kAfterCacheHit = 15;  // literal or cache, after a cache hit
constexpr unsigned kAfterLiteral = 16;   // ... after a literal, and at the start
constexpr unsigned kCacheIndex = 17;
constexpr unsigned kFirstComponent = 32;  // depth 8: the colour-list index
constexpr unsigned kSecondComponent = 48;
constexpr unsigned kThirdComponent = 64;

// Marks record the step that reached a unit; 0 is not marked.
constexpr uint8_t kDown = 255, kLeft = 254, kRight = 253, kTwoLeft = 252, kTwoRight = 251;

// First context of the chain decisions, by the unit's mark.
constexpr unsigned chainBase(uint8_t mark) {
  switch (mark) {
    case kDown: return 86;
    case kLeft: return 92;
    case kRight: return 98;
    case kTwoLeft: return 104;
    case kTwoRight: return 110;
    default: return 80;
  }
}

// With `code` >= `d`, `range` and `window` take the other two values. For a
// decision that gives a bit of a value, where nothing branches on the
// outcome, a branch here would only add wrong guesses (both outcomes are
// about as likely); on x86-64 this is two conditional moves, which the
// compiler does not choose by itself.
inline void takeIfAtLeast(uint32_t code, uint32_t d, uint32_t rangeIfOne, uint64_t windowIfOne,
                          uint32_t& range, uint64_t& window) {
#if defined(__x86_64__)
  asm("cmp %[d], %[code]\n\tcmovae %[r1], %[range]\n\tcmovae %[w1], %[window]"
      : [range] "+r"(range), [window] "+r"(window)
      : [d] "r"(d), [code] "r"(code), [r1] "r"(rangeIfOne), [w1] "r"(windowIfOne)
      : "cc");
#else
  if (code >= d) {
    range = rangeIfOne;
    window = windowIfOne;
  }
#endif
}

// The arithmetic decoder. `range` stays in 0x8000..0xFFFF between
// decisions; the code, the 16-bit window of the bit string less the low end
// of the range, is the top 16 bits of `window`, and the `ahead` bits below
// it are the bit string's next bits (the rest are 0). A decision splits the
// range at its context's share of the range's top byte, (top byte x
// probability) / 256 and at least 1: below the split is 0, above it 1. That
// is the format's table of sub-ranges for each top byte and context, worked
// out as it is needed: a multiplication costs less than the table's loads.
// Renormalisation doubles the range until it is 0x8000 or more, taking one
// bit into the code a doubling: all the doublings of one decision are one
// shift of the range and of the window, which brings the next bits into
// the code and drops its top bits (the code is 16 bits wide). Past the data
// the bits are 0.
struct ArithmeticDecoder {
  BlockBits in;
  // Of a 0, in 1/65,536, by context; 0 and 1 are kept as 2, which gives the
  // share of at least 1 that they stand for on every top byte (128 to 255).
  const uint32_t* probabilities;
  uint32_t range = 0xFFFF;
  uint64_t window = 0;
  int ahead = 0;  // 0 to 48

  // The first 16 bits are the code.
  void start() {
    window = static_cast<uint64_t>(in.bits(16)) << 48;
    ahead = 0;
    topUp();
  }

  // At least 16 bits ahead: enough for any one renormalisation.
  void topUp() {
    if (ahead >= 16) return;
    window |= static_cast<uint64_t>(in.bits(32)) << (16 - ahead);
    ahead += 32;
  }

  unsigned decodeDecision(unsigned k) {
    const uint32_t d = (range >> 8) * probabilities[k] >> 8;
    const auto code = static_cast<uint32_t>(window >> 48);
    const uint32_t rangeIfOne = range - d;
    const uint64_t windowIfOne = window - (static_cast<uint64_t>(d) << 48);
    range = d;
    takeIfAtLeast(code, d, rangeIfOne, windowIfOne, range, window);
    // 0 to 15 doublings: range is 1 to 0xFFFF here, its highest bit 0 to 15.
    const int n = 15 - (31 ^ __builtin_clz(range));
    range <<= n;
    window <<= n;
    ahead -= n;
    topUp();
    return code >= d;
  }

  // The same decision for a caller that branches on the outcome anyway:
  // this branch is the caller's, merged, so it adds no wrong guesses, and
  // when the guess is right the next decision starts from the guessed range
  // without waiting for the comparison, as it would after conditional moves.
  bool decisionIsOne(unsigned k) {
    const uint32_t d = (range >> 8) * probabilities[k] >> 8;
    const auto code = static_cast<uint32_t>(window >> 48);
    const bool one = code >= d;
    if (one) {
      range -= d;
      window -= static_cast<uint64_t>(d) << 48;
    } else {
      range = d;
    }
    const int n = 15 - (31 ^ __builtin_clz(range));
    range <<= n;
    window <<= n;
    ahead -= n;
    topUp();
    return one;
  }

  // A length class (contexts a to a + 7: the first 1 ends it) and then
  // that many value bits, least significant first (contexts a + 8 up);
  // eight 0 decisions are 255.
  unsigned decodeNumber(unsigned a) {
    for (unsigned c = 0; c < 8; ++c) {
      if (!decisionIsOne(a + c)) continue;
      unsigned v = 0;
      for (unsigned j = 0; j < c; ++j) v |= decodeDecision(a + 8 + j) << j;
      return (1u << c) - 1 + v;
    }
    return 255;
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

// Adds `v` to the little-endian word at `p`.
template <class Word>
void addToBytes(uint8_t* p, Word v) {
  Word w;
  std::memcpy(&w, p, sizeof w);
  w = static_cast<Word>(w + v);
  std::memcpy(p, &w, sizeof w);
}

// Colours are kept as the pixel block's bytes: blue | green << 8 | red << 16.
// `colorCache`: depths 15 and 24, 512 rings of 32 colours with a start index
// each in `cacheStarts`; depth 8, 256 lists of 32 units one after the other,
// and the 256-entry colour list in the first bytes of `cacheStarts`.
struct SsState {
  ArithmeticDecoder ac;
  uint32_t* colorCache;
  uint16_t* cacheStarts;
  unsigned literalContext = kAfterLiteral;

  template <int Depth>
  uint32_t readSsColor(uint32_t current, uint32_t above) {
    const int aboveRed = above >> 16 & 0xFF, aboveGreen = above >> 8 & 0xFF, aboveBlue = above & 0xFF;
    const int red = current >> 16 & 0xFF, green = current >> 8 & 0xFF, blue = current & 0xFF;
    const unsigned x = (aboveRed >> 5) * 64 + (aboveGreen >> 5) * 8 + (aboveBlue >> 5);
    uint32_t* ring = colorCache + 32 * x;
    unsigned s = cacheStarts[x];
    uint32_t colour;
    if (ac.decisionIsOne(literalContext)) {
      literalContext = kAfterLiteral;
      int r, g, b;
      if (Depth == 15) {
        const int g0 = ((aboveGreen + green) >> 4) & 31;
        g = foldDifference(static_cast<int>(ac.decodeNumber(kFirstComponent)), g0, 31);
        const int r0 = std::clamp((((aboveRed + red) >> 4) & 31) + g - g0, 0, 31);
        const int b0 = std::clamp((((aboveBlue + blue) >> 4) & 31) + g - g0, 0, 31);
        r = foldDifference(static_cast<int>(ac.decodeNumber(kSecondComponent)), r0, 31) * 8;
        b = foldDifference(static_cast<int>(ac.decodeNumber(kThirdComponent)), b0, 31) * 8;
        g *= 8;
      } else {
        const int g0 = ((aboveGreen + green) >> 1) & 255;
        g = foldDifference(static_cast<int>(ac.decodeNumber(kFirstComponent)), g0, 255);
        const int r0 = std::clamp(g + (((aboveRed + red) >> 1) & 255) - g0, 0, 255);
        const int b0 = std::clamp(g + (((aboveBlue + blue) >> 1) & 255) - g0, 0, 255);
        r = foldDifference(static_cast<int>(ac.decodeNumber(kSecondComponent)), r0, 255);
        b = foldDifference(static_cast<int>(ac.decodeNumber(kThirdComponent)), b0, 255);
      }
      colour = static_cast<uint32_t>(b & 0xFF) | static_cast<uint32_t>(g & 0xFF) << 8 |
               static_cast<uint32_t>(r & 0xFF) << 16;
      s = (s - 1) & 31;
      cacheStarts[x] = static_cast<uint16_t>(s);
    } else {
      // A hit moves the colour to the front and its neighbours half-way
      // back, instead of shifting the ring.
      literalContext = kAfterCacheHit;
      const unsigned n = ac.decodeNumber(kCacheIndex);
      const unsigned k = (s + n) & 31, h = (s + n / 2) & 31;
      colour = ring[k];
      ring[k] = ring[h];
      ring[h] = ring[s];
    }
    ring[s] = colour;
    return colour;
  }

  uint8_t takeFromColourList(unsigned n) {
    auto* list = reinterpret_cast<uint8_t*>(cacheStarts);
    const uint8_t p = list[n];
    std::memmove(list + 1, list, n);
    list[0] = p;
    return p;
  }

  // Depth 8: the context is the current unit's right pixel. A cache index
  // of 32 or more names an entry of a following context's cache.
  uint32_t readSsUnit8(uint32_t current) {
    uint32_t* cache = colorCache + 32 * (current >> 8 & 0xFF);
    uint32_t unit;
    if (ac.decisionIsOne(literalContext)) {
      literalContext = kAfterLiteral;
      const uint32_t left = takeFromColourList(ac.decodeNumber(kFirstComponent));
      unit = left | static_cast<uint32_t>(takeFromColourList(ac.decodeNumber(kFirstComponent))) << 8;
      std::memmove(cache + 1, cache, 31 * sizeof *cache);
    } else {
      literalContext = kAfterCacheHit;
      const unsigned n = ac.decodeNumber(kCacheIndex);
      unit = cache[n];
      cache[n] = cache[n / 2];
      cache[n / 2] = cache[0];
    }
    cache[0] = unit;
    return unit;
  }
};

template <int Depth>
int32_t decodeRows(const SsState& start, uint8_t* bits, int32_t height, const BlockGeometry& g,
                   uint8_t* const rowArrays[5], const frame::Progress& progress) {
  // A copy of its own that no pixel store can touch, so that the decoder's
  // range, code and bit window stay in registers.
  SsState s = start;
  constexpr uint32_t Size = Depth == 8 ? 2 : 3;
  const int32_t units = static_cast<int32_t>(g.units);
  uint8_t* marks = rowArrays[0];
  uint8_t* nextMarks = rowArrays[1];
  uint8_t* changeCounts = rowArrays[2];
  uint8_t* nextChangeCounts = rowArrays[3];
  uint8_t* laterChangeCounts = rowArrays[4];
  ArithmeticDecoder& ac = s.ac;
  uint32_t current = 0;
  int32_t k = 0;
  for (; k < g.rows; ++k) {
    if (k % 8 == 0 && progress.report(static_cast<int16_t>(k), g.total)) break;
    std::memset(nextMarks - 4, 0, g.units + 8);
    std::memset(laterChangeCounts - 4, 0, g.units + 8);
    uint8_t* cursor = g.row(bits, height, k);
    const uint8_t* above = k > 0 ? cursor + g.stride : nullptr;
    uint8_t* below = k + 1 < g.rows ? cursor - g.stride : nullptr;
    const bool lastRow = k == g.blockRows - 1;
    for (int32_t i = 0; i < units; ++i, cursor += Size) {
      if (marks[i] >= 128) {
        current = load<Size>(cursor);
      } else {
        // At most 8 new colours lie in the two units to the left and the
        // three above in each of the two rows above.
        if (!ac.decisionIsOne(changeCounts[i])) {
          store<Size>(cursor, current);
          continue;
        }
        // A count is at most 8, so a byte never carries into the next: one
        // addition takes 1 to each of two or three counts (and 0 to a fourth).
        addToBytes<uint16_t>(changeCounts + i + 1, 0x0101);
        addToBytes<uint32_t>(nextChangeCounts + i - 1, 0x010101);
        addToBytes<uint32_t>(laterChangeCounts + i - 1, 0x010101);
        if (Depth == 8) {
          current = s.readSsUnit8(current);
        } else {
          const uint32_t up = above != nullptr ? load<Size>(above + static_cast<uint32_t>(i) * Size) : 0;
          current = s.template readSsColor<Depth>(current, up);
        }
        store<Size>(cursor, current);
      }
      if (lastRow) continue;
      const unsigned b = chainBase(marks[i]);
      if (ac.decisionIsOne(b)) continue;
      int32_t d;
      uint8_t mark;
      if (ac.decisionIsOne(b + 1)) {
        d = 0, mark = kDown;
      } else if (ac.decisionIsOne(b + 2)) {
        d = -1, mark = kLeft;
      } else if (ac.decisionIsOne(b + 3)) {
        d = 1, mark = kRight;
      } else if (ac.decisionIsOne(b + 4)) {
        d = -2, mark = kTwoLeft;
      } else {
        d = 2, mark = kTwoRight;
      }
      const int32_t t = i + d;
      if (below != nullptr && t >= 0 && t < units) {
        store<Size>(below + static_cast<uint32_t>(t) * Size, current);
        nextMarks[t] = mark;
      }
    }
    std::swap(marks, nextMarks);
    uint8_t* old = changeCounts;
    changeCounts = nextChangeCounts;
    nextChangeCounts = laterChangeCounts;
    laterChangeCounts = old;
  }
  // A stop leaves the rows not decoded as zeros, also the one that chains
  // had already painted ahead into.
  if (k < g.rows) std::memset(g.row(bits, height, k), 0, g.stride);
  return k;
}

}  // namespace

int foldDifference(int n, int q, int top) {
  if (q < (top + 1) / 2) {
    if (n > 2 * q) return n;
  } else if (n > 2 * top - 2 * q) {
    return top - n;
  }
  return (n & 1) ? q + (n + 1) / 2 : q - n / 2;
}

int16_t SsBlock::decode(frame::BitStream& in, uint8_t* bits, const frame::Progress& progress) {
  BlockGeometry g;
  int16_t result = prepare(in, true, progress, &g);
  if (result != ResultOk) return result;
  frame::BlockPool* pool = frame::BlockPool::create();
  if (pool == nullptr) return ResultNoMemory;
  uint8_t* rowArrays[5];
  bool ok = true;
  for (uint8_t*& a : rowArrays) {
    a = static_cast<uint8_t*>(pool->allocate(g.units + 8));
    if (a == nullptr) {
      ok = false;
      break;
    }
    std::memset(a, 0, g.units + 8);
    a += 4;  // 4 spare bytes before the first unit and after the last
  }
  auto* colorCache = ok ? static_cast<uint32_t*>(pool->allocate(512 * 128)) : nullptr;
  auto* cacheStarts = ok ? static_cast<uint16_t*>(pool->allocate(512 * 2)) : nullptr;
  if (colorCache == nullptr || cacheStarts == nullptr) {
    frame::BlockPool::releaseAll(pool);
    return ResultNoMemory;
  }
  std::memset(colorCache, 0, 512 * 128);
  std::memset(cacheStarts, 0, 512 * 2);
  if (g.depth == 8)
    for (int i = 0; i < 256; ++i) reinterpret_cast<uint8_t*>(cacheStarts)[i] = static_cast<uint8_t>(i);

  uint32_t p[128];
  for (uint32_t& v : p) v = std::max(in.readBits(16), 2u);

  SsState s{{BlockBits(in), p}, colorCache, cacheStarts};
  s.ac.start();

  int32_t done;
  switch (g.depth) {
    case 8:
      done = decodeRows<8>(s, bits, picture->height, g, rowArrays, progress);
      break;
    case 15:
      done = decodeRows<15>(s, bits, picture->height, g, rowArrays, progress);
      break;
    default:
      done = decodeRows<24>(s, bits, picture->height, g, rowArrays, progress);
      break;
  }
  frame::BlockPool::releaseAll(pool);
  return finish(g, done, progress);
}

}  // namespace surint
