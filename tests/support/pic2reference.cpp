/*
 * Decodes "P2SF" and "P2SS" block data into a bottom-up pixel block, one bit at a time.
 * pic2ReferenceBlock checks the sizes, sets up a Layout with zeroed pixels and hands it to
 * SfDecoder or SsDecoder, which pull bits from a BitSource and store units row by row. In both, a
 * chain step paints a unit in the next row ahead of time and marks it, so that the unit's colour
 * is later loaded from the picture instead of being read from the data.
 */
#include "pic2reference.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

#include "dibplugin.h"

namespace testing_support {
namespace {

using Bytes = std::vector<uint8_t>;

// Bits most significant first, one at a time; past the data they are 0.
struct BitSource {
  // Held by reference, so the bytes must outlive the decoder.
  const Bytes& data;
  uint64_t at = 0;

  unsigned bit() {
    const uint64_t byte = at >> 3;
    const unsigned b = byte < data.size() ? (data[byte] >> (7 - (at & 7))) & 1 : 0;
    ++at;
    return b;
  }
  uint32_t bits(int k) {
    uint32_t v = 0;
    for (int i = 0; i < k; ++i) v = v << 1 | bit();
    return v;
  }
};

// Where the block's rows go in the pixel block, the top row first.
struct Layout {
  int depth = 0;
  int units = 0;     // per block row
  int unitSize = 0;  // 2 at depth 8 (two pixels), else 3
  size_t stride = 0;
  int height = 0;
  int rows = 0;  // block rows that lie in the picture
  int blockRows = 0;
  Bytes bits;

  uint8_t* at(int row, int i) {
    // Row 0 is the top of the picture and lies in the last stride; bits must be sized before this
    // is used.
    return bits.data() + stride * static_cast<size_t>(height - 1 - row) + static_cast<size_t>(i) * unitSize;
  }
  uint32_t load(int row, int i) {
    const uint8_t* p = at(row, i);
    uint32_t v = 0;
    for (int b = 0; b < unitSize; ++b) v |= uint32_t{p[b]} << (8 * b);
    return v;
  }
  void store(int row, int i, uint32_t v) {
    uint8_t* p = at(row, i);
    for (int b = 0; b < unitSize; ++b) p[b] = static_cast<uint8_t>(v >> (8 * b));
  }
};

// A row of marks or counts with 4 spare entries at each end.
struct RowArray {
  std::vector<uint8_t> v;
  explicit RowArray(int units) : v(static_cast<size_t>(units) + 8, 0) {}
  // Valid for i from -4 to units + 3, which covers updates one before and two after a unit.
  uint8_t& operator[](int i) { return v[static_cast<size_t>(i + 4)]; }
  void clear() { std::fill(v.begin(), v.end(), 0); }
};

// ---------------------------------------------------------------------------
// "P2SF"

struct SfDecoder {
  Layout& out;
  BitSource in;
  std::vector<uint32_t> rings = std::vector<uint32_t>(256 * 64, 0);  // depths 15, 24
  std::array<unsigned, 256> starts{};
  std::vector<uint32_t> lists = std::vector<uint32_t>(256 * 16, 0);  // depth 8
  std::array<uint8_t, 16> pixelList{};
  // runLeft counts the unmarked units that still repeat the current colour. While markRunLeft is
  // above 0 it counts marked units instead, and no new colour is read.
  int32_t runLeft = 0;
  int32_t markRunLeft = 0;

  void readRunLength() {
    // k ones and a zero are followed by k more bits. The bits 110 10 give k = 2 and 3 + 2 = 5.
    // Data that ends inside the ones still stops the loop, because bits past the end are 0.
    int64_t k = 0;
    while (in.bit() == 1) ++k;
    int64_t v = 0;
    if (k > 0) {
      uint64_t tail = 0;
      for (int64_t j = 0; j < k; ++j) tail = (tail << 1 | in.bit()) & 0xFFFFFFFFu;
      // Runs past 2^31 saturate.
      v = k >= 31 ? INT32_MAX : (int64_t{1} << k) - 1 + static_cast<int64_t>(tail);
    }
    if (v == 1023) {
      // The value 1023 starts a long run, which lasts until 1023 marked units have passed; runLeft
      // is not consulted before the next length replaces it.
      markRunLeft = 1023;
      runLeft = 1023;
    } else if (v > 1023) {
      // Values above 1023 stand for one less, so 1024 is an ordinary run of 1023.
      runLeft = static_cast<int32_t>(v - 1);
    } else {
      runLeft = static_cast<int32_t>(v);
    }
  }

