// "-pm1-" and "-pm2-", the compressing methods of PMarc (MSX). Both code
// literals not as byte values but as their rank in a list of the byte
// values ordered by last use (every byte written, copied ones too, moves to
// the front), and copies as a length and a distance back into the output.
//
// "-pm2-" (8 KB history): a Huffman code of up to 31 symbols chooses
// between 8 literal rank ranges and 23 copy forms; copy distances of most
// forms take their width from a second code of up to 8 symbols. The codes
// are sent at the start and again after 1, 2, 4 and 8 KB of output and then
// every 4 KB (from 4 KB on only when a flag bit says so), the distance code
// covering more widths each time.
//
// "-pm1-" (16 KB history): fixed codes. A 5-bit header picks one of 32
// small trees for the literal rank ranges; a flag bit starts either a copy
// or a run of 1 to 216 literals that a copy follows (unless the run was
// 216 long). The copy's distance forms and their widths grow with the
// output, so that no code reaches before its first byte.
//
// Both run on the LHA frame: decodeChar gives literals and copy lengths
// (plus lengthOffset 254), decodePosition the distance less 1; the bytes a
// copy wrote are folded into the recency list at the next decodeChar.
#pragma once

#include <cstdint>

#include "decoder.h"

namespace pafnor {

// The 256 byte values in order of last use, as a ring of links. At the
// start the printable ASCII range leads, then the control codes, then
// 0xA0-0xDF, 0x80-0x9F and 0xE0-0xFF.
class RecentBytes {
 public:
  RecentBytes();
  // The value of rank k, 0 the most recent; the far half is walked from
  // the other end of the ring.
  uint8_t at(unsigned k) const {
    unsigned b = front_;
    if (k < 128) {
      while (k-- > 0)
        b = older_[b];
    } else {
      for (k = 256 - k; k > 0; --k)
        b = newer_[b];
    }
    return static_cast<uint8_t>(b);
  }
  void use(uint8_t b) {
    if (b == front_)
      return;
    older_[newer_[b]] = older_[b];
    newer_[older_[b]] = newer_[b];
    const uint8_t oldest = newer_[front_];
    older_[b] = front_;
    newer_[b] = oldest;
    older_[oldest] = b;
    newer_[front_] = b;
    front_ = b;
  }

 private:
  uint8_t older_[256];
  uint8_t newer_[256];
  uint8_t front_;
};

// A prefix code of up to 31 symbols, canonical (shorter codes first, equal
// lengths in symbol order), read one bit at a time; or a single symbol that
// takes no bits. A set that over-fills the code space, or that was never
// sent, is kept as unusable: decoding with it is damaged data. Codes an
// incomplete set leaves unassigned decode as damaged data too.
class SmallCode {
 public:
  static constexpr unsigned kMaxSymbols = 31;
  static constexpr unsigned kMaxLength = 31;

  void build(const uint8_t* lengths, unsigned count);
  void single(unsigned symbol) {
    single_ = static_cast<int>(symbol);
    usable_ = true;
  }
  void clear() { usable_ = false; }
  // The symbol, or -1.
  int decode(BitReader& bits) const;

 private:
  uint8_t countOf_[kMaxLength + 1] = {};
  uint8_t symbols_[kMaxSymbols] = {};
  unsigned longest_ = 0;
  int single_ = -1;
  bool usable_ = false;
};

// What both methods share: the recency list and the copy it has still to
// take in.
class PmarcDecoder : public LhaDecoder {
 public:
  using LhaDecoder::LhaDecoder;

 protected:
  // A literal: the byte of that rank, which moves to the front.
  unsigned byteOfRank(unsigned rank) {
    const uint8_t b = recent_.at(rank);
    recent_.use(b);
    return b;
  }
  // A copy, for the frame: decodeChar's answer; decodePosition gives the
  // distance.
  unsigned copy(unsigned length, uint32_t distanceLess1) {
    pendingCopy_ = length;
    distance_ = distanceLess1;
    return length + lengthOffset_;
  }
  // The bytes of the last copy, now in the dictionary, into the list.
  void takeInCopy() {
    if (pendingCopy_ == 0)
      return;
    const uint32_t mask = (uint32_t{1} << dictionaryBits_) - 1;
    uint32_t at = (dictionaryPos_ - pendingCopy_) & mask;
    for (; pendingCopy_ > 0; --pendingCopy_, at = (at + 1) & mask)
      recent_.use(dictionary_[at]);
  }
  unsigned fail() {
    decoderStatus_ = ResultBrokenData;
    return 0;
  }

  RecentBytes recent_;
  uint32_t distance_ = 0;

 private:
  unsigned pendingCopy_ = 0;
};

class Pm2Decoder final : public PmarcDecoder {
 public:
  using PmarcDecoder::PmarcDecoder;
  int16_t extract(frame::MemberOutput& output, const frame::Progress& progress) override;
  void beginDecoding() { bits_.initBits(); }
  unsigned decodeChar();
  uint32_t decodePosition() { return distance_; }

 private:
  void rebuild();
  void readCodeTree();
  void readOffsetTree(unsigned symbols);

  SmallCode code_;
  SmallCode offsets_;
  bool needOffsets_ = false;
  unsigned stage_ = 0;
  uint64_t nextRebuild_ = 0;
};

// Past the end of its packed data a "-pm1-" member reads zero bits,
// whatever bytes follow (archives rely on it: their last codes run past
// the data), so the decoder counts the bits it takes.
class Pm1Decoder final : public PmarcDecoder {
 public:
  Pm1Decoder(frame::InputStream& in, const LhaHeader& header, const MethodSettings& settings);
  int16_t extract(frame::MemberOutput& output, const frame::Progress& progress) override;
  void beginDecoding() { bits_.initBits(); }
  unsigned decodeChar();
  uint32_t decodePosition() { return distance_; }

 private:
  void chooseRankTree(unsigned index);
  unsigned literal();
  unsigned copyCommand();
  unsigned runLength();
  unsigned copyLength();
  // getBits, with zeros for the bits past the packed data.
  unsigned take(unsigned n) {
    const unsigned v = bits_.getBits(n);
    if (bitsLeft_ >= n) {
      bitsLeft_ -= n;
      return v;
    }
    const auto real = static_cast<unsigned>(bitsLeft_);
    bitsLeft_ = 0;
    return real == 0 ? 0 : v & ~((1u << (n - real)) - 1);
  }

  uint64_t bitsLeft_;

  // The chosen rank tree, looked up by the next 5 bits: range index in the
  // low nibble, code length in the high one.
  uint8_t rankLookup_[32] = {};
  bool started_ = false;
  bool copyFollows_ = false;
  unsigned literalsLeft_ = 0;
};

}  // namespace pafnor
