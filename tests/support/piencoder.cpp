/*
 * Builds Pi files for tests and decodes them again, both around one pixel sequence: two lead rows
 * of alternating colours, then the picture, filled two pixels at a time. PiStreamWriter emits
 * single codes and records the pixels they stand for, GreedyEncoder decides which codes to emit by
 * comparing the wanted pixels with earlier ones, and assemblePi puts the header in front.
 * decodePiReference goes the other way with its own bit reader. A stream must begin with start(),
 * then a copy, and colour pairs may only follow a copy. Sample pictures are generated at the end.
 */
#include "piencoder.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <random>

namespace testing_support {
namespace {

// Row p of a fresh move-to-front table: p, p - 1, ... modulo n.
std::vector<uint8_t> freshTable(int colours) {
  // The mask does the modulo, so the number of colours must be a power of two. With 16 colours,
  // row 2 begins 2, 1, 0, 15, 14.
  std::vector<uint8_t> table(static_cast<size_t>(colours) * colours);
  for (int p = 0; p < colours; ++p)
    for (int i = 0; i < colours; ++i)
      table[p * colours + i] = static_cast<uint8_t>((p - i) & (colours - 1));
  return table;
}

// Reads entry i of row p and moves it to the front, shifting the entries before it back by one:
// taking entry 2 of 2, 1, 0, 15 returns 0 and leaves 0, 2, 1, 15. Encoder and decoder must make
// the same calls in the same order, or their tables drift apart and later indices mean other
// colours.
uint8_t take(std::vector<uint8_t>& table, int colours, int p, int i) {
  uint8_t* row = table.data() + p * colours;
  const uint8_t c = row[i];
  for (int j = i; j > 0; --j)
    row[j] = row[j - 1];
  row[0] = c;
  return c;
}

void putWordBE(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

}  // namespace

// Earlier content is lost: every pixel becomes 0.
void PiPicture::resize(int w, int h) {
  width = static_cast<uint16_t>(w);
  height = static_cast<uint16_t>(h);
  pixels.assign(static_cast<size_t>(w) * h, 0);
}

std::vector<PiColour> piColourTable(const PiPicture& p) {
  const int n = 1 << p.depth;
  std::vector<PiColour> table(n, PiColour{0, 0, 0});
  for (int i = 0; i < n; ++i) {
    // Mode bit 0x80 means that the file carries no palette and the default colours apply; without
    // it, entries beyond the given palette stay black.
    if (!(p.mode & 0x80)) {
      if (i < static_cast<int>(p.palette.size()))
        table[i] = p.palette[i];
    } else if (n == 16) {
      // Bit 1 of the index switches red, bit 2 green and bit 0 blue, and the upper eight entries
      // are the brighter ones. Index 10 is 1010 in binary, so it is pure red at 255; indices 0 and
      // 8 are both black.
      const uint8_t level = i < 8 ? 127 : 255;
      table[i] = PiColour{static_cast<uint8_t>(i & 2 ? level : 0),
                          static_cast<uint8_t>(i & 4 ? level : 0),
                          static_cast<uint8_t>(i & 1 ? level : 0)};
    } else {
      const uint8_t e[8] = {0, 40, 80, 120, 160, 192, 224, 255};
      const uint8_t f[4] = {0, 96, 176, 255};
      // The index splits into three bits of green, three of red and two of blue, from the top
      // down. Index 86 is 010 101 10: green 80, red 192, blue 176.
      table[i] = PiColour{e[(i >> 2) & 7], e[i >> 5], f[i & 3]};
    }
  }
  return table;
}

// Builds the pixel block expected from a decoder: rows bottom-up, each picture line used twice
// when doubled() holds, and four zero bytes after the last row.
Bytes piPixelBlock(const PiPicture& p) {
  const size_t rowSize = static_cast<size_t>(p.rowBytes());
  const int rows = p.outputRows();
  Bytes block(rowSize * rows + 4, 0);
  for (int r = 0; r < rows; ++r) {
    const int y = p.doubled() ? r / 2 : r;
    uint8_t* to = block.data() + (rows - 1 - r) * rowSize;
    for (int x = 0; x < p.width; ++x) {
      const uint8_t v = p.pixels[static_cast<size_t>(y) * p.width + x];
      // At 4 bits the even pixel takes the high half of the byte. The halves are combined with OR,
      // which relies on the block starting out as zeros.
      if (p.depth == 8)
        to[x] = v;
      else
        to[x / 2] |= static_cast<uint8_t>(x % 2 ? v : v << 4);
    }
  }
  return block;
}

// Maps a table index to the counter for its code, one class per prefix that colourCode can emit,
// so the limits here must match the branches there. Class 3 means indices 8 to 15 at depth 4, but
// only 8 to 11 at depth 8.
int piColourClass(int depth, int i) {
  if (i < 2)
    return 0;
  if (i < 4)
    return 1;
  if (i < 8)
    return 2;
  if (depth == 4)
    return 3;
  if (i < 12)
    return 3;
  if (i < 16)
    return 4;
  if (i < 32)
    return 5;
  if (i < 48)
    return 6;
  if (i < 64)
    return 7;
  return i < 128 ? 8 : 9;
}

// ---------------------------------------------------------------------------
// PiStreamWriter

PiStreamWriter::PiStreamWriter(int depth, int width, int height)
    : depth_(depth), width_(width), height_(height), colours_(1 << depth) {
  table_ = freshTable(colours_);
  // Two lead rows come before the picture. Pixels are put in pairs, so an odd total runs one past
  // the end, and the sequence has a spare element for it: a 3 by 3 picture ends at 15, and its
  // last pair fills elements 14 and 15.
  end_ = static_cast<size_t>(width) * (height + 2);
  sequence_.assign(end_ + 1, 0);
  next_ = 2 * static_cast<size_t>(width);
}

void PiStreamWriter::bit(unsigned b) {
  // Bits fill each byte from the top. A new byte starts as zero, so the unused end of the last one
  // is zero padding.
  if (bitCount_ % 8 == 0)
    bytes_.push_back(0);
  if (b)
    bytes_.back() |= static_cast<uint8_t>(0x80 >> (bitCount_ % 8));
  ++bitCount_;
}

void PiStreamWriter::bits(uint64_t v, int k) {
  for (int i = k - 1; i >= 0; --i)
    bit(static_cast<unsigned>(v >> i) & 1);
}

void PiStreamWriter::rawBits(uint64_t value, int count) {
  bits(value, count);
}

// Writes the prefix for the range holding table index i, then the offset in that range. Index 20
// at depth 8 is 01110 followed by 20 - 16 = 4 in four bits, 0100. The argument is a place in the
// move-to-front row, not a colour.
void PiStreamWriter::colourCode(int i) {
  ++counts_.colourCodes[piColourClass(depth_, i)];
  if (i < 2) {
    bit(1), bits(i, 1);
  } else if (i < 4) {
    bits(0, 2), bits(i - 2, 1);
  } else if (i < 8) {
    bits(2, 3), bits(i - 4, 2);
  } else if (depth_ == 4) {
    bits(3, 3), bits(i - 8, 3);
  } else if (i < 12) {
    bits(0b01100, 5), bits(i - 8, 2);
  } else if (i < 16) {
    bits(0b01101, 5), bits(i - 12, 2);
  } else if (i < 32) {
    bits(0b01110, 5), bits(i - 16, 4);
  } else if (i < 48) {
    bits(0b0111100, 7), bits(i - 32, 4);
  } else if (i < 64) {
    bits(0b0111101, 7), bits(i - 48, 4);
  } else if (i < 128) {
    bits(0b0111110, 7), bits(i - 64, 6);
  } else {
    bits(0b0111111, 7), bits(i - 128, 7);
  }
}

uint8_t PiStreamWriter::pixel(int64_t position) const {
  // A copy can reach back past the first lead row: at width 1 the first copy starts at 2 and may
  // go back 4. The alternation simply carries on there, even positions giving the first colour and
  // odd ones the second.
  if (position < 0)
    return sequence_[position & 1];
  return sequence_[static_cast<size_t>(position)];
}

void PiStreamWriter::put(uint8_t value) {
  sequence_[next_++] = value;
}

void PiStreamWriter::start(uint8_t c1, uint8_t c2) {
  int previous = 0;  // c1 comes from row 0, c2 from row c1
  for (uint8_t c : {c1, c2}) {
    const uint8_t* row = table_.data() + previous * colours_;
    const int i = static_cast<int>(std::find(row, row + colours_, c) - row);
    colourCode(i);
    take(table_, colours_, previous, i);
    previous = c;
  }
  // The colours alternate across both lead rows without restarting, so at width 3 the rows are c1
  // c2 c1 and c2 c1 c2.
  for (size_t k = 0; k < 2 * static_cast<size_t>(width_); ++k)
    sequence_[k] = k & 1 ? c2 : c1;
}

// How far back a copy position reads. Position 0 depends on the last two pixels: 2 when they are
// equal, otherwise 4. At width 1, position 3 would come to 0 and uses 1 instead.
size_t PiStreamWriter::distance(int position) const {
  const size_t w = static_cast<size_t>(width_);
  switch (position) {
    case 0:
      return pixel(static_cast<int64_t>(next_) - 1) == pixel(static_cast<int64_t>(next_) - 2) ? 2 : 4;
    case 1:
      return w;
    case 2:
      return 2 * w;
    case 3:
      return w > 1 ? w - 1 : 1;
    default:
      return w + 1;
  }
}

void PiStreamWriter::copy(int position, uint64_t pairs) {
  // Sending the previous position again announces colour pairs, so a copy must never repeat it.
  assert(position != previous_ && pairs >= 1);
  static const int kCodes[5][2] = {{0b00, 2}, {0b01, 2}, {0b10, 2}, {0b110, 3}, {0b111, 3}};
  bits(kCodes[position][0], kCodes[position][1]);
  ++counts_.copies[position];
  previous_ = position;
  if (pairs == 1) {
    bit(0);
    ++counts_.runOnes[0];
  } else {
    // The highest set bit k is sent as k ones and a zero, then the rest in k bits. Five pairs give
    // k = 2 and the code 110 01.
    int k = 63;
    while (!(pairs >> k & 1))
      --k;
    bits(~uint64_t{0}, k);
    bit(0);
    bits(pairs - (uint64_t{1} << k), k);
    ++counts_.runOnes[std::min(k, 32)];
  }
  // The distance is fixed once for the whole run, before any of its pixels are put, and the
  // decoder does the same.
  const size_t d = distance(position);
  for (uint64_t i = 0; i < pairs && !complete(); ++i) {
    // Both lines read next_ afresh, so the second may copy the pixel that the first has just put,
    // as happens at distance 1.
    put(pixel(static_cast<int64_t>(next_) - static_cast<int64_t>(d)));
    put(pixel(static_cast<int64_t>(next_) - static_cast<int64_t>(d)));
  }
}

void PiStreamWriter::colourPairs(const std::vector<std::array<uint8_t, 2>>& pairs) {
  assert(previous_ >= 0 && !pairs.empty());
  const int position = previous_;
  // Forgetting the position lets the next copy use any of the five, including the one just
  // repeated as the signal.
  previous_ = -1;
  static const int kCodes[5][2] = {{0b00, 2}, {0b01, 2}, {0b10, 2}, {0b110, 3}, {0b111, 3}};
  bits(kCodes[position][0], kCodes[position][1]);
  ++counts_.colourStretches;
  for (size_t n = 0; n < pairs.size(); ++n) {
    for (uint8_t c : pairs[n]) {
      // The row is chosen by the pixel just before, so the second colour of a pair is looked up in
      // the row of the first.
      const int previous = sequence_[next_ - 1];
      const uint8_t* row = table_.data() + previous * colours_;
      const int i = static_cast<int>(std::find(row, row + colours_, c) - row);
      assert(i < colours_);
      colourCode(i);
      put(take(table_, colours_, previous, i));
    }
    // A full picture ends the stretch without a continue bit. Otherwise a bit follows each pair:
    // three pairs that stop short of the end are followed by 1, 1 and 0.
    if (complete())
      return;
    const bool more = n + 1 < pairs.size();
    bit(more ? 1 : 0);
    ++(more ? counts_.continueBits : counts_.stopBits);
  }
}

Bytes PiStreamWriter::pixels() const {
  // Leaves out the lead rows and the spare pixel that an odd total may have filled.
  const size_t first = 2 * static_cast<size_t>(width_);
  return Bytes(sequence_.begin() + first, sequence_.begin() + end_);
}

Bytes PiStreamWriter::finish() const {
  return bytes_;
}

// ---------------------------------------------------------------------------
// The encoder

Bytes assemblePi(const PiPicture& p, const Bytes& codes, size_t* codeStart) {
  // The comment ends at the first 0x1A and the part after it at the first zero, so neither may
  // contain its own terminator if the file is to read back as given.
  Bytes b;
  b.reserve(64 + p.comment.size() + p.afterComment.size() + p.extension.size() + 768 +
            codes.size());
  b.push_back('P');
  b.push_back('i');
  b.insert(b.end(), p.comment.begin(), p.comment.end());
  b.push_back(0x1A);
  b.insert(b.end(), p.afterComment.begin(), p.afterComment.end());
  b.push_back(0);
  b.push_back(p.mode);
  b.push_back(p.xAspect);
  b.push_back(p.yAspect);
  b.push_back(static_cast<uint8_t>(p.depth));
  b.insert(b.end(), {'T', 'E', 'S', 'T'});  // ignored by readers
  putWordBE(b, static_cast<uint16_t>(p.extension.size()));
  b.insert(b.end(), p.extension.begin(), p.extension.end());
  putWordBE(b, p.width);
  putWordBE(b, p.height);
  if (!(p.mode & 0x80)) {
    // The palette in the file always has its full number of entries, so a shorter one is filled up
    // with black.
    const int n = p.depth == 8 ? 256 : 16;
    for (int i = 0; i < n; ++i) {
      const PiColour c = i < static_cast<int>(p.palette.size()) ? p.palette[i] : PiColour{0, 0, 0};
      b.insert(b.end(), {c.red, c.green, c.blue});
    }
  }
  // The offset of the first code byte lets a test cut or alter the codes without touching the
  // header.
  if (codeStart != nullptr)
    *codeStart = b.size();
  b.insert(b.end(), codes.begin(), codes.end());
  return b;
}

namespace {

class GreedyEncoder {
 public:
  GreedyEncoder(const PiPicture& p, const PiEncodeOptions& o)
      : p_(p), o_(o), w_(p.width), end_(static_cast<size_t>(p.width) * (p.height + 2)) {}

