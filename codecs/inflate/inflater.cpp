#include "inflater.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>

namespace flate {
namespace {

constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                      15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                      67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistanceBase[30] = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                        6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr uint8_t kLengthOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                      11, 4,  12, 3, 13, 2, 14, 1, 15};

// Literal/length symbols: 0-255 literals, 256 end of block, 257-285 lengths;
// 286 and 287 have codes but decode as invalid. Distance symbols 30 and 31
// likewise, except in Deflate64, which also gives 285 a length of 3 plus 16
// extra bits (up to 65,538, beyond what the fast loop copies) and 30 and 31
// distances that reach 64 KB back.
constexpr uint32_t kLongestFastLength = 258;

constexpr std::array<uint32_t, 288> makeLiteralTemplates(Mode mode) {
  std::array<uint32_t, 288> t{};
  for (uint32_t s = 0; s < 256; ++s)
    t[s] = entry::symbol(s, entry::kLiteral);
  t[256] = entry::symbol(0, entry::kEndOfBlock);
  for (uint32_t s = 257; s < 286; ++s)
    t[s] = entry::symbol(kLengthBase[s - 257], 0, kLengthExtra[s - 257]);
  if (mode == Mode::Deflate64)
    t[285] = entry::symbol(3, 0, 16);
  t[286] = t[287] = entry::kInvalid;
  return t;
}
constexpr std::array<uint32_t, 32> makeDistanceTemplates(Mode mode) {
  std::array<uint32_t, 32> t{};
  for (uint32_t s = 0; s < 30; ++s)
    t[s] = entry::symbol(kDistanceBase[s], 0, kDistanceExtra[s]);
  t[30] = t[31] = entry::kInvalid;
  if (mode == Mode::Deflate64) {
    t[30] = entry::symbol(32769, 0, 14);
    t[31] = entry::symbol(49153, 0, 14);
  }
  return t;
}
constexpr std::array<uint32_t, 19> makeLengthCodeTemplates() {
  std::array<uint32_t, 19> t{};
  for (uint32_t s = 0; s < 19; ++s)
    t[s] = entry::symbol(s, entry::kLiteral);
  return t;
}
constexpr std::array<uint32_t, 288> kLiteralTemplates[2] = {makeLiteralTemplates(Mode::Deflate),
                                                           makeLiteralTemplates(Mode::Deflate64)};
constexpr std::array<uint32_t, 32> kDistanceTemplates[2] = {makeDistanceTemplates(Mode::Deflate),
                                                           makeDistanceTemplates(Mode::Deflate64)};
constexpr auto kLengthCodeTemplates = makeLengthCodeTemplates();

// The fast loop runs while a whole step's input and output fit without
// checks. Between two checks of the limits there are at most three word
// refills (the one before the first step, in Deflate64 the one before a
// distance, and the one that ends a step), each taking up to 7 bytes and
// loading 8. A match of up to 258 bytes is written in 16-byte pieces,
// so up to 32 bytes past its end. A longer Deflate64 match leaves the loop and is copied
// with every check.
constexpr ptrdiff_t kInputMargin = 3 * 7 + 8;
constexpr ptrdiff_t kOutputMargin = 258 + 32;

inline void copy16(uint8_t* to, const uint8_t* from) {
  uint8_t v[16];
  std::memcpy(v, from, 16);
  std::memcpy(to, v, 16);
}

// A match at a distance under 16 in 16-byte pieces that step by the
// distance: each piece is read from where the one before was written, so
// the processor hands the stored bytes on to the load at once (a load that
// only partly overlaps a store still in flight waits for it), and pieces
// past the match's length are never written. Used where SSSE3 is missing.
struct SteppedCopies {
  static inline void nearMatch(uint8_t* out, uint32_t distance, uint32_t length) {
    uint8_t* const copyEnd = out + length;
    const uint8_t* from = out - distance;
    if (distance == 1) {
      const uint64_t v = uint64_t{*from} * 0x0101010101010101u;
      do {
        std::memcpy(out, &v, 8);
        std::memcpy(out + 8, &v, 8);
        std::memcpy(out + 16, &v, 8);
        std::memcpy(out + 24, &v, 8);
        out += 32;
      } while (out < copyEnd);
      return;
    }
    do {
      copy16(out, from);
      out += distance;
      from += distance;
    } while (out < copyEnd);
  }
};

#if defined(__x86_64__)
// The same with SSSE3: the distance's bytes repeated across 16 by one
// shuffle, then stored every whole number of periods (16 - 16 % distance
// bytes on) with no further load. The routine carries its own target, so
// the shared loop body stays plain; it is inlined only into the loop that
// is itself compiled for SSSE3 and chosen when the processor has it.
struct NearPattern {
  alignas(16) uint8_t order[16][16];
  uint8_t step[16];
};
constexpr NearPattern makeNearPattern() {
  NearPattern p{};
  for (unsigned d = 1; d < 16; ++d) {
    for (unsigned i = 0; i < 16; ++i)
      p.order[d][i] = static_cast<uint8_t>(i % d);
    p.step[d] = static_cast<uint8_t>(16 - 16 % d);
  }
  return p;
}
constexpr NearPattern kNearPattern = makeNearPattern();

struct ShuffledCopies {
  __attribute__((target("ssse3"))) static inline void nearMatch(uint8_t* out, uint32_t distance,
                                                                 uint32_t length) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(out - distance));
    const __m128i order = _mm_load_si128(reinterpret_cast<const __m128i*>(kNearPattern.order[distance]));
    const __m128i pattern = _mm_shuffle_epi8(bytes, order);
    const uint32_t step = kNearPattern.step[distance];
    uint8_t* const copyEnd = out + length;
    do {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), pattern);
      out += step;
    } while (out < copyEnd);
  }
};
#endif

