// Damaged copies of good inputs, and the calls that must survive them: every
// export of a module over each copy, with no sanitizer report, no block left
// behind, no call running without end and only the codes a module may give.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "modules.h"

namespace testing_support {

using Bytes = std::vector<uint8_t>;

// `n` random bytes: uniform (bias 0), most bits 1 (bias 1) or most bits 0
// (bias 2), for long runs of ones and zeros as well as noise.
Bytes biasedBytes(std::mt19937& random, size_t n, int bias);

// How many damaged copies to make of one input. Cuts: every length below
// `everyCutBelow` for smaller inputs, else `cutSamples` lengths spread over
// the input (the shortest ones among them). Changes: copies with 1 to 4
// random bytes replaced, and copies with 1 to 4 random bits flipped, the
// same for the same seed.
struct DamagePlan {
  size_t everyCutBelow = 4096;
  size_t cutSamples = 256;
  size_t byteChanges = 64;
  size_t bitFlips = 64;
  uint32_t seed = 1;
};

struct Damaged {
  std::string what;  // "cut at 17", "bytes 3 changed (seed 9)"
  Bytes bytes;
};

// Calls `visit` for every damaged copy of `input`, cuts first; answers
// how many there were.
size_t forEachDamage(const Bytes& input,
                     const DamagePlan& plan,
                     const std::function<void(const Damaged&)>& visit);

// A thread that ends the process when one call runs longer than `limit`,
// after writing the input it was given to a file in `dumpFolder` (the
// current folder when empty) and naming that file and the call on standard
// error, so that the case can be replayed. Under the sanitizers a report
// does the same before the process dies.
class CallWatchdog {
 public:
  explicit CallWatchdog(std::chrono::seconds limit, std::string dumpFolder = "");
  ~CallWatchdog();
  CallWatchdog(const CallWatchdog&) = delete;
  CallWatchdog& operator=(const CallWatchdog&) = delete;

  // Brackets one call; `input` must live until `end`.
  void begin(const std::string& what, const Bytes& input);
  void end();

  struct State;

 private:
  State* state_;
};

// What one sweep did, for the figures printed at the end of a case.
struct DamageCounts {
  size_t inputs = 0, damaged = 0, calls = 0;
  size_t succeeded = 0;  // calls that answered ResultOk
};

// A module and what its sweep needs.
struct DamageTarget {
  const LoadedModule& module;
  CallWatchdog& watchdog;
  std::string filePath;       // where a copy is written for the calls from a file
  std::string sandbox;        // archives: the folder extractions happen in
  bool keepsOutputs = false;  // the JPEG filter keeps its blocks whatever the result
  size_t maxMembers = 3;      // archives: members extracted from each copy
  DamageCounts counts;
};

// The exports of an image filter over one damaged copy: ISSUPPORTED through
// a buffer, GETPICTUREINFO, GETPICTURE and GETPREVIEW from memory, and with
// `alsoFromFile` ISSUPPORTED through a handle and the other three again
// from a file in which the data starts 1,000 bytes in.
void damageImageCalls(DamageTarget& target, const Damaged& input, bool alsoFromFile);

// The exports of an archive extractor over one damaged copy: ISSUPPORTED,
// GETARCHIVEINFO, GETFILEINFO of the first member listed and of a name that
// is not there, and GETFILE of the member at the start and of the first
// members listed, into memory and into the folder `sandbox`/out (beside
// which nothing may appear); with `alsoFromFile` the listing and the
// extractions into memory again from a file, the data 1,000 bytes in.
void damageArchiveCalls(DamageTarget& target, const Damaged& input, bool alsoFromFile);

}  // namespace testing_support
