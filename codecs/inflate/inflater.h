// Inflate: the deflate format of RFC 1951, and Deflate64 (ZIP method 9),
// its variant with a 64 KB window: length code 285 is base 3 with 16 extra
// bits, and distance codes 30 and 31 are 32,769 and 49,153 with 14 extra
// bits each.
//
// The decoder reads through a BitReader and writes into an OutputArea; it
// knows nothing of where the bytes go. Its tables (about 26 KB) live in the
// object, which is meant to sit in a working block of its owner.
#pragma once

#include <cstdint>

#include "bitreader.h"
#include "huffman.h"
#include "output.h"

namespace flate {

enum class Mode { Deflate, Deflate64 };

class Inflater {
 public:
  explicit Inflater(Mode mode = Mode::Deflate) : mode_(mode) {}

  // Decodes the blocks of one stream up to and including the final block.
  // ResultOk, ResultBrokenData (damaged data, or data that ends too soon),
  // or the output's failure when its settle() asked to stop.
  int16_t run(BitReader& reader, OutputArea& output);

  // The window a Deflate64 stream can reach back over; 32 KB for deflate.
  static constexpr uint32_t kWindow64 = 65536;

 private:
  // The first-level bits of literal/length tables with literal pairs, and
  // without (the capacity of the wider one covers both).
  static constexpr unsigned kLiteralRoot = 12;
  static constexpr unsigned kPlainLiteralRoot = 11;
  static_assert(tableCapacity(288, kPlainLiteralRoot, 15, true) <= tableCapacity(288, kLiteralRoot, 15, true));
  static constexpr unsigned kDistanceRoot = 8;
  static constexpr unsigned kLiteralCapacity = tableCapacity(288, kLiteralRoot, 15, true);
  static constexpr unsigned kDistanceCapacity = tableCapacity(32, kDistanceRoot, 15, false);

  struct Tables {
    uint32_t literal[kLiteralCapacity];
    uint32_t distance[kDistanceCapacity];
    unsigned literalRoot = 0;
    unsigned distanceRoot = 0;
  };

  int16_t storedBlock();
  int16_t fixedBlock();
  int16_t dynamicBlock();
  int16_t decodeCodes(const Tables& tables);
  int16_t decodeSlow(const Tables& tables, bool* endOfBlock);

  Mode mode_;
  BitReader* reader_ = nullptr;
  OutputArea* output_ = nullptr;
  Tables fixed_;
  Tables dynamic_;
  bool fixedBuilt_ = false;
};

}  // namespace flate
