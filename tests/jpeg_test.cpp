// Mosket, the JPEG filter, driven through its exports as a host drives it,
// and its decoder's inner routes (linked from the jpegdecoder component)
// checked against their plain forms.
//
// Pictures are made at test time with cjpeg (and ImageMagick for CMYK) and
// cross-checked against djpeg. Our transform keeps one extra bit between
// its passes where libjpeg keeps two, and our chroma centre is 127.5, so
// the comparison has a tolerance: per channel at most 1 for grey, 3 for
// colour without subsampling and 8 with it (the upsampling's rounding and
// the 1.772 chroma gain add up at sharp chroma edges), and a PSNR of at
// least 58 dB (grey) or 45 dB (colour); the pictures measure 61-62 and
// 47-49 dB. A wrong coefficient, a lost restart or a shifted row breaks both.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "faults.h"
#include "files.h"
#include "jpegdecoder.h"
#include "modules.h"
#include "pictures.h"
#include "testhooks.h"

namespace {

using namespace testing_support;

LoadedModule& mosket() {
  static LoadedModule module("mosket");
  return module;
}

bool haveTools() {
  static const bool have = std::system("command -v cjpeg >/dev/null 2>&1 && command -v djpeg >/dev/null 2>&1") == 0;
  return have;
}

int shell(const std::string& command) { return std::system((command + " 2>/dev/null").c_str()); }

class JpegTest : public FilterTest<mosket> {};
class JpegCrossCheck : public JpegTest {};
class JpegHeaders : public JpegTest {};
class JpegDecoding : public JpegTest {};
class JpegPreview : public JpegTest {};
class JpegInternals : public ::testing::Test {};

// A picture top-down, `channels` bytes a pixel (grey, or red green blue).
struct Image {
  int width = 0, height = 0, channels = 0;
  Bytes pixels;
  uint8_t at(int x, int y, int c) const { return pixels[(static_cast<size_t>(y) * width + x) * channels + c]; }
};

struct Decoded : TakenPicture {
  Image image;  // converted from the blocks when both are there
};

// GETPICTURE (or GETPREVIEW) from memory; the blocks are copied and freed.
Decoded decode(const Bytes& jpeg, bool preview = false, ProgressCallback progress = nullptr,
               intptr_t userData = 0, GetPictureFunction other = nullptr) {
  auto call = other != nullptr ? other : preview ? mosket().getPreview : mosket().getPicture;
  Decoded d{takePicture(call, jpeg, progress, userData), {}};
  if (d.info.size() >= sizeof(BitmapInfoHeader) && !d.bits.empty()) {
    BitmapInfoHeader h;
    std::memcpy(&h, d.info.data(), sizeof h);
    Image& im = d.image;
    im.width = h.biWidth;
    im.height = h.biHeight;
    im.channels = h.biBitCount / 8;
    const size_t stride = (static_cast<size_t>(im.width) * im.channels + 3) / 4 * 4;
    im.pixels.resize(static_cast<size_t>(im.width) * im.height * im.channels);
    for (int y = 0; y < im.height; ++y)
      for (int x = 0; x < im.width; ++x)
        for (int c = 0; c < im.channels; ++c)  // blue green red to red green blue
          im.pixels[(static_cast<size_t>(y) * im.width + x) * im.channels + c] =
              d.bits[(im.height - 1 - y) * stride + x * im.channels + (im.channels == 3 ? 2 - c : 0)];
  }
  return d;
}

Image readPnm(const std::string& path) {
  Image im;
  const Bytes b = readFile(path);
  size_t i = 0;
  auto field = [&]() {
    while (i < b.size() && (std::isspace(b[i]) || b[i] == '#')) {
      if (b[i] == '#')
        while (i < b.size() && b[i] != '\n') ++i;
      else
        ++i;
    }
    std::string s;
    while (i < b.size() && !std::isspace(b[i])) s += static_cast<char>(b[i++]);
    return s;
  };
  const std::string magic = field();
  im.channels = magic == "P6" ? 3 : 1;
  im.width = std::stoi(field());
  im.height = std::stoi(field());
  field();
  ++i;
  im.pixels.assign(b.begin() + static_cast<long>(i), b.end());
  return im;
}

// A smooth, noisy, edged picture so that every coefficient position is used.
void writePicture(const std::string& path, int width, int height, bool grey, bool smooth = false) {
  const uint32_t seed = 3;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  std::fprintf(f, "%s\n%d %d\n255\n", grey ? "P5" : "P6", width, height);
  std::mt19937 random(seed);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const int edge = !smooth && ((x / 7 + y / 5) % 3 == 0) ? 60 : 0;
      const int n = static_cast<int>(random() % (smooth ? 5 : 31)) - (smooth ? 2 : 15);
      // Smooth pictures (for the preview) change slowly even in chroma.
      const double fx = smooth ? x / 8.0 : x, fy = smooth ? y / 8.0 : y;
      const int r = std::clamp(static_cast<int>(128 + 100 * std::sin(fx / 9.0) * std::cos(fy / 7.0)) + n + edge, 0, 255);
      const int g = std::clamp(static_cast<int>(128 + 90 * std::sin((fx + fy) / 13.0)) + n, 0, 255);
      const int b = std::clamp(static_cast<int>(128 + 80 * std::cos(fx / 5.0 - fy / 11.0)) - edge + n, 0, 255);
      if (grey) {
        std::fputc(r, f);
      } else {
        std::fputc(r, f);
        std::fputc(g, f);
        std::fputc(b, f);
      }
    }
  std::fclose(f);
}

struct Difference {
  int maximum = 0;
  double psnr = 99;
};

Difference compare(const Image& a, const Image& b) {
  Difference d;
  double squares = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i) {
    const int e = std::abs(a.pixels[i] - b.pixels[i]);
    d.maximum = std::max(d.maximum, e);
    squares += e * e;
  }
  if (squares > 0) d.psnr = 10 * std::log10(255.0 * 255.0 * a.pixels.size() / squares);
  return d;
}

// The picture made, encoded by cjpeg and decoded by djpeg and by us.
struct Encoded {
  Bytes jpeg;
  Image reference;
};

Encoded encode(const TempDir& dir, int width, int height, bool grey, const std::string& cjpegOptions,
               const std::string& djpegOptions = "", bool smooth = false) {
  const std::string source = dir.file(grey ? "in.pgm" : "in.ppm"), jpg = dir.file("out.jpg"),
                    out = dir.file("ref.pnm");
  writePicture(source, width, height, grey, smooth);
  Encoded e;
  if (shell("cjpeg " + cjpegOptions + " -outfile " + jpg + " " + source) != 0) return e;
  if (shell("djpeg -dct int -pnm " + djpegOptions + " -outfile " + out + " " + jpg) != 0) return e;
  e.jpeg = readFile(jpg);
  e.reference = readPnm(out);
  return e;
}

// Our decode of `e` against djpeg's: the size, then the largest difference
// per channel and the PSNR.
void expectCloseToDjpeg(const Encoded& e, int width, int height, bool grey, int tolerance) {
  const Decoded d = decode(e.jpeg);
  ASSERT_EQ(d.result, ResultOk);
  ASSERT_EQ(d.image.width, width);
  ASSERT_EQ(d.image.height, height);
  ASSERT_EQ(d.image.channels, grey ? 1 : 3);
  ASSERT_EQ(e.reference.pixels.size(), d.image.pixels.size());
  const Difference diff = compare(d.image, e.reference);
  EXPECT_LE(diff.maximum, tolerance);
  EXPECT_GE(diff.psnr, grey ? 58.0 : 45.0);
}

struct CrossCase {
  const char* name;
  int width, height;
  bool grey;
  const char* cjpeg;
  // djpeg's fancy upsampling is our H2V1 and H2V2 up to its alternating
  // rounding; where we replicate (other factors) djpeg must too.
  const char* djpeg;
  int tolerance;  // largest difference per channel
};

const CrossCase kCases[] = {
    {"grey", 67, 41, true, "-grayscale -quality 92", "", 1},
    {"grey_1x1", 1, 1, true, "-grayscale", "", 1},
    {"grey_2x2_factors", 37, 29, true, "-grayscale -sample 2x2", "", 1},
    {"yuv444", 50, 30, false, "-sample 1x1 -quality 95", "", 3},
    {"yuv422", 45, 33, false, "-sample 2x1", "", 8},
    {"yuv420", 17, 9, false, "-sample 2x2", "", 8},
    {"yuv420_1x1", 1, 1, false, "-sample 2x2", "", 8},
    {"yuv420_wide", 333, 20, false, "-sample 2x2 -quality 85", "", 8},
    {"yuv440", 40, 35, false, "-sample 1x2", "-nosmooth", 3},
    {"luma3x1", 50, 21, false, "-sample 3x1,1x1,1x1", "-nosmooth", 3},
    {"luma4x2", 71, 37, false, "-sample 4x2,1x1,1x1", "-nosmooth", 3},
    {"chroma_mixed", 41, 27, false, "-sample 2x2,1x2,1x1", "", 8},
    {"restart_every_mcu", 70, 40, false, "-sample 2x2 -restart 1B", "", 8},
    {"restart_every_3", 70, 40, false, "-sample 2x1 -restart 3B", "", 8},
    {"restart_grey_rows", 90, 50, true, "-grayscale -restart 1", "", 1},
    {"rgb_ids", 30, 30, false, "-rgb -sample 1x1", "", 1},
    {"optimized_tables", 64, 48, false, "-optimize -sample 2x2", "", 8},
    {"quality_100", 24, 24, false, "-quality 100 -sample 1x1", "", 3},
};

