// A small XLD4 encoder for the tests.
//
// Stage 2 turns pixel values (0 to 15) into symbols: runs of 4 or more
// become escapes (16, e, f repeating the current run value, or 16, 0, v, e,
// f setting it), shorter ones stay literal. Stage 1 packs the symbols with
// the format's dictionary coder: the longest known string, the entry it
// extends with the following symbol defined behind it, codes widened by
// code 1 whenever the next code would not fit. Its output is well-formed
// data, so decoded blocks must equal the encoder's input.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace testing_support {

using Bytes = std::vector<uint8_t>;

struct Xld4Stats {
  int codes = 0;
  int widestCode = 3;        // bits
  int entryJustDefined = 0;  // codes naming the entry the previous code defined
  int escapesKeepingValue = 0, escapesSettingValue = 0, literals = 0;
};

// Symbols of stage 2 for `values`.
Bytes xld4Stage2(const Bytes& values, Xld4Stats* stats = nullptr);

// Packed bytes of stage 1 for `symbols` (0 to 16). `endCode` writes a code 0
// after the last string; otherwise the packed bytes simply end.
Bytes xld4Stage1(const Bytes& symbols, bool endCode = true, Xld4Stats* stats = nullptr);

// The packed bytes of a block of `values` (both stages).
Bytes xld4Pack(const Bytes& values, Xld4Stats* stats = nullptr);

struct Xld4Colour {
  uint8_t red, green, blue;  // 0 to 15
};

struct Xld4Picture {
  std::array<Xld4Colour, 16> palette{};  // by entry number e, before the slot mapping
  bool extraBlock = false;               // bit 1 of header byte 4
  uint8_t flag3 = 0;                     // header byte 3, 0 or 1
  Bytes pixels = Bytes(640 * 400, 0);    // values 0 to 15, top row first
  int pairsPerBlock = 16000;
};

// Header bytes: "MAJYO" at 11, byte 1 zero, byte 3 and 4 as given.
Bytes xld4Header(uint8_t byte3, uint8_t byte4);

// One block: the length word, `ignored` bytes, (pixel blocks) the pair
// count, then the packed bytes.
Bytes xld4Block(const Bytes& packed, int ignored, int pairs = -1);

Bytes encodeXld4(const Xld4Picture& picture, Xld4Stats* stats = nullptr);

// Where each palette entry e lands in the colour table.
int xld4Slot(int e);

// The pixel block the decoder should hand back: 4-bit rows bottom-up and 4
// spare zero bytes.
Bytes xld4PixelBlock(const Bytes& pixels);

}  // namespace testing_support
