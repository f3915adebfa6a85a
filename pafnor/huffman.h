// The static-Huffman code tables of "-lh4-", "-lh5-", "-lh6-" (and of
// "-lh3-" and the fixed position code of "-lh1-"): canonical codes, shorter
// codes first and equal lengths in symbol order, looked up by the next 12
// (characters) or 8 (small alphabets) bits, with binary trees in left/right
// for the longer codes.
#pragma once

#include <cstdint>

#include "decoder.h"

namespace pafnor {

struct HuffmanTables {
  static constexpr unsigned kCharSymbols = 510;
  static constexpr unsigned kNodes = 1019;

  uint16_t left[kNodes] = {};
  uint16_t right[kNodes] = {};
  uint8_t charLength[kCharSymbols] = {};
  uint8_t smallCodeLength[128] = {};
  uint16_t charTable[4096] = {};
  uint16_t smallCodeTable[256] = {};
  // False while a table holds no code: never built, built from lengths that
  // are all 0, or a single symbol outside its alphabet. Decoding with it is
  // then damaged data, so no entry that was never filled is followed.
  bool charUsable = false;
  bool smallUsable = false;

  // Builds `table` (2^tableBits entries) from nchar lengths. False when the
  // lengths are not exactly one complete code (or one is above 16); *empty
  // when they are all 0, the table then left as it was.
  bool build(unsigned nchar, const uint8_t* lengths, unsigned tableBits, uint16_t* table,
             bool* empty);

  // One symbol through `table`: below nchar its length is consumed; at or
  // above, the table's bits are consumed and the tree walked. -1 when the
  // walk does not end in a symbol.
  int decode(BitReader& bits, const uint16_t* table, unsigned tableBits, const uint8_t* lengths,
             unsigned nchar) const {
    bits.ensure(32);
    unsigned j = table[bits.bitBuf() >> (16 - tableBits)];
    if (j < nchar) {
      bits.drop(lengths[j]);
      return static_cast<int>(j);
    }
    bits.drop(tableBits);
    const int symbol = follow(bits.bitBuf(), j, nchar);
    if (symbol < 0 || lengths[symbol] < tableBits) return -1;
    bits.drop(lengths[symbol] - tableBits);
    return symbol;
  }

  // The tree part of decode() on bits held in `window` (from bit 63 down,
  // at least 32 of them), from the node `j` that the table's entry gave,
  // consuming none: the symbol with its length in *used, or -1.
  int walk(uint64_t window, unsigned j, unsigned tableBits, const uint8_t* lengths, unsigned nchar,
           unsigned* used) const {
    const int symbol = follow(static_cast<uint32_t>(window >> (48 - tableBits)) & 0xFFFF, j, nchar);
    if (symbol < 0 || lengths[symbol] < tableBits) return -1;
    *used = lengths[symbol];
    return symbol;
  }

  // From node `j` down the tree, one of the 16 bits of `buf` a step from
  // bit 15: the symbol reached, or -1 when the bits or the nodes run out.
  int follow(uint32_t buf, unsigned j, unsigned nchar) const {
    uint32_t mask = 0x8000;
    while (j >= nchar) {
      if (mask == 0 || j >= kNodes) return -1;
      j = (buf & mask) ? right[j] : left[j];
      mask >>= 1;
    }
    return static_cast<int>(j);
  }

  // Fills a table so that every lookup gives `symbol` with no bits consumed.
  void single(uint16_t* table, unsigned entries, unsigned symbol);
};

// "-lh4-", "-lh5-", "-lh6-": blocks of codes, each led by its code tables.
class StaticHuffmanDecoder final : public LhaDecoder {
 public:
  StaticHuffmanDecoder(frame::InputStream& in, const LhaHeader& header,
                       const MethodSettings& settings, uint16_t positionCodes,
                       uint16_t positionCountBits)
      : LhaDecoder(in, header, settings),
        positionCodes_(positionCodes),
        positionCountBits_(positionCountBits) {}

  // Defined beside the decoding steps, so that the frame loop inlines them.
  int16_t extract(frame::MemberOutput& output, const frame::Progress& progress) override;

  void beginDecoding() {
    bits_.initBits();
    blockRemaining_ = 0;
  }
  unsigned decodeChar();
  uint32_t decodePosition();
  // Symbols of the current block, each decoded and copied in one step over
  // local state, while the input buffer holds eight bytes more, the output
  // stays short of the dictionary's end and of `size`, and the tables are
  // sound; it stops before any other symbol, which decodeChar then reads.
  void decodeRun(uint64_t size);

  // A table's entries with each symbol's length beside it (symbol | length
  // << 10), or a node to walk from (node | kWalk): one look-up a symbol.
  static constexpr uint16_t kWalk = 0x8000;
  static void pack(const uint16_t* table, unsigned entries, const uint8_t* lengths, unsigned nchar,
                   uint16_t* packed);

  // Cleared by the tests that compare the run with the symbol-by-symbol
  // decoding; always set in the module.
  static inline bool wideRoute = true;

 private:
  void readBlockHead();
  void readSmallCodeLengths(unsigned nn, unsigned nbit, unsigned zeroRunAt);
  void readCharLengths();
  void fail() { decoderStatus_ = ResultBrokenData; }

  uint16_t positionCodes_;
  uint16_t positionCountBits_;
  uint16_t blockRemaining_ = 0;
  HuffmanTables t_;
  // The character and position tables packed for decodeRun.
  uint16_t charPacked_[4096];
  uint16_t positionPacked_[256];
};

}  // namespace pafnor
