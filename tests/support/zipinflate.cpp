/*
 * Decodes a raw deflate stream one bit at a time and, the other way, writes stored, fixed and
 * dynamic deflate blocks from token lists. inflateReference reads each block header, builds the
 * Code tables and hands them to decodeBlock; one bit reader and one output buffer serve the whole
 * stream, so a match can reach back into an earlier block. Damage found on the way is thrown as
 * Failure and caught in that one function. On the writing side, fixed and dynamic send a header
 * and then share codes() for the tokens, and successive blocks follow one another in the writer's
 * single bit buffer. Both directions use the same base and extra-bit tables.
 */
#include "zipinflate.h"

#include <algorithm>
#include <array>

#include "dibplugin.h"

namespace testing_support {
namespace {

// Entry i belongs to symbol 257 + i: symbol 266 (i = 9) has base 13 and one extra bit, so it
// covers 13 and 14. Length 258 has its own last entry without extra bits, although 227 + 31 would
// reach it too.
constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                      15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                      67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Indexed by the distance symbol itself: symbol 4 has base 5 and one extra bit, for 5 and 6, and
// symbol 29 reaches 24577 + 8191 = 32768.
constexpr uint16_t kDistanceBase[30] = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                        6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which a dynamic header sends the lengths of the code-length code. Zeros at the end
// of this order need not be sent, so reader and writer must use the same one.
constexpr uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Carries no detail, since each failure ends in the same result. Bits, Code and decodeBlock throw
// it, so they have to run inside the try of inflateReference.
struct Failure {};

// Reads fields with the lowest bit first. It keeps a reference to the bytes, so they must outlive
// the reader.
class Bits {
 public:
  explicit Bits(const Bytes& b) : bytes_(b) {}
  // The first bit read becomes bit 0 of the value: get(3) at the start of byte 0x05 gives 5.
  // get(0) gives 0 and cannot fail, which lets symbols without extra bits take the same path as
  // the others.
  uint32_t get(unsigned n) {
    uint32_t v = 0;
    for (unsigned i = 0; i < n; ++i, ++position_) {
      if (position_ >= bytes_.size() * 8)
        throw Failure{};  // past the end of the data
      v |= static_cast<uint32_t>(bytes_[position_ / 8] >> (position_ % 8) & 1) << i;
    }
    return v;
  }
  // Rounds up to a whole byte: position 3 becomes 8, and 8 stays 8.
  void align() { position_ = (position_ + 7) / 8 * 8; }

 private:
  const Bytes& bytes_;
  size_t position_ = 0;
};

// Canonical decoding by counting: codes of each length follow those of the
// shorter lengths, in symbol order.
class Code {
 public:
  // `incompleteOk`: an incomplete set is taken (distances). Throws for an
  // over-subscribed set, or an incomplete one that is not taken.
  Code(const uint8_t* lengths, unsigned n, bool incompleteOk) {
    // Lengths must be at most 15 to stay inside count_. The callers keep to this: a 3-bit field
    // ends at 7, and the symbols 16 to 18 are never stored as lengths.
    for (unsigned s = 0; s < n; ++s)
      ++count_[lengths[s]];
    count_[0] = 0;
    int longest = 0;
    for (int k = 1; k <= 15; ++k)
      if (count_[k] != 0)
        longest = k;
    // The code space left after each length; what is left at the longest
    // length is unused.
    int left = 1;
    for (int k = 1; k <= longest; ++k) {
      // Each further bit doubles the free codes, and the codes of that length use some up. Lengths
      // 1, 2, 2 leave 1 and then 0, a complete set; 1, 1, 1 leave 2 - 3 = -1, more codes than
      // there is room for.
      left = left * 2 - count_[k];
      if (left < 0)
        throw Failure{};
    }
    // With a longest length of 0 or 1 the set is taken even if incomplete. A set with no codes at
    // all therefore fails only when a symbol is decoded from it.
    if (longest > 1 && left > 0 && !incompleteOk)
      throw Failure{};
    // Sorts the symbols by length and then by value, the order that decode() indexes.
    for (int k = 1; k <= 15; ++k)
      for (unsigned s = 0; s < n; ++s)
        if (lengths[s] == k)
          symbols_.push_back(static_cast<uint16_t>(s));
  }
  // Code bits come highest first, so the code grows by shifting. `first` is the first code of the
  // current length and `index` the place of its symbol. With lengths 2, 1, 2 for symbols 0, 1, 2
  // the bits 1, 1 go past length 1 (1 - 0 is not below 1), then give code 3, first 2, index 1,
  // hence symbols_[2], symbol 2.
  unsigned decode(Bits& in) const {
    int code = 0, first = 0, index = 0;
    for (int k = 1; k <= 15; ++k) {
      code |= static_cast<int>(in.get(1));
      if (code - first < count_[k])
        return symbols_[index + code - first];
      index += count_[k];
      first = (first + count_[k]) << 1;
      code <<= 1;
    }
    throw Failure{};  // no code reaches here
  }

