// A small Pi encoder for the tests, a writer of hand-made code streams, and a
// plain reference decoder.
//
// The encoder is greedy: at each pair it takes the copy (position code and
// run) that matches the picture furthest, and codes pairs colour by colour
// where no copy matches, so its output is well-formed data that decodes to
// the picture it was given. It counts the codes it writes, so that tests can
// see that every code is reached.
//
// The reference decoder follows the format literally, pixel by pixel over
// the sequence of two virtual rows and the picture's rows, with none of the
// module's shortcuts; the tests compare the module with it on streams of any
// content. For what the format leaves open it makes the module's choices: a
// copy from before the first virtual pixel continues the virtual rows'
// pattern (c1 at even positions, c2 at odd ones), a copy distance of 0 (width
// 1, position 3) takes the pixel just before, and a run-length code with 32
// or more leading ones fills the rest of the picture.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

using Bytes = std::vector<uint8_t>;

struct PiColour {
  uint8_t red, green, blue;
};

// One Pi picture: header fields and pixels, one byte a pixel (0 to 15 at 4
// bits), stored rows from the top.
struct PiPicture {
  int depth = 4;  // 4 or 8; written as it stands, so other values make broken files
  uint16_t width = 0, height = 0;
  uint8_t mode = 0;  // bit 7: no palette stored, the default one applies
  uint8_t xAspect = 0, yAspect = 0;
  std::vector<PiColour> palette;  // stored when mode bit 7 is clear; missing entries black
  std::string comment;            // must not hold 0x1A
  Bytes afterComment;             // between the 0x1A and the 0 that ends it; no 0 bytes
  Bytes extension;                // the extension data
  Bytes pixels;                   // width * height

  bool doubled() const { return yAspect != 0 && xAspect == 2 * yAspect; }
  int outputRows() const { return doubled() ? 2 * height : height; }
  int rowBytes() const { return (width * depth + 31) / 32 * 4; }
  uint8_t& at(int x, int y) { return pixels[static_cast<size_t>(y) * width + x]; }
  void resize(int w, int h);  // sets width and height, pixels all 0
};

// The colour table a decoder must produce: the stored palette or the default
// for the depth.
std::vector<PiColour> piColourTable(const PiPicture& picture);

// The pixel block a decoder must hand back for `picture`: rows bottom-up,
// each padded with zeros to 4 bytes (doubled when the picture says so), and
// 4 zero bytes at the end.
Bytes piPixelBlock(const PiPicture& picture);

// What the encoder wrote, code by code.
struct PiCodeCounts {
  std::array<int, 5> copies{};       // copy runs per position code
  std::array<int, 10> colourCodes{};  // colour codes by class (16 colours use 0-3)
  std::array<int, 33> runOnes{};     // run lengths by their leading ones (0: length 1)
  int colourStretches = 0;           // position codes repeated to start colour pairs
  int continueBits = 0, stopBits = 0;
};

// The class of colour index i: 0: 0-1, 1: 2-3, 2: 4-7, then 16 colours 3:
// 8-15; 256 colours 3: 8-11, 4: 12-15, 5: 16-31, 6: 32-47, 7: 48-63, 8:
// 64-127, 9: 128-255.
int piColourClass(int depth, int index);

// Writes Pi codes bit by bit, most significant first, and keeps the pixel
// sequence and colour tables as a decoder would, so that colours are given
// as colours and copies are checked against the picture being made.
class PiStreamWriter {
 public:
  PiStreamWriter(int depth, int width, int height);

  // The two colours of the virtual rows; must come first.
  void start(uint8_t c1, uint8_t c2);
  // A copy run of `pairs` pairs from `position`, which must differ from the
  // previous position code (else it would start colour pairs).
  void copy(int position, uint64_t pairs);
  // Repeats the previous position code (there must be one) and writes these
  // pairs colour by colour, with continuation bits between them; the last
  // pair is followed by a 0 bit unless it completes the picture.
  void colourPairs(const std::vector<std::array<uint8_t, 2>>& pairs);
  // Raw bits, for codes no valid stream holds.
  void rawBits(uint64_t value, int count);

  int previousPosition() const { return previous_; }  // -1: none
  bool complete() const { return next_ >= end_; }
  size_t next() const { return next_; }  // the next sequence position to write
  // Pixel at a sequence position (negative: the virtual pattern continued).
  uint8_t pixel(int64_t position) const;
  // The distance a copy from `position` would use at the next pair.
  size_t distance(int position) const;
  const PiCodeCounts& counts() const { return counts_; }
  // The picture's pixels as decoded so far (rows from the top).
  Bytes pixels() const;
  // The code bytes, the last one filled with 0 bits.
  Bytes finish() const;

 private:
  void bit(unsigned b);
  void bits(uint64_t v, int k);
  void colourCode(int index);
  void put(uint8_t value);

  int depth_, width_, height_;
  int colours_;
  std::vector<uint8_t> table_;
  std::vector<uint8_t> sequence_;
  size_t next_ = 0, end_ = 0;
  int previous_ = -1;
  Bytes bytes_;
  int bitCount_ = 0;
  PiCodeCounts counts_;
};

struct PiEncodeOptions {
  unsigned positions = 0x1F;  // bit p set: position code p may be used; 0 or 2 must be
  int prefer = -1;            // a position code to take wherever it matches at all
  int minimumRun = 1;         // shorter matches are coded colour by colour
};

struct PiEncoded {
  Bytes file;
  size_t codeStart = 0;  // first byte of the compressed pixels
  PiCodeCounts counts;
};

PiEncoded encodePi(const PiPicture& picture, const PiEncodeOptions& options = {});

// A file from the header fields of `picture` (its pixels are not used) and
// code bytes as given.
Bytes assemblePi(const PiPicture& picture, const Bytes& codes, size_t* codeStart = nullptr);

// The reference decoder. False when the data is not a Pi picture it can
// decode (signature, depth, a width or height of 0, a short header).
bool decodePiReference(const Bytes& file, PiPicture* out);

// Sample content for tools and benchmarks: "photo" (smooth gradients and
// noise, few repeats) or "lineart" (flat areas, lines and text-like marks).
PiPicture piSamplePicture(const std::string& kind, int depth, int width, int height);

}  // namespace testing_support
