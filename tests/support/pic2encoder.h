// Test-only Pic2 writers: the container, raw rows, and "P2SF" and "P2SS"
// encoders that mirror the decoders' models, so that decoded pixels must
// equal the encoder's input. Choices an encoder has (take a chain or not,
// which direction, a long run, a cache index of 32 or more, a needless
// step) are made from a seeded random generator and counted, so that tests
// can show every code path was taken.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

using Bytes = std::vector<uint8_t>;

// Bits most significant first, as the bit reader takes them.
class BitWriter {
 public:
  void put(uint32_t value, int count);
  // '0' and '1' are bits; any other character is skipped ("0 110 1").
  void put(const char* bits);
  size_t bitCount() const { return bits_; }
  Bytes bytes() const { return bytes_; }  // the last byte padded with 0 bits

 private:
  Bytes bytes_;
  size_t bits_ = 0;
};

// A block's pixels as the decoders see them: units of one row after the
// other. Depth 8: one palette index a unit in raw blocks, two pixels (the
// left in the low byte) in "P2SF" and "P2SS"; depths 15 and 24: the colour
// blue | green << 8 | red << 16 (at 15 bits each component a multiple of 8).
struct Pic2Units {
  int depth = 24;
  int perRow = 0;
  int rows = 0;
  std::vector<uint32_t> units;

  Pic2Units() = default;
  Pic2Units(int depth, int perRow, int rows)
      : depth(depth), perRow(perRow), rows(rows), units(static_cast<size_t>(perRow) * rows) {}
  uint32_t& at(int row, int i) { return units[static_cast<size_t>(row) * perRow + i]; }
  uint32_t at(int row, int i) const { return units[static_cast<size_t>(row) * perRow + i]; }
  int unitBytes(bool pairs) const { return depth == 8 ? (pairs ? 2 : 1) : 3; }
};

// The pixel block the decoders should make of `units` in a picture of
// `width` x `height`: zero bytes except the block's rows, the top one first
// (rows beyond the picture left out), with the 4 spare bytes at the end.
Bytes pic2PixelBlock(const Pic2Units& units, int width, int height, bool pairs);

struct Pic2Colour {
  uint8_t red, green, blue;
};

// One block of the chain. A known block has the 26-byte head (name, size,
// width at 10, rows at 12), any other only the 8-byte head unless `fullHead`.
struct Pic2Chunk {
  Pic2Chunk() = default;
  Pic2Chunk(std::string name, uint16_t width, uint16_t rows, Bytes data)
      : name(std::move(name)), width(width), rows(rows), data(std::move(data)) {}

  std::string name;
  uint16_t width = 0, rows = 0;
  Bytes data;
  std::optional<uint32_t> size;  // written instead of the real size
  std::optional<bool> fullHead;
};

struct Pic2File {
  uint16_t depth = 24, width = 0, height = 0;
  uint16_t xDensity = 1, yDensity = 1;
  uint16_t flags = 0;  // bit 0 is set when `palette` is given
  std::optional<std::vector<Pic2Colour>> palette;
  std::optional<uint16_t> paletteCount;  // written instead of the real count
  uint8_t paletteTag = 0;
  std::string comment;
  std::vector<Pic2Chunk> blocks;
  std::optional<uint32_t> firstBlock;  // written instead of the real position
};

struct Pic2Placement {
  uint32_t palette = 0, text = 0;
  std::vector<uint32_t> blocks;
};

Bytes assemblePic2(const Pic2File& file, Pic2Placement* placement = nullptr);

// "P2BI" (bigEndian false) or "P2BM" data. Depth 8 takes one index a unit.
Bytes encodePic2Raw(const Pic2Units& units, bool bigEndian);

// How often the encoders take the choices they have, in percent.
struct Pic2Choices {
  uint32_t seed = 1;
  int chains = 60;          // carry a colour down where the unit below matches
  int needlessSteps = 10;   // a step that paints nothing: off the row's ends, or from the last row
  int longRuns = 100;       // "P2SF": a long run wherever one fits
  int literals = 0;         // a literal although the colour is in a cache
  int farCacheIndex = 30;   // "P2SS": a cache index of 32 or more where one names the colour
  int needlessChanges = 5;  // "P2SS": a new colour equal to the current one
};

struct Pic2Counts {
  int runs = 0, longRuns = 0, runsOf1023OrMore = 0;
  std::array<int, 5> steps{};  // by direction -2 .. +2
  int needlessSteps = 0, markedUnits = 0;
  int cacheHits = 0, farCacheHits = 0, literals = 0;
  int pixelListHits = 0, pixelLiterals = 0;  // depth 8 "P2SF"
  int changes = 0;
};

Bytes encodePic2Sf(const Pic2Units& units, const Pic2Choices& choices = {},
                   Pic2Counts* counts = nullptr);

// The arithmetic coder the "P2SS" decoder undoes, over the 128 fixed
// context probabilities (of a 0, in 1/65,536).
class Pic2ArithmeticEncoder {
 public:
  explicit Pic2ArithmeticEncoder(const std::array<uint16_t, 128>& probabilities);
  void encodeDecision(int context, int bit);
  void encodeNumber(int base, int value);  // 0 to 255
  // The probabilities (16 bits each) and the code, padded with 0 bits.
  Bytes finish();

 private:
  std::array<uint16_t, 128> probabilities_;
  std::vector<uint16_t> scale_;
  uint32_t range_ = 0xFFFF;
  uint32_t low_ = 0;
  std::vector<uint8_t> bits_;
};

// "P2SS" data. Without `probabilities` they are fitted to the decisions the
// picture needs (a first pass counts them).
Bytes encodePic2Ss(const Pic2Units& units, const Pic2Choices& choices = {},
                   Pic2Counts* counts = nullptr,
                   std::optional<std::array<uint16_t, 128>> probabilities = std::nullopt);

int pic2FoldDifference(int n, int q, int top);

}  // namespace testing_support