  PiStreamWriter run() {
    PiStreamWriter writer(p_.depth, p_.width, p_.height);
    // Position 0 or 2 must be enabled because the stream has to open with a copy. The lead colours
    // are the first two pixels, and both positions look back an even distance into the alternating
    // lead rows, so either one gets at least the first pair right.
    assert(o_.positions & 5);
    c1_ = p_.pixels[0];
    c2_ = p_.pixels.size() > 1 ? p_.pixels[1] : c1_;
    writer.start(c1_, c2_);
    while (!writer.complete()) {
      const size_t at = writer.next();
      const int previous = writer.previousPosition();
      int best = -1;
      uint64_t bestPairs = 0;
      choose(at, previous, &best, &bestPairs);
      // A run below the minimum is still taken when no position is remembered, since colour pairs
      // could not be announced then.
      if (best >= 0 && (bestPairs >= static_cast<uint64_t>(o_.minimumRun) || previous < 0)) {
        writer.copy(best, bestPairs);
        assert(writer.pixel(static_cast<int64_t>(writer.next()) - 1) == target(writer.next() - 1) ||
               writer.next() > end_);
        continue;
      }
      assert(previous >= 0);
      std::vector<std::array<uint8_t, 2>> pairs;
      size_t k = at;
      // At least one pair goes out, as colourPairs needs. The stretch then runs until some copy is
      // long enough, so the next round always finds one to follow it.
      do {
        pairs.push_back({target(k), target(k + 1)});
        k += 2;
      } while (k < end_ && !anyCopy(k));
      writer.colourPairs(pairs);
    }
    return writer;
  }

