#include "fax.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "dibplugin.h"
#include "faxcodes.h"

namespace kelvra {
namespace {

// Changes a line may hold: one per pixel, and the imaginary ones at the
// right edge that a line ending in horizontal or vertical mode records.
constexpr uint32_t kExtraChanges = 2;
// Entries holding the width after a line's changes, so that the two
// changes looked at past any position always exist.
constexpr uint32_t kEndEntries = 4;

// The mode codes of a two-dimensional line, by their first 7 bits.
enum class Mode : uint8_t {
  Pass,
  Horizontal,
  Vertical,  // with an offset of -3 to 3 from the change above
  Extension,  // 0000001: a mode extension (uncompressed mode: 0000001111)
  Zeros,      // 0000000: the end-of-line code, or no code at all
};

// Four bytes, so that an entry is one load into one register.
struct alignas(4) ModeEntry {
  Mode mode;
  int8_t offset;   // vertical modes
  uint8_t length;  // bits of the code word (7 for the two that need more)
};

struct ModeTable {
  ModeEntry entry[128];
};

constexpr ModeTable buildModes() {
  struct Code {
    const char* bits;
    Mode mode;
    int8_t offset;
  };
  constexpr Code codes[] = {
      {"1", Mode::Vertical, 0},        {"011", Mode::Vertical, 1},
      {"010", Mode::Vertical, -1},     {"001", Mode::Horizontal, 0},
      {"0001", Mode::Pass, 0},         {"000011", Mode::Vertical, 2},
      {"000010", Mode::Vertical, -2},  {"0000011", Mode::Vertical, 3},
      {"0000010", Mode::Vertical, -3}, {"0000001", Mode::Extension, 0},
      {"0000000", Mode::Zeros, 0},
  };
  ModeTable t{};
  for (const Code& c : codes) {
    int length = 0, value = 0;
    while (c.bits[length] != 0) value = value << 1 | (c.bits[length++] == '1');
    const int first = value << (7 - length);
    for (int i = first; i < first + (1 << (7 - length)); ++i)
      t.entry[i] = ModeEntry{c.mode, c.offset, static_cast<uint8_t>(length)};
  }
  return t;
}

constexpr ModeTable kModes = buildModes();

// Each byte of v with its bits in reverse order.
inline uint64_t reverseBitsOfBytes(uint64_t v) {
  v = (v >> 1 & 0x5555555555555555ull) | (v & 0x5555555555555555ull) << 1;
  v = (v >> 2 & 0x3333333333333333ull) | (v & 0x3333333333333333ull) << 2;
  return (v >> 4 & 0x0F0F0F0F0F0F0F0Full) | (v & 0x0F0F0F0F0F0F0F0Full) << 4;
}

// The words of a row's change marks: one bit a pixel, most significant
// first, and one more bit for the change at the right edge.
inline uint32_t markWords(uint32_t width) {
  return width / 64 + 1;
}

}  // namespace

FaxCoding faxCodingOf(uint16_t compression, uint32_t t4Options) {
  switch (compression) {
    case kCompressionCcittRle: return FaxCoding::ModifiedHuffman;
    case kCompressionCcittFax3:
      return (t4Options & 1) != 0 ? FaxCoding::Group3TwoDimensional : FaxCoding::Group3;
    default: return FaxCoding::Group4;
  }
}

FaxSource::FaxSource(uint32_t width, FaxCoding coding, int32_t* lines, uint8_t* row, uint64_t* marks)
    : width_(width),
      rowBytes_((width + 7) / 8),
      coding_(coding),
      reference_(lines),
      current_(lines + width + kExtraChanges + kEndEntries),
      row_(row),
      marks_(marks) {}

FaxSource* FaxSource::make(frame::BlockPool& pool, uint32_t width, FaxCoding coding) {
  if (width == 0 || width > 0x1000000) return nullptr;
  const uint32_t lineRoom = width + kExtraChanges + kEndEntries;
  // The pool hands out multiples of 4 bytes; the source wants its own
  // alignment.
  void* self = pool.allocate(sizeof(FaxSource) + alignof(FaxSource));
  auto* lines = static_cast<int32_t*>(pool.allocate(2 * lineRoom * sizeof(int32_t)));
  auto* row = static_cast<uint8_t*>(pool.allocate((width + 7) / 8));
  void* marks = pool.allocate((markWords(width) + 1) * sizeof(uint64_t));
  if (self == nullptr || lines == nullptr || row == nullptr || marks == nullptr) return nullptr;
  auto alignUp = [](void* p, uintptr_t to) {
    return reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(p) + to - 1) & ~(to - 1));
  };
  return new (alignUp(self, alignof(FaxSource)))
      FaxSource(width, coding, lines, row, static_cast<uint64_t*>(alignUp(marks, alignof(uint64_t))));
}