// Copies a match of `length` (at most 258) from `distance` back, where the
// whole distance lies in the output, writing up to 32 bytes past its end.
// Pieces at least as far apart as they are wide never read bytes written by
// the same piece, so an overlapping match repeats its pattern as the format
// requires; nearer ones go to `Near`. Most matches are short.
template <class Near>
__attribute__((always_inline)) inline void copyMatchFast(uint8_t* out, uint32_t distance, uint32_t length) {
  if (distance < 16) {
    Near::nearMatch(out, distance, length);
    return;
  }
  const uint8_t* from = out - distance;
  uint8_t* const copyEnd = out + length;
  copy16(out, from);
  if (length > 16) {
    out += 16;
    from += 16;
    if (distance >= 32) {
      do {
        copy16(out, from);
        copy16(out + 16, from + 16);
        out += 32;
        from += 32;
      } while (out < copyEnd);
    } else {
      do {
        copy16(out, from);
        out += 16;
        from += 16;
      } while (out < copyEnd);
    }
  }
}

// The fast loop: bits, position and output live in locals (registers); it
// returns when a limit is reached (-2), at the end of the block (1), with a
// match too long for it in `length` and `distance` (2, Deflate64 only), or
// on an invalid code (ResultBrokenData).
struct FastState {
  uint64_t bits;
  unsigned count;
  const uint8_t* next;
  uint8_t* out;
  uint32_t length = 0;
  uint32_t distance = 0;
  bool zerosBeforeFloor = true;  // as OutputArea::zerosBeforeFloor
};

// Adds whole bytes of input above the `count` valid bits, leaving 56 to 63.
#define FLATE_REFILL()                \
  do {                                \
    bits |= load64(next) << count;    \
    next += (63 - count) >> 3;        \
    count |= 56;                      \
  } while (0)