 private:
  // Pixel k of the sequence; beyond the picture any value does.
  uint8_t target(size_t k) const {
    if (k < 2 * w_)
      return k & 1 ? c2_ : c1_;
    if (k >= end_)
      return 0;
    return p_.pixels[k - 2 * w_];
  }
  uint8_t targetAt(int64_t k) const { return k < 0 ? (k & 1 ? c2_ : c1_) : target(static_cast<size_t>(k)); }

  // Mirrors PiStreamWriter::distance on the wanted pixels. Both agree because everything before
  // `at` has already been written exactly as wanted.
  size_t distance(int position, size_t at) const {
    switch (position) {
      case 0:
        return target(at - 1) == target(at - 2) ? 2 : 4;
      case 1:
        return w_;
      case 2:
        return 2 * w_;
      case 3:
        return w_ > 1 ? w_ - 1 : 1;
      default:
        return w_ + 1;
    }
  }

  // Whole pairs from `at` that a copy from `position` gets right.
  uint64_t match(int position, size_t at, uint64_t limit) const {
    // The limit lets anyCopy stop as soon as a run is long enough. A pixel past the end is not
    // compared, so the half pair closing an odd total counts as a match.
    const size_t d = distance(position, at);
    uint64_t pairs = 0;
    for (size_t k = at; k < end_ && pairs < limit; k += 2, ++pairs) {
      for (size_t j = k; j < k + 2; ++j)
        if (j < end_ && target(j) != targetAt(static_cast<int64_t>(j) - static_cast<int64_t>(d)))
          return pairs;
    }
    return pairs;
  }