  uint8_t readPixel() {
    uint8_t p;
    int from;
    if (in.bit() == 1) {
      from = static_cast<int>(in.bits(4));
      p = pixelList[from];
    } else {
      p = static_cast<uint8_t>(in.bits(8));
      // A literal enters as if it came from the last place, so the shift below pushes the oldest
      // pixel out.
      from = 15;
    }
    for (int j = from; j > 0; --j) pixelList[j] = pixelList[j - 1];
    pixelList[0] = p;
    return p;
  }

  uint32_t readColour(uint32_t current) {
    if (out.depth == 8) {
      // The list is chosen by the right pixel of the current unit, held in its high byte.
      uint32_t* list = &lists[16 * (current >> 8 & 0xFF)];
      uint32_t unit;
      int from;
      if (in.bit() == 1) {
        from = static_cast<int>(in.bits(4));
        unit = list[from];
      } else {
        const uint32_t left = readPixel();
        const uint32_t right = readPixel();
        unit = left | right << 8;
        from = 15;
      }
      for (int j = from; j > 0; --j) list[j] = list[j - 1];
      list[0] = unit;
      return unit;
    }
    const uint32_t red = current >> 16 & 0xFF, green = current >> 8 & 0xFF;
    const uint32_t x = out.depth == 15 ? (green + (red >> 5)) & 0xFF : red;
    uint32_t* ring = &rings[64 * x];
    if (in.bit() == 1) {
      const uint32_t e = in.bits(6);
      // Cached colours keep their place here; only a literal moves the start.
      return ring[(starts[x] + e) % 64];
    }
    uint32_t r, g, b;
    if (out.depth == 15) {
      g = in.bits(5) << 3;
      r = in.bits(5) << 3;
      b = in.bits(5) << 3;
    } else {
      r = in.bits(8);
      g = in.bits(8);
      b = in.bits(8);
    }
    const uint32_t colour = b | g << 8 | r << 16;
    // Adding 63 steps back by one without going below zero, so the new colour takes the oldest
    // entry's place and gets index 0.
    starts[x] = (starts[x] + 63) % 64;
    ring[starts[x]] = colour;
    return colour;
  }

  void chainStep(int row, int i, uint32_t v, RowArray& nextMarks) {
    int d;
    if (in.bit() == 1) {
      d = 0;
    } else if (in.bit() == 1) {
      d = in.bit() == 1 ? -1 : -2;
    } else {
      d = in.bit() == 1 ? 1 : 2;
    }
    // The step's bits have been read by now, whether or not the target lies in the picture; only
    // painting and marking depend on that.
    const int t = i + d;
    if (row + 1 < out.rows && t >= 0 && t < out.units) {
      out.store(row + 1, t, v);
      nextMarks[t] = 255;
    }
  }