void FaxSource::start(frame::InputStream& in, bool reverseBits) {
  in_ = &in;
  reverseBits_ = reverseBits;
  bits_ = 0;
  count_ = 0;
  // The line above the first one is white.
  referenceCount_ = 0;
  for (uint32_t k = 0; k < kEndEntries; ++k) reference_[k] = static_cast<int32_t>(width_);
  rowTaken_ = rowBytes_;
  failure_ = 0;
  linesHaveCodes_ = -1;
}

// ---------------------------------------------------------------------------
// Bits.

void FaxSource::fillFromBuffer() {
  if (count_ > 56) return;
  int32_t buffered = in_->bufferedCount();
  if (buffered >= 8) {
    uint64_t v;
    std::memcpy(&v, in_->buffered(), 8);
    v = __builtin_bswap64(v);
    if (reverseBits_) v = reverseBitsOfBytes(v);
    const int take = (64 - count_) / 8;
    if (take < 8) v &= ~0ull << (64 - 8 * take);
    bits_ |= v >> count_;
    count_ += 8 * take;
    in_->skipBuffered(take);
    return;
  }
  const uint8_t* p = in_->buffered();
  int taken = 0;
  while (count_ <= 56 && taken < buffered) {
    const uint8_t b = reverseBits_ ? kReversedBits.table[p[taken]] : p[taken];
    bits_ |= static_cast<uint64_t>(b) << (56 - count_);
    count_ += 8;
    ++taken;
  }
  in_->skipBuffered(taken);
}

bool FaxSource::more() {
  if (in_->bufferedCount() > 0) {
    fillFromBuffer();
    return true;
  }
  // The stream's buffer is used up: one byte through the stream, which
  // refills the buffer, or finds that the data has ended.
  uint8_t b = in_->readByte();
  if (in_->status != 0) return false;
  if (reverseBits_) b = kReversedBits.table[b];
  bits_ |= static_cast<uint64_t>(b) << (56 - count_);
  count_ += 8;
  fillFromBuffer();
  return true;
}

// ---------------------------------------------------------------------------
// Codes.

int32_t FaxSource::readRun(bool black) {
  const uint16_t* table = black ? fax::kRunTables.black : fax::kRunTables.white;
  const int bits = black ? fax::kBlackBits : fax::kWhiteBits;
  uint32_t run = 0;
  for (;;) {
    if (count_ < bits) fillFromBuffer();
    const uint16_t entry = table[peek(bits)];
    const int length = fax::codeLength(entry);
    if (length == 0 || length > count_) {
      // Too few bits held to tell: more, unless the data has ended.
      if (count_ >= bits) return fail(ResultBrokenData), -1;
      if (!more()) return fail(ResultBrokenData), -1;
      continue;
    }
    consume(length);
    const uint32_t value = fax::codeRun(entry);
    if (value == fax::kRunUncompressed) return fail(ResultUnknownFormat), -1;
    if (value == fax::kRunEndOfLine) return fail(ResultBrokenData), -1;
    run += value;
    if (fax::endsRun(entry)) return static_cast<int32_t>(run);
    // Make-up codes beyond the line are damage, and would not end.
    if (run > width_) return fail(ResultBrokenData), -1;
  }
}

