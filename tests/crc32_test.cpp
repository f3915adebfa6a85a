// ZIP's CRC-32 from the shared CRC engine: the folding and slicing routes
// against the byte table, on random data of random lengths and alignments,
// whole and in pieces.
#include <gtest/gtest.h>

#include <random>

#include "crc.h"
#include "files.h"

namespace {

using crc::Route;

constexpr uint32_t kStart = 0xFFFFFFFFu;  // ZIP's start value

uint32_t finished(uint32_t crc) {
  return crc ^ 0xFFFFFFFFu;
}

TEST(Crc32, TheCheckValueOfTheFormat) {
  const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  for (Route r : {Route::Bytewise, Route::Sliced, Route::Folded, Route::FoldedWide})
    EXPECT_EQ(finished(crc::crc32UpdateRoute(r, kStart, digits, 9)), 0xCBF43926u);
  EXPECT_EQ(finished(crc::crc32Update(kStart, digits, 9)), 0xCBF43926u);
}

TEST(Crc32, EveryRouteAgreesWithTheByteTable) {
  const testing_support::Bytes data = testing_support::randomBytes(70000, 32);
  std::mt19937 random(33);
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
      const uint32_t start = static_cast<uint32_t>(random());
      const uint8_t* p = data.data() + at;
      ASSERT_EQ(crc::crc32UpdateRoute(route, start, p, n), crc::crc32UpdateBytewise(start, p, n))
          << "length " << n << " at " << at;
    }
  }
  // All-ones and all-zero runs, which carry-less products get wrong first
  // when a constant is off by one term.
  for (uint8_t fill : {uint8_t{0}, uint8_t{0xFF}}) {
    const testing_support::Bytes same(4096, fill);
    for (Route route : {Route::Folded, Route::FoldedWide})
      for (size_t n : {64u, 100u, 128u, 4096u})
        ASSERT_EQ(crc::crc32UpdateRoute(route, 0x12345678u, same.data(), n),
                  crc::crc32UpdateBytewise(0x12345678u, same.data(), n));
  }
  // The route chosen at run time, over a run cut in random pieces.
  for (int i = 0; i < 50; ++i) {
    const size_t n = random() % data.size();
    uint32_t crc = kStart;
    for (size_t done = 0; done < n;) {
      const size_t piece = std::min<size_t>(n - done, random() % 3000);
      crc = crc::crc32Update(crc, data.data() + done, piece);
      done += piece;
    }
    ASSERT_EQ(crc, crc::crc32UpdateBytewise(kStart, data.data(), n)) << n;
  }
}

}  // namespace