template <bool kLongMatches, class Near>
__attribute__((always_inline)) inline int16_t fastLoopBody(FastState& s,
                                                           const uint8_t* inLimit,
                                                           uint8_t* outLimit,
                                                           const uint8_t* floor,
                                                           const uint32_t* literal,
                                                           unsigned literalRoot,
                                                           const uint32_t* distance,
                                                           unsigned distanceRoot) {
  const uint64_t literalMask = lowBits(literalRoot);
  const uint64_t distanceMask = lowBits(distanceRoot);
  uint64_t bits = s.bits;
  unsigned count = s.count;
  const uint8_t* next = s.next;
  uint8_t* out = s.out;
  int16_t outcome = -2;
  // The entry of the next code is looked up as soon as its bits are there,
  // before the refill (which adds bits above them only), so that the
  // look-ups of a run of literals follow each other without waiting.
  FLATE_REFILL();
  uint32_t e = literal[bits & literalMask];
  // Each turn starts just after a refill, with 56 bits or more held and the
  // entry of the next code in `e`.
  for (;;) {
    // Literals from the first level, single or paired, up to two on one
    // refill: each entry takes at most 12 of the bits.
    if (e & entry::kLiteral) {
      bits >>= entry::drop(e);
      count -= entry::drop(e);
      uint16_t v = static_cast<uint16_t>(entry::value(e));
      std::memcpy(out, &v, 2);
      out += 1 + ((e & entry::kPair) != 0);
      e = literal[bits & literalMask];
      if (e & entry::kLiteral) {
        bits >>= entry::drop(e);
        count -= entry::drop(e);
        v = static_cast<uint16_t>(entry::value(e));
        std::memcpy(out, &v, 2);
        out += 1 + ((e & entry::kPair) != 0);
        e = literal[bits & literalMask];
      }
      FLATE_REFILL();
      if (next > inLimit || out >= outLimit)
        break;
      continue;
    }
    if (e & entry::kLink) {
      bits >>= literalRoot;
      count -= literalRoot;
      e = literal[entry::value(e) + (bits & lowBits(entry::codeLength(e)))];
    }
    uint64_t saved = bits;
    bits >>= entry::drop(e);
    count -= entry::drop(e);
    if (e & entry::kLiteral) {
      *out++ = static_cast<uint8_t>(entry::value(e));
      FLATE_REFILL();
      if (next > inLimit || out >= outLimit)
        break;
      e = literal[bits & literalMask];
      continue;
    }
    if (e & entry::kExceptional) {
      outcome = (e & entry::kEndOfBlock) ? int16_t{1} : int16_t{ResultBrokenData};
      break;
    }
    const uint32_t length =
        entry::value(e) + static_cast<uint32_t>((saved & lowBits(entry::drop(e))) >> entry::codeLength(e));
    // A length code with its extra bits takes at most 20 bits, which leaves
    // the 28 of the longest distance. Deflate64's take up to 31 and 29: a
    // refill comes between them, after the look-up of the distance's first
    // level, whose bits are held already.
    e = distance[bits & distanceMask];
    if (kLongMatches)
      FLATE_REFILL();
    if (e & entry::kLink) {
      bits >>= distanceRoot;
      count -= distanceRoot;
      e = distance[entry::value(e) + (bits & lowBits(entry::codeLength(e)))];
    }
    saved = bits;
    bits >>= entry::drop(e);
    count -= entry::drop(e);
    if (e & entry::kInvalid) {
      outcome = ResultBrokenData;
      break;
    }
    const uint32_t dist =
        entry::value(e) + static_cast<uint32_t>((saved & lowBits(entry::drop(e))) >> entry::codeLength(e));
    if (kLongMatches && length > kLongestFastLength) {
      s.length = length;
      s.distance = dist;
      outcome = 2;
      break;
    }
    // The next code's entry and the refill go before the copy, so that they
    // overlap it rather than wait for its last branch.
    e = literal[bits & literalMask];
    FLATE_REFILL();
    if (dist > static_cast<uint64_t>(out - floor)) {
      if (!s.zerosBeforeFloor) {
        outcome = ResultBrokenData;
        break;
      }
      // Reaching before the first byte of output: zeros there.
      for (uint8_t* const copyEnd = out + length; out < copyEnd; ++out)
        *out = dist > static_cast<uint64_t>(out - floor) ? 0 : out[-int64_t{dist}];
    } else {
      copyMatchFast<Near>(out, dist, length);
      out += length;
    }
    if (next > inLimit || out >= outLimit)
      break;
  }
  s.bits = bits;
  s.count = count;
  s.next = next;
  s.out = out;
  return outcome;
}

