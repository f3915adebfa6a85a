// Test-only encoders for PMarc's "-pm1-" and "-pm2-", written from the
// formats' rules: a greedy LZ parse within each format's reach, literals
// as ranks in the list of byte values by last use, and (pm2) Huffman
// tables sent at every point of the schedule. They use a fixed subset of
// each format's choices, enough to reach every decoding path.
#pragma once

#include <cstdint>
#include <string>

#include "lhaencoders.h"

namespace testing_support {

struct Pm2Options {
  bool matches = true;  // false: literals only
  // From 4 KB on, new tables are sent at every other point of the
  // schedule (false: never, the first tables serving the whole member).
  bool resendTables = true;
  // Runs of 256 equal bytes as the one-symbol "repeat the last byte" copy.
  bool repeatForm = true;
};

struct Pm1Options {
  unsigned rankTree = 0;  // 0-31, the tree of literal rank ranges
  bool matches = true;
};

Bytes pm2Encode(const Bytes& content, const Pm2Options& options = {});
// Throws std::invalid_argument when a literal's rank has no code in the
// chosen rank tree (trees 17 and above lack some ranges).
Bytes pm1Encode(const Bytes& content, const Pm1Options& options = {});

// A member of `content` packed by "-pm0-", "-pm1-" or "-pm2-".
LhaMember pmarcMember(const std::string& method,
                      const std::string& name,
                      const Bytes& content,
                      int level = 1);

}  // namespace testing_support
