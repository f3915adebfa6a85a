// The checks every width of the shared CRC engine gets: each folding and
// slicing route against the byte table on random data of random lengths,
// alignments and start values, on all-zero and all-one runs, and the route
// chosen at run time over a run cut in random pieces.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "crc.h"
#include "files.h"

namespace testing_support {

template <class Word>
struct CrcFunctions {
  Word (*route)(crc::Route, Word, const uint8_t*, size_t);
  Word (*bytewise)(Word, const uint8_t*, size_t);
  Word (*chosen)(Word, const uint8_t*, size_t);
};

// `seed` makes the data and the lengths; `fixedStart` starts the fill runs,
// `wholeStart` the pieces.
template <class Word>
void expectRoutesAgree(const CrcFunctions<Word>& f,
                       uint32_t seed,
                       Word fixedStart,
                       Word wholeStart) {
  using crc::Route;
  const Bytes data = randomBytes(70000, seed);
  std::mt19937 random(seed + 1);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 300; ++n)
    lengths.push_back(n);
  for (int i = 0; i < 300; ++i)
    lengths.push_back(random() % 5000);
  lengths.push_back(65536);
  lengths.push_back(69000);
  for (Route route : {Route::Sliced, Route::Folded, Route::FoldedWide}) {
    if (!crc::routeAvailable(route))
      continue;
    SCOPED_TRACE(static_cast<int>(route));
    for (size_t n : lengths) {
      const size_t at = random() % 64;
      const auto start = static_cast<Word>(random());
      const uint8_t* p = data.data() + at;
      ASSERT_EQ(f.route(route, start, p, n), f.bytewise(start, p, n))
          << "length " << n << " at " << at;
    }
  }
  // All-ones and all-zero runs, which carry-less products get wrong first
  // when a constant is off by one term.
  for (uint8_t fill : {uint8_t{0}, uint8_t{0xFF}}) {
    const Bytes same(4096, fill);
    for (Route route : {Route::Folded, Route::FoldedWide})
      for (size_t n : {64u, 100u, 128u, 4096u})
        ASSERT_EQ(f.route(route, fixedStart, same.data(), n),
                  f.bytewise(fixedStart, same.data(), n));
  }
  // The route chosen at run time, over a run cut in random pieces.
  for (int i = 0; i < 50; ++i) {
    const size_t n = random() % data.size();
    Word crc = wholeStart;
    for (size_t done = 0; done < n;) {
      const size_t piece = std::min<size_t>(n - done, random() % 3000);
      crc = f.chosen(crc, data.data() + done, piece);
      done += piece;
    }
    ASSERT_EQ(crc, f.bytewise(wholeStart, data.data(), n)) << n;
  }
}

}  // namespace testing_support