  void decode() {
    RowArray marks(out.units), nextMarks(out.units);
    uint32_t current = 0;
    // The first length comes before any colour; until a run is used up, units take the initial
    // colour 0.
    readRunLength();
    for (int row = 0; row < out.rows; ++row) {
      nextMarks.clear();
      for (int i = 0; i < out.units; ++i) {
        const bool marked = marks[i] != 0;
        if (markRunLeft < 1) {
          if (marked) {
            current = out.load(row, i);
            if (in.bit() == 1) chainStep(row, i, current, nextMarks);
          } else {
            // A run of 2 covers two units (2 to 1, 1 to 0); the third takes runLeft to -1 and
            // reads a colour. Marked units never reach this count.
            --runLeft;
            if (runLeft >= 0) {
              out.store(row, i, current);
            } else {
              current = readColour(current);
              if (in.bit() == 1) chainStep(row, i, current, nextMarks);
              out.store(row, i, current);
              // The order in the data is colour, step, then the next run length, so these reads
              // cannot change places.
              readRunLength();
            }
          }
        } else if (marked) {
          current = out.load(row, i);
          if (in.bit() == 1) chainStep(row, i, current, nextMarks);
          --markRunLeft;
          // After the 1023rd marked unit's step comes an ordinary length again, and runs resume
          // with the next unit.
          if (markRunLeft == 0) readRunLength();
        } else {
          out.store(row, i, current);
        }
      }
      std::swap(marks, nextMarks);
    }
  }
};

// ---------------------------------------------------------------------------
// "P2SS"

int fold(int n, int q, int top) {
  // The first two tests catch codes beyond the side of q that runs out first; the last line
  // alternates around q. With q = 30 and top = 31, codes 0 to 3 give 30, 31, 29, 28.
  if (q < (top + 1) / 2 && n > 2 * q) return n;
  if (q >= (top + 1) / 2 && n > 2 * top - 2 * q) return top - n;
  return n % 2 == 1 ? q + (n + 1) / 2 : q - n / 2;
}

struct SsDecoder {
  Layout& out;
  BitSource in;
  std::vector<uint16_t> scale = std::vector<uint16_t>(128 * 128);
  // At least 0x8000 between decisions, which keeps the row index into scale within 0 to 127.
  uint16_t range = 0xFFFF;
  uint16_t code = 0;
  std::vector<uint32_t> cache = std::vector<uint32_t>(512 * 32, 0);
  std::array<unsigned, 512> starts{};
  std::array<uint8_t, 256> colourList{};
  int literalContext = 16;

  void start() {
    uint32_t p[128];
    // The data opens with 128 probabilities of 16 bits, 256 bytes in all; the first 16 bits of
    // code must be read after them.
    for (uint32_t& v : p) v = in.bits(16);
    for (uint32_t r = 0; r < 128; ++r)
      for (uint32_t k = 0; k < 128; ++k) {
        const uint32_t d = (128 + r) * p[k] / 256;
        scale[r * 128 + k] = static_cast<uint16_t>(d == 0 ? 1 : d);
      }
    for (int i = 0; i < 16; ++i) code = static_cast<uint16_t>(code * 2 + in.bit());
    for (int i = 0; i < 256; ++i) colourList[i] = static_cast<uint8_t>(i);
  }

  int decision(int k) {
    // d is the part of the range that means 0. With range 0xFFFF and a probability of 0x8000 it is
    // 255 * 32768 / 256 = 0x7F80: a code below that gives 0, and the range then doubles once to
    // 0xFF00.
    const uint16_t d = scale[static_cast<size_t>((range >> 8) - 128) * 128 + k];
    int bit;
    if (code < d) {
      range = d;
      bit = 0;
    } else {
      code = static_cast<uint16_t>(code - d);
      range = static_cast<uint16_t>(range - d);
      bit = 1;
    }
    // Both parts of a split are at least 1, so the doubling comes to an end.
    while (range < 0x8000) {
      range = static_cast<uint16_t>(range * 2);
      code = static_cast<uint16_t>(code * 2 + in.bit());
    }
    return bit;
  }

  int number(int a) {
    // The place of the first 1 names the group, and the offset follows low bit first: 0, 0, 1 and
    // then 0, 1 give 3 + 2 = 5. Eight zeros mean 255.
    for (int c = 0; c < 8; ++c) {
      if (decision(a + c) == 1) {
        int v = 0;
        for (int j = 0; j < c; ++j) v += decision(a + 8 + j) << j;
        return (1 << c) - 1 + v;
      }
    }
    return 255;
  }

  uint8_t fromColourList(int n) {
    // Taking a value moves it to the front and shifts the ones before it down, so the list stays a
    // reordering of all 256 bytes.
    const uint8_t p = colourList[n];
    for (int j = n; j > 0; --j) colourList[j] = colourList[j - 1];
    colourList[0] = p;
    return p;
  }

