// A small MAG encoder for the tests, and a plain reference decoder.
//
// The encoder is deliberately simple: for each 2-byte unit it takes the first
// copy nibble (in a chosen order) whose source unit, already encoded, holds
// the same bytes, else nibble 0 and the two bytes go to the pixel stream. It
// never refers outside the picture: a source must lie in the same stored line
// or a line above, at a byte position of 0 or more. That makes its output
// well-formed data that every decoder should read the same way, so the tests
// compare decoded pixels with the encoder's input.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

using Bytes = std::vector<uint8_t>;

struct Rgb {
  uint8_t red, green, blue;
};

// One MAG picture as the decoder hands it back: stored lines top-down, each
// of rowBytes() bytes. At 4 bits a byte holds two pixels, the left one in the
// high nibble.
struct MagPicture {
  int depth = 4;  // 4 or 8 bits per pixel
  uint16_t x0 = 0, y0 = 0;
  uint16_t x1 = 7, y1 = 0;  // inclusive edges
  // Screen mode byte. Bit 7 is written from `depth`; bit 0 shows each stored
  // line twice; the other bits are written as given.
  uint8_t mode = 0;
  std::vector<Rgb> palette;  // up to 16 or 256 entries; missing ones are black
  std::string comment;       // must not hold 0x1A
  Bytes pixels;              // lines() * rowBytes() bytes

  // The stored area widened to whole 4-byte cells.
  int left() const;
  int right() const;  // exclusive
  int width() const { return right() - left(); }
  int lines() const { return y1 - y0 + 1; }
  int rowBytes() const { return width() * depth / 8; }
  int cells() const { return rowBytes() / 4; }
  uint8_t modeByte() const;

  // Sets x1 and y1 for a picture of `width` pixels from x0 and `lines` stored
  // lines from y0, and sizes `pixels` to match (zero bytes).
  void resize(int width, int lines);
  uint8_t* line(int n) { return pixels.data() + static_cast<size_t>(n) * rowBytes(); }
};

// Where the data goes and what the header says about it.
struct MagLayout {
  Bytes junk;  // written between the 0x1A and the header's 0 byte; no 0 bytes
  // Order of the streams after the palette: 0 flag A, 1 flag B, 2 pixels.
  std::array<int, 3> order = {0, 1, 2};
  // Replace the offsets written into the header (counted from the header's
  // 0 byte), whatever the streams' real places are.
  std::optional<uint32_t> flagAOffset, flagBOffset, pixelOffset;
};

// How the encoder picks copy nibbles.
struct MagChoice {
  // Nibbles tried in this order; empty means 1 to 15. A nibble left out is
  // never used, so {} with `noCopies` gives a picture of new pixels only.
  std::vector<int> order;
  int force = 0;  // 1..15: this nibble wherever its source matches, before `order`
  bool noCopies = false;
};

struct MagStreams {
  Bytes flagA, flagB, pixels;
};

// Byte positions in the file of the parts that tests truncate or point at.
struct MagPlacement {
  uint32_t commentEnd = 0;  // the 0x1A
  uint32_t header = 0;      // the header's 0 byte, H
  uint32_t palette = 0;
  uint32_t flagA = 0, flagB = 0, pixels = 0;
};

struct MagEncoded {
  Bytes file;
  MagStreams streams;
  MagPlacement at;
  std::array<int, 16> nibbleUses{};  // units encoded with each nibble
};

// The copy-position table: bytes to the left (dx <= 0) and stored lines up.
struct MagCopy {
  int dx, dy;
};
MagCopy magCopyFrom(int nibble);

MagEncoded encodeMag(const MagPicture& picture,
                     const MagChoice& choice = {},
                     const MagLayout& layout = {});

// The flag and pixel streams of `picture` without the file around them.
MagStreams encodeMagStreams(const MagPicture& picture,
                            const MagChoice& choice,
                            std::array<int, 16>* nibbleUses = nullptr);

// Flag streams A and B for the flag bytes of `cells` cells a line, given line
// after line from the top (not yet XORed with the line above).
MagStreams packMagFlags(int cells, const Bytes& flagBytes);

// A file from the header fields of `picture` (its pixels are not used) and
// streams given as they are, for hand-built and damaged cases.
Bytes assembleMag(const MagPicture& picture,
                  const MagStreams& streams,
                  const MagLayout& layout = {},
                  MagPlacement* placement = nullptr);

// A straightforward decoder of well-formed MAG data into stored lines
// top-down, used to cross-check real files. Copies whose source lies left of
// the line start or above the first line are counted in `outsideCopies` (and
// give 0 bytes). False when the data is not MAG.
struct MagReference {
  MagPicture picture;  // header fields, palette and pixels; comment not kept
  int outsideCopies = 0;
};
bool decodeMagReference(const Bytes& file, MagReference* out);

// The bytes of one output row (counted from the top) of a bottom-up pixel
// block with rows of `rowBytes` bytes and `rows` rows.
Bytes dibRow(const Bytes& block, int rowBytes, int rows, int row);

// 64-bit FNV-1a of a byte string.
uint64_t fnv1a64(const Bytes& bytes);

}  // namespace testing_support