// An end-of-line code (eleven or more 0 bits and a 1) may lead each line of
// Group 3 data, followed in two-dimensional data by the bit that says how
// the line is coded. Two in a row are the end of the page's data, which
// has then ended before the segment's rows. When the first line has one,
// every line does: bits before a line's code are damage, passed over up to
// the next code, as libtiff reads them (the codes are there to resume on).
bool FaxSource::startLine(bool* twoDimensional) {
  *twoDimensional = coding_ == FaxCoding::Group4;
  if (coding_ != FaxCoding::Group3 && coding_ != FaxCoding::Group3TwoDimensional) return true;
  // Two-dimensional data without end-of-line codes: every line is coded
  // against the one above.
  *twoDimensional = coding_ == FaxCoding::Group3TwoDimensional;
  for (int codes = 0;; ++codes) {
    // The zero bits ahead, up to 11; more bytes only while all held are 0.
    int zeros = 0;
    for (;;) {
      if (count_ < 12) fillFromBuffer();
      zeros = bits_ == 0 ? count_ : std::min(__builtin_clzll(bits_), count_);
      if (zeros < count_ || zeros >= 11 || !more()) break;
    }
    if (zeros < 11) {
      if (linesHaveCodes_ == -1) linesHaveCodes_ = 0;
      if (codes > 0 || linesHaveCodes_ == 0) return true;
      // Past the zeros and the 1 that ends them; each turn takes a bit.
      if (zeros >= count_) return fail(ResultBrokenData);
      consumeMany(zeros + 1);
      --codes;
      continue;
    }
    if (linesHaveCodes_ == -1) linesHaveCodes_ = 1;
    if (codes == 1) return fail(ResultBrokenData);
    // Fill bits, then the 1 that ends the code.
    for (;;) {
      if (bits_ != 0) {
        consumeMany(__builtin_clzll(bits_) + 1);
        break;
      }
      consumeMany(count_);
      if (!more()) return fail(ResultBrokenData);
    }
    if (coding_ == FaxCoding::Group3TwoDimensional) {
      if (count_ < 1 && !more()) return fail(ResultBrokenData);
      *twoDimensional = peek(1) == 0;
      consume(1);
    }
  }
}

bool FaxSource::decodeOneDimensional(int32_t* changes, uint32_t* count) {
  const auto width = static_cast<int32_t>(width_);
  const uint32_t limit = width_ + kExtraChanges;
  int32_t a = 0;
  bool black = false;
  uint32_t n = 0;
  while (a < width) {
    const int32_t run = readRun(black);
    if (run < 0) break;
    a += run;
    if (a > width || n >= limit) {
      fail(ResultBrokenData);
      break;
    }
    changes[n++] = a;
    black = !black;
  }
  *count = n;
  return failure_ == 0;
}

// a0 is the last change placed on the line being decoded (-1 before the
// first pixel), b1 the first change above, right of a0, to the colour
// opposite a0's; changes at even indices are to black, at odd ones to
// white, so b1 is at the first index of the right parity past a0.
bool FaxSource::decodeTwoDimensional(const int32_t* reference, int32_t* changes, uint32_t* count) {
  const auto width = static_cast<int32_t>(width_);
  const uint32_t limit = width_ + kExtraChanges;
  int32_t a0 = -1;
  bool black = false;
  uint32_t i = 0, n = 0;
  while (a0 < width) {
    while (reference[i] <= a0) i += 2;
    if (n + 2 > limit) {
      fail(ResultBrokenData);
      break;
    }
    if (count_ < 7) fillFromBuffer();
    const ModeEntry m = kModes.entry[peek(7)];
    if (m.length > count_) {
      if (!more()) {
        fail(ResultBrokenData);
        break;
      }
      continue;
    }
    if (m.mode == Mode::Extension || m.mode == Mode::Zeros) {
      // Uncompressed mode is not decoded; anything else here is damage
      // (an end-of-line code ends the data before the line).
      while (count_ < 10 && more()) {
      }
      fail(m.mode == Mode::Extension && count_ >= 10 && peek(10) == 0x0F ? ResultUnknownFormat
                                                                         : ResultBrokenData);
      break;
    }
    consume(m.length);
    if (m.mode == Mode::Pass) {
      a0 = reference[i + 1];
      i += 2;
    } else if (m.mode == Mode::Horizontal) {
      const int32_t first = readRun(black);
      const int32_t second = first < 0 ? -1 : readRun(!black);
      if (second < 0) break;
      const int32_t a1 = std::max(a0, 0) + first;
      const int32_t a2 = a1 + second;
      if (a2 > width) {
        fail(ResultBrokenData);
        break;
      }
      changes[n++] = a1;
      changes[n++] = a2;
      a0 = a2;
    } else {
      const int32_t a1 = reference[i] + m.offset;
      if (a1 < std::max(a0, 0) || a1 > width) {
        fail(ResultBrokenData);
        break;
      }
      changes[n++] = a1;
      a0 = a1;
      black = !black;
      i = i > 0 ? i - 1 : 1;
    }
  }
  *count = n;
  return failure_ == 0;
}

