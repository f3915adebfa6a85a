#include "huffman.h"

#include <cstring>

namespace pafnor {

bool HuffmanTables::build(unsigned nchar, const uint8_t* lengths, unsigned tableBits,
                          uint16_t* table, bool* empty) {
  uint32_t count[17] = {};
  for (unsigned i = 0; i < nchar; ++i) {
    if (lengths[i] > 16) return false;
    ++count[lengths[i]];
  }
  // The code must fill the 16-bit code space exactly; an over-full set
  // (which wraps to 0 in 16 bits) is refused, since it would reach past
  // the table.
  uint32_t start[18], weight[17];
  start[1] = 0;
  for (unsigned i = 1; i <= 16; ++i) {
    weight[i] = 1u << (16 - i);
    start[i + 1] = start[i] + count[i] * weight[i];
  }
  *empty = start[17] == 0;
  if (*empty) return true;
  if (start[17] != 0x10000) return false;
  const unsigned shift = 16 - tableBits;
  const uint32_t entries = 1u << tableBits;
  for (unsigned i = 1; i <= tableBits; ++i) {
    start[i] >>= shift;
    weight[i] >>= shift;
  }
  const uint32_t k = start[tableBits + 1] >> shift;
  if (k > 0 && k < entries) std::memset(table + k, 0, (entries - k) * sizeof *table);
  unsigned avail = nchar;
  for (unsigned ch = 0; ch < nchar; ++ch) {
    const unsigned len = lengths[ch];
    if (len == 0) continue;
    const uint32_t nextCode = start[len] + weight[len];
    if (len <= tableBits) {
      for (uint32_t i = start[len]; i < nextCode && i < entries; ++i) table[i] = static_cast<uint16_t>(ch);
    } else {
      uint32_t code = start[len];
      uint16_t* slot = &table[(code >> shift) & (entries - 1)];
      code <<= tableBits;
      for (unsigned i = len - tableBits; i > 0; --i) {
        if (*slot == 0) {
          if (avail >= kNodes) return false;
          left[avail] = right[avail] = 0;
          *slot = static_cast<uint16_t>(avail++);
        }
        if (*slot >= kNodes) return false;
        slot = (code & 0x8000) ? &right[*slot] : &left[*slot];
        code = (code << 1) & 0xFFFF;
      }
      *slot = static_cast<uint16_t>(ch);
    }
    start[len] = nextCode;
  }
  return true;
}

void HuffmanTables::single(uint16_t* table, unsigned entries, unsigned symbol) {
  for (unsigned i = 0; i < entries; ++i) table[i] = static_cast<uint16_t>(symbol);
}

void StaticHuffmanDecoder::readSmallCodeLengths(unsigned nn, unsigned nbit, unsigned zeroRunAt) {
  const unsigned n = bits_.getBits(nbit);
  if (n == 0) {
    const unsigned c = bits_.getBits(nbit);
    std::memset(t_.smallCodeLength, 0, nn);
    t_.single(t_.smallCodeTable, 256, c);
    t_.smallUsable = c < nn;
    return;
  }
  unsigned i = 0;
  while (i < n) {
    bits_.ensure(32);
    const uint32_t buf = bits_.bitBuf();
    unsigned c = buf >> 13;
    if (c == 7)
      for (uint32_t mask = 1u << 12; buf & mask; mask >>= 1) ++c;
    bits_.drop(c < 7 ? 3 : c - 3);
    t_.smallCodeLength[i++] = static_cast<uint8_t>(c);
    if (i == zeroRunAt) {
      for (unsigned r = bits_.getBits(2); r > 0; --r) t_.smallCodeLength[i++] = 0;
    }
  }
  while (i < nn) t_.smallCodeLength[i++] = 0;
  bool empty;
  if (!t_.build(nn, t_.smallCodeLength, 8, t_.smallCodeTable, &empty)) return fail();
  t_.smallUsable = !empty;
}

void StaticHuffmanDecoder::readCharLengths() {
  constexpr unsigned kChars = HuffmanTables::kCharSymbols;
  const unsigned n = bits_.getBits(9);
  if (n == 0) {
    const unsigned c = bits_.getBits(9);
    std::memset(t_.charLength, 0, kChars);
    t_.single(t_.charTable, 4096, c);
    t_.charUsable = c < kChars;
    return;
  }
  if (!t_.smallUsable) return fail();
  unsigned i = 0;
  while (i < n) {
    const int c = t_.decode(bits_, t_.smallCodeTable, 8, t_.smallCodeLength, 19);
    if (c < 0) return fail();
    if (c <= 2) {
      unsigned zeros = c == 0 ? 1 : c == 1 ? bits_.getBits(4) + 3 : bits_.getBits(9) + 20;
      for (; zeros > 0; --zeros, ++i)
        if (i < kChars) t_.charLength[i] = 0;
    } else {
      if (i < kChars) t_.charLength[i] = static_cast<uint8_t>(c - 2);
      ++i;
    }
  }
  for (; i < kChars; ++i) t_.charLength[i] = 0;
  bool empty;
  if (!t_.build(kChars, t_.charLength, 12, t_.charTable, &empty)) return fail();
  t_.charUsable = !empty;
}

void StaticHuffmanDecoder::readBlockHead() {
  blockRemaining_ = static_cast<uint16_t>(bits_.getBits(16));
  readSmallCodeLengths(19, 5, 3);
  if (decoderStatus_ != 0) return;
  readCharLengths();
  if (decoderStatus_ != 0) return;
  readSmallCodeLengths(positionCodes_, positionCountBits_, 0);
  if (decoderStatus_ != 0 || !wideRoute) return;
  pack(t_.charTable, 4096, t_.charLength, HuffmanTables::kCharSymbols, charPacked_);
  pack(t_.smallCodeTable, 256, t_.smallCodeLength, positionCodes_, positionPacked_);
}

void StaticHuffmanDecoder::pack(const uint16_t* table, unsigned entries, const uint8_t* lengths,
                                unsigned nchar, uint16_t* packed) {
  for (unsigned i = 0; i < entries; ++i) {
    const unsigned j = table[i];
    packed[i] = static_cast<uint16_t>(j < nchar ? j | lengths[j] << 10 : j | kWalk);
  }
}

inline unsigned StaticHuffmanDecoder::decodeChar() {
  if (blockRemaining_ == 0) {
    readBlockHead();
    if (decoderStatus_ != 0) return 0;
  }
  --blockRemaining_;
  if (!t_.charUsable) {
    fail();
    return 0;
  }
  const int j = t_.decode(bits_, t_.charTable, 12, t_.charLength, HuffmanTables::kCharSymbols);
  if (j < 0) {
    fail();
    return 0;
  }
  return static_cast<unsigned>(j);
}

inline uint32_t StaticHuffmanDecoder::decodePosition() {
  if (!t_.smallUsable) {
    fail();
    return 0;
  }
  const int j = t_.decode(bits_, t_.smallCodeTable, 8, t_.smallCodeLength, positionCodes_);
  if (j < 0) {
    fail();
    return 0;
  }
  if (j == 0) return 0;
  return (1u << (j - 1)) + bits_.getBits(static_cast<unsigned>(j - 1));
}

namespace {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr bool kLittleEndian = false;
#else
constexpr bool kLittleEndian = true;
#endif
}  // namespace

inline void StaticHuffmanDecoder::decodeRun(uint64_t size) {
  if (!wideRoute || blockRemaining_ == 0 || !t_.charUsable || !t_.smallUsable) return;
  constexpr unsigned kChars = HuffmanTables::kCharSymbols;
  const uint16_t* const charPacked = charPacked_;
  const uint8_t* const charLength = t_.charLength;
  const uint16_t* const positionPacked = positionPacked_;
  const uint8_t* const smallLength = t_.smallCodeLength;
  const unsigned positionCodes = positionCodes_;
  const unsigned lengthOffset = lengthOffset_;
  uint8_t* const dictionary = dictionary_;
  const uint32_t dictionarySize = uint32_t{1} << dictionaryBits_;
  const uint32_t mask = dictionarySize - 1;
  uint32_t pos = dictionaryPos_;
  uint64_t decoded = decodedCount_;
  unsigned remaining = blockRemaining_;
  BitReader::State s = bits_.save();
  // Each symbol is taken from 56 bits or more: a character code (16 at
  // most), a position code (16) and its extra bits (20 for the widest
  // dictionary). Nothing is kept of a symbol that is not finished here.
  while (remaining > 0 && decoded < size && BitReader::wideRefill(s)) {
    uint64_t window = s.window;
    unsigned used;
    int c;
    if (const unsigned e = charPacked[window >> 52]; (e & kWalk) == 0) {
      c = static_cast<int>(e & 0x3FF);
      used = e >> 10;
    } else {
      c = t_.walk(window, e & 0x3FF, 12, charLength, kChars, &used);
      if (c < 0) break;
    }
    window <<= used;
    unsigned taken = used;
    if (c < 256) {
      if (pos + 1 >= dictionarySize) break;
      dictionary[pos++] = static_cast<uint8_t>(c);
      ++decoded;
    } else {
      const uint32_t length = static_cast<uint32_t>(c) - lengthOffset;
      if (pos + length >= dictionarySize || length > size - decoded) break;
      int j;
      if (const unsigned e = positionPacked[window >> 56]; (e & kWalk) == 0) {
        j = static_cast<int>(e & 0x3FF);
        used = e >> 10;
      } else {
        j = t_.walk(window, e & 0x3FF, 8, smallLength, positionCodes, &used);
        if (j < 0) break;
      }
      window <<= used;
      taken += used;
      uint32_t distanceLess1 = 0;
      if (j > 0) {
        const unsigned extra = static_cast<unsigned>(j - 1);
        distanceLess1 = (1u << extra) + (extra == 0 ? 0 : static_cast<uint32_t>(window >> (64 - extra)));
        window <<= extra;
        taken += extra;
      }
      const uint32_t from = (pos - distanceLess1 - 1) & mask;
      uint8_t* to = dictionary + pos;
      const uint8_t* src = dictionary + from;
      // The format's byte-by-byte copy, as copyMatch makes it: pieces of 8
      // bytes where no piece reads a byte this copy has still to write, the
      // last ending at the match's end; a shorter match laid over the 8
      // bytes at its target; a match from under 8 bytes back as the pattern
      // it repeats; byte by byte otherwise. Nothing past the match changes.
      if (from + length <= dictionarySize && ((from < pos && pos - from >= 8) || from >= pos + length)) {
        if (length >= 8) {
          for (uint32_t i = 0; i + 8 <= length; i += 8) std::memcpy(to + i, src + i, 8);
          uint64_t v;
          std::memcpy(&v, src + length - 8, 8);
          std::memcpy(to + length - 8, &v, 8);
        } else if (kLittleEndian && pos + 8 <= dictionarySize && from + 8 <= dictionarySize) {
          // Under 8 bytes: the 8 at the target with the match's laid over
          // their start, so the bytes after the match are written unchanged.
          uint64_t v, old;
          std::memcpy(&v, src, 8);
          std::memcpy(&old, to, 8);
          const uint64_t keep = ~uint64_t{0} << (8 * length);
          v = (v & ~keep) | (old & keep);
          std::memcpy(to, &v, 8);
        } else {
          for (uint32_t i = 0; i < length; ++i) to[i] = src[i];
        }
      } else if (from < pos) {
        // Fewer than 8 bytes back: the match repeats them, so 8-byte pieces
        // of that pattern go out at steps of a whole number of its periods.
        const uint32_t gap = pos - from;
        uint8_t pattern[8];
        for (uint32_t k = 0; k < 8; ++k) pattern[k] = src[k % gap];
        const uint32_t step = 8 - 8 % gap;
        uint32_t i = 0;
        for (; i + 8 <= length; i += step) std::memcpy(to + i, pattern, 8);
        for (; i < length; ++i) to[i] = src[i];
      } else {
        for (uint32_t i = 0; i < length; ++i) to[i] = dictionary[(from + i) & mask];
      }
      pos += length;
      decoded += length;
    }
    s.window = window;
    s.count -= taken;
    --remaining;
  }
  bits_.restore(s);
  dictionaryPos_ = pos;
  decodedCount_ = decoded;
  blockRemaining_ = static_cast<uint16_t>(remaining);
}

int16_t StaticHuffmanDecoder::extract(frame::MemberOutput& output, const frame::Progress& progress) {
  return runFrame(*this, output, progress);
}

}  // namespace pafnor
