// "-pm2-": adaptive code tables over a recency-ranked literal alphabet.
//
// Symbols of the main code: 0-7 a literal whose rank follows (base and
// width below); 8 + c a copy. Copy form c: c < 15 copies c + 2 bytes, 15-20
// a length from the table below; c = 0 has a 6-bit distance, 1-19 a
// distance whose width comes from the distance code (symbol 0: 6 bits,
// s > 0: s + 5 bits above 2^(s + 5)), and c = 20 repeats the last byte.
#include "pmarc.h"

namespace pafnor {
namespace {

struct Range {
  uint16_t base;
  uint8_t bits;
};

constexpr Range kRanks[8] = {{0, 3},  {8, 3},  {16, 4},  {32, 5},
                             {64, 5}, {96, 5}, {128, 6}, {192, 6}};
constexpr Range kLengths[6] = {{17, 3}, {25, 3}, {33, 5}, {65, 6}, {129, 7}, {256, 0}};
constexpr unsigned kLongestForm = 20;

}  // namespace

// Main code: a 5-bit symbol count n and a 3-bit shortest length m; m = 0
// is the single symbol n - 1. Otherwise a 3-bit width w and n lengths of w
// bits each, v > 0 meaning length m + v - 1. The distance code is needed
// once the copy forms with one are in the set (n >= 10), unless the single
// symbol is the last-byte repeat.
void Pm2Decoder::readCodeTree() {
  const unsigned n = bits_.getBits(5);
  const unsigned shortest = bits_.getBits(3);
  needOffsets_ = n >= 10 && !(n == 29 && shortest == 0);
  if (shortest == 0) {
    if (n == 0) {
      code_.clear();
    } else {
      code_.single(n - 1);
    }
    return;
  }
  const unsigned width = bits_.getBits(3);
  uint8_t lengths[SmallCode::kMaxSymbols];
  for (unsigned i = 0; i < n; ++i) {
    const unsigned v = bits_.getBits(width);
    lengths[i] = static_cast<uint8_t>(v == 0 ? 0 : shortest + v - 1);
  }
  code_.build(lengths, n);
}

// Distance code: 3-bit lengths for `symbols` widths; one used symbol is
// the single-symbol form.
void Pm2Decoder::readOffsetTree(unsigned symbols) {
  if (!needOffsets_)
    return;
  uint8_t lengths[8];
  unsigned used = 0, last = 0;
  for (unsigned i = 0; i < symbols; ++i) {
    lengths[i] = static_cast<uint8_t>(bits_.getBits(3));
    if (lengths[i] != 0) {
      ++used;
      last = i;
    }
  }
  if (used == 1) {
    offsets_.single(last);
  } else {
    offsets_.build(lengths, symbols);
  }
}

// The tables come at fixed points of the output: first (after a bit that
// carries nothing), after 1 KB, 2 KB, 4 KB, 8 KB and then every 4 KB; from
// 4 KB on a flag bit says whether anything is sent.
void Pm2Decoder::rebuild() {
  switch (stage_) {
    case 0:
      bits_.getBits(1);
      readCodeTree();
      readOffsetTree(5);
      nextRebuild_ = 1024;
      break;
    case 1:
      readOffsetTree(6);
      nextRebuild_ += 1024;
      break;
    case 2:
      readOffsetTree(7);
      nextRebuild_ += 2048;
      break;
    case 3:
      if (bits_.getBits(1))
        readCodeTree();
      readOffsetTree(8);
      nextRebuild_ += 4096;
      break;
    default:
      if (bits_.getBits(1)) {
        readCodeTree();
        readOffsetTree(8);
      }
      nextRebuild_ += 4096;
      break;
  }
  if (stage_ < 4)
    ++stage_;
}

unsigned Pm2Decoder::decodeChar() {
  takeInCopy();
  if (decodedCount_ >= nextRebuild_)
    rebuild();
  const int symbol = code_.decode(bits_);
  if (symbol < 0)
    return fail();
  if (symbol < 8) {
    const Range& r = kRanks[symbol];
    return byteOfRank(r.base + bits_.getBits(r.bits));
  }
  const unsigned form = static_cast<unsigned>(symbol) - 8;
  if (form > kLongestForm)
    return fail();
  unsigned length = form + 2;
  if (form >= 15) {
    const Range& r = kLengths[form - 15];
    length = r.base + bits_.getBits(r.bits);
  }
  if (form == kLongestForm)
    return copy(length, 0);
  unsigned width = 6, base = 0;
  if (form > 0) {
    const int s = offsets_.decode(bits_);
    if (s < 0)
      return fail();
    if (s > 0) {
      width = static_cast<unsigned>(s) + 5;
      base = 1u << width;
    }
  }
  return copy(length, base + bits_.getBits(width));
}

int16_t Pm2Decoder::extract(frame::MemberOutput& output, const frame::Progress& progress) {
  return runFrame(*this, output, progress);
}

}  // namespace pafnor
