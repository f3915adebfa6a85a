// InflateDecoder: ZIP method 8, the deflate format of RFC 1951.
#pragma once

#include "decoder.h"
#include "huffman.h"

namespace drumel {

class InflateDecoder final : public ZipDecoder {
 public:
  using ZipDecoder::ZipDecoder;
  int16_t extract(frame::MemberOutput& output, const frame::Progress& progress) override;

  // Decodes the stream without output to find where it ends: *length
  // receives the bytes of data it used. ResultOk, ResultBrokenData or
  // ResultNoMemory.
  int16_t measure(uint64_t* length);

 private:
  static constexpr unsigned kLiteralRoot = 11;
  static constexpr unsigned kDistanceRoot = 8;
  static constexpr unsigned kLiteralCapacity = tableCapacity(288, kLiteralRoot, 15, true);
  static constexpr unsigned kDistanceCapacity = tableCapacity(32, kDistanceRoot, 15, false);

  struct Tables {
    uint32_t literal[kLiteralCapacity];
    uint32_t distance[kDistanceCapacity];
    unsigned literalRoot = 0;
    unsigned distanceRoot = 0;
  };

  int16_t run();
  int16_t storedBlock();
  int16_t fixedBlock();
  int16_t dynamicBlock();
  int16_t decodeCodes(const Tables& tables);
  int16_t decodeSlow(const Tables& tables, bool* endOfBlock);

  Tables fixed_;
  Tables dynamic_;
  bool fixedBuilt_ = false;
};

}  // namespace drumel