#undef FLATE_REFILL

using FastLoop = int16_t (*)(FastState&,
                             const uint8_t*,
                             uint8_t*,
                             const uint8_t*,
                             const uint32_t*,
                             unsigned,
                             const uint32_t*,
                             unsigned);

template <bool kLongMatches>
int16_t fastLoopPlain(FastState& s,
                      const uint8_t* inLimit,
                      uint8_t* outLimit,
                      const uint8_t* floor,
                      const uint32_t* literal,
                      unsigned literalRoot,
                      const uint32_t* distance,
                      unsigned distanceRoot) {
  return fastLoopBody<kLongMatches, SteppedCopies>(s, inLimit, outLimit, floor, literal, literalRoot, distance,
                                    distanceRoot);
}

#if defined(__x86_64__)
// The same loop with the variable shifts and masks of BMI2, and the near
// copies of SSSE3 (which every processor with BMI2 has).
template <bool kLongMatches>
__attribute__((target("bmi,bmi2,ssse3"))) int16_t fastLoopBmi2(FastState& s,
                                                         const uint8_t* inLimit,
                                                         uint8_t* outLimit,
                                                         const uint8_t* floor,
                                                         const uint32_t* literal,
                                                         unsigned literalRoot,
                                                         const uint32_t* distance,
                                                         unsigned distanceRoot) {
  return fastLoopBody<kLongMatches, ShuffledCopies>(s, inLimit, outLimit, floor, literal, literalRoot, distance,
                                    distanceRoot);
}
#endif

// [0] deflate, [1] Deflate64.
struct FastLoops {
  FastLoop loop[2];
};

FastLoops chooseFastLoops() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("bmi2") && __builtin_cpu_supports("ssse3"))
    return {{fastLoopBmi2<false>, fastLoopBmi2<true>}};
#endif
  return {{fastLoopPlain<false>, fastLoopPlain<true>}};
}

const FastLoops kFastLoops = chooseFastLoops();

}  // namespace

int16_t Inflater::run(BitReader& reader, OutputArea& output) {
  reader_ = &reader;
  output_ = &output;
  for (;;) {
    reader.need(3);
    const uint32_t header = reader.take(3);
    if (reader.exhausted())
      return ResultBrokenData;
    int16_t result;
    switch (header >> 1) {
      case 0:
        result = storedBlock();
        break;
      case 1:
        result = fixedBlock();
        break;
      case 2:
        result = dynamicBlock();
        break;
      default:
        return ResultBrokenData;
    }
    if (result != ResultOk)
      return result;
    if (header & 1)
      return ResultOk;
  }
}

int16_t Inflater::storedBlock() {
  BitReader& r = *reader_;
  OutputArea& o = *output_;
  r.alignToByte();
  r.need(32);
  const uint32_t length = r.take(16);
  const uint32_t complement = r.take(16);
  if (r.exhausted() || length != (~complement & 0xFFFF))
    return ResultBrokenData;
  uint32_t left = length;
  while (left > 0 && r.count >= 8) {
    if (!o.put(static_cast<uint8_t>(r.take(8))))
      return o.failure;
    --left;
  }
  if (r.exhausted())
    return ResultBrokenData;
  if (r.count == 0)
    r.bits = 0;  // what it held was a copy of the bytes about to be copied
  while (left > 0) {
    if (r.next == r.end && !r.fillChunk())
      return ResultBrokenData;  // the data ends in the block
    if (o.out == o.end && !o.settle())
      return o.failure;
    const uint32_t run = std::min<uint32_t>(
        {left, static_cast<uint32_t>(r.end - r.next), static_cast<uint32_t>(o.end - o.out)});
    std::memcpy(o.out, r.next, run);
    o.out += run;
    r.next += run;
    left -= run;
    if (!o.symbolDone())
      return o.failure;
  }
  return o.symbolDone() ? int16_t{ResultOk} : o.failure;
}

