/*
 * Builds Pic2 test data from known pixels, together with the pixel block a decoder should make of
 * it. The encoders turn Pic2Units into the data of a block, raw, "P2SF" or "P2SS", and
 * assemblePic2 wraps such blocks in a file with head, palette, comment and offsets. Both
 * compressing encoders replay the state a decoder would hold (caches, marks, current colour), so
 * their updates must come in the decoder's order. Optional choices are drawn from a generator with
 * a given seed, which makes the output repeatable.
 */
#include "pic2encoder.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>

namespace testing_support {

// Appends the low `count` bits of value, starting a fresh zero byte whenever bits_ is a multiple
// of 8. On an empty writer put(5, 3) sets 0x80 and 0x20, leaving the byte 0xA0.
void BitWriter::put(uint32_t value, int count) {
  for (int i = count - 1; i >= 0; --i) {
    if (bits_ % 8 == 0) bytes_.push_back(0);
    if ((value >> i) & 1) bytes_.back() |= static_cast<uint8_t>(0x80 >> (bits_ % 8));
    ++bits_;
  }
}

void BitWriter::put(const char* bits) {
  for (; *bits != 0; ++bits)
    if (*bits == '0' || *bits == '1') put(*bits == '1' ? 1u : 0u, 1);
}

Bytes pic2PixelBlock(const Pic2Units& u, int width, int height, bool pairs) {
  // Rows are padded to a multiple of 4 bytes: a width of 5 gives a stride of 8 at depth 8 and of
  // 16 at depth 24.
  const size_t stride = u.depth == 8 ? (width + 3) & ~3 : (3 * width + 3) & ~3;
  Bytes block(stride * height + 4, 0);
  const int size = u.unitBytes(pairs);
  for (int r = 0; r < std::min(u.rows, height); ++r) {
    // Rows are stored bottom up, so row 0 lands in the last stride of the picture.
    uint8_t* row = block.data() + stride * (height - 1 - r);
    for (int i = 0; i < u.perRow; ++i)
      for (int b = 0; b < size; ++b) row[i * size + b] = static_cast<uint8_t>(u.at(r, i) >> (8 * b));
  }
  return block;
}

namespace {

// Big-endian; bits above the low 16 are dropped.
void putWord(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

void putLong(Bytes& b, uint32_t v) {
  putWord(b, v >> 16);
  putWord(b, v & 0xFFFF);
}

// Overwrites in place, so both bytes must already exist in b.
void setWord(Bytes& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

void setLong(Bytes& b, size_t at, uint32_t v) {
  setWord(b, at, v >> 16);
  setWord(b, at + 2, v & 0xFFFF);
}

}  // namespace

Bytes assemblePic2(const Pic2File& f, Pic2Placement* placement) {
  Bytes b(124, 0);
  std::memcpy(b.data(), "P2DT", 4);
  setWord(b, 98, f.flags | (f.palette ? 1 : 0));
  setWord(b, 110, f.depth);
  setWord(b, 112, f.yDensity);
  setWord(b, 114, f.xDensity);
  setWord(b, 116, f.width);
  setWord(b, 118, f.height);
  Pic2Placement at;
  at.palette = static_cast<uint32_t>(b.size());
  if (f.palette) {
    b.push_back(f.paletteTag);
    putWord(b, f.paletteCount.value_or(static_cast<uint16_t>(f.palette->size())));
    for (const Pic2Colour& c : *f.palette) b.insert(b.end(), {c.red, c.green, c.blue});
  }
  at.text = static_cast<uint32_t>(b.size());
  b.insert(b.end(), f.comment.begin(), f.comment.end());
  // The first block's position is known only now that palette and comment are in place. Two
  // palette colours and no comment give 124 + 1 + 2 + 6 = 133.
  setLong(b, 106, f.firstBlock.value_or(static_cast<uint32_t>(b.size())));
  for (const Pic2Chunk& c : f.blocks) {
    at.blocks.push_back(static_cast<uint32_t>(b.size()));
    const bool known = c.name == "P2BI" || c.name == "P2BM" || c.name == "P2SF" || c.name == "P2SS";
    const bool full = c.fullHead.value_or(known);
    // The size counts the head too: 100 data bytes give 126 with the long head and 108 with the
    // short one.
    const uint32_t size = static_cast<uint32_t>((full ? 26 : 8) + c.data.size());
    Bytes name(c.name.begin(), c.name.end());
    // The name field is exactly 4 bytes: shorter names are padded with spaces, longer ones cut.
    name.resize(4, ' ');
    b.insert(b.end(), name.begin(), name.end());
    putLong(b, c.size.value_or(size));
    if (full) {
      putWord(b, 0);
      putWord(b, c.width);
      putWord(b, c.rows);
      b.insert(b.end(), 12, 0);
    }
    b.insert(b.end(), c.data.begin(), c.data.end());
  }
  if (placement != nullptr) *placement = at;
  return b;
}

Bytes encodePic2Raw(const Pic2Units& u, bool bigEndian) {
  Bytes b;
  for (uint32_t v : u.units) {
    const uint8_t blue = v & 0xFF, green = v >> 8 & 0xFF, red = v >> 16 & 0xFF;
    if (u.depth == 8) {
      b.push_back(static_cast<uint8_t>(v));
    } else if (u.depth == 24) {
      b.insert(b.end(), {red, green, blue});
    } else {
      // Five bits a component: green in bits 11 to 15, red in 6 to 10, blue in 1 to 5, and bit 0
      // left clear. A green of 8 alone gives 0x0800.
      const uint16_t w = static_cast<uint16_t>((green >> 3) << 11 | (red >> 3) << 6 | (blue >> 3) << 1);
      if (bigEndian) {
        b.insert(b.end(), {static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w)});
      } else {
        b.insert(b.end(), {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8)});
      }
    }
  }
  return b;
}

// Turns code n into a value near the prediction q, within 0 to top. Codes alternate around q until
// one side is used up, then run straight on along the other. With q = 2 and top = 31, codes 0 to 5
// give 2, 3, 1, 4, 0, 5.
int pic2FoldDifference(int n, int q, int top) {
  if (q < (top + 1) / 2) {
    if (n > 2 * q) return n;
  } else if (n > 2 * top - 2 * q) {
    return top - n;
  }
  return (n & 1) ? q + (n + 1) / 2 : q - n / 2;
}

namespace {

// The chain steps, by direction -2 .. +2.
constexpr int kDirections[5] = {-2, -1, 0, 1, 2};

// Draws one random number per call, whatever the percentage, so an added or removed call shifts
// the later choices for the same seed.
bool chance(std::mt19937& random, int percent) {
  return static_cast<int>(random() % 100) < percent;
}

// A step to take from unit i of row r, or nothing: one whose target below
// has the same colour, or (needless) one that paints nothing. `last` is
// the block's last row, where a step paints nothing either.
std::optional<int> chooseStep(const Pic2Units& u, int r, int i, uint32_t colour, bool last,
                              const Pic2Choices& choices, std::mt19937& random) {
  // Directions that land on another colour go in neither list, since taking one would paint a
  // wrong unit.
  std::vector<int> useful, needless;
  for (int d : kDirections) {
    const int t = i + d;
    if (last || t < 0 || t >= u.perRow) {
      needless.push_back(d);
    } else if (u.at(r + 1, t) == colour) {
      useful.push_back(d);
    }
  }
  // If this draw fails, a needless step may still be taken below.
  if (!useful.empty() && chance(random, choices.chains)) return useful[random() % useful.size()];
  if (!needless.empty() && chance(random, choices.needlessSteps))
    return needless[random() % needless.size()];
  return std::nullopt;
}

void countStep(Pic2Counts& c, const Pic2Units& u, int r, int i, int d) {
  ++c.steps[d + 2];
  if (r + 1 >= u.rows || i + d < 0 || i + d >= u.perRow) ++c.needlessSteps;
}

// "P2SF" step codes: 1 down; 011 one left; 010 two left; 001 one right;
// 000 two right.
void putSfStep(BitWriter& w, int d) {
  static const char* const codes[5] = {"010", "011", "1", "001", "000"};
  w.put(codes[d + 2]);
}

// Writes k ones, a zero, then the offset within the group in k bits. For v = 5 the group is 3 to
// 6, so k = 2 and the offset 2 gives 110 10; v = 0 is a single 0.
void putSfRun(BitWriter& w, uint32_t v) {
  int k = 0;
  while (v >= (2u << k) - 1) ++k;  // v in [2^k - 1, 2^(k+1) - 2]
  for (int j = 0; j < k; ++j) w.put(1, 1);
  w.put(0, 1);
  if (k > 0) w.put(v - ((1u << k) - 1), k);
}

}  // namespace

// Works in two passes, because a run length depends on marks and changes further on: the first
// pass fixes marks, changes and steps, the second writes the bits.
Bytes encodePic2Sf(const Pic2Units& u, const Pic2Choices& choices, Pic2Counts* countsOut) {
  Pic2Counts counts;
  std::mt19937 random(choices.seed);
  const int n = u.perRow * u.rows;
  // First the chains, row by row: which units are marked, and each step.
  std::vector<uint8_t> marked(n, 0), change(n, 0);
  std::vector<int> step(n, 99);  // 99: no step
  uint32_t previous = 0;
  for (int r = 0; r < u.rows; ++r) {
    for (int i = 0; i < u.perRow; ++i) {
      const int p = r * u.perRow + i;
      const uint32_t colour = u.at(r, i);
      // A change is an unmarked unit that differs from the unit before it in reading order, across
      // row ends too. The comparison starts from colour 0, so a picture that begins with 0 has no
      // change there.
      change[p] = !marked[p] && colour != previous;
      if (marked[p] || change[p]) {
        if (auto d = chooseStep(u, r, i, colour, r + 1 == u.rows, choices, random)) {
          step[p] = *d;
          const int t = i + *d;
          // The mark goes to the row below, which the loop has not reached yet, so it is in place
          // when that unit's own change is judged.
          if (r + 1 < u.rows && t >= 0 && t < u.perRow) marked[p + u.perRow + *d] = 1;
        }
      }
      previous = colour;
    }
  }

  BitWriter w;
  // Depths 15 and 24 use 256 rings of 64 colours; depth 8 uses 256 lists of 16, which fill only
  // the first quarter.
  std::vector<uint32_t> cache(256 * 64, 0);
  std::vector<uint16_t> starts(256, 0);
  std::vector<uint8_t> pixels(16, 0);
  int markRunLeft = 0;
  // The run length read after position p (-1 before the first unit).
  auto putRun = [&](int p) {
    // Counts the unmarked units before the next change; marked ones are passed over, as they do
    // not use up a run.
    int q = p + 1, unmarked = 0;
    while (q < n && (marked[q] || !change[q])) unmarked += !marked[q++];
    // A long run ends at the 1023rd marked unit; no change may come first.
    int seen = 0, end = p + 1;
    while (end < n && seen < 1023 && (marked[end] || !change[end])) seen += marked[end++];
    if (seen == 1023 && chance(random, choices.longRuns)) {
      markRunLeft = 1023;
      ++counts.longRuns;
      putSfRun(w, 1023);
      return;
    }
    ++counts.runs;
    if (unmarked >= 1023) ++counts.runsOf1023OrMore;
    // The value 1023 is reserved for long runs, so ordinary runs from 1023 on are written one
    // higher: 1023 becomes 1024.
    putSfRun(w, static_cast<uint32_t>(unmarked >= 1023 ? unmarked + 1 : unmarked));
  };
  auto putPixel = [&](uint8_t v) {
    auto at = std::find(pixels.begin(), pixels.end(), v);
    if (at != pixels.end() && !chance(random, choices.literals)) {
      const int f = static_cast<int>(at - pixels.begin());
      w.put(1, 1);
      w.put(f, 4);
      ++counts.pixelListHits;
      // Moves the value to the front, so later indexes depend on every earlier pixel written.
      std::rotate(pixels.begin(), at, at + 1);
    } else {
      w.put(0, 1);
      w.put(v, 8);
      ++counts.pixelLiterals;
      pixels.insert(pixels.begin(), v);
      pixels.pop_back();
    }
  };
  auto putColour = [&](uint32_t current, uint32_t colour) {
    if (u.depth == 8) {
      // The list is picked by the high byte of the current unit, its right pixel.
      uint32_t* list = &cache[16 * (current >> 8 & 0xFF)];
      uint32_t* at = std::find(list, list + 16, colour);
      if (at != list + 16 && !chance(random, choices.literals)) {
        w.put(1, 1);
        w.put(static_cast<uint32_t>(at - list), 4);
        ++counts.cacheHits;
        std::rotate(list, at, at + 1);
      } else {
        w.put(0, 1);
        putPixel(colour & 0xFF);
        putPixel(colour >> 8 & 0xFF);
        ++counts.literals;
        std::memmove(list + 1, list, 15 * sizeof *list);
        list[0] = colour;
      }
      return;
    }
    const unsigned red = current >> 16 & 0xFF, green = current >> 8 & 0xFF;
    // At depth 15 the low three bits of green are 0, so the top three bits of red fill them: green
    // 0x18 and red 0xF8 give 0x18 + 7 = 31.
    const unsigned x = u.depth == 15 ? (green + (red >> 5)) & 0xFF : red;
    uint32_t* ring = &cache[64 * x];
    for (int e = 0; e < 64; ++e) {
      // Index 0 is the newest entry. A hit leaves the ring as it is, unlike the move to front at
      // depth 8.
      if (ring[(starts[x] + e) & 63] == colour && !chance(random, choices.literals)) {
        w.put(1, 1);
        w.put(e, 6);
        ++counts.cacheHits;
        return;
      }
    }
    w.put(0, 1);
    ++counts.literals;
    const uint32_t b = colour & 0xFF, g = colour >> 8 & 0xFF, r = colour >> 16 & 0xFF;
    if (u.depth == 15) {
      w.put(g >> 3, 5);
      w.put(r >> 3, 5);
      w.put(b >> 3, 5);
    } else {
      w.put(r, 8);
      w.put(g, 8);
      w.put(b, 8);
    }
    // Stepping the start back makes the oldest entry the new front, where the literal replaces it.
    starts[x] = (starts[x] - 1) & 63;
    ring[starts[x]] = colour;
  };
  auto putStep = [&](int p) {
    if (step[p] == 99) {
      w.put(0, 1);
      return;
    }
    w.put(1, 1);
    putSfStep(w, step[p]);
    countStep(counts, u, p / u.perRow, p % u.perRow, step[p]);
  };

  // The first run length precedes all units, so a change at unit 0 is announced by a run of 0.
  putRun(-1);
  uint32_t current = 0;
  for (int p = 0; p < n; ++p) {
    const uint32_t colour = u.units[p];
    if (marked[p]) {
      ++counts.markedUnits;
      putStep(p);
      // The 1023rd marked unit ends a long run, and the next run length follows that unit's step.
      if (markRunLeft > 0 && --markRunLeft == 0) putRun(p);
    } else if (change[p] && markRunLeft == 0) {
      ++counts.changes;
      putColour(current, colour);
      putStep(p);
      putRun(p);
    }
    // Marked units set the current colour too, which both the cache context and the following run
    // rely on.
    current = colour;
  }
  if (countsOut != nullptr) *countsOut = counts;
  return w.bytes();
}

Pic2ArithmeticEncoder::Pic2ArithmeticEncoder(const std::array<uint16_t, 128>& probabilities)
    : probabilities_(probabilities), scale_(128 * 128) {
  // Row r serves ranges whose high byte is 128 + r, and holds the part of the range given to a 0.
  // At least 1 is kept so that this part is never empty; a probability of 0x8000 in row 0 gives
  // 128 * 32768 / 256 = 0x4000.
  for (uint32_t r = 0; r < 128; ++r)
    for (uint32_t k = 0; k < 128; ++k)
      scale_[r * 128 + k] = static_cast<uint16_t>(std::max<uint32_t>((128 + r) * probabilities[k] / 256, 1));
}

// `low_` is the low end of the range in a 16-bit window; the bits shifted
// out of it are settled, but for a carry, which runs back through them.
void Pic2ArithmeticEncoder::encodeDecision(int context, int bit) {
  // Needs range_ to be at least 0x8000, which the initial value and the loop at the end of each
  // call ensure.
  const uint32_t d = scale_[((range_ >> 8) - 128) * 128 + context];
  if (bit == 0) {
    range_ = d;
  } else {
    low_ += d;
    range_ -= d;
    if (low_ >= 0x10000) {
      low_ -= 0x10000;
      // Adds the carry to the settled bits: trailing ones turn to 0 and the zero before them to 1,
      // so 0 1 1 becomes 1 0 0.
      size_t i = bits_.size();
      while (i > 0 && bits_[i - 1] == 1) bits_[--i] = 0;
      if (i == 0) throw std::logic_error("carry out of the code");
      bits_[i - 1] = 1;
    }
  }
  while (range_ < 0x8000) {
    range_ <<= 1;
    low_ <<= 1;
    bits_.push_back(static_cast<uint8_t>(low_ >> 16 & 1));
    low_ &= 0xFFFF;
  }
}

// Uses contexts a to a + 14. The value 5 lies in group 2 (3 to 6): decisions 0, 0, 1 name the
// group, then offset 2 follows low bit first as 0, 1. The value 255 is eight zeros with no offset.
void Pic2ArithmeticEncoder::encodeNumber(int a, int v) {
  if (v == 255) {
    for (int c = 0; c < 8; ++c) encodeDecision(a + c, 0);
    return;
  }
  int c = 0;
  while (v >= (2 << c) - 1) ++c;
  for (int j = 0; j < c; ++j) encodeDecision(a + j, 0);
  encodeDecision(a + c, 1);
  const int rest = v - ((1 << c) - 1);
  for (int j = 0; j < c; ++j) encodeDecision(a + 8 + j, rest >> j & 1);
}

Bytes Pic2ArithmeticEncoder::finish() {
  BitWriter w;
  for (uint16_t p : probabilities_) w.put(p, 16);
  for (uint8_t b : bits_) w.put(b, 1);
  // The last 16 bits are the window itself, which names the low end of the final range and so
  // decodes to the decisions made.
  w.put(low_, 16);
  return w.bytes();
}

namespace {

// The "P2SS" model, walked as the decoder walks it, with every decision
// handed to `decide`(context, bit).
void walkSs(const Pic2Units& u, const Pic2Choices& choices, Pic2Counts& counts,
            const std::function<void(int, int)>& decide) {
  // Seeded afresh on each walk, so the counting pass and the coding pass make identical choices.
  std::mt19937 random(choices.seed);
  auto number = [&](int a, int v) {
    if (v == 255) {
      for (int c = 0; c < 8; ++c) decide(a + c, 0);
      return;
    }
    int c = 0;
    while (v >= (2 << c) - 1) ++c;
    for (int j = 0; j < c; ++j) decide(a + j, 0);
    decide(a + c, 1);
    for (int j = 0; j < c; ++j) decide(a + 8 + j, (v - ((1 << c) - 1)) >> j & 1);
  };
  const int U = u.perRow;
  std::vector<uint8_t> marks(U + 8, 0), nextMarks(U + 8, 0);
  // Four spare entries at each end let the updates at i - 1 and i + 2 run past the row without a
  // bounds test.
  std::vector<uint8_t> counts0(U + 8, 0), counts1(U + 8, 0), counts2(U + 8, 0);
  uint8_t *changeCounts = counts0.data() + 4, *nextCounts = counts1.data() + 4,
          *laterCounts = counts2.data() + 4;
  std::vector<uint32_t> cache(512 * 32, 0);
  std::vector<uint16_t> starts(512, 0);
  std::vector<uint8_t> list(256);
  // The list starts with each byte value once and is only reordered, so a search cannot fail.
  for (int i = 0; i < 256; ++i) list[i] = static_cast<uint8_t>(i);
  int literalContext = 16;
  uint32_t current = 0;
  auto fromList = [&](uint8_t v) {
    auto at = std::find(list.begin(), list.end(), v);
    number(32, static_cast<int>(at - list.begin()));
    std::rotate(list.begin(), at, at + 1);
  };
  auto putColour = [&](uint32_t colour, uint32_t above) {
    uint32_t* ring;
    unsigned s = 0, x = 0;
    if (u.depth == 8) {
      ring = &cache[32 * (current >> 8 & 0xFF)];
    } else {
      // The context is the top three bits of each component of the unit above, 0 to 511: pure red
      // 0xFF0000 gives 7 * 64 = 448.
      x = (above >> 21 & 7) * 64 + (above >> 13 & 7) * 8 + (above >> 5 & 7);
      ring = &cache[32 * x];
      s = starts[x];
    }
    // Cache indexes that name the colour (up to 255: at depth 8 they reach
    // into the caches of the following contexts).
    std::vector<int> hits;
    for (int n = 0; n < 256; ++n) {
      const unsigned k = u.depth == 8 ? n : (s + n) & 31;
      if (ring[k] == colour) hits.push_back(n);
    }
    if (!hits.empty() && !chance(random, choices.literals)) {
      int n = hits[0];
      // At depths 15 and 24 indexes wrap at 32, so an entry at 3 also answers to 35, 67 and so on;
      // these are the further hits to pick from.
      if (hits.size() > 1 && chance(random, choices.farCacheIndex)) n = hits[1 + random() % (hits.size() - 1)];
      decide(literalContext, 0);
      literalContext = 15;
      number(17, n);
      ++counts.cacheHits;
      if (n >= 32) ++counts.farCacheHits;
      // A hit moves up halfway: for n = 6, entry 6 takes entry 3, entry 3 takes the front, and the
      // colour becomes the front. The halving uses the unwrapped n, so ring index 40 pairs entry 8
      // with entry 20.
      const unsigned k = u.depth == 8 ? n : (s + n) & 31, h = u.depth == 8 ? n / 2 : (s + n / 2) & 31;
      ring[k] = ring[h];
      ring[h] = ring[s];
      ring[s] = colour;
      return;
    }
    decide(literalContext, 1);
    literalContext = 16;
    ++counts.literals;
    if (u.depth == 8) {
      fromList(colour & 0xFF);
      fromList(colour >> 8 & 0xFF);
      std::memmove(ring + 1, ring, 31 * sizeof *ring);
      ring[0] = colour;
      return;
    }
    const int top = u.depth == 15 ? 31 : 255, shift = u.depth == 15 ? 4 : 1, unit = u.depth == 15 ? 8 : 1;
    auto part = [](uint32_t c, int at) { return static_cast<int>(c >> at & 0xFF); };
    // Inverts the fold by search, taking the lowest code that gives the value.
    auto code = [&](int value, int q) {
      for (int n = 0; n < 256; ++n)
        if (pic2FoldDifference(n, q, top) == value) return n;
      throw std::logic_error("no code for the value");
    };
    const int g0 = ((part(above, 8) + part(current, 8)) >> shift) & top;
    const int G = part(colour, 8) / unit;
    number(32, code(G, g0));
    // Red and blue are predicted from their averages, shifted by the error in green. At depth 24,
    // a green average of 105, an actual 107 and a red average of 55 predict red 57.
    const int r0 = std::clamp((((part(above, 16) + part(current, 16)) >> shift) & top) + G - g0, 0, top);
    const int b0 = std::clamp((((part(above, 0) + part(current, 0)) >> shift) & top) + G - g0, 0, top);
    number(48, code(part(colour, 16) / unit, r0));
    number(64, code(part(colour, 0) / unit, b0));
    s = (s - 1) & 31;
    starts[x] = static_cast<uint16_t>(s);
    ring[s] = colour;
  };
  // Chain decisions have separate contexts for each direction a mark came from, and for unmarked
  // units.
  auto chainBase = [](uint8_t mark) {
    switch (mark) {
      case 255: return 86;
      case 254: return 92;
      case 253: return 98;
      case 252: return 104;
      case 251: return 110;
      default: return 80;
    }
  };
  for (int r = 0; r < u.rows; ++r) {
    std::fill(nextMarks.begin(), nextMarks.end(), 0);
    std::fill(laterCounts - 4, laterCounts + U + 4, 0);
    for (int i = 0; i < U; ++i) {
      const uint32_t colour = u.at(r, i);
      if (marks[i + 4] != 0) {
        ++counts.markedUnits;
      } else {
        const bool change = colour != current || chance(random, choices.needlessChanges);
        // The context is the number of changes at nearby units already coded: up to 2 to the left,
        // 3 in the row above and 3 in the row before that, so 0 to 8.
        decide(changeCounts[i], change);
        if (!change) continue;
        ++counts.changes;
        ++changeCounts[i + 1];
        ++changeCounts[i + 2];
        for (int j = i - 1; j <= i + 1; ++j) {
          ++nextCounts[j];
          ++laterCounts[j];
        }
        putColour(colour, r > 0 ? u.at(r - 1, i) : 0);
      }
      current = colour;
      // No step decision exists in the last row, so none may be coded there.
      if (r + 1 == u.rows) continue;
      const int b = chainBase(marks[i + 4]);
      auto d = chooseStep(u, r, i, colour, false, choices, random);
      if (!d) {
        decide(b, 1);
        continue;
      }
      decide(b, 0);
      countStep(counts, u, r, i, *d);
      static const uint8_t kMarks[5] = {252, 254, 255, 253, 251};
      // Decisions b + 1 .. b + 4: down, one left, one right, two left.
      const int order[5] = {0, -1, 1, -2, 2};
      // Four zeros already mean two right, so the fifth direction needs no decision.
      for (int j = 0; j < 4; ++j) {
        decide(b + 1 + j, order[j] == *d);
        if (order[j] == *d) break;
      }
      const int t = i + *d;
      if (t >= 0 && t < U) nextMarks[t + 4] = kMarks[*d + 2];
    }
    std::swap(marks, nextMarks);
    // Rotates the three count rows; the one just used becomes laterCounts and is cleared at the
    // start of the next row.
    uint8_t* old = changeCounts;
    changeCounts = nextCounts;
    nextCounts = laterCounts;
    laterCounts = old;
  }
}

}  // namespace

Bytes encodePic2Ss(const Pic2Units& u, const Pic2Choices& choices, Pic2Counts* countsOut,
                   std::optional<std::array<uint16_t, 128>> probabilities) {
  Pic2Counts counts;
  if (!probabilities) {
    std::array<uint32_t, 128> zeros{}, total{};
    walkSs(u, choices, counts, [&](int k, int bit) {
      ++total[k];
      zeros[k] += bit == 0;
    });
    probabilities.emplace();
    for (int k = 0; k < 128; ++k) {
      // Rounded share of zeros: 3 of 4 gives 49152. Unused contexts get one half, and the clamp
      // keeps a context with only zeros from reaching 65536, which 16 bits cannot hold.
      const uint64_t p = total[k] == 0 ? 0x8000 : (uint64_t{zeros[k]} * 65536 + total[k] / 2) / total[k];
      (*probabilities)[k] = static_cast<uint16_t>(std::clamp<uint64_t>(p, 256, 65280));
    }
    // The coding pass counts the same choices again, so the first pass's counts must go.
    counts = {};
  }
  Pic2ArithmeticEncoder coder(*probabilities);
  walkSs(u, choices, counts, [&](int k, int bit) { coder.encodeDecision(k, bit); });
  if (countsOut != nullptr) *countsOut = counts;
  return coder.finish();
}

}  // namespace testing_support
