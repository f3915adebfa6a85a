// The fast routes of the JPEG decoder against its plain routes: the
// preview's skipping MCU decoder and its progressive refinement that drops
// the correction bits of coefficients the preview does not read, and the
// full-size MCU decoder's one-step look-ups, on random Huffman tables and
// random (so often damaged) bit streams; then whole previews and full-size
// pictures made with cjpeg, intact and damaged. Both routes must
// use the same bits, leave the stream in the same state and give the same
// coefficients at natural positions 0, 1, 8 and 9, hence the same pixels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "damage.h"
#include "files.h"
#include "huffman.h"
#include "jpegdecoder.h"
#include "scans.h"

namespace {

using testing_support::Bytes;

// A random canonical code: up to `symbols` codes spread over lengths 1-16,
// sometimes filling the code space, sometimes leaving bad codes.
jpeg::HuffmanTable randomTable(std::mt19937& random, bool ac) {
  jpeg::HuffmanTable t{};
  const int symbols = 1 + static_cast<int>(random() % (ac ? 200 : 16));
  const bool fill = random() % 2 == 0;
  int code = 0, placed = 0;
  for (int l = 1; l <= 16 && placed < symbols; ++l) {
    const int room = (1 << l) - code;
    int count = static_cast<int>(random() % (std::min(room, symbols - placed) + 1));
    if (l < 3 && count > 1) count = 1;  // mostly longer codes, as real tables have
    if (fill && l == 16) count = std::min(room, symbols - placed);
    t.counts[l] = static_cast<uint8_t>(count);
    placed += count;
    code = (code + count) << 1;
  }
  for (int i = 0; i < 256; ++i) {
    // AC: runs and sizes of every kind, with end-of-block and ZRL common;
    // DC: categories 0-11, now and then a larger one.
    uint8_t v = static_cast<uint8_t>(random());
    if (ac && random() % 4 == 0) v = random() % 2 ? 0x00 : 0xF0;
    if (ac && random() % 2 == 0) v = static_cast<uint8_t>((random() % 4) << 4 | (1 + random() % 4));
    if (!ac) v = static_cast<uint8_t>(random() % 8 == 0 ? random() % 16 : random() % 12);
    t.values[i] = v;
  }
  return t;
}

// Random entropy-coded bytes: mostly plain bytes, with stuffed 0xFF 00
// pairs, restart markers and other markers now and then.
Bytes randomData(std::mt19937& random, size_t length) {
  Bytes b;
  while (b.size() < length) {
    const uint32_t pick = random() % 64;
    if (pick == 0) {
      b.insert(b.end(), {0xFF, 0x00});
    } else if (pick == 1) {
      b.insert(b.end(), {0xFF, static_cast<uint8_t>(0xD0 + random() % 8)});
    } else if (pick == 2) {
      b.insert(b.end(), {0xFF, static_cast<uint8_t>(random())});
    } else {
      b.push_back(static_cast<uint8_t>(random()));
    }
  }
  return b;
}

// One decoder over its own stream of the bytes, with one scan component
// whose tables the test owns.
struct Lane {
  jpeg::JpegDecoder d;
  frame::InputStream* in = nullptr;
  jpeg::JpegComponent component{};