  uint32_t readUnit8(uint32_t current) {
    uint32_t* c = &cache[32 * (current >> 8 & 0xFF)];
    uint32_t unit;
    if (decision(literalContext) == 1) {
      // The next literal decision uses context 16 after a literal and 15 after a cache hit.
      literalContext = 16;
      const uint32_t left = fromColourList(number(32));
      const uint32_t right = fromColourList(number(32));
      unit = left | right << 8;
      for (int j = 30; j >= 0; --j) c[j + 1] = c[j];
    } else {
      literalContext = 15;
      const int n = number(17);
      // n can reach 255, past this context's 32 entries into the lists that follow; the highest
      // index, 255 * 32 + 255 = 8415, is still inside the cache.
      unit = c[n];
      // The unit goes to the front, the old front to place n / 2, and that entry to place n. The
      // copies must run in this order, or an entry is overwritten before it has moved.
      c[n] = c[n / 2];
      c[n / 2] = c[0];
    }
    c[0] = unit;
    return unit;
  }

  uint32_t readColour(uint32_t current, uint32_t above) {
    const int aboveRed = above >> 16 & 0xFF, aboveGreen = above >> 8 & 0xFF, aboveBlue = above & 0xFF;
    const int red = current >> 16 & 0xFF, green = current >> 8 & 0xFF, blue = current & 0xFF;
    const int x = (aboveRed >> 5) * 64 + (aboveGreen >> 5) * 8 + (aboveBlue >> 5);
    uint32_t* ring = &cache[32 * static_cast<size_t>(x)];
    unsigned s = starts[x];
    uint32_t colour;
    if (decision(literalContext) == 1) {
      literalContext = 16;
      int r, g, b;
      if (out.depth == 15) {
        // Shifting the sum by 4 halves it and drops the three low bits, giving a 5-bit prediction:
        // greens 80 and 96 give 176 >> 4 = 11.
        const int g0 = ((aboveGreen + green) >> 4) & 31;
        const int G = fold(number(32), g0, 31);
        // Red and blue share green's error: if green came out 2 above its prediction, theirs rise
        // by 2 as well, within 0 to 31.
        const int r0 = std::clamp((((aboveRed + red) >> 4) & 31) + G - g0, 0, 31);
        const int b0 = std::clamp((((aboveBlue + blue) >> 4) & 31) + G - g0, 0, 31);
        const int R = fold(number(48), r0, 31);
        const int B = fold(number(64), b0, 31);
        r = R * 8, g = G * 8, b = B * 8;
      } else {
        const int g0 = ((aboveGreen + green) >> 1) & 255;
        const int G = fold(number(32), g0, 255);
        const int r0 = std::clamp(G + (((aboveRed + red) >> 1) & 255) - g0, 0, 255);
        const int b0 = std::clamp(G + (((aboveBlue + blue) >> 1) & 255) - g0, 0, 255);
        r = fold(number(48), r0, 255), g = G, b = fold(number(64), b0, 255);
      }
      // A number larger than the component range can fold to a value outside it, even below zero;
      // the masks keep such a component from spilling into its neighbours.
      colour = static_cast<uint32_t>(b & 0xFF) | static_cast<uint32_t>(g & 0xFF) << 8 |
               static_cast<uint32_t>(r & 0xFF) << 16;
      s = (s + 31) % 32;
      starts[x] = s;
    } else {
      literalContext = 15;
      const unsigned n = static_cast<unsigned>(number(17));
      // n / 2 is taken before the wrap, so n = 40 pairs entries 8 and 20 after the start, not 8
      // and 4.
      const unsigned k = (s + n) % 32, h = (s + n / 2) % 32;
      colour = ring[k];
      ring[k] = ring[h];
      ring[h] = ring[s];
    }
    ring[s] = colour;
    return colour;
  }

  static int chainBase(uint8_t mark) {
    switch (mark) {
      // Each group takes five contexts from its base, so the chain decisions lie between 80 and
      // 114.
      case 255: return 86;
      case 254: return 92;
      case 253: return 98;
      case 252: return 104;
      case 251: return 110;
      default: return 80;
    }
  }