void PrintTo(const CrossCase& c, std::ostream* out) { *out << c.name; }

class JpegAgainstDjpeg : public JpegTest, public ::testing::WithParamInterface<CrossCase> {};

TEST_P(JpegAgainstDjpeg, DecodesCloseToDjpeg) {
  if (!haveTools()) GTEST_SKIP() << "cjpeg/djpeg (libjpeg-turbo-progs) not installed";
  const CrossCase& c = GetParam();
  TempDir dir;
  const Encoded e = encode(dir, c.width, c.height, c.grey, c.cjpeg, c.djpeg);
  ASSERT_FALSE(e.jpeg.empty());
  expectCloseToDjpeg(e, c.width, c.height, c.grey, c.tolerance);
}

INSTANTIATE_TEST_SUITE_P(Layouts, JpegAgainstDjpeg, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CrossCase>& info) { return std::string(info.param.name); });

// The entropy-coded data of a noisy picture holds FF 00 pairs; they must
// give FF bytes and nothing for the 00.
TEST_F(JpegCrossCheck, StuffedBytesInTheScan) {
  if (!haveTools()) GTEST_SKIP() << "cjpeg/djpeg not installed";
  TempDir dir;
  const Encoded e = encode(dir, 64, 64, true, "-grayscale -quality 100");
  ASSERT_FALSE(e.jpeg.empty());
  int stuffed = 0;
  for (size_t i = 0; i + 1 < e.jpeg.size(); ++i) stuffed += e.jpeg[i] == 0xFF && e.jpeg[i + 1] == 0x00;
  ASSERT_GT(stuffed, 0) << "the picture gave no stuffed bytes";
  const Decoded d = decode(e.jpeg);
  ASSERT_EQ(d.result, ResultOk);
  EXPECT_LE(compare(d.image, e.reference).maximum, 1);
}

// Data that ends inside the scan: the stream's end-of-data code is the
// result and the rows decoded so far stay in the blocks, which are the
// caller's; a file that only lacks its end-of-image marker decodes whole.
TEST_F(JpegCrossCheck, DataEndingInsideTheScan) {
  if (!haveTools()) GTEST_SKIP() << "cjpeg/djpeg not installed";
  TempDir dir;
  const Encoded e = encode(dir, 64, 64, true, "-grayscale -quality 90");
  const Decoded whole = decode(e.jpeg);
  ASSERT_EQ(whole.result, ResultOk);
  const size_t size = e.jpeg.size();
  const Decoded half = decode(Bytes(e.jpeg.begin(), e.jpeg.begin() + static_cast<long>(size / 2)));
  EXPECT_EQ(half.result, ResultEndOfData);
  ASSERT_EQ(half.bits.size(), whole.bits.size()) << "the pixel block stays with the caller";
  // The bottom rows (first in memory) are not written; the top ones match.
  const size_t row = 64;
  EXPECT_EQ(Bytes(half.bits.end() - 4 - 8 * row, half.bits.end() - 4),
            Bytes(whole.bits.end() - 4 - 8 * row, whole.bits.end() - 4));
  EXPECT_EQ(half.bits[0], 0);
  const Decoded noEnd = decode(Bytes(e.jpeg.begin(), e.jpeg.end() - 2));  // without FF D9
  EXPECT_EQ(noEnd.result, ResultOk);
  EXPECT_EQ(noEnd.bits, whole.bits);
}

// A wide photograph: no 64 KB row limit.
TEST_F(JpegCrossCheck, RowsWiderThan4088Samples) {
  if (!haveTools()) GTEST_SKIP() << "cjpeg/djpeg not installed";
  TempDir dir;
  const Encoded e = encode(dir, 6000, 20, false, "-sample 2x2 -quality 80");
  const Decoded d = decode(e.jpeg);
  ASSERT_EQ(d.result, ResultOk);
  EXPECT_LE(compare(d.image, e.reference).maximum, 8);
}

// ---------------------------------------------------------------------------
// Hand-made files.

