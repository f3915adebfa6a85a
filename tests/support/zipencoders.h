// Test-only encoders for the three old ZIP methods, so that the suite makes
// its own shrunk, reduced and imploded members and reaches every path of the
// decoders: partial clears and code-size increases (shrink), every reduction
// factor and follower-set width (reduce), both dictionary sizes, two and
// three trees and the last length code (implode). Each encoder counts what
// it used, so a test can show the path was taken.
#pragma once

#include <cstdint>
#include <vector>

#include "zipwriter.h"

namespace testing_support {

// A literal (length 0) or a copy of `length` bytes from `distance` back.
// Bytes before the start of the output read as 0.
struct LzToken {
  uint32_t length = 0;
  uint32_t distance = 0;
  uint8_t literal = 0;
};

// The bytes a token list stands for.
Bytes expandTokens(const std::vector<LzToken>& tokens);

// Greedy longest matches within `window` bytes, lengths from `shortest` to
// `longest`; `refuse(distance, length)` may rule out pairs a format cannot say.
std::vector<LzToken> findMatches(const Bytes& data,
                                 uint32_t window,
                                 uint32_t shortest,
                                 uint32_t longest,
                                 bool (*refuse)(uint32_t, uint32_t) = nullptr);

// ---- shrink (method 1) ----

struct ShrinkOptions {
  // Input offsets before which a partial clear is sent, besides the one sent
  // whenever the dictionary is full.
  std::vector<size_t> clearsAt;
  bool clearWhenFull = true;
};

struct ShrinkStats {
  int partialClears = 0;
  int codeSizeIncreases = 0;
  int definedCodeUses = 0;  // codes sent for the string about to be defined
  int reusedCodes = 0;      // codes taken again after a partial clear freed them
  int fullDictionary = 0;   // codes sent with no free node left
};

// LZW as the decoder builds its dictionary: the greedy longest string, one
// node added per code after the first, new nodes in the lowest free place.
Bytes shrinkEncode(const Bytes& data,
                   const ShrinkOptions& options = {},
                   ShrinkStats* stats = nullptr);

// ---- reduce (methods 2 to 5, factor 1 to 4) ----

struct ReduceStats {
  int literal90 = 0;  // the byte 0x90, sent as 0x90 0x00
  int matches = 0;
  int longLengths = 0;        // length field equal to the mask, one more byte
  int followerHits = 0;       // values sent as a follower index
  int followerMisses = 0;     // values sent in 8 bits after a 1 bit
  int plainValues = 0;        // values after a byte with an empty set
  std::vector<int> setSizes;  // the 256 follower-set sizes sent
};

// Tokens a reduce stream can say for `factor`: distances up to 512 << (f - 1)
// ... 4096, lengths 3 to mask + 258; a length of 3 nearer than 257 bytes would
// need a zero byte after 0x90 and is left as literals.
std::vector<LzToken> reduceTokens(const Bytes& data, int factor);

// Follower sets are the most frequent successors of each value, at most
// `largestSet` (up to 63) of them.
Bytes reduceEncode(const std::vector<LzToken>& tokens,
                   int factor,
                   int largestSet = 63,
                   ReduceStats* stats = nullptr);

// ---- implode (method 6) ----

struct ImplodeOptions {
  bool eightK = false;       // flag bit 1: 8 KB dictionary, 7 low distance bits
  bool literalTree = false;  // flag bit 2: three trees
  uint16_t flags() const { return static_cast<uint16_t>((eightK ? 2 : 0) | (literalTree ? 4 : 0)); }
};

struct ImplodeStats {
  int literals = 0;
  int matches = 0;
  int lastLengthCode = 0;  // matches sent with length code 63 and 8 more bits
  int longestCode = 0;
};

std::vector<LzToken> implodeTokens(const Bytes& data, const ImplodeOptions& options);
Bytes implodeEncode(const std::vector<LzToken>& tokens,
                    const ImplodeOptions& options,
                    ImplodeStats* stats = nullptr);

// Code lengths (1 to `longest`) of a complete prefix code for the given
// symbol frequencies; every symbol gets a code.
std::vector<uint8_t> codeLengths(const std::vector<uint32_t>& frequencies, unsigned longest);

// The canonical codes of the lengths (0 = no code), numbered as the formats
// number them: by length, then by symbol.
std::vector<uint32_t> canonicalCodes(const std::vector<uint8_t>& lengths);

}  // namespace testing_support
