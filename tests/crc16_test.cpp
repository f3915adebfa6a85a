// LHA's CRC-16 from the shared CRC engine: the folding and slicing routes
// against the byte table, on random data of random lengths and alignments,
// whole and in pieces.
#include <gtest/gtest.h>

#include "crc.h"
#include "crcroutes.h"

namespace {

using crc::Route;

TEST(Crc16, TheCheckValueOfThePolynomial) {
  const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  for (Route r : {Route::Bytewise, Route::Sliced, Route::Folded, Route::FoldedWide})
    EXPECT_EQ(crc::crc16UpdateRoute(r, 0, digits, 9), 0xBB3D);
  EXPECT_EQ(crc::crc16Update(0, digits, 9), 0xBB3D);
}

TEST(Crc16, EveryRouteAgreesWithTheByteTable) {
  testing_support::expectRoutesAgree<uint16_t>(
      {crc::crc16UpdateRoute, crc::crc16UpdateBytewise, crc::crc16Update}, 16, 0x1234, 0);
}

}  // namespace