  // The preferred position wins with any match at all, even over longer runs elsewhere. Otherwise
  // the longest run wins, and on a tie the lowest position, since only a longer run replaces the
  // best. The previous position is left out because its code would mean colours.
  void choose(size_t at, int previous, int* best, uint64_t* bestPairs) const {
    if (o_.prefer >= 0 && o_.prefer != previous && (o_.positions >> o_.prefer & 1)) {
      const uint64_t m = match(o_.prefer, at, UINT64_MAX);
      if (m > 0) {
        *best = o_.prefer;
        *bestPairs = m;
        return;
      }
    }
    for (int position = 0; position < 5; ++position) {
      if (position == previous || !(o_.positions >> position & 1))
        continue;
      const uint64_t m = match(position, at, UINT64_MAX);
      if (m > *bestPairs) {
        *best = position;
        *bestPairs = m;
      }
    }
  }

  bool anyCopy(size_t at) const {
    // Kept at 1 or more, as a minimum of 0 would make every position match. No position is
    // excluded here, because a colour stretch clears the remembered one.
    const uint64_t need = static_cast<uint64_t>(std::max(o_.minimumRun, 1));
    for (int position = 0; position < 5; ++position)
      if ((o_.positions >> position & 1) && match(position, at, need) >= need)
        return true;
    return false;
  }

