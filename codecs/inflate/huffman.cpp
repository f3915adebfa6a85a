#include "huffman.h"

#include <cstring>

namespace flate {
namespace {

// The low `length` bits of `code` (length 1 to 16) in reverse order.
uint32_t reverseBits(uint32_t code, unsigned length) {
  uint32_t x = code;
  x = (x & 0x5555) << 1 | (x >> 1 & 0x5555);
  x = (x & 0x3333) << 2 | (x >> 2 & 0x3333);
  x = (x & 0x0F0F) << 4 | (x >> 4 & 0x0F0F);
  x = (x & 0x00FF) << 8 | (x >> 8 & 0x00FF);
  return x >> (16 - length);
}

}  // namespace

CodeSet buildTable(const uint8_t* lengths,
                   unsigned n,
                   const uint32_t* templates,
                   unsigned rootBits,
                   bool onlyComplete,
                   uint32_t* table,
                   unsigned capacity,
                   unsigned* usedRoot) {
  // Counted in four rows, so that runs of one length do not wait on each
  // other's increments.
  unsigned rows[4][kMaxCodeLength + 1] = {};
  unsigned s4 = 0;
  for (; s4 + 4 <= n; s4 += 4)
    for (unsigned r = 0; r < 4; ++r)
      ++rows[r][lengths[s4 + r]];
  for (; s4 < n; ++s4)
    ++rows[0][lengths[s4]];
  unsigned count[kMaxCodeLength + 1];
  for (unsigned k = 0; k <= kMaxCodeLength; ++k)
    count[k] = rows[0][k] + rows[1][k] + rows[2][k] + rows[3][k];
  count[0] = 0;
  unsigned longest = kMaxCodeLength;
  while (longest > 0 && count[longest] == 0)
    --longest;
  if (longest == 0) {
    table[0] = table[1] = entry::kInvalid;
    *usedRoot = 1;
    return CodeSet::Complete;
  }

  // The code space left after each length; below 0 the lengths claim more
  // codes than exist. A remainder at the end leaves codes unused, which
  // counts as complete only for a single code of length 1.
  int64_t left = 1;
  for (unsigned k = 1; k <= longest; ++k) {
    left = left * 2 - count[k];
    if (left < 0)
      return CodeSet::Oversubscribed;
  }
  const CodeSet result = left > 0 && longest != 1 ? CodeSet::Incomplete : CodeSet::Complete;
  if (result == CodeSet::Incomplete && onlyComplete)
    return result;

  const unsigned root = rootBits < longest ? rootBits : longest;
  const uint32_t rootSize = 1u << root;
  if (rootSize > capacity)
    return CodeSet::TooLarge;

  // Canonical codes: each length's codes follow those of the shorter
  // lengths, in symbol order; they are read first bit first, so the table
  // index is the code reversed.
  uint32_t nextCode[kMaxCodeLength + 2] = {};
  uint32_t code = 0;
  for (unsigned k = 1; k <= longest; ++k) {
    code = (code + count[k - 1]) << 1;
    nextCode[k] = code;
  }
  uint32_t reversed[1 << 9];  // n is at most 320
  for (unsigned s = 0; s < n; ++s)
    if (lengths[s] != 0)
      reversed[s] = reverseBits(nextCode[lengths[s]]++, lengths[s]);

  // The first level grows from 2 entries to 2^root: once the codes of
  // length k are in place at their reversed codes, the table of 2^k
  // entries is copied after itself, which repeats every shorter code as it
  // must appear under the longer indexes. Entries no code reaches (an
  // incomplete code, or the prefixes of longer codes, linked below) keep
  // the invalid entry they start with.
  uint16_t byLength[1 << 9];  // symbols of length 1 to root, shortest first
  uint32_t firstOf[kMaxCodeLength + 2] = {};
  for (unsigned k = 1; k <= root; ++k)
    firstOf[k + 1] = firstOf[k] + count[k];
  for (unsigned s = 0; s < n; ++s)
    if (lengths[s] != 0 && lengths[s] <= root)
      byLength[firstOf[lengths[s]]++] = static_cast<uint16_t>(s);
  table[0] = table[1] = entry::kInvalid;
  uint32_t placed = 0;
  for (unsigned k = 1; k <= root; ++k) {
    if (k > 1)
      std::memcpy(table + (1u << (k - 1)), table, sizeof(uint32_t) << (k - 1));
    const uint32_t e = k + (k << 8);
    for (; placed < firstOf[k]; ++placed) {
      const unsigned s = byLength[placed];
      table[reversed[s]] = templates[s] + e;
    }
  }

  // One subtable per first-level index that longer codes start with, as
  // wide as the longest of them needs; `prefixes` lists those indexes in
  // the order their first codes come.
  if (longest <= root) {
    *usedRoot = root;
    return result;
  }
  uint8_t subBits[1 << kMaxRootBits];
  std::memset(subBits, 0, rootSize);
  uint16_t subStart[1 << kMaxRootBits];
  uint16_t prefixes[1 << 9];  // at most one per symbol
  unsigned subtables = 0;
  for (unsigned s = 0; s < n; ++s) {
    if (lengths[s] <= root)
      continue;
    const uint32_t prefix = reversed[s] & (rootSize - 1);
    const unsigned bits = lengths[s] - root;
    if (subBits[prefix] == 0)
      prefixes[subtables++] = static_cast<uint16_t>(prefix);
    if (bits > subBits[prefix])
      subBits[prefix] = static_cast<uint8_t>(bits);
  }
  uint32_t used = rootSize;
  for (unsigned k = 0; k < subtables; ++k) {
    const uint32_t prefix = prefixes[k];
    const uint32_t size = 1u << subBits[prefix];
    if (used + size > capacity || used > 0xFFFF)
      return CodeSet::TooLarge;
    subStart[prefix] = static_cast<uint16_t>(used);
    table[prefix] = entry::symbol(used, entry::kLink) | uint32_t{subBits[prefix]} << 8 | root;
    for (uint32_t i = 0; i < size; ++i)
      table[used + i] = entry::kInvalid;
    used += size;
  }

  for (unsigned s = 0; s < n; ++s) {
    const unsigned length = lengths[s];
    if (length <= root)
      continue;
    const uint32_t prefix = reversed[s] & (rootSize - 1);
    const unsigned rest = length - root;
    const uint32_t e = templates[s] + rest + (rest << 8);
    uint32_t* sub = table + subStart[prefix];
    for (uint32_t i = reversed[s] >> root; i < (1u << subBits[prefix]); i += 1u << rest)
      sub[i] = e;
  }
  *usedRoot = root;
  return result;
}

void pairLiterals(uint32_t* table, unsigned root) {
  // The entry at i >> k is read before it is replaced: walking down, every
  // index read (at most i) is still the single entry.
  for (uint32_t i = 1u << root; i-- > 0;) {
    const uint32_t first = table[i];
    const unsigned firstLength = entry::codeLength(first);
    // The bits after the first code; the entry there is certain only when
    // its code lies within them. Links carry no literal flag.
    const uint32_t second = table[i >> firstLength];
    const unsigned secondLength = entry::codeLength(second);
    const bool pair = (first & second & entry::kLiteral) != 0 && firstLength + secondLength <= root;
    const uint32_t paired = entry::symbol(entry::value(first) | (entry::value(second) & 0xFF) << 8,
                                          entry::kLiteral | entry::kPair) |
                            firstLength << 8 | (firstLength + secondLength);
    table[i] = pair ? paired : first;
  }
}

bool literalPairsPay(const uint8_t* lengths, unsigned root) {
  uint32_t count[kMaxCodeLength + 1] = {};
  for (unsigned s = 0; s < 256; ++s)
    ++count[lengths[s]];
  // A first literal of length l reaches 2^(root - l) of 2^root entries; the
  // bits after it pick a second literal of length m with weight 2^-m, and
  // the pair fits when l + m <= root. Both scaled by 2^root.
  uint64_t weight[kMaxCodeLength + 1] = {};
  for (unsigned l = 1; l <= root && l <= kMaxCodeLength; ++l)
    weight[l] = uint64_t{count[l]} << (root - l);
  uint64_t paired = 0, fitting = 0;
  for (unsigned l = root - 1; l >= 1; --l) {
    fitting += weight[root - l];  // second literals of up to root - l bits
    paired += weight[l] * fitting;
  }
  // Worth it from about one entry in eight: ZIP's text, not TIFF's photos.
  return paired >= uint64_t{1} << (2 * root - 3);
}

}  // namespace flate