  Lane(const Bytes& data, jpeg::HuffmanTable* dc, jpeg::HuffmanTable* ac, jpeg::QuantTable* q,
       uint16_t* skip, int32_t* dcSkip, uint16_t restartInterval) {
    int16_t result = 0;
    in = frame::InputStream::createOverMemory<frame::InputStream>(data.data(), static_cast<int32_t>(data.size()),
                                                                  &result);
    EXPECT_EQ(jpeg::createDecoder(d, in), ResultOk);
    d.reportBadCode = false;
    d.dcTables[0] = dc;
    d.acTables[0] = ac;
    d.quantTables[0] = q;
    d.skipTables[0] = skip;
    d.dcSkipTables[0] = dcSkip;
    d.scanComponents[0] = &component;
    d.scanComponentCount = 1;
    d.blocksInMcu = 1;
    d.restartInterval = restartInterval;
    d.restartsToGo = restartInterval;
  }
  ~Lane() {
    if (in != nullptr) in->destroy();
  }
};

// The fast routes may take bytes into the bit buffer earlier (never reading
// past the stream's current fill), so the buffers differ; what must agree is
// the bits used, the stream's status and whether the data has run out. Now
// and then both give back their unused bytes, and the stream positions must
// then be equal (both go on from there).
void expectSameState(Lane& plain, Lane& fast, int n, const std::string& where) {
  EXPECT_EQ(plain.d.bits.bitCount & 7, fast.d.bits.bitCount & 7) << where;
  EXPECT_EQ(plain.in->status, fast.in->status) << where;
  EXPECT_EQ(plain.d.bits.exhausted(), fast.d.bits.exhausted()) << where;
  if (n % 5 == 4) {
    plain.d.bits.align();
    fast.d.bits.align();
    EXPECT_EQ(plain.in->tell(), fast.in->tell()) << where;
  }
}

constexpr int kKept[4] = {0, 1, 8, 9};

TEST(JpegRoutes, SkippingMcuDecoderMatchesPlain) {
  std::mt19937 random(17);
  for (int trial = 0; trial < 400; ++trial) {
    SCOPED_TRACE(testing::Message() << "trial " << trial);
    jpeg::HuffmanTable dc = randomTable(random, false), ac = randomTable(random, true);
    ASSERT_TRUE(jpeg::deriveTable(dc));
    ASSERT_TRUE(jpeg::deriveTable(ac));
    jpeg::deriveFastAc(ac);
    std::vector<uint16_t> skip(size_t{1} << jpeg::kSkipBits);
    jpeg::deriveSkipTable(ac, skip.data());
    std::vector<int32_t> dcSkip(size_t{1} << jpeg::HuffmanTable::kFastBits);
    jpeg::deriveDcSkipTable(dc, dcSkip.data());
    jpeg::QuantTable q;
    for (uint16_t& f : q.factors) f = static_cast<uint16_t>(1 + random() % 255);
    const Bytes data = randomData(random, 64 + random() % 4000);
    const uint16_t interval = static_cast<uint16_t>(trial % 3 == 0 ? 1 + random() % 5 : 0);
    Lane plain(data, &dc, &ac, &q, skip.data(), dcSkip.data(), interval),
        fast(data, &dc, &ac, &q, skip.data(), dcSkip.data(), interval);
    // On past the end of the data, where both decode zeros.
    for (int n = 0; n < 3000 && !testing::Test::HasFailure(); ++n) {
      int16_t a[64] = {}, b[64] = {};
      int16_t* pa = a;
      int16_t* pb = b;
      jpeg::decodeMcu(plain.d, &pa);
      jpeg::decodeMcuReduced(fast.d, &pb);
      const std::string where = "block " + std::to_string(n);
      for (int k : kKept) EXPECT_EQ(a[k], b[k]) << where << " position " << k;
      for (int k = 0; k < 64; ++k)
        if (k != 0 && k != 1 && k != 8 && k != 9) {
          EXPECT_EQ(b[k], 0) << where << " wrote position " << k;
        }
      EXPECT_EQ(plain.d.lastDc[0], fast.d.lastDc[0]) << where;
      expectSameState(plain, fast, n, where);
    }
  }
}

// The full-size MCU decoder's one-step look-ups against decodeMcu: every
// coefficient, over one to three blocks an MCU (the later ones with their
// own tables), on random tables and streams.
TEST(JpegRoutes, LookupMcuDecoderMatchesPlain) {
  std::mt19937 random(29);
  for (int trial = 0; trial < 400; ++trial) {
    SCOPED_TRACE(testing::Message() << "trial " << trial);
    jpeg::HuffmanTable dc[2] = {randomTable(random, false), randomTable(random, false)};
    jpeg::HuffmanTable ac[2] = {randomTable(random, true), randomTable(random, true)};
    for (int t = 0; t < 2; ++t) {
      ASSERT_TRUE(jpeg::deriveTable(dc[t]));
      ASSERT_TRUE(jpeg::deriveTable(ac[t]));
      jpeg::deriveFastAc(ac[t]);
      jpeg::deriveLookup(dc[t], false);
      jpeg::deriveLookup(ac[t], true);
    }
    jpeg::QuantTable q[2];
    for (jpeg::QuantTable& table : q)
      for (uint16_t& f : table.factors) f = static_cast<uint16_t>(1 + random() % 255);
    const Bytes data = randomData(random, 64 + random() % 4000);
    const uint16_t interval = static_cast<uint16_t>(trial % 3 == 0 ? 1 + random() % 5 : 0);
    Lane plain(data, &dc[0], &ac[0], &q[0], nullptr, nullptr, interval),
        fast(data, &dc[0], &ac[0], &q[0], nullptr, nullptr, interval);
    // Two components: the first with one or two blocks, the second with
    // the other tables.
    jpeg::JpegComponent second[2] = {};
    const int blocks = 1 + static_cast<int>(random() % 3);
    for (int i = 0; i < 2; ++i) {
      Lane& lane = i == 0 ? plain : fast;
      lane.d.dcTables[1] = &dc[1];
      lane.d.acTables[1] = &ac[1];
      lane.d.quantTables[1] = &q[1];
      second[i].dcTable = second[i].acTable = second[i].quantTable = 1;
      lane.d.scanComponents[1] = &second[i];
      lane.d.scanComponentCount = blocks == 1 ? 1 : 2;
      lane.d.blocksInMcu = static_cast<uint16_t>(blocks);
      for (int b = 0; b < blocks; ++b) lane.d.mcuMembership[b] = static_cast<uint16_t>(b == 2 ? 1 : 0);
    }
    // On past the end of the data, where both decode zeros.
    for (int n = 0; n < 2000 && !testing::Test::HasFailure(); ++n) {
      int16_t a[3][64] = {}, b[3][64] = {};
      int16_t* pa[3] = {a[0], a[1], a[2]};
      int16_t* pb[3] = {b[0], b[1], b[2]};
      jpeg::decodeMcu(plain.d, pa);
      jpeg::decodeMcuFast(fast.d, pb);
      const std::string where = "MCU " + std::to_string(n);
      EXPECT_EQ(0, std::memcmp(a, b, sizeof a)) << where;
      EXPECT_EQ(plain.d.lastDc[0], fast.d.lastDc[0]) << where;
      EXPECT_EQ(plain.d.lastDc[1], fast.d.lastDc[1]) << where;
      EXPECT_EQ(plain.d.bits.bitCount, fast.d.bits.bitCount) << where;
      EXPECT_EQ(plain.d.bits.bitBuffer, fast.d.bits.bitBuffer) << where;
      expectSameState(plain, fast, n, where);
    }
  }
}

// The progressive AC decoders on compact blocks against the plain ones on
// whole blocks: first scans (any sizes, runs past the band and past 63) and
// refinements (size-1 values, correction bits), over random bands and
// random earlier values.
TEST(JpegRoutes, CompactProgressiveDecodersMatchPlain) {
  std::mt19937 random(23);
  for (int trial = 0; trial < 800; ++trial) {
    SCOPED_TRACE(testing::Message() << "trial " << trial);
    const bool refine = trial % 2 == 0;
    jpeg::HuffmanTable ac = randomTable(random, true);
    if (refine)
      for (uint8_t& v : ac.values)
        if ((v & 15) != 0) v = static_cast<uint8_t>((v & 0xF0) | 1);
    ASSERT_TRUE(jpeg::deriveTable(ac));
    const Bytes data = randomData(random, 64 + random() % 3000);
    Lane plain(data, nullptr, &ac, nullptr, nullptr, nullptr, 0), fast(data, nullptr, &ac, nullptr, nullptr, nullptr, 0);
    const int start = 1 + static_cast<int>(random() % 63);
    const int end = random() % 2 ? 63 : start + static_cast<int>(random() % (64 - start));
    const int al = static_cast<int>(random() % 4);
    for (Lane* lane : {&plain, &fast}) {
      lane->d.spectralStart = static_cast<uint8_t>(start);
      lane->d.spectralEnd = static_cast<uint8_t>(end);
      lane->d.approxLow = static_cast<uint8_t>(al);
      lane->d.approxHigh = static_cast<uint8_t>(refine ? al + 1 : 0);
    }
    const int density = static_cast<int>(random() % 8);
    for (int n = 0; n < 2000 && !testing::Test::HasFailure(); ++n) {
      int16_t a[64];
      for (int16_t& v : a) {
        const int m = static_cast<int>(random() % 9) - 4;
        v = random() % 8 < static_cast<uint32_t>(density) ? static_cast<int16_t>(m * (2 << al)) : 0;
      }
      if (random() % 16 == 0) a[random() % 64] = random() % 2 ? 32767 : -32768;
      int16_t b[8], expected[8];
      jpeg::compactBlock(a, b);
      if (refine) {
        jpeg::huffmanAcRefine(plain.d, 0, a);
        jpeg::huffmanAcRefineCompact(fast.d, 0, b);
      } else {
        jpeg::huffmanAcFirst(plain.d, 0, a);
        jpeg::huffmanAcFirstCompact(fast.d, 0, b);
      }
      // Now and then the band taken back, as when the data ends in the block.
      if (!refine && n % 7 == 3) {
        for (int k = start; k <= end; ++k) a[jpeg::kZigzagToNatural[k]] = 0;
        jpeg::clearCompactBand(b, start, end);
      }
      jpeg::compactBlock(a, expected);
      const std::string where = "block " + std::to_string(n);
      for (int k = 0; k < 8; ++k) EXPECT_EQ(expected[k], b[k]) << where << " value " << k;
      EXPECT_EQ(plain.d.eobRun, fast.d.eobRun) << where;
      expectSameState(plain, fast, n, where);
    }
  }
}

// ---------------------------------------------------------------------------
// Whole previews through the decoder, once by the plain routes only.

struct Preview {
  int16_t result = 0;
  Bytes pixels;
};

Preview decodeWith(const Bytes& jpegData, bool plain, int unit) {
  Preview p;
  int16_t result = 0;
  frame::InputStream* in = frame::InputStream::createOverMemory<frame::InputStream>(
      jpegData.data(), static_cast<int32_t>(jpegData.size()), &result);
  if (in == nullptr) {
    p.result = result;
    return p;
  }
  {
    jpeg::JpegDecoder d;
    d.plainRoutes = plain;
    d.reportBadCode = false;
    p.result = jpeg::createDecoder(d, in);
    if (p.result == ResultOk) p.result = jpeg::readFrameHeader(d, nullptr);
    if (p.result == ResultOk && jpeg::readScanHeader(d) != 1) p.result = d.dataEnded ? d.error : -100;
    if (p.result == ResultOk && !jpeg::isDecodableFrame(d)) p.result = -101;
    if (p.result == ResultOk) {
      if (unit == 2) {
        d.imageWidth = (d.imageWidth + 3) >> 2;
        d.imageHeight = (d.imageHeight + 3) >> 2;
      }
      const int bytesPerPixel = d.colourInterpretation == jpeg::ColourGrey ? 1 : 3;
      const size_t stride = (static_cast<size_t>(bytesPerPixel) * d.imageWidth + 3) & ~size_t{3};
      p.pixels.assign(stride * d.imageHeight + 4, 0);
      d.outputRow = p.pixels.data() + stride * (d.imageHeight - 1);
      d.outputRowStep = static_cast<int64_t>(stride) + bytesPerPixel * d.imageWidth;
      jpeg::checkFrame(d);
      const frame::Progress progress;
      if (d.error == 0) {
        if (jpeg::needsCoefficientPlanes(d))
          jpeg::decodeCoefficientPicture(d, unit, progress);
        else
          jpeg::decodePicture(d, unit, progress);
      }
      p.result = d.error;
    }
  }
  in->destroy();
  return p;
}

// Smooth fields with noise and hard edges, so that blocks have many
// coefficients and long codes.
Bytes makeJpeg(const testing_support::TempDir& dir, int width, int height, bool grey, const std::string& options) {
  const std::string source = dir.file(grey ? "in.pgm" : "in.ppm"), jpg = dir.file("out.jpg");
  std::FILE* f = std::fopen(source.c_str(), "wb");
  std::fprintf(f, "%s\n%d %d\n255\n", grey ? "P5" : "P6", width, height);
  std::mt19937 random(static_cast<uint32_t>(width * 31 + height));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < (grey ? 1 : 3); ++c) {
        const int noise = static_cast<int>(random() % 41) - 20;
        const int edge = ((x / 11 + y / 7 + c) % 4 == 0) ? 90 : 0;
        const double v = 128 + 80 * std::sin(x / (9.0 + c) + y / 13.0) + noise + edge;
        std::fputc(static_cast<int>(std::clamp(v, 0.0, 255.0)), f);
      }
  std::fclose(f);
  const std::string command = "cjpeg " + options + " -outfile " + jpg + " " + source + " 2>/dev/null";
  if (std::system(command.c_str()) != 0) return {};
  return testing_support::readFile(jpg);
}

