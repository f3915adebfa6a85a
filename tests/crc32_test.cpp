// ZIP's CRC-32 from the shared CRC engine: the folding and slicing routes
// against the byte table, on random data of random lengths and alignments,
// whole and in pieces.
#include <gtest/gtest.h>

#include "crc.h"
#include "crcroutes.h"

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
  testing_support::expectRoutesAgree<uint32_t>(
      {crc::crc32UpdateRoute, crc::crc32UpdateBytewise, crc::crc32Update}, 32, 0x12345678u, kStart);
}

}  // namespace