  void decode() {
    start();
    RowArray marks(out.units), nextMarks(out.units);
    RowArray counts(out.units), nextCounts(out.units), laterCounts(out.units);
    uint32_t current = 0;
    for (int row = 0; row < out.rows; ++row) {
      nextMarks.clear();
      laterCounts.clear();
      for (int i = 0; i < out.units; ++i) {
        // Marks set below are 251 to 255 and unmarked units hold 0, so this test tells them apart.
        if (marks[i] >= 128) {
          current = out.load(row, i);
        } else {
          if (decision(counts[i]) == 0) {
            out.store(row, i, current);
            // A repeated unit carries no chain decision; only changed and marked units do.
            continue;
          }
          // Each change raises the decision context of the next two units in this row and of three
          // units in each of the next two rows.
          ++counts[i + 1];
          ++counts[i + 2];
          for (int j = i - 1; j <= i + 1; ++j) {
            ++nextCounts[j];
            ++laterCounts[j];
          }
          if (out.depth == 8) {
            current = readUnit8(current);
          } else {
            current = readColour(current, row > 0 ? out.load(row - 1, i) : 0);
          }
          out.store(row, i, current);
        }
        // Compared with the block's rows, not the picture's. With 10 block rows in a picture of 8,
        // row 7 still has step decisions to read, though the later test stops them from painting.
        if (row == out.blockRows - 1) continue;
        const int b = chainBase(marks[i]);
        if (decision(b) == 1) continue;
        int d;
        uint8_t mark;
        if (decision(b + 1) == 1) {
          d = 0, mark = 255;
        } else if (decision(b + 2) == 1) {
          d = -1, mark = 254;
        } else if (decision(b + 3) == 1) {
          d = 1, mark = 253;
        } else if (decision(b + 4) == 1) {
          d = -2, mark = 252;
        } else {
          d = 2, mark = 251;
        }
        const int t = i + d;
        if (row + 1 < out.rows && t >= 0 && t < out.units) {
          out.store(row + 1, t, current);
          nextMarks[t] = mark;
        }
      }
      std::swap(marks, nextMarks);
      std::swap(counts, nextCounts);      // counts takes the next row's
      std::swap(nextCounts, laterCounts); // and the next the one after
    }
  }
};

}  // namespace

Pic2ReferenceBits pic2ReferenceBlock(const char* name, int depth, int width, int height,
                                     int blockWidth, int blockRows, const Bytes& data) {
  if (width < 1 || height < 1) return {ResultBrokenData, {}};
  if (depth != 8 && depth != 15 && depth != 24) return {ResultUnknownFormat, {}};
  Layout out;
  out.depth = depth;
  out.unitSize = depth == 8 ? 2 : 3;
  // Two pixels make a unit at depth 8, and an odd width rounds up: 5 pixels take 3 units.
  out.units = depth == 8 ? (blockWidth + 1) / 2 : blockWidth;
  out.stride = depth == 8 ? (static_cast<size_t>(width) + 3) / 4 * 4 : (3 * static_cast<size_t>(width) + 3) / 4 * 4;
  // A wider block would write past its row into the next one in memory.
  if (static_cast<size_t>(out.units) * out.unitSize > out.stride) return {ResultBrokenData, {}};
  out.height = height;
  out.blockRows = blockRows;
  out.rows = std::min(blockRows, height);
  // Starting from zeros leaves rows and columns outside the block at 0; the 4 extra bytes match
  // the tail of pic2PixelBlock.
  out.bits.assign(out.stride * static_cast<size_t>(height) + 4, 0);
  // Names other than "P2SF" are decoded as "P2SS", so callers must pass one of these two.
  if (std::strcmp(name, "P2SF") == 0) {
    SfDecoder{out, {data}}.decode();
  } else {
    SsDecoder{out, {data}}.decode();
  }
  return {ResultOk, std::move(out.bits)};
}

}  // namespace testing_support
