// A small PIC encoder for the tests.
//
// It walks the picture's cells (pixels, or two-pixel units in type 33) top
// row first as the decoder does, simulating the decoder's current colour,
// its colour cache and the chains already laid down. A cell that neither
// continues the current colour nor was reached by a chain ends a run with
// its colour, taken from the cache when it is there; from that cell a chain
// follows cells of the same colour down the picture, trying the sideways
// steps in a chosen order, never leaving the rows and never crossing a cell
// a chain already reached. Its output is well-formed data, so the tests
// compare decoded blocks with the encoder's input.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

using Bytes = std::vector<uint8_t>;

struct PicComponents {
  uint8_t green, red, blue;  // as stored: b, 8 or 5 bits each
};

struct PicImage {
  uint16_t type = 0;
  uint16_t depth = 15;                          // written as given; types 33 and 49 decode as 8
  uint16_t width = 0, height = 0;               // header words; 33 and 49 have 2 x height rows
  uint16_t left = 0, top = 0, aspect = 0x0101;  // written for types 15 and 31
  int componentBits = 8;                        // types 15 and 31: the palette's bits per component
  // Everything between "PIC" and the 0x1A: "/MM/" items and the comment.
  std::string text;
  Bytes filler;                        // between the 0x1A and the header's 0 byte; no 0 bytes
  std::vector<PicComponents> palette;  // depths 4 and 8, except type 33
  // Cells top row first. Direct colours: blue | green << 8 | red << 16 as
  // the decoder makes them (bit 0 of blue set); palette pictures: indices;
  // type 33: 16-bit codes, the left pixel in the low byte.
  std::vector<uint32_t> cells;

  bool type33() const { return type == 33; }
  bool indexed() const { return !type33() && (decodedDepth() == 8 || decodedDepth() == 4); }
  int decodedDepth() const { return type == 33 || type == 49 ? 8 : depth; }
  int rows() const { return type == 33 || type == 49 ? 2 * height : height; }
  int cellsPerRow() const { return type33() ? width / 2 : width; }
  int bitCount() const { return indexed() || type33() ? 8 : 24; }
  int rowBytes() const { return (width * bitCount() + 31) / 32 * 4; }
  uint32_t& cell(int x, int y) { return cells[static_cast<size_t>(y) * cellsPerRow() + x]; }
  void resize(uint16_t w, uint16_t h);  // sets width, height and zero cells
};

// The colour a direct-colour literal of `image`'s type and depth makes of
// these 8-bit components.
uint32_t picColour(const PicImage& image, uint8_t red, uint8_t green, uint8_t blue);

struct PicChoice {
  bool cache = true;                                 // false: every new colour is a literal
  bool chains = true;                                // false: no chain is ever started
  std::array<int, 5> stepOrder = {0, -1, 1, -2, 2};  // sideways cells tried per step
};

struct PicStats {
  int runs = 0, hits = 0, literals = 0, chains = 0;
  std::array<int, 5> steps{};  // by sideways step + 2
  uint64_t longestRun = 0;
};

struct PicEncoded {
  Bytes file;
  PicStats stats;
  uint32_t commentEnd = 0;  // the 0x1A
  uint32_t header = 0;      // the first header word
  uint32_t bitStream = 0;   // the palette (when one is read) and the pixels
};

PicEncoded encodePic(const PicImage& image, const PicChoice& choice = {});

// The pixel block the decoder should hand back for `image`: rows bottom-up,
// zero padding, 4 spare zero bytes.
Bytes picPixelBlock(const PicImage& image);

// MSB-first bit writer, for hand-built streams.
class PicBitWriter {
 public:
  void put(uint64_t value, int bits);
  void putRun(uint64_t length);  // 1 or more
  Bytes finish();                // pads the last byte with 0 bits

 private:
  Bytes bytes_;
  int used_ = 8;
};

// "PIC", the text, 0x1A, the filler, 0, the header words and placement.
Bytes picHead(const PicImage& image);

}  // namespace testing_support