bool haveCjpeg() { return std::system("command -v cjpeg >/dev/null 2>&1") == 0; }

// The preview and the full-size picture, each by both routes.
void expectSamePreview(const Bytes& data, const std::string& what) {
  for (int unit : {2, 8}) {
    const Preview plain = decodeWith(data, true, unit), fast = decodeWith(data, false, unit);
    EXPECT_EQ(plain.result, fast.result) << what << ", unit " << unit;
    EXPECT_TRUE(plain.pixels == fast.pixels) << what << ", unit " << unit;
  }
}

TEST(JpegRoutes, PicturesMatchPlainRoutes) {
  if (!haveCjpeg()) GTEST_SKIP() << "cjpeg not installed";
  struct Case {
    int width, height;
    bool grey;
    const char* options;
  };
  const Case cases[] = {
      {203, 97, true, "-quality 97"},
      {160, 120, false, "-quality 90 -sample 2x2"},
      {97, 61, false, "-quality 100 -sample 1x1"},
      {64, 48, false, "-quality 75 -sample 2x1 -restart 1B"},
      {203, 97, true, "-quality 95 -progressive"},
      {120, 88, false, "-quality 92 -sample 2x2 -progressive"},
      {33, 17, false, "-quality 99 -sample 1x1 -progressive -restart 2B"},
      {57, 40, false, "-quality 95 -sample 2x1 -arithmetic -progressive"},
      {57, 40, true, "-quality 95 -arithmetic"},
      // Sequential, each component in a scan of its own.
      {77, 45, false, "-quality 90 -sample 2x2 -restart 1B -scans"},
  };
  for (const Case& c : cases) {
    testing_support::TempDir dir;
    std::string options = c.options;
    if (options.ends_with("-scans")) {
      const std::string script = "0; 1; 2;";
      testing_support::writeFile(dir.file("scans.txt"), Bytes(script.begin(), script.end()));
      options.append(" ").append(dir.file("scans.txt"));
    }
    const Bytes data = makeJpeg(dir, c.width, c.height, c.grey, options);
    ASSERT_FALSE(data.empty()) << c.options;
    const std::string what = std::to_string(c.width) + " x " + std::to_string(c.height) + " " + c.options;
    EXPECT_EQ(decodeWith(data, false, 2).result, ResultOk) << what;
    EXPECT_EQ(decodeWith(data, false, 8).result, ResultOk) << what;
    expectSamePreview(data, what);
    // Damaged copies: cut short, bytes replaced, bits flipped.
    testing_support::DamagePlan plan;
    plan.everyCutBelow = 0;
    plan.cutSamples = 48;
    plan.byteChanges = 48;
    plan.bitFlips = 48;
    plan.seed = static_cast<uint32_t>(c.width);
    testing_support::forEachDamage(data, plan, [&](const testing_support::Damaged& damaged) {
      if (!testing::Test::HasFailure()) expectSamePreview(damaged.bytes, what + ", " + damaged.what);
    });
  }
}

}  // namespace
