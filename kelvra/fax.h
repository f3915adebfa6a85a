// The CCITT bilevel compressions: modified Huffman (2), Group 3 (3, one- or
// two-dimensional after T4Options) and Group 4 (4). A segment's rows come
// out as packed rows of 1 bit a pixel, most significant bit first, a white
// run as 0 bits and a black run as 1 bits; the photometric interpretation
// then says how the bits look, as for uncompressed data.
//
//   modified Huffman  one-dimensional lines, each beginning on a byte
//                     boundary; no end-of-line codes
//   Group 3           lines optionally led by an end-of-line code (eleven or
//                     more 0 bits and a 1), which two-dimensional data
//                     follows with a bit: 1 for a one-dimensional line, 0
//                     for a two-dimensional one
//   Group 4           two-dimensional lines, no end-of-line codes
//
// A two-dimensional line is coded against the line above it (for the first
// line of a segment an all-white one): pass, horizontal and vertical mode
// codes place each colour change relative to the changes above.
//
// Rows are decoded one at a time as the writer takes them. A row that
// cannot be decoded (a code that is no code, a line longer or shorter than
// the segment, data that ends inside it) is delivered with what was
// decoded of it, the remaining rows are white, and readStatus() reports
// the failure: ResultBrokenData, or ResultUnknownFormat for a line in
// uncompressed mode, which is not decoded. The decoder never asks the
// stream for a byte that a code does not need, never reads past the data
// and never loops without end.
#pragma once

#include <cstdint>

#include "bytesource.h"
#include "pool.h"

namespace kelvra {

enum : uint16_t {
  kCompressionCcittRle = 2,
  kCompressionCcittFax3 = 3,
  kCompressionCcittFax4 = 4,
};

inline bool isFaxCompression(uint16_t compression) {
  return compression >= kCompressionCcittRle && compression <= kCompressionCcittFax4;
}

enum class FaxCoding { ModifiedHuffman, Group3, Group3TwoDimensional, Group4 };

// The coding of a compression and its options tag (T4Options for 3, bit 0:
// two-dimensional).
FaxCoding faxCodingOf(uint16_t compression, uint32_t t4Options);

class FaxSource final : public ByteSource {
 public:
  // The source and its lines in `pool`, for segments `width` pixels wide
  // (at least 1); null when the pool cannot supply them.
  static FaxSource* make(frame::BlockPool& pool, uint32_t width, FaxCoding coding);

  // A fresh segment at the stream's position. `reverseBits` reads every
  // byte with its bits in reverse order (fill order 2).
  void start(frame::InputStream& in, bool reverseBits);

  void read(uint8_t* out, uint32_t count) override;
  void skip(uint64_t count) override;
  int16_t readStatus() const override { return failure_; }

 private:
  FaxSource(uint32_t width, FaxCoding coding, int32_t* lines, uint8_t* row, uint64_t* marks);

  // Bit reader. `bits_` holds `count_` unread bits of the data, the next
  // one in bit 63, zeros below them; only whole bytes are added, so
  // count_ % 8 is what is left of the last byte taken. Bytes come from the
  // stream's buffer; the stream is asked for more (which refills its
  // buffer, or finds the end of the data) only when a code needs more bits
  // than are held. Past the end of the data no bits are added at all: a
  // code that would need them is the end of the segment's data.
  void fillFromBuffer();
  bool more();  // at least one more byte held; false at the end of the data
  uint32_t peek(int n) const { return static_cast<uint32_t>(bits_ >> (64 - n)); }
  void consume(int n) {  // n < 64
    bits_ <<= n;
    count_ -= n;
  }
  void consumeMany(int n) {  // n <= count_, up to 64
    bits_ = n < 64 ? bits_ << n : 0;
    count_ -= n;
  }

  // One row into `changes` (the positions where the colour changes, white
  // to black first), then drawn into `out`; false (failure_ set) when it
  // cannot be decoded.
  bool decodeRow(uint8_t* out);
  // The first n changes of `current_` drawn as a packed row.
  void draw(uint32_t n, uint8_t* out);
  bool startLine(bool* twoDimensional);
  bool decodeOneDimensional(int32_t* changes, uint32_t* count);
  bool decodeTwoDimensional(const int32_t* reference, int32_t* changes, uint32_t* count);
  // One run of `black` or white pixels: its make-up codes and terminating
  // code; -1 on failure.
  int32_t readRun(bool black);
  bool fail(int16_t result) {
    failure_ = result;
    return false;
  }

  frame::InputStream* in_ = nullptr;
  uint64_t bits_ = 0;
  int count_ = 0;
  bool reverseBits_ = false;

  const uint32_t width_;
  const uint32_t rowBytes_;
  const FaxCoding coding_;
  // Two lines of changes, `lineRoom_` entries each: the reference line and
  // the line being decoded, which trade places after each row. Each ends
  // in entries holding width_ (the imaginary change past the last pixel).
  int32_t* reference_;
  int32_t* current_;
  uint32_t referenceCount_ = 0;
  uint8_t* row_;           // the row being handed out
  uint32_t rowTaken_ = 0;  // bytes of row_ handed out; rowBytes_: a new row is due
  uint64_t* marks_;        // draw()'s scratch
  int16_t failure_ = 0;
  // Group 3: whether the segment's first line began with an end-of-line
  // code (then every line must), not yet known (-1), or not (0).
  int8_t linesHaveCodes_ = -1;
};

}  // namespace kelvra