 private:
  std::array<int, 16> count_{};
  std::vector<uint16_t> symbols_;
};

void decodeBlock(Bits& in, const Code& literals, const Code& distances, Bytes& out) {
  for (;;) {
    const unsigned s = literals.decode(in);
    if (s < 256) {
      out.push_back(static_cast<uint8_t>(s));
      continue;
    }
    if (s == 256)
      return;
    // The fixed code and a dynamic header can both name 286 and 287, which would index past the
    // length tables.
    if (s >= 286)
      throw Failure{};
    const uint32_t length = kLengthBase[s - 257] + in.get(kLengthExtra[s - 257]);
    // The length's extra bits come before the distance code, so these reads cannot change places.
    const unsigned d = distances.decode(in);
    if (d >= 30)
      throw Failure{};
    const uint32_t distance = kDistanceBase[d] + in.get(kDistanceExtra[d]);
    // Copies byte by byte because a match may overlap its own output: distance 1 and length 5
    // repeat the last byte five times. The size is compared anew for each byte, as the output
    // grows.
    for (uint32_t i = 0; i < length; ++i)
      out.push_back(distance > out.size() ? 0 : out[out.size() - distance]);
  }
}

}  // namespace

InflateOutcome inflateReference(const Bytes& stream, uint32_t originalSize, uint32_t crc) {
  InflateOutcome outcome;
  Bytes out;
  try {
    Bits in(stream);
    bool final = false;
    while (!final) {
      final = in.get(1) != 0;
      const uint32_t type = in.get(2);
      if (type == 0) {
        // The rest of the byte after the 3 header bits is skipped; the two 16-bit fields start on
        // a byte boundary.
        in.align();
        const uint32_t n = in.get(16);
        // The second field must be the complement of the first: a length of 5 goes with 0xFFFA.
        if (in.get(16) != (~n & 0xFFFF))
          throw Failure{};
        for (uint32_t i = 0; i < n; ++i)
          out.push_back(static_cast<uint8_t>(in.get(8)));
      } else if (type == 1) {
        uint8_t lengths[320];
        std::fill(lengths, lengths + 144, 8);
        std::fill(lengths + 144, lengths + 256, 9);
        std::fill(lengths + 256, lengths + 280, 7);
        std::fill(lengths + 280, lengths + 288, 8);
        // Thirty 5-bit codes leave 2 of the 32 unused, so the distance set has to be taken as
        // incomplete. The literal set above is complete.
        std::fill(lengths + 288, lengths + 318, 5);
        decodeBlock(in, Code(lengths, 288, false), Code(lengths + 288, 30, true), out);
      } else if (type == 2) {
        // The largest counts are 288, 32 and 19, so the 320 entries below hold both sets of
        // lengths.
        const unsigned nl = 257 + in.get(5), nd = 1 + in.get(5), nb = 4 + in.get(4);
        uint8_t codeLengths[19] = {};
        for (unsigned i = 0; i < nb; ++i)
          codeLengths[kOrder[i]] = static_cast<uint8_t>(in.get(3));
        const Code lengthCode(codeLengths, 19, false);
        uint8_t lengths[320] = {};
        // Literal and distance lengths form one sequence, so a repeat may run on from the first
        // set into the second, and `last` is not reset between them.
        unsigned last = 0;
        for (unsigned i = 0; i < nl + nd;) {
          const unsigned s = lengthCode.decode(in);
          unsigned repeat = 1, value = s;
          if (s == 16) {
            repeat = 3 + in.get(2);
            value = last;
          } else if (s == 17) {
            repeat = 3 + in.get(3);
            value = last = 0;
          } else if (s == 18) {
            repeat = 11 + in.get(7);
            value = last = 0;
          } else {
            last = s;
          }
          // Refuses a repeat that runs past the announced count, before the fill could leave the
          // array.
          if (i + repeat > nl + nd)
            throw Failure{};
          std::fill(lengths + i, lengths + i + repeat, static_cast<uint8_t>(value));
          i += repeat;
        }
        decodeBlock(in, Code(lengths, nl, false), Code(lengths + nl, nd, true), out);
      } else {
        throw Failure{};
      }
    }
  } catch (Failure) {
    outcome.result = ResultBrokenData;
    return outcome;
  }
  if (out.size() < originalSize) {
    outcome.result = ResultBrokenData;
    return outcome;
  }
  // The checksum covers just the first originalSize bytes, so the surplus has to go before it is
  // computed.
  out.resize(originalSize);
  outcome.result = zipCrc32(out) == crc ? ResultOk : ResultBrokenData;
  // On a checksum mismatch the output stays empty, as it does on the other failures.
  if (outcome.result == ResultOk)
    outcome.output = std::move(out);
  return outcome;
}

// ---- DeflateWriter ----

unsigned DeflateWriter::lengthSymbol(uint32_t length, unsigned* extraBits, uint32_t* extra) {
  // Searching from the top gives 258 its own symbol rather than 227 plus 31. Length 14 stops at
  // base 13: symbol 266, one extra bit, value 1. The length must be 3 to 258, as nothing stops the
  // search below the first entry.
  unsigned i = 28;
  while (kLengthBase[i] > length)
    --i;
  *extraBits = kLengthExtra[i];
  *extra = length - kLengthBase[i];
  return 257 + i;
}

unsigned DeflateWriter::distanceSymbol(uint32_t distance, unsigned* extraBits, uint32_t* extra) {
  // Distance 100 stops at base 97: symbol 13, five extra bits, value 3. The distance must be 1 to
  // 32768.
  unsigned i = 29;
  while (kDistanceBase[i] > distance)
    --i;
  *extraBits = kDistanceExtra[i];
  *extra = distance - kDistanceBase[i];
  return i;
}

void DeflateWriter::stored(const Bytes& data, bool final) {
  bits_.put(final ? 1 : 0, 1);
  bits_.put(0, 2);
  bits_.alignToByte();
  // The length goes out in 16 bits, so the data of one block must not exceed 65535 bytes.
  const uint32_t n = static_cast<uint32_t>(data.size());
  bits_.put(n, 16);
  bits_.put(~n & 0xFFFF, 16);
  for (uint8_t b : data)
    bits_.put(b, 8);
}

void DeflateWriter::codes(const std::vector<LzToken>& tokens,
                          const std::vector<uint8_t>& literalLengths,
                          const std::vector<uint8_t>& distanceLengths) {
  // Both length lists must reach every symbol the tokens use, and the literal list symbol 256 as
  // well. A symbol of length 0 sends no code bits.
  const auto literalCodes = canonicalCodes(literalLengths);
  const auto distanceCodes = canonicalCodes(distanceLengths);
  for (const LzToken& t : tokens) {
    if (t.length == 0) {
      bits_.putCode(literalCodes[t.literal], literalLengths[t.literal]);
      continue;
    }
    unsigned extraBits;
    uint32_t extra;
    const unsigned ls = lengthSymbol(t.length, &extraBits, &extra);
    // Codes go out highest bit first through putCode, extra bits lowest first through put, as the
    // decoder reads them.
    bits_.putCode(literalCodes[ls], literalLengths[ls]);
    bits_.put(extra, extraBits);
    const unsigned ds = distanceSymbol(t.distance, &extraBits, &extra);
    bits_.putCode(distanceCodes[ds], distanceLengths[ds]);
    bits_.put(extra, extraBits);
  }
  bits_.putCode(literalCodes[256], literalLengths[256]);
}

void DeflateWriter::fixed(const std::vector<LzToken>& tokens, bool final) {
  bits_.put(final ? 1 : 0, 1);
  bits_.put(1, 2);
  std::vector<uint8_t> literal(288), distance(30, 5);
  std::fill(literal.begin(), literal.begin() + 144, 8);
  std::fill(literal.begin() + 144, literal.begin() + 256, 9);
  std::fill(literal.begin() + 256, literal.begin() + 280, 7);
  std::fill(literal.begin() + 280, literal.end(), 8);
  codes(tokens, literal, distance);
}

std::vector<uint8_t> deflateLengths(const std::vector<uint32_t>& frequencies, unsigned longest) {
  // codeLengths gives every symbol it sees a code, so unused symbols are taken out first and the
  // results put back by position: for {5, 0, 3} it sees {5, 3} and fills places 0 and 2. With no
  // symbol in use, all lengths stay 0.
  std::vector<uint32_t> used;
  std::vector<size_t> which;
  for (size_t s = 0; s < frequencies.size(); ++s)
    if (frequencies[s] != 0) {
      used.push_back(frequencies[s]);
      which.push_back(s);
    }
  std::vector<uint8_t> lengths(frequencies.size());
  if (used.size() == 1) {
    lengths[which[0]] = 1;
  } else if (!used.empty()) {
    const auto l = codeLengths(used, longest);
    for (size_t i = 0; i < which.size(); ++i)
      lengths[which[i]] = l[i];
  }
  return lengths;
}

void DeflateWriter::dynamic(const std::vector<LzToken>& tokens,
                            bool final,
                            std::vector<uint8_t> literalLengths,
                            std::vector<uint8_t> distanceLengths,
                            bool useRepeats) {
  // Both frequency tables are counted even if one list was given, but only an empty list is
  // replaced.
  if (literalLengths.empty() || distanceLengths.empty()) {
    std::vector<uint32_t> lf(286), df(30);
    for (const LzToken& t : tokens) {
      unsigned eb;
      uint32_t e;
      if (t.length == 0) {
        ++lf[t.literal];
      } else {
        ++lf[lengthSymbol(t.length, &eb, &e)];
        ++df[distanceSymbol(t.distance, &eb, &e)];
      }
    }
    // The end-of-block symbol is in no token, yet codes() sends it, so it needs a code.
    ++lf[256];
    if (literalLengths.empty())
      literalLengths = deflateLengths(lf, 15);
    if (distanceLengths.empty()) {
      distanceLengths = deflateLengths(df, 15);
      // The header sends at least one distance length, so a block without matches gets a single
      // one-bit code.
      if (std::all_of(distanceLengths.begin(), distanceLengths.end(),
                      [](uint8_t l) { return l == 0; }))
        distanceLengths[0] = 1;
    }
  }
  size_t nl = literalLengths.size(), nd = distanceLengths.size();
  // Zeros at the end are not sent, but 257 literal lengths and 1 distance length are the least the
  // header can express. A given literal list therefore needs at least 257 entries.
  while (nl > 257 && literalLengths[nl - 1] == 0)
    --nl;
  while (nd > 1 && distanceLengths[nd - 1] == 0)
    --nd;
  // The lengths, run-length coded with 16, 17 and 18 where they can be.
  std::vector<uint8_t> all(literalLengths.begin(),
                           literalLengths.begin() + static_cast<ptrdiff_t>(nl));
  all.insert(all.end(), distanceLengths.begin(),
             distanceLengths.begin() + static_cast<ptrdiff_t>(nd));
  struct Item {
    unsigned symbol, extraBits;
    uint32_t extra;
  };
  std::vector<Item> items;
  // Each step covers the longest run its symbol can say. 150 zeros become 18 for 138 and 18 for
  // 12; eight 5s become a plain 5, a 16 for six more and a plain 5, because 16 can only repeat a
  // length already sent.
  for (size_t i = 0; i < all.size();) {
    size_t run = 1;
    while (i + run < all.size() && all[i + run] == all[i])
      ++run;
    if (useRepeats && all[i] == 0 && run >= 11) {
      run = std::min<size_t>(run, 138);
      items.push_back({18, 7, static_cast<uint32_t>(run - 11)});
    } else if (useRepeats && all[i] == 0 && run >= 3) {
      run = std::min<size_t>(run, 10);
      items.push_back({17, 3, static_cast<uint32_t>(run - 3)});
    } else if (useRepeats && i > 0 && all[i - 1] == all[i] && run >= 3) {
      run = std::min<size_t>(run, 6);
      items.push_back({16, 2, static_cast<uint32_t>(run - 3)});
    } else {
      run = 1;
      items.push_back({all[i], 0, 0});
    }
    i += run;
  }
  std::vector<uint32_t> cf(19);
  for (const Item& it : items)
    ++cf[it.symbol];
  // These lengths are sent in 3 bits each, so 7 is the limit.
  std::vector<uint8_t> clengths = deflateLengths(cf, 7);
  if (std::count_if(clengths.begin(), clengths.end(), [](uint8_t l) { return l != 0; }) == 1) {
    // A complete code needs two codes; give the lone symbol a partner.
    for (auto& l : clengths)
      l = l ? 1 : l;
    clengths[clengths[0] ? 1 : 0] = 1;
  }
  const auto ccodes = canonicalCodes(clengths);
  unsigned nb = 19;
  // Trims zeros from the end of the sending order, not of the symbol order; the header cannot say
  // fewer than 4.
  while (nb > 4 && clengths[kOrder[nb - 1]] == 0)
    --nb;
  bits_.put(final ? 1 : 0, 1);
  bits_.put(2, 2);
  bits_.put(static_cast<uint32_t>(nl - 257), 5);
  bits_.put(static_cast<uint32_t>(nd - 1), 5);
  bits_.put(nb - 4, 4);
  for (unsigned i = 0; i < nb; ++i)
    bits_.put(clengths[kOrder[i]], 3);
  for (const Item& it : items) {
    bits_.putCode(ccodes[it.symbol], clengths[it.symbol]);
    bits_.put(it.extra, it.extraBits);
  }
  // Pads with zeros so that codes() can look up any symbol. The header is already out, so the
  // counts sent are unaffected.
  literalLengths.resize(std::max<size_t>(literalLengths.size(), 288));
  distanceLengths.resize(std::max<size_t>(distanceLengths.size(), 32));
  codes(tokens, literalLengths, distanceLengths);
}

}  // namespace testing_support
