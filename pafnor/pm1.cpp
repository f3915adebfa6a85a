// "-pm1-": fixed codes whose reach grows with the output.
#include <cstring>

#include "pm1trees.h"
#include "pmarc.h"

namespace pafnor {
namespace {

struct Range {
  uint16_t base;
  uint8_t bits;
};

// Literal ranks: six ranges, chosen through the member's rank tree.
constexpr Range kRanks[6] = {{0, 4}, {16, 4}, {32, 5}, {64, 6}, {128, 6}, {192, 6}};


// Copy distances: a base and a full width. Forms 3 to 5 start narrower,
// at 8 bits, and widen as the output grows, each as far as the bytes
// behind the base need.
struct DistanceForm {
  uint16_t base;
  uint8_t bits;
  bool widens;
};
constexpr DistanceForm kDistances[6] = {{0, 6, false}, {64, 8, false},  {0, 6, false},
                                        {64, 9, true}, {576, 11, true}, {2624, 13, true}};

constexpr unsigned kLongestRun = 216;

}  // namespace

Pm1Decoder::Pm1Decoder(frame::InputStream& in,
                       const LhaHeader& header,
                       const MethodSettings& settings)
    : PmarcDecoder(in, header, settings) {
  // At level 1 the packed size counts the extended headers before the data.
  uint64_t bytes = header.packedSize;
  if (header.level == 1)
    bytes = bytes > header.extendedSize ? bytes - header.extendedSize : 0;
  bitsLeft_ = bytes * 8;
}

// Lengths of literal runs, 1 to 216, and of copies of forms 2 to 5, 3 to
// 244: a short field whose top value escapes to the next.
unsigned Pm1Decoder::runLength() {
  unsigned x = take(2);
  if (x < 3)
    return x + 1;
  x = take(3);
  if (x < 7)
    return x + 4;
  x = take(4);
  if (x < 14)
    return x + 11;
  if (x == 14)
    return take(6) + 25;
  return take(7) + 89;
}

unsigned Pm1Decoder::copyLength() {
  unsigned x = take(2);
  if (x < 3)
    return x + 3;
  x = take(3);
  if (x < 5)
    return x + 6;
  if (x == 5)
    return take(2) + 11;
  if (x == 6)
    return take(3) + 15;
  x = take(6);
  if (x < 62)
    return x + 23;
  if (x == 62)
    return take(5) + 85;
  return take(7) + 117;
}

void Pm1Decoder::chooseRankTree(unsigned index) {
  // Every 5-bit lookup finds the leaf its bits begin with; tree 31 leaves
  // the table at range 0, length 0.
  std::memset(rankLookup_, 0, sizeof rankLookup_);
  const char* p = kRankTrees[index];
  while (*p != 0) {
    unsigned code = 0, length = 0;
    for (; *p == '0' || *p == '1'; ++p, ++length)
      code = code << 1 | static_cast<unsigned>(*p - '0');
    const unsigned range = static_cast<unsigned>(*p++ - 'a');
    if (*p == ' ')
      ++p;
    const unsigned first = code << (5 - length), count = 1u << (5 - length);
    for (unsigned i = 0; i < count; ++i)
      rankLookup_[first + i] = static_cast<uint8_t>(length << 4 | range);
  }
}

unsigned Pm1Decoder::literal() {
  bits_.ensure(16);
  unsigned next = bits_.peek(5);
  if (bitsLeft_ < 5)
    next &= ~((1u << (5 - bitsLeft_)) - 1) & 0x1F;
  const uint8_t leaf = rankLookup_[next];
  const unsigned length = leaf >> 4;
  bits_.drop(length);
  bitsLeft_ = bitsLeft_ > length ? bitsLeft_ - length : 0;
  const Range& r = kRanks[leaf & 0x0F];
  return byteOfRank(r.base + take(r.bits));
}

// The copy's form comes from a small tree whose branches open as the
// output grows: forms 0 and 2 from the start, 1 and 3 after 64 bytes, 4
// after 576, 5 after 2,624. A branch not yet open takes no bit.
unsigned Pm1Decoder::copyCommand() {
  const uint64_t done = decodedCount_;
  auto bitAfter = [&](uint64_t threshold, unsigned before) {
    return done >= threshold ? take(1) : before;
  };
  unsigned form;
  if (take(1) == 0) {
    form = bitAfter(576, 0) != 0 ? 4 : bitAfter(64, 0);
  } else if (bitAfter(64, 1) == 0) {
    form = 3;
  } else {
    form = bitAfter(2624, 1) != 0 ? 2 : 5;
  }
  const unsigned length = form < 2 ? 2 : copyLength();
  const DistanceForm& f = kDistances[form];
  unsigned width = f.bits;
  if (f.widens) {
    width = 8;
    while (width < f.bits && f.base + (uint64_t{1} << width) <= done)
      ++width;
  }
  const uint32_t distance = f.base + take(width);
  // No copy reaches before the first byte of the member.
  if (distance >= done)
    return fail();
  return copy(length, distance);
}

unsigned Pm1Decoder::decodeChar() {
  takeInCopy();
  if (!started_) {
    chooseRankTree(take(5));
    started_ = true;
  }
  if (literalsLeft_ == 0) {
    if (copyFollows_) {
      copyFollows_ = false;
      return copyCommand();
    }
    if (take(1) == 0)
      return copyCommand();
    literalsLeft_ = runLength();
    copyFollows_ = literalsLeft_ != kLongestRun;
  }
  --literalsLeft_;
  return literal();
}

int16_t Pm1Decoder::extract(frame::MemberOutput& output, const frame::Progress& progress) {
  return runFrame(*this, output, progress);
}

}  // namespace pafnor