// ---------------------------------------------------------------------------
// Rows.

// Each change flips the colour from its pixel on: a mark at every change
// (a run left open ends at the right edge), then a running exclusive or
// along the row turns the marks into the pixels, with no branch per run.
// Changes lie between 0 and the width; a change at the width clears the
// padding bits of the last byte.
void FaxSource::draw(uint32_t n, uint8_t* out) {
  const uint32_t words = markWords(width_);
  std::memset(marks_, 0, words * sizeof(uint64_t));
  const uint32_t marked = n + (n & 1);
  for (uint32_t k = 0; k < marked; ++k) {
    const auto c = static_cast<uint32_t>(current_[k]);
    marks_[c >> 6] ^= uint64_t{1} << (63 - (c & 63));
  }
  uint64_t carry = 0;  // all ones while the colour at a word's start is black
  uint32_t left = rowBytes_;
  for (uint32_t w = 0; w < words && left > 0; ++w) {
    uint64_t x = marks_[w];
    x ^= x >> 1;
    x ^= x >> 2;
    x ^= x >> 4;
    x ^= x >> 8;
    x ^= x >> 16;
    x ^= x >> 32;
    x ^= carry;
    carry = uint64_t{0} - (x & 1);
    const uint64_t bytes = __builtin_bswap64(x);
    const uint32_t take = std::min<uint32_t>(left, 8);
    std::memcpy(out, &bytes, take);
    out += take;
    left -= take;
  }
}

bool FaxSource::decodeRow(uint8_t* out) {
  uint32_t n = 0;
  bool twoDimensional = false;
  bool ok = startLine(&twoDimensional);
  if (ok)
    ok = twoDimensional ? decodeTwoDimensional(reference_, current_, &n)
                        : decodeOneDimensional(current_, &n);
  for (uint32_t k = 0; k < kEndEntries; ++k) current_[n + k] = static_cast<int32_t>(width_);
  draw(n, out);
  if (!ok) return false;
  std::swap(reference_, current_);
  referenceCount_ = n;
  // Modified Huffman lines begin on a byte boundary.
  if (coding_ == FaxCoding::ModifiedHuffman) consume(count_ & 7);
  return true;
}

void FaxSource::read(uint8_t* out, uint32_t count) {
  while (count > 0) {
    if (rowTaken_ == rowBytes_) {
      if (failure_ != 0) {
        std::memset(out, 0, count);
        return;
      }
      if (count >= rowBytes_) {
        decodeRow(out);
        out += rowBytes_;
        count -= rowBytes_;
        continue;
      }
      decodeRow(row_);
      rowTaken_ = 0;
    }
    const uint32_t n = std::min(count, rowBytes_ - rowTaken_);
    std::memcpy(out, row_ + rowTaken_, n);
    out += n;
    count -= n;
    rowTaken_ += n;
  }
}

void FaxSource::skip(uint64_t count) {
  while (count > 0 && failure_ == 0) {
    if (rowTaken_ == rowBytes_) {
      decodeRow(row_);
      rowTaken_ = 0;
    }
    const uint64_t n = std::min<uint64_t>(count, rowBytes_ - rowTaken_);
    count -= n;
    rowTaken_ += static_cast<uint32_t>(n);
  }
}

}  // namespace kelvra