int16_t Inflater::fixedBlock() {
  if (!fixedBuilt_) {
    uint8_t lengths[288];
    std::fill(lengths, lengths + 144, 8);
    std::fill(lengths + 144, lengths + 256, 9);
    std::fill(lengths + 256, lengths + 280, 7);
    std::fill(lengths + 280, lengths + 288, 8);
    const int m = mode_ == Mode::Deflate64;
    if (buildTable(lengths, 288, kLiteralTemplates[m].data(), kLiteralRoot, true, fixed_.literal,
                   kLiteralCapacity, &fixed_.literalRoot) != CodeSet::Complete)
      return ResultBrokenData;
    pairLiterals(fixed_.literal, fixed_.literalRoot);
    // Deflate64 uses all 32 five-bit distance codes; deflate 30 of them.
    const unsigned distances = m ? 32 : 30;
    std::fill(lengths, lengths + distances, 5);
    if (buildTable(lengths, distances, kDistanceTemplates[m].data(), kDistanceRoot, false, fixed_.distance,
                   kDistanceCapacity, &fixed_.distanceRoot) > CodeSet::Incomplete)
      return ResultBrokenData;
    fixedBuilt_ = true;
  }
  return decodeCodes(fixed_);
}

int16_t Inflater::dynamicBlock() {
  BitReader& r = *reader_;
  const int m = mode_ == Mode::Deflate64;
  r.need(14);
  const unsigned literals = 257 + r.take(5);
  const unsigned distances = 1 + r.take(5);
  const unsigned lengthCodes = 4 + r.take(4);
  if (literals > 288 || distances > 32)
    return ResultBrokenData;

  uint8_t lengths[288 + 32] = {};
  for (unsigned i = 0; i < lengthCodes; ++i)
    lengths[kLengthOrder[i]] = static_cast<uint8_t>(r.take(3));
  if (r.exhausted())
    return ResultBrokenData;
  uint32_t lengthTable[128];
  unsigned lengthRoot;
  if (buildTable(lengths, 19, kLengthCodeTemplates.data(), 7, true, lengthTable, 128,
                 &lengthRoot) != CodeSet::Complete)
    return ResultBrokenData;

  const unsigned total = literals + distances;
  unsigned last = 0;
  for (unsigned i = 0; i < total;) {
    r.need(7 + 7);
    const uint32_t e = lengthTable[r.peek(lengthRoot)];
    if (e & entry::kInvalid)
      return ResultBrokenData;
    r.drop(entry::drop(e));
    const unsigned symbol = entry::value(e);
    unsigned repeat = 1, value = symbol;
    if (symbol == 16) {
      repeat = 3 + r.take(2);
      value = last;
    } else if (symbol == 17) {
      repeat = 3 + r.take(3);
      value = last = 0;
    } else if (symbol == 18) {
      repeat = 11 + r.take(7);
      value = last = 0;
    } else {
      last = symbol;
    }
    if (r.exhausted() || i + repeat > total)
      return ResultBrokenData;
    std::fill(lengths + i, lengths + i + repeat, static_cast<uint8_t>(value));
    i += repeat;
  }
  // 0 to 15 by construction of the length code. Without pairs a narrower
  // first level is as quick to decode and quicker to build.
  const bool pairs = literalPairsPay(lengths, kLiteralRoot);
  if (buildTable(lengths, literals, kLiteralTemplates[m].data(), pairs ? kLiteralRoot : kPlainLiteralRoot, true,
                 dynamic_.literal, kLiteralCapacity, &dynamic_.literalRoot) != CodeSet::Complete)
    return ResultBrokenData;
  if (pairs)
    pairLiterals(dynamic_.literal, dynamic_.literalRoot);
  // An incomplete distance code is taken; a set with no distance code at all
  // is two invalid entries, so a length in that block fails.
  if (buildTable(lengths + literals, distances, kDistanceTemplates[m].data(), kDistanceRoot, false,
                 dynamic_.distance, kDistanceCapacity,
                 &dynamic_.distanceRoot) > CodeSet::Incomplete)
    return ResultBrokenData;
  return decodeCodes(dynamic_);
}

