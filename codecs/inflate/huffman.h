// Decoding tables for the prefix codes of inflate and of ZIP's explode: a
// first-level table looked up with the next `rootBits` bits (first bit read
// lowest), whose entries are either a code shorter than that, replicated, or
// a link to a subtable for the longer codes that share those first bits.
#pragma once

#include <cstdint>

namespace flate {

// One 32-bit table entry:
//   bits 0-5    bits to drop: the code's length within this table, plus the
//               extra bits of a length or distance base (a link: rootBits;
//               a pair: both codes)
//   bit 7       a pair: two literals whose codes fit the first-level bits
//               together, the first in value bits 0-7, the second in 8-15
//   bits 8-11   the code's length within this table (a link: the subtable's
//               index bits; a pair: the first code's length)
//   bit 12      a literal or plain symbol, in the value
//   bit 13      end of block
//   bit 14      link to a subtable starting at entry `value`
//   bit 15      no code reaches this entry, or its symbol is not valid
//   bits 16-31  value: the symbol, or the base of a length or distance
namespace entry {
inline constexpr uint32_t kPair = 1u << 7;
inline constexpr uint32_t kLiteral = 1u << 12;
inline constexpr uint32_t kEndOfBlock = 1u << 13;
inline constexpr uint32_t kLink = 1u << 14;
inline constexpr uint32_t kInvalid = 1u << 15;
inline constexpr uint32_t kExceptional = kEndOfBlock | kLink | kInvalid;

inline constexpr uint32_t drop(uint32_t e) {
  return e & 0x3F;
}
inline constexpr uint32_t codeLength(uint32_t e) {
  return (e >> 8) & 15;
}
inline constexpr uint32_t value(uint32_t e) {
  return e >> 16;
}

// What a symbol decodes to, before its code length is known.
inline constexpr uint32_t symbol(uint32_t value, uint32_t flags, uint32_t extraBits = 0) {
  return value << 16 | flags | extraBits;
}
}  // namespace entry

// The longest code either format uses: inflate 15, explode 16.
inline constexpr unsigned kMaxCodeLength = 16;
inline constexpr unsigned kMaxRootBits = 12;

// Entries a table can need, for n symbols, first-level bits `root` and codes
// up to `longest` bits. A complete code spends at least b + 1 symbols on a
// subtable of b bits; an incomplete one may spend a single symbol.
constexpr unsigned tableCapacity(unsigned n, unsigned root, unsigned longest, bool complete) {
  const unsigned sub = longest > root ? longest - root : 0;
  const unsigned subtables = complete ? n / (sub + 1) + 1 : n;
  return (1u << root) + (sub == 0 ? 0 : subtables << sub);
}

enum class CodeSet {
  Complete,        // also a single code of length 1
  Incomplete,      // built; entries no code reaches are invalid
  Oversubscribed,  // not built
  TooLarge,        // not built: the table would not fit its capacity
};

// Builds the table for n symbols with the given code lengths (0 = unused, at
// most kMaxCodeLength), canonical codes in symbol order. `templates[s]` is
// symbol s's entry from entry::symbol. With no code at all the table is two
// invalid entries. `*usedRoot` receives the first-level bits: `rootBits`, or
// the longest length when that is shorter. When `onlyComplete` is set, an
// incomplete set is refused before anything is built.
CodeSet buildTable(const uint8_t* lengths,
                   unsigned n,
                   const uint32_t* templates,
                   unsigned rootBits,
                   bool onlyComplete,
                   uint32_t* table,
                   unsigned capacity,
                   unsigned* usedRoot);

// Turns every first-level entry of a literal that leaves room for a second
// literal's whole code into a pair of the two, so that runs of literals take
// half the look-ups. Entries of longer codes, links and other symbols stay.
void pairLiterals(uint32_t* table, unsigned root);

// Whether pairLiterals() on a complete code with these lengths for the 256
// literals, first-level bits `root`, is worth its cost: the share of
// first-level entries that would hold a pair, each entry weighted by how
// often the code's lengths say it is reached. Pairing costs a pass over the
// first level for every block, and a code whose literals are long (noisy
// data) leaves no room for a second literal anyway.
bool literalPairsPay(const uint8_t* lengths, unsigned root);

}  // namespace flate