void put16(Bytes& b, int v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

void segment(Bytes& b, uint8_t marker, const Bytes& payload) {
  b.push_back(0xFF);
  b.push_back(marker);
  put16(b, static_cast<int>(payload.size()) + 2);
  b.insert(b.end(), payload.begin(), payload.end());
}

// A grey picture of width x height whose every block is DC-only with the
// same DC: one DC table with a single code "0" for category 0 and an AC
// table whose only code "0" is end-of-block, so each block is two 0 bits.
// The first DC difference is given by `firstDc` (category and bits).
struct Handmade {
  int width = 8, height = 8;
  uint8_t sof = 0xC0, precision = 8;
  std::vector<std::array<uint8_t, 3>> components = {{1, 0x11, 0}};
  Bytes beforeFrame, betweenFrameAndScan;
  Bytes scanData;  // 0 bits by default, enough for every block
  int restartInterval = 0;
  Bytes scanBand = {0, 63, 0};  // spectral selection and successive approximation
};

Bytes build(const Handmade& h) {
  Bytes b;
  b.reserve(1024);
  b.push_back(0xFF);
  b.push_back(0xD8);
  b.insert(b.end(), h.beforeFrame.begin(), h.beforeFrame.end());
  Bytes q = {0x00};
  for (int i = 0; i < 64; ++i) q.push_back(1);
  segment(b, 0xDB, q);
  Bytes frame = {h.precision};
  put16(frame, h.height);
  put16(frame, h.width);
  frame.push_back(static_cast<uint8_t>(h.components.size()));
  for (const auto& c : h.components) frame.insert(frame.end(), c.begin(), c.end());
  segment(b, h.sof, frame);
  // DC table 0: one code of length 1 for category 0; AC table 0: one code
  // of length 1 for end-of-block.
  Bytes dht = {0x00, 1};
  for (int i = 0; i < 15; ++i) dht.push_back(0);
  dht.push_back(0x00);
  dht.push_back(0x10);
  dht.push_back(1);
  for (int i = 0; i < 15; ++i) dht.push_back(0);
  dht.push_back(0x00);
  segment(b, 0xC4, dht);
  if (h.restartInterval != 0) {
    Bytes dri;
    put16(dri, h.restartInterval);
    segment(b, 0xDD, dri);
  }
  b.insert(b.end(), h.betweenFrameAndScan.begin(), h.betweenFrameAndScan.end());
  Bytes sos = {static_cast<uint8_t>(h.components.size())};
  for (const auto& c : h.components) {
    sos.push_back(c[0]);
    sos.push_back(0x00);
  }
  sos.insert(sos.end(), h.scanBand.begin(), h.scanBand.end());
  segment(b, 0xDA, sos);
  if (h.scanData.empty()) {
    b.insert(b.end(), 64, 0);
  } else {
    b.insert(b.end(), h.scanData.begin(), h.scanData.end());
  }
  b.insert(b.end(), {0xFF, 0xD9});
  return b;
}

struct InfoResult {
  int16_t result;
  PictureInfo info;
  Bytes text;
};

InfoResult info(const Bytes& jpeg) {
  InfoResult r{};
  r.info.textHandle = 0xBEEF;
  r.result = mosket().getPictureInfo(reinterpret_cast<const char*>(jpeg.data()),
                                     static_cast<int32_t>(jpeg.size()), 1, &r.info);
  uint16_t text = r.info.textHandle;
  r.text = blockBytes(text);
  freeHandle(text);
  return r;
}

TEST_F(JpegHeaders, FrameTypesAndSignatures) {
  struct Case {
    const char* what;
    Bytes jpeg;
    int16_t info, picture;
  };
  Handmade progressive, badBand, arithmetic, lossless, hierarchical, twelveBit, twoComponents, ids145, wide;
  progressive.sof = badBand.sof = 0xC2;
  progressive.scanBand = {0, 0, 0};  // a DC scan
  arithmetic.sof = 0xC9;
  lossless.sof = 0xC3;
  hierarchical.sof = 0xC5;
  twelveBit.precision = 12;
  twoComponents.components = {{1, 0x11, 0}, {2, 0x11, 0}};
  ids145.components = {{1, 0x11, 0}, {4, 0x11, 0}, {5, 0x11, 0}};
  wide.width = 40000;
  Bytes eoiFirst = build(Handmade{});
  eoiFirst[1] = 0xD9;
  Bytes zeroFirst = build(Handmade{});
  zeroFirst[0] = 0x00;
  const Case cases[] = {
      {"baseline", build(Handmade{}), ResultOk, ResultOk},
      {"starts FF D9", eoiFirst, ResultUnknownFormat, ResultUnknownFormat},
      {"starts 00 D8", zeroFirst, ResultUnknownFormat, ResultUnknownFormat},
      {"progressive", build(progressive), ResultOk, ResultOk},
      {"progressive DC scan over the AC band", build(badBand), ResultOk, ResultBrokenData},
      {"arithmetic", build(arithmetic), ResultOk, ResultOk},
      {"12-bit: described, not decoded", build(twelveBit), ResultOk, ResultUnknownFormat},
      {"lossless", build(lossless), ResultUnknownFormat, ResultUnknownFormat},
      {"hierarchical", build(hierarchical), ResultUnknownFormat, ResultUnknownFormat},
      {"two components", build(twoComponents), ResultOk, ResultUnknownFormat},
      {"identifiers 1 4 5", build(ids145), ResultOk, ResultUnknownFormat},
      {"width 40000", build(wide), ResultBrokenData, ResultBrokenData},
      {"only the start", Bytes{0xFF, 0xD8}, ResultEndOfData, ResultEndOfData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const InfoResult i = info(c.jpeg);
    EXPECT_EQ(i.result, c.info);
    if (i.result != ResultOk) {
      EXPECT_EQ(i.info.textHandle, 0);
    }
    EXPECT_EQ(decode(c.jpeg).result, c.picture);
    EXPECT_EQ(decode(c.jpeg, true).result, c.picture);
  }
  EXPECT_EQ(info(build(twoComponents)).info.bitsPerPixel, 24);
}

TEST_F(JpegHeaders, DensitiesCommentAndMarkerNoise) {
  Handmade h;
  Bytes jfif = {'J', 'F', 'I', 'F', 0, 1, 2, 1, 0, 72, 0, 72, 0, 0};
  segment(h.beforeFrame, 0xE0, jfif);
  segment(h.beforeFrame, 0xFE, {'a', 'b', 'c'});
  segment(h.beforeFrame, 0xFE, {'x', 'y'});
  // Fill bytes and FF 00 pairs between segments are passed over.
  h.betweenFrameAndScan = {0xFF, 0x00, 0x12, 0xFF, 0xFF, 0xFF};
  segment(h.betweenFrameAndScan, 0xE5, {1, 2, 3});
  h.betweenFrameAndScan.erase(h.betweenFrameAndScan.begin() + 6);  // FF FF FF E5 ...
  const InfoResult i = info(build(h));
  ASSERT_EQ(i.result, ResultOk);
  EXPECT_EQ(i.info.xDensity, 72);
  EXPECT_EQ(i.info.yDensity, 72);
  EXPECT_EQ(i.info.bitsPerPixel, 8);
  EXPECT_EQ(i.text, (Bytes{'a', 'b', 'c', 0, 0}));
  const Decoded d = decode(build(h));
  ASSERT_EQ(d.result, ResultOk);
  BitmapInfoHeader header;
  std::memcpy(&header, d.info.data(), sizeof header);
  EXPECT_EQ(header.biXPelsPerMeter, 72);
  EXPECT_EQ(d.info.size(), 40u + 1024u);
  const InfoResult plain = info(build(Handmade{}));
  EXPECT_EQ(plain.info.xDensity, 1);
  EXPECT_EQ(plain.info.textHandle, 0);
}

// Every sample of a block with only DC = d is (2d + 8) >> 4 + 128 in the
// full picture and (d + 4) >> 3 + 128 in the preview.
TEST_F(JpegDecoding, OutputLayoutOfFlatPictures) {
  Handmade grey;
  grey.width = 3;
  grey.height = 5;
  const Decoded g = decode(build(grey));
  ASSERT_EQ(g.result, ResultOk);
  BitmapInfoHeader h;
  std::memcpy(&h, g.info.data(), sizeof h);
  EXPECT_EQ(h.biSizeImage, 4u * 5);
  EXPECT_EQ(g.bits.size(), 4u * 5 + 4);
  EXPECT_EQ(h.biBitCount, 8);
  EXPECT_EQ(g.image.pixels, Bytes(15, 128));

  Handmade colour;
  colour.width = 5;
  colour.height = 2;
  colour.components = {{1, 0x22, 0}, {2, 0x11, 0}, {3, 0x11, 0}};
  const Decoded c = decode(build(colour));
  ASSERT_EQ(c.result, ResultOk);
  std::memcpy(&h, c.info.data(), sizeof h);
  EXPECT_EQ(h.biSizeImage, 16u * 2);
  EXPECT_EQ(c.info.size(), 40u);
  // Y 128, Cb 128, Cr 128 with the centre at 127.5: red 129, green 127, blue 129.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(c.image.pixels[3 * i], 129);
    EXPECT_EQ(c.image.pixels[3 * i + 1], 127);
    EXPECT_EQ(c.image.pixels[3 * i + 2], 129);
  }
  // Luma 3 x 1 with chroma 2 x 1 cannot be upsampled.
  colour.components = {{1, 0x31, 0}, {2, 0x21, 0}, {3, 0x21, 0}};
  EXPECT_EQ(decode(build(colour)).result, ResultUnknownFormat);
}

struct ProgressLog {
  std::vector<std::pair<int, int>> calls;
  int stopAt = -1;  // index of the call that asks to stop
};

int16_t record(int16_t done, int16_t total, intptr_t user) {
  auto* log = reinterpret_cast<ProgressLog*>(user);
  log->calls.emplace_back(done, total);
  return static_cast<int>(log->calls.size()) - 1 == log->stopAt ? 1 : 0;
}

// 5 MCU rows: (0, 5), (1, 5), (3, 5), (5, 5). A stop at (1, 5) ends with
// ResultCancelled before any row is converted, keeps both blocks and still
// makes the last call; the preview counts the same MCU rows.
TEST_F(JpegDecoding, ProgressAndCancel) {
  Handmade h;
  h.width = 8;
  h.height = 40;
  const Bytes jpeg = build(h);
  using Calls = std::vector<std::pair<int, int>>;
  for (bool preview : {false, true}) {
    SCOPED_TRACE(preview ? "preview" : "picture");
    ProgressLog all;
    EXPECT_EQ(decode(jpeg, preview, record, reinterpret_cast<intptr_t>(&all)).result, ResultOk);
    EXPECT_EQ(all.calls, (Calls{{0, 5}, {1, 5}, {3, 5}, {5, 5}}));
    ProgressLog stop;
    stop.stopAt = 1;
    uint16_t infoHandle = 0, bitsHandle = 0;
    auto call = preview ? mosket().getPreview : mosket().getPicture;
    EXPECT_EQ(call(reinterpret_cast<const char*>(jpeg.data()), static_cast<int32_t>(jpeg.size()), 1,
                   &infoHandle, &bitsHandle, record, reinterpret_cast<intptr_t>(&stop)),
              ResultCancelled);
    EXPECT_EQ(stop.calls, (Calls{{0, 5}, {1, 5}, {5, 5}}));
    ASSERT_NE(infoHandle, 0);
    ASSERT_NE(bitsHandle, 0);
    const Bytes bits = blockBytes(bitsHandle);
    EXPECT_EQ(std::count(bits.begin(), bits.end(), 0), static_cast<long>(bits.size())) << "a row was converted";
    freeHandle(infoHandle);
    freeHandle(bitsHandle);
  }
}

// A restart interval of 1 MCU over a DC-only grey picture of 4 MCUs with
// DC differences of +1 (category 1, bit 1: "0" "1" for the DC, "0" for the
// end of block = bits 010, padded with 1s): the predictor restarts at every
// marker, so every block decodes to DC 1. A marker other than the expected
// one follows the resynchronisation rules.
TEST_F(JpegDecoding, RestartResynchronisation) {
  // A DC table with category 0 as "0" and category 1 as "10": made here by
  // a table of two codes of length 2 (00: category 0, 01: category 1).
  auto picture = [](const std::vector<uint8_t>& markers) {
    Bytes b = {0xFF, 0xD8};
    Bytes q = {0x00};
    for (int i = 0; i < 64; ++i) q.push_back(8);
    segment(b, 0xDB, q);
    Bytes frame = {8};
    put16(frame, 8);
    put16(frame, 32);
    frame.insert(frame.end(), {1, 1, 0x11, 0});
    segment(b, 0xC0, frame);
    Bytes dht = {0x00, 0, 2};
    for (int i = 0; i < 14; ++i) dht.push_back(0);
    dht.insert(dht.end(), {0x00, 0x01});
    dht.insert(dht.end(), {0x10, 1});
    for (int i = 0; i < 15; ++i) dht.push_back(0);
    dht.push_back(0x00);
    segment(b, 0xC4, dht);
    Bytes dri;
    put16(dri, 1);
    segment(b, 0xDD, dri);
    segment(b, 0xDA, {1, 1, 0x00, 0, 63, 0});
    // Each MCU: DC "01" + difference bit "1" + end of block "0" = 0110, padded
    // with ones: 0x6F.
    for (size_t i = 0; i < 4; ++i) {
      b.push_back(0x6F);
      if (i < markers.size() && markers[i] != 0) {
        b.push_back(0xFF);
        b.push_back(markers[i]);
      }
    }
    b.insert(b.end(), {0xFF, 0xD9});
    return b;
  };
  // DC 1 x 8 gives samples (16 + 8) >> 4 + 128 = 129; a block decoded with a
  // predictor left at 1 gives DC 2: (32 + 8) >> 4 + 128 = 130.
  struct Case {
    const char* what;
    std::vector<uint8_t> markers;
    Bytes blocks;  // the sample of each of the four blocks
  };
  const Case cases[] = {
      {"expected markers", {0xD0, 0xD1, 0xD2}, {129, 129, 129, 129}},
      {"a marker further ahead is accepted", {0xD0, 0xD4, 0xD2}, {129, 129, 129, 129}},
      // D2 where D1 is expected lies ahead: pushed back, and it and the end
      // of image are read as data (bad codes) until the data has ended:
      // blocks 2 and 3 are not reached and stay unwritten.
      {"a missing marker", {0xD0, 0, 0xD2}, {129, 129, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Decoded d = decode(picture(c.markers));
    ASSERT_EQ(d.result, ResultOk);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(d.image.at(8 * k + 3, 4, 0), c.blocks[k]) << "block " << k;
  }
  // One or two ahead is pushed back and read as data; one or two behind is
  // skipped. Both go on to the end.
  for (uint8_t m : {0xD2, 0xD3, 0xD7, 0xD6}) {
    SCOPED_TRACE(testing::Message() << "marker " << std::hex << int(m));
    EXPECT_EQ(decode(picture({m, 0xD1, 0xD2})).result, ResultOk);
  }
}

int messages = 0;
void countMessage(const char*, const char*, uint16_t) { ++messages; }

// The bad-code message is shown once per loaded module, also when two
// threads decode bad data at the same time; decoding goes on.
TEST_F(JpegDecoding, BadHuffmanCodeMessageOncePerModule) {
  Handmade h;
  h.width = 64;
  h.height = 64;
  h.scanData = Bytes(64, 0);
  h.scanData[0] = h.scanData[2] = 0xFF;  // FF 00 FF 00: sixteen 1 bits, no code
  const Bytes jpeg = build(h);
  TempDir dir;
  const std::string copy = dir.file("mosket-copy.so");
  std::filesystem::copy_file(modulePath("mosket"), copy);
  SetMessageHandler(countMessage);
  for (int threads : {1, 2}) {
    messages = 0;
    // A second instance of the module, with a note of its own.
    void* fresh = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(fresh, nullptr) << dlerror();
    auto getPicture = reinterpret_cast<GetPictureFunction>(dlsym(fresh, "GETPICTURE"));
    std::atomic<int> ok{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
      workers.emplace_back([&] {
        for (int i = 0; i < 2; ++i) ok += decode(jpeg, false, nullptr, 0, getPicture).result == ResultOk;
      });
    for (std::thread& w : workers) w.join();
    dlclose(fresh);
    EXPECT_EQ(ok, 2 * threads);
    EXPECT_EQ(messages, 1) << threads << " threads";
  }
  SetMessageHandler(nullptr);
}

TEST_F(JpegDecoding, DamagedTablesAreRefused) {
  Handmade noTables;
  noTables.components = {{1, 0x11, 3}};  // quantisation table 3 is never defined
  Handmade badFactor;
  badFactor.components = {{1, 0x51, 0}};
  Handmade badTableNumber;
  badTableNumber.components = {{1, 0x11, 7}};
  for (const Handmade* h : {&noTables, &badFactor, &badTableNumber}) {
    const Decoded d = decode(build(*h));
    EXPECT_EQ(d.result, ResultBrokenData);
    EXPECT_FALSE(d.info.empty()) << "the info block stays with the caller";
  }
}

// An 8 x 8 picture of one block per component, all 1 x 1, each block DC 1
// (DC table: "00" category 0, "01" category 1; then the bit 1 and an
// end-of-block "0"), component i dequantised by factors[i], so that its
// samples are (2 x factor + 8) >> 4 + 128.
Bytes dcPicture(const std::vector<uint8_t>& ids, const std::vector<uint8_t>& factors, int adobeTransform = -1) {
  Bytes b = {0xFF, 0xD8};
  if (adobeTransform >= 0)
    segment(b, 0xEE, {'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, static_cast<uint8_t>(adobeTransform)});
  for (size_t i = 0; i < factors.size(); ++i) {
    Bytes q = {static_cast<uint8_t>(i)};
    for (int k = 0; k < 64; ++k) q.push_back(factors[i]);
    segment(b, 0xDB, q);
  }
  Bytes frame = {8};
  put16(frame, 8);
  put16(frame, 8);
  frame.push_back(static_cast<uint8_t>(ids.size()));
  for (size_t i = 0; i < ids.size(); ++i) frame.insert(frame.end(), {ids[i], 0x11, static_cast<uint8_t>(i)});
  segment(b, 0xC0, frame);
  Bytes dht = {0x00, 0, 2};
  for (int i = 0; i < 14; ++i) dht.push_back(0);
  dht.insert(dht.end(), {0x00, 0x01, 0x10, 1});
  for (int i = 0; i < 15; ++i) dht.push_back(0);
  dht.push_back(0x00);
  segment(b, 0xC4, dht);
  Bytes sos = {static_cast<uint8_t>(ids.size())};
  for (uint8_t id : ids) sos.insert(sos.end(), {id, 0x00});
  sos.insert(sos.end(), {0, 63, 0});
  segment(b, 0xDA, sos);
  b.insert(b.end(), {0x66, 0x66, 0xFF, 0xD9});
  return b;
}

// Samples 129, 133, 138 and 148 through each interpretation of three and
// four components.
TEST_F(JpegDecoding, ColourInterpretations) {
  struct Case {
    const char* what;
    Bytes jpeg;
    uint8_t red, green, blue;
  };
  const std::vector<uint8_t> f3 = {8, 40, 80}, f4 = {8, 40, 80, 160};
  const Case cases[] = {
      {"YCbCr (1 2 3)", dcPicture({1, 2, 3}, f3), 144, 120, 139},
      {"RGB (R G B)", dcPicture({82, 71, 66}, f3), 129, 133, 138},
      {"RGB (8 ...)", dcPicture({8, 9, 10}, f3), 129, 133, 138},
      {"blended (c ...)", dcPicture({99, 2, 3}, f3), 129, 133, 138},
      {"CMYK, Adobe transform 0", dcPicture({'C', 'M', 'Y', 'K'}, f4, 0), 135, 138, 141},
      {"CMYK without Adobe", dcPicture({'C', 'M', 'Y', 'K'}, f4), 135, 138, 141},
      {"YCCK, Adobe transform 2", dcPicture({1, 2, 3, 4}, f4, 2), 111, 135, 116},
      {"four components from id 1", dcPicture({1, 2, 3, 4}, f4), 144, 120, 139},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Decoded d = decode(c.jpeg);
    ASSERT_EQ(d.result, ResultOk);
    ASSERT_EQ(d.image.channels, 3);
    for (int i = 0; i < 64; ++i) {
      ASSERT_EQ(d.image.pixels[3 * i], c.red);
      ASSERT_EQ(d.image.pixels[3 * i + 1], c.green);
      ASSERT_EQ(d.image.pixels[3 * i + 2], c.blue);
    }
  }
}

// Every allocation and lock of both calls failing in turn: the result says
// so, the blocks made stay with the caller, and nothing else is left.
// GETPICTURE and GETPREVIEW on `jpeg` with each allocation and lock failing
// in turn: the memory codes, both blocks or none, nothing left behind.
void expectCleanDecodesUnderFailures(const Bytes& jpeg) {
  for (bool preview : {false, true}) {
    SCOPED_TRACE(preview ? "preview" : "picture");
    uint16_t infoHandle = 0, bitsHandle = 0;
    auto call = preview ? mosket().getPreview : mosket().getPicture;
    expectCleanUnderFailures(
        [&] {
          infoHandle = bitsHandle = 0;
          return call(reinterpret_cast<const char*>(jpeg.data()), static_cast<int32_t>(jpeg.size()), 1,
                      &infoHandle, &bitsHandle, nullptr, 0);
        },
        [&] {
          if (bitsHandle != 0) {
            EXPECT_NE(infoHandle, 0);
          }
          freeHandle(infoHandle);
          freeHandle(bitsHandle);
        },
        {ResultNoMemory, ResultMemoryError});
  }
}

TEST_F(JpegDecoding, CleanUnderAllocationFailures) {
  Handmade h;
  h.width = 40;
  h.height = 24;
  h.components = {{1, 0x22, 0}, {2, 0x11, 0}, {3, 0x11, 0}};
  segment(h.beforeFrame, 0xFE, {'t', 'e', 'x', 't'});
  expectCleanDecodesUnderFailures(build(h));
}

// ---------------------------------------------------------------------------
// Frames decoded scan by scan: progressive, arithmetic-coded, and sequential
// frames whose components come in separate scans.

// The code of the frame marker, walking the segments from the start.
int frameMarker(const Bytes& jpeg) {
  for (size_t i = 2; i + 3 < jpeg.size();) {
    if (jpeg[i] != 0xFF) return 0;
    const int code = jpeg[i + 1];
    if (code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC) return code;
    i += 2 + (jpeg[i + 2] << 8 | jpeg[i + 3]);
  }
  return 0;
}

// Where each start-of-scan marker sits; the scans' data holds no FF DA.
std::vector<size_t> scanStarts(const Bytes& jpeg) {
  std::vector<size_t> at;
  for (size_t i = 0; i + 1 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) at.push_back(i);
  return at;
}

Bytes insertAt(const Bytes& jpeg, size_t at, const Bytes& what) {
  Bytes b(jpeg.begin(), jpeg.begin() + static_cast<long>(at));
  b.insert(b.end(), what.begin(), what.end());
  b.insert(b.end(), jpeg.begin() + static_cast<long>(at), jpeg.end());
  return b;
}

// Files cut short at many points inside the entropy-coded data. What the
// data covered is shown: whole MCU rows and, of the row it ended inside,
// the MCUs before the end, the last one finished as the bottom edge is; the
// rest of the block stays 0. Where subsampled chroma needs a neighbour the
// data did not hold (the bottom row of the last MCU rows, the right edge of
// the last MCU shown), the pixels are left out of the comparisons. Against
// djpeg on the same cut file, which shows the MCUs it read and grey after
// the one in which its data ran out.
struct TruncationCase {
  const char* name;
  int width, height;
  bool grey;
  const char* cjpeg;
  int mcuWidth, mcuHeight;
  bool subsampled;  // chroma upsampled with neighbours
  bool progressive;
  int tolerance;
};

const TruncationCase kTruncations[] = {
    {"grey", 67, 41, true, "-grayscale -quality 90", 8, 8, false, false, 1},
    {"grey_restarts", 67, 41, true, "-grayscale -restart 1", 8, 8, false, false, 1},
    {"yuv444", 50, 30, false, "-sample 1x1 -quality 90", 8, 8, false, false, 3},
    {"yuv422", 61, 37, false, "-sample 2x1", 16, 8, true, false, 8},
    {"yuv420", 100, 75, false, "-sample 2x2", 16, 16, true, false, 8},
    {"yuv420_restarts", 100, 75, false, "-sample 2x2 -restart 2B", 16, 16, true, false, 8},
    {"progressive_grey", 67, 41, true, "-progressive -grayscale", 8, 8, false, true, 1},
    {"progressive_420", 100, 75, false, "-progressive -sample 2x2", 16, 16, true, true, 8},
};

void PrintTo(const TruncationCase& c, std::ostream* out) { *out << c.name; }

// The MCU grid of a picture.
struct McuGrid {
  int mcuWidth, mcuHeight, across, down;
  McuGrid(const Image& im, int w, int h)
      : mcuWidth(w), mcuHeight(h), across((im.width + w - 1) / w), down((im.height + h - 1) / h) {}
  int count() const { return across * down; }
  // Calls f(x, y) for the pixels of MCU `index` (raster order).
  template <class F>
  void forEachPixel(const Image& im, int index, F f) const {
    const int x0 = index % across * mcuWidth, y0 = index / across * mcuHeight;
    for (int y = y0; y < std::min(y0 + mcuHeight, im.height); ++y)
      for (int x = x0; x < std::min(x0 + mcuWidth, im.width); ++x) f(x, y);
  }
};

// The MCUs shown, in raster order; -1 when what is shown is not a leading
// run of MCUs followed by zeros only.
int shownMcus(const Image& im, const McuGrid& g) {
  int shown = 0;
  bool zeros = false;
  for (int i = 0; i < g.count(); ++i) {
    bool any = false;
    g.forEachPixel(im, i, [&](int x, int y) {
      for (int c = 0; c < im.channels; ++c) any = any || im.at(x, y, c) != 0;
    });
    if (any && zeros) return -1;
    if (any) ++shown;
    zeros = zeros || !any;
  }
  return shown;
}

// The largest difference between a and b over the pixels of MCU `index`,
// leaving out the bottom row and the right column of the MCU (and of the
// picture, where djpeg upsamples from the picture's own width and we from
// the padded one) when `edges`.
int mcuDifference(const Image& a, const Image& b, const McuGrid& g, int index, bool edges) {
  int worst = 0;
  g.forEachPixel(a, index, [&](int x, int y) {
    if (edges && ((y + 1) % g.mcuHeight == 0 || y + 1 == a.height || (x + 1) % g.mcuWidth == 0 || x + 1 == a.width))
      return;
    for (int c = 0; c < a.channels; ++c) worst = std::max(worst, std::abs(a.at(x, y, c) - b.at(x, y, c)));
  });
  return worst;
}

class JpegTruncated : public JpegTest, public ::testing::WithParamInterface<TruncationCase> {};

TEST_P(JpegTruncated, ShowsWhatTheDataCovered) {
  if (!haveTools()) GTEST_SKIP() << "cjpeg/djpeg (libjpeg-turbo-progs) not installed";
  const TruncationCase& c = GetParam();
  TempDir dir;
  const Encoded e = encode(dir, c.width, c.height, c.grey, c.cjpeg);
  ASSERT_FALSE(e.jpeg.empty());
  const Decoded whole = decode(e.jpeg), wholePreview = decode(e.jpeg, true);
  ASSERT_EQ(whole.result, ResultOk);
  const McuGrid grid(whole.image, c.mcuWidth, c.mcuHeight);
  const McuGrid previewGrid(wholePreview.image, c.mcuWidth / 4, c.mcuHeight / 4);
  const size_t sos = scanStarts(e.jpeg).front();
  const size_t first = sos + 2 + (e.jpeg[sos + 2] << 8 | e.jpeg[sos + 3]), end = e.jpeg.size() - 2;
  const size_t step = std::max<size_t>(1, (end - first) / 80);
  int lastShown = 0, lastPreviewShown = 0, djpegRuns = 0;
  for (size_t cut = first; cut < end; cut += step) {
    SCOPED_TRACE(testing::Message() << "cut at " << cut << " of " << e.jpeg.size());
    const Bytes part(e.jpeg.begin(), e.jpeg.begin() + static_cast<long>(cut));
    for (bool preview : {false, true}) {
      SCOPED_TRACE(preview ? "preview" : "picture");
      const Decoded d = decode(part, preview);
      const Image& full = preview ? wholePreview.image : whole.image;
      const McuGrid& g = preview ? previewGrid : grid;
      ASSERT_EQ(d.image.pixels.size(), full.pixels.size());
      const int shown = shownMcus(d.image, g);
      ASSERT_GE(shown, 0) << "not a leading run of MCUs";
      int& last = preview ? lastPreviewShown : lastShown;
      EXPECT_GE(shown, last) << "more data shows no less";
      last = shown;
      if (c.progressive) {
        // A cut inside the segments between two scans leaves a table or
        // scan header broken.
        EXPECT_TRUE(d.result == ResultEndOfData || d.result == ResultOk || d.result == ResultBrokenData) << d.result;
        continue;
      }
      const int fullRows = shown / g.across;
      // The end is reported when it is met before the last MCU row; at the
      // start of that row both results occur (the end seen, or not yet).
      const int lastRowStart = (g.down - 1) * g.across;
      if (shown != lastRowStart)
        EXPECT_EQ(d.result, shown < lastRowStart ? ResultEndOfData : ResultOk) << shown << " MCUs shown";
      else
        EXPECT_TRUE(d.result == ResultEndOfData || d.result == ResultOk) << d.result;
      for (int i = 0; i < shown; ++i) {
        const bool edge = c.subsampled && (i / g.across >= fullRows - 1);
        ASSERT_EQ(mcuDifference(d.image, full, g, i, edge), 0) << "MCU " << i << " differs from the whole file's";
      }
    }
    // Against djpeg: every tenth cut. (djpeg smooths the blocks of an
    // incomplete progressive picture, so those are not compared.)
    if (c.progressive || (cut - first) / step % 10 != 0) continue;
    ++djpegRuns;
    const std::string cutFile = dir.file("cut.jpg"), out = dir.file("cut.pnm");
    writeFile(cutFile, part);
    std::remove(out.c_str());
    shell("djpeg -dct int -pnm -outfile " + out + " " + cutFile);  // warns of the early end
    const Image reference = readPnm(out);
    ASSERT_EQ(reference.pixels.size(), e.reference.pixels.size());
    const Decoded d = decode(part);
    int closeToDjpeg = 0, beyond = 0;
    while (closeToDjpeg < grid.count() &&
           mcuDifference(reference, e.reference, grid, closeToDjpeg, c.subsampled) <= c.tolerance)
      ++closeToDjpeg;
    for (int i = 0; i < lastShown; ++i)
      if (mcuDifference(d.image, reference, grid, i, c.subsampled) > c.tolerance) ++beyond;
    EXPECT_EQ(beyond, 0);
    // djpeg's MCUs up to the one its data ran out in; that one is seldom
    // close.
    EXPECT_TRUE(lastShown == closeToDjpeg || lastShown + 1 == closeToDjpeg)
        << lastShown << " shown, djpeg close for " << closeToDjpeg;
  }
  if (!c.progressive) {
    EXPECT_GT(djpegRuns, 3);
  }
  if (c.progressive) {
    // Cut in the middle of the first scan: the MCUs it reached are shown.
    const size_t second = scanStarts(e.jpeg).at(1);
    const Bytes part(e.jpeg.begin(), e.jpeg.begin() + static_cast<long>((first + second) / 2));
    for (bool preview : {false, true}) {
      const Decoded d = decode(part, preview);
      EXPECT_EQ(d.result, ResultEndOfData);
      const int shown = shownMcus(d.image, preview ? previewGrid : grid);
      EXPECT_GT(shown, 0);
      EXPECT_LT(shown, grid.count());
    }
  }
  EXPECT_GT(lastShown, grid.count() / 2);
}

INSTANTIATE_TEST_SUITE_P(Layouts, JpegTruncated, ::testing::ValuesIn(kTruncations),
                         [](const ::testing::TestParamInfo<TruncationCase>& info) { return std::string(info.param.name); });

// Scan scripts for cjpeg -scans (components: first-last coefficient,
// bits already sent, bits shifted away).
const char kSeparateScans[] = "0; 1; 2;";
const char kTwoThenOne[] = "0,1; 2;";
const char kSpectralSelection[] = "0,1,2: 0-0, 0, 0; 0: 1-5, 0, 0; 0: 6-63, 0, 0; 2: 1-63, 0, 0; 1: 1-63, 0, 0;";
const char kSuccessive[] =
    "0,1,2: 0-0, 0, 1; 0: 1-5, 0, 2; 2: 1-63, 0, 1; 1: 1-63, 0, 1; 0: 6-63, 0, 2;"
    "0: 1-63, 2, 1; 0,1,2: 0-0, 1, 0; 2: 1-63, 1, 0; 1: 1-63, 1, 0; 0: 1-63, 1, 0;";
const char kGreySuccessive[] =
    "0: 0-0, 0, 2; 0: 0-0, 2, 1; 0: 1-63, 0, 3; 0: 0-0, 1, 0; 0: 1-63, 3, 2; 0: 1-63, 2, 1; 0: 1-63, 1, 0;";

struct ScanCase {
  const char* name;
  int width, height;
  bool grey;
  const char* cjpeg;
  const char* script;  // for -scans, or empty
  int frame;           // the frame marker the file must have
  int tolerance;       // as for the baseline layouts
};

const ScanCase kScanCases[] = {
    {"progressive_420", 97, 61, false, "-progressive -sample 2x2", "", 0xC2, 8},
    {"progressive_grey", 67, 41, true, "-progressive -grayscale", "", 0xC2, 1},
    {"progressive_444_restarts", 50, 30, false, "-progressive -sample 1x1 -quality 95 -restart 1B", "", 0xC2, 3},
    {"progressive_422_restart_rows", 45, 33, false, "-progressive -sample 2x1 -restart 1", "", 0xC2, 8},
    {"progressive_1x1", 1, 1, false, "-progressive -sample 2x2", "", 0xC2, 8},
    {"separate_scans", 41, 27, false, "-sample 2x2", kSeparateScans, 0xC0, 8},
    {"two_components_then_one", 41, 27, false, "-sample 2x1 -restart 2B", kTwoThenOne, 0xC0, 8},
    {"spectral_selection", 70, 40, false, "-sample 2x2", kSpectralSelection, 0xC2, 8},
    {"successive_approximation", 70, 40, false, "-sample 2x2 -restart 2B", kSuccessive, 0xC2, 8},
    {"grey_successive_approximation", 33, 35, true, "-grayscale -quality 95", kGreySuccessive, 0xC2, 1},
    {"arithmetic_420", 97, 61, false, "-arithmetic -sample 2x2", "", 0xC9, 8},
    {"arithmetic_grey_restarts", 67, 41, true, "-arithmetic -grayscale -restart 3B", "", 0xC9, 1},
    {"arithmetic_separate_scans", 50, 30, false, "-arithmetic -sample 1x1 -quality 95", kSeparateScans, 0xC9, 3},
    {"arithmetic_progressive", 97, 61, false, "-arithmetic -progressive -sample 2x2", "", 0xCA, 8},
    {"arithmetic_progressive_restarts", 50, 30, false, "-arithmetic -progressive -sample 1x1 -restart 1B", "",
     0xCA, 3},
    {"arithmetic_successive", 70, 40, false, "-arithmetic -sample 2x2 -restart 1", kSuccessive, 0xCA, 8},
};

void PrintTo(const ScanCase& c, std::ostream* out) { *out << c.name; }

class JpegScansAgainstDjpeg : public JpegTest, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(JpegScansAgainstDjpeg, DecodesCloseToDjpeg) {
  if (!haveTools()) GTEST_SKIP() << "cjpeg/djpeg (libjpeg-turbo-progs) not installed";
  const ScanCase& c = GetParam();
  TempDir dir;
  std::string options = c.cjpeg;
  if (c.script[0] != '\0') {
    writeFile(dir.file("scans.txt"), Bytes(c.script, c.script + std::strlen(c.script)));
    options += " -scans " + dir.file("scans.txt");
  }
  const Encoded e = encode(dir, c.width, c.height, c.grey, options);
  ASSERT_FALSE(e.jpeg.empty());
  ASSERT_EQ(frameMarker(e.jpeg), c.frame);
  expectCloseToDjpeg(e, c.width, c.height, c.grey, c.tolerance);
}

INSTANTIATE_TEST_SUITE_P(Scans, JpegScansAgainstDjpeg, ::testing::ValuesIn(kScanCases),
                         [](const ::testing::TestParamInfo<ScanCase>& info) { return std::string(info.param.name); });

// Progressive and arithmetic coding change how the coefficients are sent,
// not what they are: from the same pixels and quality the twins of a
// baseline file decode to its very picture and preview.
TEST_F(JpegCrossCheck, TwinsOfABaselineFileDecodeToItsPicture) {
  if (!haveTools()) GTEST_SKIP() << "cjpeg/djpeg not installed";
  for (bool grey : {false, true}) {
    SCOPED_TRACE(grey ? "grey" : "colour");
    TempDir dir;
    const std::string base = grey ? "-grayscale -quality 85" : "-sample 2x2 -quality 85";
    const Encoded baseline = encode(dir, 75, 53, grey, base);
    const Decoded picture = decode(baseline.jpeg), preview = decode(baseline.jpeg, true);
    ASSERT_EQ(picture.result, ResultOk);
    ASSERT_EQ(preview.result, ResultOk);
    for (const char* twin : {"-progressive", "-arithmetic", "-arithmetic -progressive"}) {
      SCOPED_TRACE(twin);
      const Encoded e = encode(dir, 75, 53, grey, base + " " + twin);
      ASSERT_NE(frameMarker(e.jpeg), frameMarker(baseline.jpeg));
      EXPECT_EQ(decode(e.jpeg).bits, picture.bits);
      EXPECT_EQ(decode(e.jpeg, true).bits, preview.bits);
      // From a file, at an offset, with progress over the file's bytes.
      Bytes file = e.jpeg;
      file.insert(file.begin(), 100, 0x5A);
      writeFile(dir.file("twin.bin"), file);
      ProgressLog log;
      const TakenPicture fromFile = takePicture(mosket().getPicture, dir.file("twin.bin").c_str(), 100, 0, record,
                                                reinterpret_cast<intptr_t>(&log));
      EXPECT_EQ(fromFile.result, ResultOk);
      EXPECT_EQ(fromFile.bits, picture.bits);
      ASSERT_FALSE(log.calls.empty());
      EXPECT_EQ(log.calls.back().first, log.calls.back().second);
    }
  }
}

// Tables redefined between scans: a component keeps the quantisation table
// it had at its first scan (as djpeg does); the arithmetic conditioning in
// force at a scan is what that scan is decoded with.
TEST_F(JpegCrossCheck, TablesRedefinedBetweenScans) {
  if (!haveTools()) GTEST_SKIP() << "cjpeg/djpeg not installed";
  TempDir dir;
  const Encoded e = encode(dir, 64, 48, false, "-progressive -sample 2x2");
  const std::vector<size_t> scans = scanStarts(e.jpeg);
  ASSERT_GT(scans.size(), 2u);
  Bytes flat = {0x00};  // table 0, all factors 1
  flat.insert(flat.end(), 64, 1);
  Bytes dqt;
  segment(dqt, 0xDB, flat);
  const Bytes requantised = insertAt(e.jpeg, scans[1], dqt);
  EXPECT_EQ(decode(requantised).bits, decode(e.jpeg).bits);

  // Conditioning other than the encoder's turns the data into another
  // picture: djpeg's and ours must still be the same one.
  const Encoded a = encode(dir, 64, 48, false, "-arithmetic -sample 2x2");
  Bytes dac;
  segment(dac, 0xCC, {0x00, 0x31, 0x10, 10, 0x11, 20});  // DC 0: L 1, U 3; AC 0: Kx 10; AC 1: Kx 20
  const Bytes conditioned = insertAt(a.jpeg, scanStarts(a.jpeg).front(), dac);
  writeFile(dir.file("dac.jpg"), conditioned);
  shell("djpeg -dct int -pnm -outfile " + dir.file("dac.pnm") + " " + dir.file("dac.jpg"));  // warns
  const Decoded d = decode(conditioned);
  ASSERT_EQ(d.result, ResultOk);
  ASSERT_EQ(readPnm(dir.file("dac.pnm")).pixels.size(), d.image.pixels.size());
  EXPECT_GE(compare(d.image, readPnm(dir.file("dac.pnm"))).psnr, 30.0);
  EXPECT_LT(compare(d.image, decode(a.jpeg).image).psnr, 20.0) << "the conditioning was not used";
}

// Progress runs over the scans (by the share of the data read) and then
// over the output pass: (0, 2R) first, (2R, 2R) last, R the output pass's
// MCU rows. A stop during the scans converts nothing; both stops keep the
// blocks and still make the last call.
TEST_F(JpegDecoding, ProgressOverScansAndOutputPass) {
  if (!haveTools()) GTEST_SKIP() << "cjpeg/djpeg not installed";
  TempDir dir;
  const Encoded e = encode(dir, 48, 160, true, "-grayscale -progressive");
  const int rows = 20, total = 2 * rows;
  ProgressLog all;
  ASSERT_EQ(decode(e.jpeg, false, record, reinterpret_cast<intptr_t>(&all)).result, ResultOk);
  ASSERT_GE(all.calls.size(), 3u);
  EXPECT_EQ(all.calls.front(), std::make_pair(0, total));
  EXPECT_EQ(all.calls.back(), std::make_pair(total, total));
  int duringScans = -1, duringOutput = -1;
  for (size_t i = 0; i < all.calls.size(); ++i) {
    EXPECT_EQ(all.calls[i].second, total);
    if (i > 0) {
      EXPECT_GE(all.calls[i].first, all.calls[i - 1].first);
    }
    const int done = all.calls[i].first;
    if (done > 0 && done < rows && duringScans < 0) duringScans = static_cast<int>(i);
    if (done > rows && done < total && duringOutput < 0) duringOutput = static_cast<int>(i);
  }
  ASSERT_GE(duringScans, 0);
  ASSERT_GE(duringOutput, 0);
  for (int stopAt : {duringScans, duringOutput}) {
    ProgressLog stop;
    stop.stopAt = stopAt;
    const Decoded d = decode(e.jpeg, false, record, reinterpret_cast<intptr_t>(&stop));
    EXPECT_EQ(d.result, ResultCancelled);
    EXPECT_EQ(stop.calls.back(), std::make_pair(total, total));
    ASSERT_FALSE(d.bits.empty());
    if (stopAt == duringScans) {
      EXPECT_EQ(std::count(d.bits.begin(), d.bits.end(), 0), static_cast<long>(d.bits.size()));
    }
  }
}

// A progressive file cut short: the scans read so far make the picture and
// the result says the data ended; without its end-of-image marker the file
// decodes whole.
TEST_F(JpegDecoding, TruncatedProgressiveFile) {
  if (!haveTools()) GTEST_SKIP() << "cjpeg/djpeg not installed";
  TempDir dir;
  const Encoded e = encode(dir, 80, 64, false, "-progressive -sample 2x2");
  const Decoded whole = decode(e.jpeg);
  ASSERT_EQ(whole.result, ResultOk);
  const Decoded noEnd = decode(Bytes(e.jpeg.begin(), e.jpeg.end() - 2));
  EXPECT_EQ(noEnd.result, ResultOk);
  EXPECT_EQ(noEnd.bits, whole.bits);
  const size_t firstScan = scanStarts(e.jpeg).front();
  for (size_t cut : {firstScan + 20, e.jpeg.size() / 2, e.jpeg.size() - 40}) {
    SCOPED_TRACE(cut);
    const Bytes part(e.jpeg.begin(), e.jpeg.begin() + static_cast<long>(cut));
    for (bool preview : {false, true}) {
      const Decoded d = decode(part, preview);
      EXPECT_TRUE(d.result == ResultEndOfData || d.result == ResultOk) << d.result;
      EXPECT_FALSE(d.bits.empty()) << "the pixel block stays with the caller";
    }
  }
}

// The coefficient planes are asked for only once their size is known to be
// representable, and not having them is ResultNoMemory with both blocks
// handed over.
TEST_F(JpegDecoding, CoefficientPlanesBeyondTheMemoryLimit) {
  Handmade h;
  h.sof = 0xC2;
  h.scanBand = {0, 0, 0};
  h.width = h.height = 4000;  // a 16 MB pixel block, 32 MB of coefficients
  const Bytes jpeg = build(h);
  const uint32_t limit = PlatformAllocationLimit();
  PlatformSetAllocationLimit(24u << 20);
  uint16_t infoHandle = 0, bitsHandle = 0;
  const int16_t result = mosket().getPicture(reinterpret_cast<const char*>(jpeg.data()),
                                             static_cast<int32_t>(jpeg.size()), 1, &infoHandle, &bitsHandle,
                                             nullptr, 0);
  PlatformSetAllocationLimit(limit);
  EXPECT_EQ(result, ResultNoMemory);
  EXPECT_NE(infoHandle, 0);
  EXPECT_NE(bitsHandle, 0);
  freeHandle(infoHandle);
  freeHandle(bitsHandle);
}

// A picture of a thousand scans decodes; with more it is taken as damaged
// (each scan costs a walk over the whole picture), and what the first
// thousand made is still handed over.
TEST_F(JpegDecoding, ScanCountIsBounded) {
  Handmade h;
  h.sof = 0xC2;
  h.scanBand = {0, 0, 0};
  const Bytes first = build(h);
  auto withScans = [&](int scans) {
    Bytes b(first.begin(), first.end() - 2);
    for (int i = 1; i < scans; ++i) {
      segment(b, 0xDA, {1, 1, 0x00, 0, 0, 0x10});  // a DC refinement: one bit
      b.push_back(0x00);
    }
    b.insert(b.end(), {0xFF, 0xD9});
    return b;
  };
  EXPECT_EQ(decode(withScans(1000)).result, ResultOk);
  const Decoded tooMany = decode(withScans(1001));
  EXPECT_EQ(tooMany.result, ResultBrokenData);
  EXPECT_EQ(tooMany.image.pixels, Bytes(64, 128));
}

TEST_F(JpegDecoding, ScanByScanCleanUnderAllocationFailures) {
  if (!haveTools()) GTEST_SKIP() << "cjpeg/djpeg not installed";
  TempDir dir;
  for (const char* options : {"-progressive -sample 2x2", "-arithmetic -progressive -sample 2x1"}) {
    SCOPED_TRACE(options);
    expectCleanDecodesUnderFailures(encode(dir, 24, 16, false, options).jpeg);
  }
}

// ---------------------------------------------------------------------------
// The preview against a 4 x 4 box average of the full decode.

TEST_F(JpegPreview, QuarterSizeCloseToBoxAverage) {
  if (!haveTools()) GTEST_SKIP() << "cjpeg/djpeg not installed";
  struct Case {
    int width, height;
    bool grey;
    const char* options;
  };
  const Case cases[] = {{640, 480, false, "-sample 2x2"}, {10, 10, false, "-sample 2x1"},
                        {1, 1, true, "-grayscale"}, {203, 97, true, "-grayscale"},
                        {96, 64, false, "-sample 1x1 -restart 2B"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " " << c.options);
    TempDir dir;
    const Encoded e = encode(dir, c.width, c.height, c.grey, std::string(c.options) + " -quality 90", "", true);
    const Decoded full = decode(e.jpeg), preview = decode(e.jpeg, true);
    ASSERT_EQ(full.result, ResultOk);
    ASSERT_EQ(preview.result, ResultOk);
    const Image& p = preview.image;
    ASSERT_EQ(p.width, (c.width + 3) / 4);
    ASSERT_EQ(p.height, (c.height + 3) / 4);
    ASSERT_EQ(p.channels, c.grey ? 1 : 3);
    if (c.grey) {
      EXPECT_EQ(preview.info.size(), 40u + 1024u);
    }
    double squares = 0;
    int worst = 0;
    for (int y = 0; y < p.height; ++y)
      for (int x = 0; x < p.width; ++x)
        for (int ch = 0; ch < p.channels; ++ch) {
          int sum = 0, n = 0;
          for (int dy = 0; dy < 4 && 4 * y + dy < c.height; ++dy)
            for (int dx = 0; dx < 4 && 4 * x + dx < c.width; ++dx, ++n) sum += full.image.at(4 * x + dx, 4 * y + dy, ch);
          const int e2 = std::abs(p.at(x, y, ch) - (sum + n / 2) / n);
          worst = std::max(worst, e2);
          squares += e2 * e2;
        }
    const double rms = std::sqrt(squares / (p.width * p.height * p.channels));
    EXPECT_LE(rms, 3.0) << "worst " << worst;
    EXPECT_LE(worst, 12);
  }
}

// ---------------------------------------------------------------------------
// The decoder's own routes.

using jpeg::inverseTransform;

void plainSamples(const int16_t* block, uint8_t* samples) {
  int16_t ws[64];
  inverseTransform(block, ws);
  for (int i = 0; i < 64; ++i) samples[i] = jpeg::rangeLimited(ws[i]);
}

TEST_F(JpegInternals, TransformValues) {
  struct Case {
    int position;
    int16_t value;
    int16_t dc;
    uint8_t first, last;  // samples (0, 0) and (7, 7)
  };
  const Case cases[] = {{0, 8, 8, 129, 129}, {0, -1024, -1024, 0, 0}, {0, 1016, 1016, 255, 255}};
  for (const Case& c : cases) {
    int16_t block[64] = {};
    block[c.position] = c.value;
    uint8_t s[64];
    plainSamples(block, s);
    for (uint8_t v : s) EXPECT_EQ(v, c.first) << "DC " << c.dc;
  }
  // Coefficient 1 alone: samples fall from left to right, the same in all rows.
  int16_t block[64] = {};
  block[1] = 100;
  uint8_t s[64];
  plainSamples(block, s);
  for (int x = 1; x < 8; ++x) EXPECT_LT(s[x], s[x - 1]);
  for (int y = 1; y < 8; ++y) EXPECT_EQ(std::memcmp(s, s + 8 * y, 8), 0);
  // The preview's 2 x 2 transform.
  int16_t r[4];
  int16_t dcOnly[64] = {80}, horizontal[64] = {0, 80}, diagonal[64] = {};
  diagonal[9] = 80;
  jpeg::reducedTransform(dcOnly, r);
  EXPECT_EQ(std::vector<int16_t>(r, r + 4), (std::vector<int16_t>{10, 10, 10, 10}));
  jpeg::reducedTransform(horizontal, r);
  EXPECT_EQ(std::vector<int16_t>(r, r + 4), (std::vector<int16_t>{10, -10, 10, -10}));
  jpeg::reducedTransform(diagonal, r);
  EXPECT_EQ(std::vector<int16_t>(r, r + 4), (std::vector<int16_t>{10, -10, -10, 10}));
}

// The AVX2 route gives the plain route's samples on random, sparse, flat and
// extreme blocks (extremes wrap the 32-bit sums and the 16-bit workspace).
TEST_F(JpegInternals, WideTransformMatchesPlain) {
  if (!jpeg::haveAvx2()) GTEST_SKIP() << "no AVX2 here";
  std::mt19937 random(5);
  for (int n = 0; n < 20000; ++n) {
    int16_t block[64] = {};
    const int kind = n % 5;
    // One coefficient besides DC, at every position in turn.
    if (kind == 4) {
      block[0] = static_cast<int16_t>(random() % 2048) - 1024;
      block[1 + n / 5 % 63] = static_cast<int16_t>(random() % 64) - 32;
    }
    for (int i = 0; i < 64; ++i) {
      if (kind == 0) block[i] = static_cast<int16_t>(random() % 2048) - 1024;
      if (kind == 1 && random() % 8 == 0) block[i] = static_cast<int16_t>(random() % 512) - 256;
      if (kind == 2) block[i] = random() % 2 ? 32767 : -32768;
      if (kind == 3) block[i] = static_cast<int16_t>(random());
    }
    uint8_t plain[64], wide[64];
    plainSamples(block, plain);
    uint8_t* rows[8];
    for (int y = 0; y < 8; ++y) rows[y] = wide + 8 * y;
    jpeg::inverseTransformRowsAvx2(block, rows, 0);
    ASSERT_EQ(std::memcmp(plain, wide, 64), 0) << "block " << n;
    // The store that also clears the block, with its flat shortcut.
    if (n % 7 == 0) std::fill(block + 1, block + 64, int16_t{0});
    if (n % 7 == 0) plainSamples(block, plain);
    std::memset(wide, 0xEE, sizeof wide);
    jpeg::storeClearedBlockAvx2(block, rows, 0);
    ASSERT_EQ(std::memcmp(plain, wide, 64), 0) << "stored block " << n;
    ASSERT_TRUE(std::all_of(block, block + 64, [](int16_t v) { return v == 0; })) << "block " << n << " not cleared";
  }
}

TEST_F(JpegInternals, ColourValuesAndFastConversion) {
  int16_t red[256], blue[256];
  int32_t crGreen[256], cbGreen[256];
  jpeg::buildColourTables(red, blue, crGreen, cbGreen);
  jpeg::JpegDecoder d;
  d.crToRed = red;
  d.cbToBlue = blue;
  d.crToGreen = crGreen;
  d.cbToGreen = cbGreen;
  struct Case {
    uint8_t y, cb, cr;
    uint8_t r, g, b;
  };
  const Case cases[] = {{100, 128, 128, 101, 99, 101}, {100, 127, 127, 99, 101, 99},
                        {128, 0, 255, 255, 81, 0},     {128, 255, 0, 0, 175, 255}};
  for (const Case& c : cases) {
    uint8_t out[3];
    jpeg::convertYCbCrFast(&c.y, &c.cb, &c.cr, 1, out);
    EXPECT_EQ(out[2], c.r);
    EXPECT_EQ(out[1], c.g);
    EXPECT_EQ(out[0], c.b);
  }
  // Every chroma pair with a few luma values, in runs longer than a chunk.
  const int n = 65536;
  for (int y : {0, 1, 77, 128, 200, 255}) {
    Bytes luma(n, static_cast<uint8_t>(y)), cb(n), cr(n), fast(3 * n), tables(3 * n);
    for (int i = 0; i < n; ++i) {
      cb[i] = static_cast<uint8_t>(i >> 8);
      cr[i] = static_cast<uint8_t>(i);
    }
    jpeg::convertYCbCrFast(luma.data(), cb.data(), cr.data(), n, fast.data());
    jpeg::convertYCbCrByTables(d, luma.data(), cb.data(), cr.data(), n, tables.data());
    EXPECT_EQ(fast, tables) << "luma " << y;
    if (jpeg::haveAvx2()) {
      Bytes wide(3 * n + 1, 0xEE);  // 65535 pixels: a partial run of 16 at the end
      jpeg::convertYCbCrAvx2(luma.data(), cb.data(), cr.data(), n - 1, wide.data());
      EXPECT_EQ(Bytes(wide.begin(), wide.begin() + 3 * (n - 1)), Bytes(tables.begin(), tables.end() - 3)) << "luma " << y;
      EXPECT_EQ(wide[3 * (n - 1)], 0xEE) << "wrote past the run";
    }
  }
}

TEST_F(JpegInternals, HuffmanTables) {
  // A single code of length 1: "0" decodes, "1" is a bad code.
  jpeg::HuffmanTable t{};
  t.counts[1] = 1;
  t.values[0] = 0x42;
  ASSERT_TRUE(jpeg::deriveTable(t));
  EXPECT_EQ(t.lookValue[0], 0x42);
  EXPECT_EQ(t.lookLength[0], 1);
  EXPECT_EQ(t.lookLimit, 0x8000u);
  // Short codes filling the whole code space still decode.
  jpeg::HuffmanTable full{};
  full.counts[1] = 2;
  full.values[0] = 1;
  full.values[1] = 2;
  ASSERT_TRUE(jpeg::deriveTable(full));
  EXPECT_EQ(full.lookValue[255], 2);
  // More codes than a length can hold cannot be decoded safely.
  jpeg::HuffmanTable over{};
  over.counts[2] = 5;
  EXPECT_FALSE(jpeg::deriveTable(over));
}

}  // namespace
