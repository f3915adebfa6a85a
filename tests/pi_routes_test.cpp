// Gobrel's two ways of moving a colour row's front, by one byte shuffle and
// by shifts and masks, compared on the same streams: well-formed pictures,
// code bytes of any content and damaged copies. The module's decoding is
// compiled in, so that the route can be set for each decoding.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "codes.h"
#include "damage.h"
#include "imagefilter.h"
#include "pi.h"
#include "piencoder.h"

namespace {

using namespace testing_support;

struct Decoded {
  int16_t result = -1;
  Bytes info, bits;
  bool operator==(const Decoded&) const = default;
};

Bytes blockBytes(uint16_t handle) {
  if (handle == 0) return {};
  const auto* p = static_cast<const uint8_t*>(GlobalLock(handle));
  Bytes bytes(p, p + GlobalSize(handle));
  GlobalUnlock(handle);
  GlobalFree(handle);
  return bytes;
}

Decoded decode(const Bytes& file, bool shuffle) {
  static const frame::ImageFormat<frame::BitStream> kPi = {gobrel::readPictureInfo, gobrel::decodePicture,
                                                           frame::OutputPolicy::KeepOnCancel};
  gobrel::shuffleRoute = shuffle;
  uint16_t info = 0, bits = 0;
  Decoded d;
  d.result = frame::getPicture(kPi, reinterpret_cast<const char*>(file.data()), static_cast<int32_t>(file.size()),
                               InputKindMemory, &info, &bits, nullptr, 0);
  d.info = blockBytes(info);
  d.bits = blockBytes(bits);
  return d;
}

bool shuffles() {
#if defined(__x86_64__)
  return gobrel::processorShuffles();
#else
  return false;
#endif
}

void expectSameRoutes(const Bytes& file) {
  const Decoded plain = decode(file, false);
  const Decoded shuffled = decode(file, true);
  EXPECT_EQ(plain.result, shuffled.result);
  EXPECT_TRUE(plain == shuffled);
}

class PiRoutes : public testing::Test {
 protected:
  void SetUp() override {
    if (!shuffles()) GTEST_SKIP() << "this processor has no byte shuffle";
  }
  void TearDown() override { gobrel::shuffleRoute = shuffles(); }
};

// Sample pictures at both depths and their damaged copies.
TEST_F(PiRoutes, PicturesAndDamagedCopies) {
  for (int depth : {4, 8}) {
    const PiPicture p = piSamplePicture(depth == 8 ? "photo" : "lineart", depth, 97, 41);
    const Bytes file = encodePi(p).file;
    SCOPED_TRACE(std::to_string(depth) + " bits");
    const Decoded plain = decode(file, false);
    ASSERT_EQ(plain.result, ResultOk);
    EXPECT_TRUE(plain == decode(file, true));
    DamagePlan plan;
    plan.everyCutBelow = 0;
    plan.cutSamples = 32;
    plan.seed = static_cast<uint32_t>(depth);
    forEachDamage(file, plan, [](const Damaged& d) {
      SCOPED_TRACE(d.what);
      expectSameRoutes(d.bytes);
    });
  }
}

// Code bytes of any content, uniform and biased towards ones and zeros.
TEST_F(PiRoutes, RandomStreams) {
  std::mt19937 random(11);
  for (int round = 0; round < 200; ++round) {
    const int depth = round % 2 ? 8 : 4;
    PiPicture p;
    p.depth = depth;
    p.resize(1 + static_cast<int>(random() % 70), 1 + static_cast<int>(random() % 40));
    const Bytes codes = biasedBytes(random, random() % 600, round % 3);
    SCOPED_TRACE("round " + std::to_string(round));
    expectSameRoutes(assemblePi(p, codes));
  }
}

}  // namespace