// One symbol with every check; used near the ends of the input and output.
int16_t Inflater::decodeSlow(const Tables& t, bool* endOfBlock) {
  BitReader& r = *reader_;
  OutputArea& o = *output_;
  r.need(15);
  uint32_t e = t.literal[r.peek(t.literalRoot)];
  if (e & entry::kLink) {
    r.drop(t.literalRoot);
    e = t.literal[entry::value(e) + r.peek(entry::codeLength(e))];
  }
  if (e & entry::kInvalid)
    return ResultBrokenData;
  const unsigned codeBits = entry::codeLength(e);
  r.drop(codeBits);
  if (r.exhausted())
    return ResultBrokenData;
  if (e & entry::kLiteral)
    return o.put(static_cast<uint8_t>(entry::value(e))) ? int16_t{ResultOk} : o.failure;
  if (e & entry::kEndOfBlock) {
    *endOfBlock = true;
    return ResultOk;
  }
  const unsigned lengthExtra = entry::drop(e) - codeBits;
  const uint32_t length = entry::value(e) + r.take(lengthExtra);

  r.need(15);
  e = t.distance[r.peek(t.distanceRoot)];
  if (e & entry::kLink) {
    r.drop(t.distanceRoot);
    e = t.distance[entry::value(e) + r.peek(entry::codeLength(e))];
  }
  if (e & entry::kInvalid)
    return ResultBrokenData;
  r.drop(entry::codeLength(e));
  const uint32_t distance = entry::value(e) + r.take(entry::drop(e) - entry::codeLength(e));
  if (r.exhausted())
    return ResultBrokenData;
  return o.copyMatch(distance, length) ? int16_t{ResultOk} : o.failure;
}

int16_t Inflater::decodeCodes(const Tables& t) {
  BitReader& r = *reader_;
  OutputArea& o = *output_;
  for (;;) {
    if (r.end - r.next < kInputMargin && !r.ended)
      r.fillChunk();
    if (r.end - r.next >= kInputMargin && o.end - o.out >= kOutputMargin && o.out < o.stop) {
      FastState state{r.bits, r.count, r.next, o.out};
      state.zerosBeforeFloor = o.zerosBeforeFloor;
      const int16_t outcome =
          kFastLoops.loop[mode_ == Mode::Deflate64](state, r.end - kInputMargin, std::min(o.stop, o.end - kOutputMargin + 1), o.floor,
                    t.literal, t.literalRoot, t.distance, t.distanceRoot);
      r.bits = state.bits;
      r.count = state.count;
      r.next = state.next;
      o.out = state.out;
      if (outcome == 1)
        return o.symbolDone() ? int16_t{ResultOk} : o.failure;
      if (outcome == ResultBrokenData)
        return ResultBrokenData;
      if (outcome == 2 && !o.copyMatch(state.distance, state.length))
        return o.failure;
      if (!o.symbolDone())
        return o.failure;
      continue;
    }
    bool endOfBlock = false;
    int16_t result = decodeSlow(t, &endOfBlock);
    if (result != ResultOk)
      return result;
    if (!o.symbolDone())
      return o.failure;
    if (endOfBlock)
      return ResultOk;
  }
}

}  // namespace flate
