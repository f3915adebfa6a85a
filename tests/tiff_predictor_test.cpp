// The horizontal predictor's running sums against the byte-by-byte rule, for
// every pixel size, on random rows of random lengths and alignments.
#include <gtest/gtest.h>

#include <random>

#include "files.h"
#include "predictor.h"

namespace {

TEST(TiffPredictor, RunningSumsAgreeWithTheBytewiseRule) {
  const testing_support::Bytes data = testing_support::randomBytes(20000, 21);
  std::mt19937 random(22);
  std::vector<uint32_t> lengths;
  for (uint32_t n = 0; n <= 100; ++n) lengths.push_back(n);
  for (int i = 0; i < 200; ++i) lengths.push_back(random() % 16000);
  for (uint32_t distance = 1; distance <= 8; ++distance) {
    SCOPED_TRACE(distance);
    for (uint32_t n : lengths) {
      const size_t at = random() % 32;
      testing_support::Bytes wide(data.begin() + at, data.begin() + at + n + 40);
      testing_support::Bytes plain = wide;
      kelvra::undoPredictor(wide.data(), n, distance);
      kelvra::undoPredictorBytewise(plain.data(), n, distance);
      ASSERT_TRUE(wide == plain) << "length " << n << " at " << at;  // the bytes past n too
    }
  }
}

}  // namespace