  const PiPicture& p_;
  const PiEncodeOptions& o_;
  const size_t w_, end_;
  uint8_t c1_ = 0, c2_ = 0;
};

}  // namespace

PiEncoded encodePi(const PiPicture& picture, const PiEncodeOptions& options) {
  assert(picture.width > 0 && picture.height > 0);
  PiStreamWriter writer = GreedyEncoder(picture, options).run();
  // The writer recorded what its codes decode to, so this proves the encoding lossless before the
  // file is built.
  assert(writer.pixels() == picture.pixels);
  PiEncoded e;
  e.file = assemblePi(picture, writer.finish(), &e.codeStart);
  e.counts = writer.counts();
  return e;
}

// ---------------------------------------------------------------------------
// The reference decoder

namespace {

struct Reader {
  const Bytes& file;
  size_t at = 0;
  bool ended = false;
  uint8_t byte() {
    if (at < file.size())
      return file[at++];
    // Reading past the end gives zeros and sets a flag that stays set, so the header can be read
    // through and tested once afterwards.
    ended = true;
    return 0;
  }
  uint16_t wordBE() {
    // The high byte is read in its own statement because the two operands of | may be evaluated in
    // either order.
    const uint8_t high = byte();
    return static_cast<uint16_t>(high << 8 | byte());
  }
};

struct BitReader {
  const Bytes& file;
  size_t bitAt;
  unsigned bit() {
    const size_t byte = bitAt / 8;
    // Bits past the end read as 0. Each round of the decoding loop still adds at least one pair,
    // so a stream cut short also fills the picture and ends.
    const unsigned b = byte < file.size() ? (file[byte] >> (7 - bitAt % 8)) & 1 : 0;
    ++bitAt;
    return b;
  }
  uint64_t bits(int k) {
    uint64_t v = 0;
    for (int i = 0; i < k; ++i)
      v = v << 1 | bit();
    return v;
  }
};

}  // namespace

// Returns false for a bad or cut-off header and leaves `out` untouched then. Once the size and
// depth are accepted nothing is refused: missing palette bytes and code bits count as zeros.
bool decodePiReference(const Bytes& file, PiPicture* out) {
  Reader in{file};
  if (in.byte() != 'P' || in.byte() != 'i')
    return false;
  PiPicture p;
  for (uint8_t b; (b = in.byte()) != 0x1A;) {
    if (in.ended)
      return false;
    p.comment.push_back(static_cast<char>(b));
  }
  // The zero that ends this loop may be a real byte or the end of the file; the flag tested next
  // tells them apart.
  while (in.byte() != 0)
    p.afterComment.push_back(file[in.at - 1]);
  if (in.ended)
    return false;
  p.mode = in.byte();
  p.xAspect = in.byte();
  p.yAspect = in.byte();
  p.depth = in.byte();
  for (int i = 0; i < 4; ++i)
    in.byte();
  const uint16_t extension = in.wordBE();
  for (int i = 0; i < extension; ++i)
    p.extension.push_back(in.byte());
  p.width = in.wordBE();
  p.height = in.wordBE();
  if (in.ended || (p.depth != 4 && p.depth != 8) || p.width == 0 || p.height == 0)
    return false;
  const int n = 1 << p.depth;
  if (!(p.mode & 0x80))
    for (int i = 0; i < n; ++i) {
      const uint8_t r = in.byte(), g = in.byte(), b = in.byte();
      p.palette.push_back(PiColour{r, g, b});
    }

  BitReader bits{file, in.at * 8};
  std::vector<uint8_t> table = freshTable(n);
  // Undoes PiStreamWriter::colourCode. For 01110 0100 the first two bits lead past the short
  // codes, the next three give 6, and the last four add 4 to 16, so the index is 20.
  auto colourCode = [&]() -> int {
    if (bits.bit())
      return static_cast<int>(bits.bit());
    if (!bits.bit())
      return 2 + static_cast<int>(bits.bit());
    if (n == 16) {
      if (!bits.bit())
        return 4 + static_cast<int>(bits.bits(2));
      return 8 + static_cast<int>(bits.bits(3));
    }
    const int e = static_cast<int>(bits.bits(3));
    if (e < 4)
      return 4 + e;
    if (e == 4)
      return 8 + static_cast<int>(bits.bits(2));
    if (e == 5)
      return 12 + static_cast<int>(bits.bits(2));
    if (e == 6)
      return 16 + static_cast<int>(bits.bits(4));
    const int g = static_cast<int>(bits.bits(2));
    if (g == 0)
      return 32 + static_cast<int>(bits.bits(4));
    if (g == 1)
      return 48 + static_cast<int>(bits.bits(4));
    if (g == 2)
      return 64 + static_cast<int>(bits.bits(6));
    return 128 + static_cast<int>(bits.bits(7));
  };
  auto positionCode = [&]() -> int {
    const int v = static_cast<int>(bits.bits(2));
    return v <= 2 ? v : 3 + static_cast<int>(bits.bit());
  };
  // Returns a count of pairs: 110 01 is two ones, hence 4 + 1 = 5. From 32 ones on, the run fills
  // the rest of the picture and no further bits are read.
  auto runLength = [&]() -> uint64_t {
    if (!bits.bit())
      return 1;
    int k = 1;
    while (bits.bit())
      ++k;
    if (k >= 32)
      return UINT64_MAX;
    return (uint64_t{1} << k) + bits.bits(k);
  };

  const size_t w = p.width;
  const size_t end = w * (p.height + 2u);
  std::vector<uint8_t> seq(end + 1);
  // The order matters: the second colour is looked up in the row of the first, after the first has
  // already changed the table.
  const uint8_t c1 = take(table, n, 0, colourCode());
  const uint8_t c2 = take(table, n, c1, colourCode());
  auto get = [&](int64_t k) -> uint8_t { return k < 0 ? (k & 1 ? c2 : c1) : seq[static_cast<size_t>(k)]; };
  for (size_t k = 0; k < 2 * w; ++k)
    seq[k] = k % 2 == 0 ? c1 : c2;
  size_t pos = 2 * w;
  auto put = [&](uint8_t v) { seq[pos++] = v; };
  int previous = -1;
  while (pos < end) {
    const int position = positionCode();
    // A repeated position means colour pairs, and clearing it afterwards makes the next code a
    // copy whatever its position.
    if (position == previous) {
      previous = -1;
      for (;;) {
        const uint8_t a = take(table, n, seq[pos - 1], colourCode());
        const uint8_t b = take(table, n, a, colourCode());
        put(a);
        put(b);
        // The size is tested first, so no continue bit is read once the picture is full, just as
        // none is written.
        if (pos >= end || !bits.bit())
          break;
      }
    } else {
      previous = position;
      const uint64_t pairs = runLength();
      size_t d;
      switch (position) {
        case 0:
          d = seq[pos - 1] == seq[pos - 2] ? 2 : 4;
          break;
        case 1:
          d = w;
          break;
        case 2:
          d = 2 * w;
          break;
        case 3:
          d = w - 1;
          break;
        default:
          d = w + 1;
          break;
      }
      // Only position 3 at width 1 gets here with 0, which would copy a pixel onto itself.
      if (d == 0)
        d = 1;
      for (uint64_t i = 0; i < pairs && pos < end; ++i) {
        put(get(static_cast<int64_t>(pos) - static_cast<int64_t>(d)));
        put(get(static_cast<int64_t>(pos) - static_cast<int64_t>(d)));
      }
    }
  }
  p.pixels.assign(seq.begin() + 2 * w, seq.begin() + end);
  *out = p;
  return true;
}

// ---------------------------------------------------------------------------
// Sample content

PiPicture piSamplePicture(const std::string& kind, int depth, int width, int height) {
  PiPicture p;
  p.depth = depth;
  p.resize(width, height);
  const int n = 1 << depth;
  // The seed depends only on size and depth, so the same request draws the same random numbers on
  // every run.
  std::mt19937 random(static_cast<uint32_t>(width * 7919 + height * 31 + depth));
  if (kind == "photo") {
    // A warm-to-cool ramp of colours, indexed by a smooth brightness field
    // with a little noise, as a dithered photograph looks.
    for (int i = 0; i < n; ++i) {
      const double t = static_cast<double>(i) / (n - 1);
      p.palette.push_back(PiColour{static_cast<uint8_t>(255 * std::sqrt(t)),
                                   static_cast<uint8_t>(255 * t),
                                   static_cast<uint8_t>(255 * t * t)});
    }
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const double u = static_cast<double>(x) / width, v = static_cast<double>(y) / height;
        const double f = 0.5 + 0.25 * std::sin(6.0 * u + 2.0 * v) + 0.2 * std::cos(9.0 * v * u + 1.0) +
                         0.05 * std::sin(40.0 * (u - v));
        // The cast to int comes before the subtraction, which would wrap around in unsigned
        // arithmetic. The noise lies between -1.2 and 1.2 index steps and can leave the palette,
        // hence the clamp below.
        const double noise = (static_cast<int>(random() % 5) - 2) * 0.6;
        const int index = static_cast<int>(std::lround(f * (n - 1) + noise));
        p.at(x, y) = static_cast<uint8_t>(std::clamp(index, 0, n - 1));
      }
    return p;
  }
  // Line art: white paper, black outlines, flat coloured shapes, hatching
  // and rows of small marks like lettering.
  p.mode = 0x80;  // the default palette
  // In the default palettes the last entry is white; black is entry 8 at depth 4 and entry 0 at
  // depth 8.
  const uint8_t white = static_cast<uint8_t>(n - 1), black = depth == 4 ? 8 : 0;
  std::fill(p.pixels.begin(), p.pixels.end(), white);
  // Drops points outside the picture, so shapes may hang over an edge and lettering may run off
  // the bottom.
  auto dot = [&](int x, int y, uint8_t c) {
    if (x >= 0 && y >= 0 && x < width && y < height)
      p.at(x, y) = c;
  };
  for (int s = 0; s < 12; ++s) {
    const int cx = static_cast<int>(random() % width), cy = static_cast<int>(random() % height);
    // The radius follows the smaller side: at 64 by 64 it is 8 plus 0 to 9.
    const int r = 8 + static_cast<int>(random() % std::max(8, std::min(width, height) / 6));
    const uint8_t fill = static_cast<uint8_t>(1 + random() % (n - 2));
    for (int y = cy - r; y <= cy + r; ++y)
      for (int x = cx - r; x <= cx + r; ++x) {
        const int d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
        // Odd shapes are discs and even ones squares. Whatever lies at least r - 2 from the centre
        // is black, which gives a disc its ring and a square solid corners.
        if (s % 2 ? d2 <= r * r : true)
          dot(x, y, d2 >= (r - 2) * (r - 2) || (s % 2 == 0 && (std::abs(x - cx) >= r - 1 || std::abs(y - cy) >= r - 1)) ? black : fill);
      }
  }
  for (int y = height / 8; y < height / 3; ++y)  // hatching
    for (int x = width / 2; x < width * 7 / 8; ++x)
      if ((x + y) % 6 == 0)
        dot(x, y, black);
  for (int line = 0; line < 6; ++line)  // lettering
    for (int x = width / 10; x < width * 9 / 10; ++x) {
      // Lines are 9 rows apart and marks 6 high, leaving 3 blank rows; every seventh column stays
      // blank to part the letters.
      const int y0 = height * 3 / 4 + line * 9;
      if (x % 7 == 6)
        continue;
      // One random number serves a whole column, its six lowest bits choosing the black pixels.
      const uint32_t glyph = random();
      for (int dy = 0; dy < 6; ++dy)
        if (glyph >> dy & 1)
          dot(x, y0 + dy, black);
    }
  return p;
}

}  // namespace testing_support
