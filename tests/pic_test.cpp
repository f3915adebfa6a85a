// Tevani, the PIC filter, driven through its exports as a host drives it.
// Pictures come from the test encoder (tests/support/picencoder.h), whose
// input is what the decoded blocks must hold; hand-built bit streams pin the
// cases the encoder never writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "damage.h"
#include "faults.h"
#include "files.h"
#include "modules.h"
#include "pictures.h"
#include "picencoder.h"
#include "picreference.h"
#include "testhooks.h"

namespace {

using namespace testing_support;

LoadedModule& tevani() {
  static LoadedModule module("tevani");
  return module;
}

class PicTest : public FilterTest<tevani> {};
class PicRoundTrip : public PicTest {};
class PicFormat : public PicTest {};
class PicFailures : public PicTest {};
class PicHostile : public PicTest {};
class PicConformance : public PicTest {};
class PicEquivalence : public PicTest {};

using Info = TakenInfo;

Info pictureInfo(const Bytes& file) {
  return takePictureInfo(tevani().getPictureInfo, file);
}

using Picture = TakenPicture;

Picture picture(const Bytes& file, ProgressCallback progress = nullptr, intptr_t user = 0) {
  return takePicture(tevani().getPicture, file, progress, user, 0x7777);
}

// Palette components as the decoder scales them.
RgbQuad expectedColour(const PicImage& p, int i) {
  const PicComponents c = i < static_cast<int>(p.palette.size()) ? p.palette[i] : PicComponents{};
  auto scale = [&](uint32_t v) -> uint8_t {
    if (p.type == 15 || p.type == 31) {
      const int b = p.componentBits;
      return static_cast<uint8_t>(v * ((1u << (16 - b)) + (1u << (16 - 2 * b))) / 256);
    }
    return static_cast<uint8_t>(p.type == 49 ? v : v * 33 / 4);
  };
  return RgbQuad{scale(c.blue), scale(c.green), scale(c.red), 0};
}

void expectDecoded(const PicImage& p, const Picture& d) {
  ASSERT_EQ(d.result, ResultOk);
  const HeaderFields h = d.header();
  const bool palette = p.indexed() || p.type33();
  ASSERT_EQ(d.info.size(), palette ? 1064u : 40u);
  EXPECT_EQ(h.biSize, 40u);
  EXPECT_EQ(h.biWidth, p.width);
  EXPECT_EQ(h.biHeight, p.rows());
  EXPECT_EQ(h.biPlanes, 1);
  EXPECT_EQ(h.biBitCount, palette ? 8 : 24);
  EXPECT_EQ(h.biCompression, 0u);
  EXPECT_EQ(h.biSizeImage, static_cast<uint32_t>(p.rowBytes() * p.rows() + 4));
  EXPECT_EQ(h.biClrUsed, 0u);
  if (palette && !p.type33()) {
    for (int i = 0; i < 256; ++i) {
      const RgbQuad want = i < (1 << p.decodedDepth()) ? expectedColour(p, i) : RgbQuad{};
      const RgbQuad got = d.colour(i);
      ASSERT_EQ(std::memcmp(&want, &got, 4), 0) << "colour " << i;
    }
  }
  ASSERT_EQ(d.bits, picPixelBlock(p));
}

std::vector<PicComponents> randomPalette(const PicImage& p, uint32_t seed) {
  std::mt19937 random(seed);
  const int bits = (p.type == 15 || p.type == 31) ? p.componentBits : p.type == 49 ? 8 : 5;
  std::vector<PicComponents> palette(1u << p.decodedDepth());
  for (PicComponents& c : palette)
    c = PicComponents{static_cast<uint8_t>(random() % (1u << bits)),
                      static_cast<uint8_t>(random() % (1u << bits)),
                      static_cast<uint8_t>(random() % (1u << bits))};
  return palette;
}

// A cell value of the picture's kind from a small number `k`: distinct
// numbers give distinct values.
uint32_t valueOf(const PicImage& p, uint32_t k) {
  if (p.type33())
    return (k * 2654435761u) & 0xFFFF;
  if (p.indexed())
    return k % (1u << p.decodedDepth());
  return picColour(p, static_cast<uint8_t>(k * 37), static_cast<uint8_t>(k * 91 + 5),
                   static_cast<uint8_t>(k * 53 + 8));
}

// Diagonal strokes of every slope over flat bands and noise: long runs,
// colours that come back (cache hits) and chains of every step.
void fillStrokes(PicImage& p, uint32_t seed) {
  std::mt19937 random(seed);
  const int cols = p.cellsPerRow(), rows = p.rows();
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x)
      p.cell(x, y) = valueOf(p, static_cast<uint32_t>(y / 5 % 3));
  for (int s = 0; s < cols * rows / 12; ++s)
    p.cell(random() % cols, random() % rows) = valueOf(p, 3 + random() % 40);
  const int slopes[] = {0, -1, 1, -2, 2, 1, -1};
  for (int stroke = 0; stroke < 14; ++stroke) {
    int x = static_cast<int>(random() % cols);
    const uint32_t v = valueOf(p, 50 + stroke % 6);
    const int slope = slopes[stroke % 7];
    for (int y = static_cast<int>(random() % 3); y < rows; ++y) {
      if (x < 0 || x >= cols)
        break;
      p.cell(x, y) = v;
      x += slope;
    }
  }
}

struct Kind {
  const char* name;
  uint16_t type, depth;
  int componentBits;
};

const Kind kKinds[] = {
    {"depth 15", 0, 15, 8},        {"depth 16", 0, 16, 8},
    {"depth 12", 0, 12, 8},        {"depth 24", 0, 24, 8},
    {"type 3", 3, 15, 8},          {"type 17", 17, 16, 8},
    {"depth 8", 0, 8, 8},          {"depth 4", 0, 4, 8},
    {"type 15, 5 bits", 15, 8, 5}, {"type 31, depth 4, 3 bits", 31, 4, 3},
    {"type 15, 8 bits", 15, 8, 8}, {"type 49", 49, 8, 8},
    {"type 33", 33, 8, 8},         {"type 1, depth 8", 1, 8, 8},
};

PicImage makeImage(const Kind& k, uint16_t width, uint16_t height) {
  PicImage p;
  p.type = k.type;
  p.depth = k.depth;
  p.componentBits = k.componentBits;
  p.resize(width, height);
  if (p.indexed())
    p.palette = randomPalette(p, width * 7u + height);
  return p;
}

// Every type and depth, pictures whose encoding uses runs, cache hits and
// literals and every chain step; widths that need row padding.
TEST_F(PicRoundTrip, EveryTypeAndDepth) {
  for (const Kind& k : kKinds) {
    for (auto [w, h] : {std::pair<uint16_t, uint16_t>{61, 37}, {64, 20}, {7, 33}}) {
      SCOPED_TRACE(std::string(k.name) + ", " + std::to_string(w) + " x " + std::to_string(h));
      PicImage p = makeImage(k, w, h);
      fillStrokes(p, w + h);
      const PicEncoded e = encodePic(p);
      if (w == 61) {
        for (int s = 0; s < 5; ++s)
          EXPECT_GT(e.stats.steps[s], 0) << "chain step " << s - 2;
        EXPECT_GT(e.stats.literals, 0);
        if (!p.indexed()) {
          EXPECT_GT(e.stats.hits, 0);
        }
        EXPECT_GT(e.stats.longestRun, 6u);
      }
      expectDecoded(p, picture(e.file));
    }
  }
}

// The same pictures without the cache, without chains, and with the steps
// tried in other orders.
TEST_F(PicRoundTrip, EncoderChoices) {
  PicChoice noCache, noChains, wideFirst, rightFirst;
  noCache.cache = false;
  noChains.chains = false;
  wideFirst.stepOrder = {2, -2, 1, -1, 0};
  rightFirst.stepOrder = {1, 2, 0, -1, -2};
  for (const Kind& k : {kKinds[0], kKinds[6], kKinds[12]}) {
    for (const PicChoice& c : {noCache, noChains, wideFirst, rightFirst}) {
      SCOPED_TRACE(k.name);
      PicImage p = makeImage(k, 48, 30);
      fillStrokes(p, 3);
      expectDecoded(p, picture(encodePic(p, c).file));
    }
  }
}

// A stream of one-pixel runs, each a colour of `colours` (cache hits given
// by slot as -1 - slot), no chains.
Bytes singleRuns24(const PicImage& head, const std::vector<int64_t>& colours) {
  PicBitWriter w;
  for (int64_t c : colours) {
    w.putRun(1);
    if (c < 0) {
      w.put(1, 1), w.put(static_cast<uint64_t>(-1 - c), 7);
    } else {
      w.put(0, 1), w.put(static_cast<uint64_t>(c), 15);  // depth 15: green, red, blue
    }
    w.put(0, 1);
  }
  Bytes file = picHead(head);
  const Bytes bits = w.finish();
  file.insert(file.end(), bits.begin(), bits.end());
  return file;
}

uint32_t pixel24(const Picture& d, int rowFromTop, int x) {
  const HeaderFields h = d.header();
  const size_t rowSize = (static_cast<size_t>(h.biWidth) * 3 + 3) & ~size_t{3};
  const uint8_t* px = d.bits.data() + (h.biHeight - 1 - rowFromTop) * rowSize + 3 * x;
  return px[0] | px[1] << 8 | px[2] << 16;
}

TEST_F(PicFormat, LiteralBitsAndRunLengths) {
  PicImage head;
  head.depth = 15;
  head.width = 8;
  head.height = 1;
  // 11111 00000 10101: green 248, red 0, blue 169.
  PicBitWriter w;
  w.put(0b10, 2), w.put(0b11, 2);  // a run of 2^2 + 3 - 1 = 6 pixels
  w.put(0, 1), w.put(0b111110000010101, 15), w.put(0, 1);
  w.put(0, 2);  // a run of one
  w.put(0, 1), w.put(0b000001111100000, 15), w.put(0, 1);
  Bytes file = picHead(head);
  const Bytes bits = w.finish();
  file.insert(file.end(), bits.begin(), bits.end());
  const Picture d = picture(file);
  ASSERT_EQ(d.result, ResultOk);
  for (int x = 0; x < 5; ++x)
    EXPECT_EQ(pixel24(d, 0, x), 0x000001u) << x;  // the starting colour 1
  EXPECT_EQ(pixel24(d, 0, 5), 0x00F8A9u);         // red 0, green 248, blue 169
  EXPECT_EQ(pixel24(d, 0, 6), 0xF80001u);         // red 248
  EXPECT_EQ(pixel24(d, 0, 7), 0x000001u);         // data ended: 0 bits, a run of one in colour 1
}

// Literals fill the least recently used slot; a hit moves its slot to the
// front. From the start, A and B go into slots 1 and 2; after a hit on slot
// 1, C goes into 3, and slot 2 is the last to go (after 3 to 127 and 0).
TEST_F(PicFormat, ColourCacheOrder) {
  const int64_t a = 0x0421, b = 0x1084, c = 0x2108;
  struct Case {
    int fillers;  // literals after C
    uint32_t slot2;
  } cases[] = {{0, 0}, {124, 0}, {125, 0}, {126, 1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.fillers) + " literals after C");
    std::vector<int64_t> colours = {a, b, -2, c};
    for (int i = 0; i < k.fillers; ++i)
      colours.push_back(0x3000 + i);
    colours.push_back(-3);  // slot 2
    colours.push_back(-1);  // slot 0
    PicImage head;
    head.depth = 15;
    head.width = static_cast<uint16_t>(colours.size());
    head.height = 1;
    const Picture d = picture(singleRuns24(head, colours));
    ASSERT_EQ(d.result, ResultOk);
    auto colourOf = [](int64_t bits) {
      const uint32_t g = (bits >> 10) & 31, r = (bits >> 5) & 31, bl = bits & 31;
      return (bl << 3 | 1) | g << 11 | r << 19;
    };
    EXPECT_EQ(pixel24(d, 0, 2), colourOf(a));
    const uint32_t slot2 = pixel24(d, 0, head.width - 2);
    EXPECT_EQ(slot2, k.slot2 ? colourOf(0x3000 + 125) : colourOf(b));
    // Slot 0 holds its starting 1 until the 125th literal after C.
    EXPECT_EQ(pixel24(d, 0, head.width - 1), k.fillers >= 125 ? colourOf(0x3000 + 124) : 1u);
  }
}

// A chain started at a run's last pixel paints straight down (code 1 0);
// the run that reaches the painted pixel goes on in its colour, and the
// 8-bit and type 33 marks name the pixel the chain came from.
TEST_F(PicFormat, ChainsPaintAndMark) {
  {
    PicImage head;
    head.depth = 15;
    head.width = 3;
    head.height = 3;
    PicBitWriter w;
    w.putRun(2);  // pixel 0 is colour 1, pixel 1 the new colour, chained down
    w.put(0, 1), w.put(0x7C00, 15), w.put(1, 1), w.put(2, 2), w.put(2, 2), w.put(0, 3);
    w.putRun(20);  // runs past the end: everything else continues
    Bytes file = picHead(head);
    const Bytes bits = w.finish();
    file.insert(file.end(), bits.begin(), bits.end());
    const Picture d = picture(file);
    ASSERT_EQ(d.result, ResultOk);
    const uint32_t green = 0xF801;
    const uint32_t want[3][3] = {{1, green, green}, {green, green, green}, {green, green, green}};
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 3; ++x)
        EXPECT_EQ(pixel24(d, y, x), want[y][x]) << x << ", " << y;
  }
  // 8-bit: pixel 1 of the top row is 7 with a chain one step left (mark
  // 129), so the row below starts with 7 and continues in it.
  for (uint16_t type : {0, 33}) {
    SCOPED_TRACE(type == 33 ? "type 33" : "8-bit");
    PicImage head;
    head.type = type;
    head.depth = 8;
    head.width = type == 33 ? 6 : 3;
    head.height = type == 33 ? 2 : 2;
    PicBitWriter w;
    const int valueBits = type == 33 ? 16 : 8;
    auto value = [&](uint32_t v) {
      if (type == 33)
        w.put(0, 1);  // a literal
      w.put(v, valueBits);
    };
    for (int i = 0; i < 256 && type != 33; ++i)
      w.put(0, 16);  // the palette: 256 entries of 16 zero bits
    w.putRun(1), value(5), w.put(0, 1);
    w.putRun(1), value(type == 33 ? 0x0807 : 7), w.put(1, 1), w.put(1, 2), w.put(0, 3);
    w.putRun(1), value(9), w.put(0, 1);
    w.putRun(100);
    Bytes file = picHead(head);
    const Bytes bits = w.finish();
    file.insert(file.end(), bits.begin(), bits.end());
    const Picture d = picture(file);
    ASSERT_EQ(d.result, ResultOk);
    PicImage want = head;
    want.resize(head.width, head.height);
    const uint32_t seven = type == 33 ? 0x0807 : 7;
    const std::vector<uint32_t> top = {5, seven, 9};
    for (int y = 0; y < want.rows(); ++y)
      for (int x = 0; x < 3; ++x)
        want.cell(x, y) = y == 0 ? top[x] : (type == 33 && y == 1) ? 9 : seven;
    EXPECT_EQ(d.bits, picPixelBlock(want));
  }
}

// The machine information, the aspect and the comment: GETPICTURE looks for
// "XSS" at the start of a "/MM/" item, GETPICTUREINFO does not.
TEST_F(PicFormat, MachineInformationAspectAndComment) {
  struct Case {
    const char* text;
    uint16_t type, depth, aspect;  // aspect: the placement word of types 15 and 31
    int pelsX, pelsY, infoX, infoY;
  } cases[] = {
      {"", 0, 15, 0, 3, 4, 3, 4},
      {"a comment", 0, 15, 0, 3, 4, 3, 4},
      {"/MM/XSS/:comment", 0, 15, 0, 1, 1, 3, 4},
      {"/MM/ABC/XSS:comment", 0, 15, 0, 1, 1, 3, 4},
      {"/MM/ABC:XSS/", 0, 15, 0, 3, 4, 3, 4},  // ":" ended the list... not inside an item
      {"/MM/ABXSS/", 0, 15, 0, 3, 4, 3, 4},    // not at an item's start
      {"/MM/XS/SS/", 0, 15, 0, 3, 4, 3, 4},
      {"/MM/XSS", 0, 4, 0, 1, 1, 1, 1},  // depth 4 keeps 1:1
      {"/MX/XSS/", 0, 15, 0, 3, 4, 3, 4},
      {"/MM/XSS/", 3, 15, 0, 1, 1, 1, 1},  // other types are 1:1
      {"", 15, 8, 0x0201, 1, 2, 1, 2},
      {"/MM/XSS/", 31, 8, 0x0304, 4, 3, 4, 3},
      {"", 33, 8, 0, 1, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + std::string(", type ") + std::to_string(c.type));
    PicImage p = makeImage(Kind{"", c.type, c.depth, 6}, 8, 4);
    p.text = c.text;
    p.aspect = c.aspect;
    p.left = 17;
    p.top = 23;
    p.filler = {1, 2, 0x1A, 0xFF};
    fillStrokes(p, 1);
    const PicEncoded e = encodePic(p);
    const Picture d = picture(e.file);
    expectDecoded(p, d);
    EXPECT_EQ(d.header().biXPelsPerMeter, c.pelsX);
    EXPECT_EQ(d.header().biYPelsPerMeter, c.pelsY);
    const Info info = pictureInfo(e.file);
    ASSERT_EQ(info.result, ResultOk);
    EXPECT_EQ(info.info.xDensity, c.infoX);
    EXPECT_EQ(info.info.yDensity, c.infoY);
    EXPECT_EQ(info.info.width, 8);
    EXPECT_EQ(info.info.height, p.rows());
    EXPECT_EQ(info.info.bitsPerPixel, p.decodedDepth());
    const bool placed = c.type == 15 || c.type == 31;
    EXPECT_EQ(info.info.left, placed ? 17 : 0);
    EXPECT_EQ(info.info.top, placed ? 23 : 0);
    Bytes text(p.text.begin(), p.text.end());
    if (!text.empty())
      text.push_back(0);
    EXPECT_EQ(info.text, text);
  }
}

TEST_F(PicFormat, CommentIsCutAt32767Bytes) {
  for (size_t length : {32766u, 32767u, 32768u, 40000u}) {
    SCOPED_TRACE(length);
    PicImage p = makeImage(kKinds[0], 4, 2);
    fillStrokes(p, 2);
    for (size_t i = 0; i < length; ++i)
      p.text += static_cast<char>('a' + i % 26);
    const PicEncoded e = encodePic(p);
    const Info info = pictureInfo(e.file);
    ASSERT_EQ(info.result, ResultOk);
    const size_t kept = std::min<size_t>(length, 32767);
    ASSERT_EQ(info.text.size(), kept + 1);
    EXPECT_EQ(std::string(info.text.begin(), info.text.end() - 1), p.text.substr(0, kept));
    expectDecoded(p, picture(e.file));
  }
}

// Type 33 doubles the rows and has a fixed palette; 24-bit pictures have no
// colour table.
TEST_F(PicFormat, FixedPaletteAndBlockSizes) {
  PicImage p = makeImage(kKinds[12], 10, 200);
  fillStrokes(p, 5);
  const Picture d = picture(encodePic(p).file);
  expectDecoded(p, d);
  EXPECT_EQ(d.header().biHeight, 400);
  const RgbQuad white = d.colour(0xFF), red = d.colour(0x1C), some = d.colour(0x6B);
  EXPECT_TRUE(white.rgbRed == 255 && white.rgbGreen == 255 && white.rgbBlue == 255);
  EXPECT_TRUE(red.rgbRed == 255 && red.rgbGreen == 0 && red.rgbBlue == 0);
  EXPECT_TRUE(some.rgbRed == 80 && some.rgbGreen == 120 && some.rgbBlue == 255);  // 011 010 11

  PicImage q = makeImage(kKinds[3], 5, 3);
  fillStrokes(q, 6);
  const Picture e = picture(encodePic(q).file);
  expectDecoded(q, e);
  EXPECT_EQ(e.info.size(), 40u);
  EXPECT_EQ(e.bits.size(), 16u * 3 + 4);
}

// Bits per component of types 15 and 31: the bits repeated below
// themselves; outside 1 to 8 the palette is refused.
TEST_F(PicFormat, PaletteComponentBits) {
  struct Case {
    int bits;
    uint8_t value, scaled;
  } cases[] = {{5, 31, 255}, {5, 16, 132}, {8, 200, 200}, {1, 1, 192}, {3, 5, 180}, {6, 63, 255}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + " bits, " + std::to_string(c.value));
    PicImage p = makeImage(Kind{"", 15, 8, c.bits}, 4, 1);
    p.palette[3] = PicComponents{c.value, 0, c.value};
    p.cells = {3, 3, 3, 3};
    const Picture d = picture(encodePic(p).file);
    expectDecoded(p, d);
    EXPECT_EQ(d.colour(3).rgbGreen, c.scaled);
    EXPECT_EQ(d.colour(3).rgbBlue, c.scaled);
    EXPECT_EQ(d.colour(3).rgbRed, 0);
  }
  for (int bits : {0, 9, 255}) {
    PicImage p = makeImage(Kind{"", 15, 8, 8}, 4, 1);
    p.componentBits = bits;
    p.palette.clear();
    const Picture d = picture(encodePic(p).file);
    EXPECT_EQ(d.result, ResultBrokenData) << bits;
    EXPECT_EQ(d.infoHandle, 0);
    EXPECT_EQ(d.bitsHandle, 0x7777);
  }
}

struct ProgressLog {
  std::vector<std::pair<int, int>> calls;
  int stopAt = -1;  // answer nonzero at this done count
  static int16_t record(int16_t done, int16_t total, intptr_t user) {
    auto* log = reinterpret_cast<ProgressLog*>(user);
    log->calls.push_back({done, total});
    return done == log->stopAt ? 1 : 0;
  }
};

// Progress every 16 rows, not at the last; a stop frees both blocks and
// still reports the end.
TEST_F(PicFormat, ProgressAndCancellation) {
  for (const Kind& k : {kKinds[0], kKinds[6], kKinds[12]}) {
    SCOPED_TRACE(k.name);
    PicImage p = makeImage(k, 12, k.type == 33 ? 20 : 40);
    fillStrokes(p, 8);
    const Bytes file = encodePic(p).file;
    ProgressLog log;
    expectDecoded(p, picture(file, &ProgressLog::record, reinterpret_cast<intptr_t>(&log)));
    EXPECT_EQ(log.calls, (std::vector<std::pair<int, int>>{{0, 40}, {16, 40}, {32, 40}, {40, 40}}));

    ProgressLog stop;
    stop.stopAt = 16;
    const Picture d = picture(file, &ProgressLog::record, reinterpret_cast<intptr_t>(&stop));
    EXPECT_EQ(d.result, ResultCancelled);
    EXPECT_EQ(d.infoHandle, 0);
    EXPECT_EQ(d.bitsHandle, 0);
    EXPECT_EQ(stop.calls, (std::vector<std::pair<int, int>>{{0, 40}, {16, 40}, {40, 40}}));
  }
  // 32 rows: the 32nd row ends the picture before its progress call.
  PicImage p = makeImage(kKinds[0], 3, 32);
  fillStrokes(p, 9);
  ProgressLog log;
  expectDecoded(p,
                picture(encodePic(p).file, &ProgressLog::record, reinterpret_cast<intptr_t>(&log)));
  EXPECT_EQ(log.calls, (std::vector<std::pair<int, int>>{{0, 32}, {16, 32}, {32, 32}}));
}

TEST_F(PicFailures, WrongSignature) {
  PicImage p = makeImage(kKinds[0], 4, 2);
  fillStrokes(p, 1);
  for (const char* head : {"PIX", "pic", "PI\0", "XIC"}) {
    Bytes file = encodePic(p).file;
    std::memcpy(file.data(), head, 3);
    EXPECT_EQ(pictureInfo(file).result, ResultUnknownFormat) << head;
    const Picture d = picture(file);
    EXPECT_EQ(d.result, ResultUnknownFormat);
    EXPECT_EQ(d.infoHandle, 0);  // a failed header clears the handle
    EXPECT_EQ(d.bitsHandle, 0x7777);
  }
}

// The failure table read from the end inwards. Pixel data that ends early
// is not detected: every row is still there.
TEST_F(PicFailures, DataEndingEarly) {
  for (const Kind& k : {kKinds[0], kKinds[8], kKinds[11]}) {
    SCOPED_TRACE(k.name);
    PicImage p = makeImage(k, 16, 8);
    p.text = "/MM/XSS/:text";
    p.filler = {9, 9};
    fillStrokes(p, 4);
    const PicEncoded e = encodePic(p);
    const uint32_t words = e.header + (k.type == 15 ? 14 : 8);
    const bool palette = p.indexed();
    struct Case {
      const char* name;
      uint32_t length;
      int16_t info, picture;
    } cases[] = {
        {"empty", 0, ResultUnknownFormat, ResultUnknownFormat},
        {"inside the signature", 2, ResultUnknownFormat, ResultUnknownFormat},
        {"inside the machine information", 6, ResultReadError, ResultReadError},
        {"before the 0x1A", e.commentEnd, ResultReadError, ResultReadError},
        {"inside the filler", e.commentEnd + 2, ResultReadError, ResultReadError},
        {"inside the header words", e.header + 5, ResultReadError, ResultReadError},
        {"after the header words", words, ResultOk, palette ? ResultReadError : ResultOk},
        {"inside the palette", e.bitStream + 20, ResultOk, palette ? ResultReadError : ResultOk},
        {"inside the pixels", static_cast<uint32_t>(e.file.size() - 10), ResultOk, ResultOk},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const Bytes cut(e.file.begin(), e.file.begin() + c.length);
      const Info info = pictureInfo(cut);
      EXPECT_EQ(info.result, c.info);
      if (info.result != ResultOk) {
        EXPECT_EQ(info.info.textHandle, 0);
      }
      const Picture d = picture(cut);
      EXPECT_EQ(d.result, c.picture);
      if (d.result == ResultOk) {
        EXPECT_EQ(d.bits.size(), static_cast<size_t>(p.rowBytes() * p.rows() + 4));
      } else {
        EXPECT_TRUE(d.infoHandle == 0 || d.infoHandle == 0x7777);
        EXPECT_EQ(d.bitsHandle, 0x7777);
      }
    }
  }
}

TEST_F(PicFailures, CleanUnderAllocationAndLockFailures) {
  TempDir dir;
  for (const Kind& k : {kKinds[0], kKinds[6], kKinds[12]}) {
    PicImage p = makeImage(k, 9, 5);
    p.text = "text";
    fillStrokes(p, 2);
    const Bytes file = encodePic(p).file;
    SCOPED_TRACE(k.name);
    expectPictureCallsCleanUnderFailures(tevani(), file, dir.file("f.pic"),
                                         {ResultNoMemory, ResultMemoryError});
  }
}

// Headers without pixels, or too large to allocate.
TEST_F(PicHostile, Sizes) {
  struct Case {
    uint16_t type, depth, width, height;
    int16_t result;
  } cases[] = {
      {0, 15, 0, 10, ResultBrokenData},
      {0, 8, 10, 0, ResultBrokenData},
      {33, 8, 0, 4, ResultBrokenData},
      {0, 24, 65535, 65535, ResultNoMemory},
      {33, 8, 65535, 65535, ResultNoMemory},
      {0, 8, 65535, 1, ResultOk},
      {33, 8, 1, 3, ResultOk},
      {0, 24, 1, 200, ResultOk},
  };
  const uint32_t limit = PlatformAllocationLimit();
  PlatformSetAllocationLimit(64u << 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    PicImage p;
    p.type = c.type, p.depth = c.depth, p.width = c.width, p.height = c.height;
    Bytes file = picHead(p);
    file.resize(file.size() + 600, 0);  // palette and pixel bits all 0
    const Info info = pictureInfo(file);
    EXPECT_EQ(info.result, ResultOk);
    EXPECT_EQ(info.info.width, c.width);
    EXPECT_EQ(info.info.height, c.type == 33 ? 2 * c.height : c.height);
    const Picture d = picture(file);
    EXPECT_EQ(d.result, c.result);
    if (c.result == ResultOk)
      EXPECT_EQ(d.bits.size(), d.header().biSizeImage);
    else
      EXPECT_EQ(d.infoHandle, 0);
  }
  PlatformSetAllocationLimit(limit);
}

// Chains stepping out of the block: off the bottom row, sideways before the
// block's first byte, and (24-bit, one pixel wide, two right a step) up past
// its last byte. Nothing outside is touched (the sanitizer build checks);
// inside the block the steps still paint.
TEST_F(PicHostile, ChainsLeavingTheBlock) {
  struct Case {
    const char* name;
    uint16_t type, depth, width;
    std::vector<int> steps;  // sideways per step; the chain starts at the top left
  } cases[] = {
      {"24-bit down past the bottom", 0, 15, 2, {0, 0, 0, 0, 0, 1, -1}},
      {"24-bit left before the block", 0, 15, 2, {-2, -2, -1, -1, 0}},
      {"24-bit up past the end", 0, 15, 1, {2, 2, 2, 2, 2, 2, 2, 2, 1, -2}},
      {"8-bit down past the bottom", 0, 8, 2, {0, 0, 0, 0, 0, 1}},
      {"8-bit left before the block", 0, 8, 3, {-2, -2, -2, -1}},
      {"8-bit right", 0, 8, 5, {2, 2, 2, 2, 2, 2}},
      {"type 33 down past the bottom", 33, 8, 4, {0, 0, 0, 0, 2}},
      {"type 33 left before the block", 33, 8, 4, {-2, -2, -1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PicImage p;
    p.type = c.type, p.depth = c.depth, p.width = c.width, p.height = 3;
    PicBitWriter w;
    if (c.type != 33)
      for (int i = 0; i < (c.depth == 8 ? 256 : 0); ++i)
        w.put(0, 16);
    w.putRun(1);
    if (c.type == 33)
      w.put(0, 1), w.put(0x4321, 16);
    else if (c.depth == 8)
      w.put(77, 8);
    else
      w.put(0, 1), w.put(0x1234, 15);
    w.put(1, 1);
    for (int s : c.steps) {
      switch (s) {
        case -1:
          w.put(1, 2);
          break;
        case 0:
          w.put(2, 2);
          break;
        case 1:
          w.put(3, 2);
          break;
        case 2:
          w.put(3, 4);
          break;
        case -2:
          w.put(2, 4);
          break;
      }
    }
    w.put(0, 3);
    w.putRun(1000);
    Bytes file = picHead(p);
    const Bytes bits = w.finish();
    file.insert(file.end(), bits.begin(), bits.end());
    const Picture first = picture(file);
    ASSERT_EQ(first.result, ResultOk);
    EXPECT_EQ(first.bits.size(), first.header().biSizeImage);
    EXPECT_EQ(picture(file).bits, first.bits);
  }
}

// Whatever the bit stream holds, every kind decodes to the same blocks each
// time and from a file as from memory; runs of one bits longer than any
// picture end the decoding.
TEST_F(PicHostile, RandomStreams) {
  TempDir dir;
  const std::string path = dir.file("r.pic");
  std::mt19937 random(17);
  for (int round = 0; round < 80; ++round) {
    const Kind& k = kKinds[round % (sizeof kKinds / sizeof kKinds[0])];
    PicImage p;
    p.type = k.type, p.depth = k.depth;
    p.width = static_cast<uint16_t>(1 + random() % 30);
    p.height = static_cast<uint16_t>(1 + random() % 20);
    Bytes file = picHead(p);
    if (k.type == 15 || k.type == 31)
      file.push_back(static_cast<uint8_t>(1 + random() % 8));
    PicImage kind;
    kind.type = k.type;
    kind.depth = k.depth;
    const size_t n = random() % 400 + (kind.indexed() ? 800 : 0);
    const uint8_t fill = round % 5 == 0 ? 0xFF : 0;
    for (size_t i = 0; i < n; ++i)
      file.push_back(fill != 0 ? fill : static_cast<uint8_t>(random()));
    writeFile(path, file);
    const Picture first = picture(file);
    ASSERT_EQ(first.result, ResultOk);
    EXPECT_EQ(picture(file).bits, first.bits);
    uint16_t info = 0, bits = 0;
    ASSERT_EQ(tevani().getPicture(path.c_str(), 0, InputKindFile, &info, &bits, nullptr, 0),
              ResultOk);
    EXPECT_EQ(blockBytes(bits), first.bits);
    EXPECT_EQ(blockBytes(info), first.info);
    freeHandle(info);
    freeHandle(bits);
  }
}

// ---------------------------------------------------------------------------
// The module against the plain reference decoder

// The module decodes `file` as the reference decoder does.
void expectAsReference(const Bytes& file) {
  const PicDecoded want = picReferencePicture(file);
  const Picture d = picture(file);
  ASSERT_EQ(d.result, want.result);
  if (want.result != ResultOk)
    return;
  const HeaderFields h = d.header();
  EXPECT_EQ(static_cast<uint32_t>(h.biWidth), want.width);
  EXPECT_EQ(static_cast<uint32_t>(h.biHeight), want.rows);
  EXPECT_EQ(h.biBitCount, want.bitCount);
  ASSERT_EQ(d.bits, want.bits);
}

// A stream of the codes a picture is made of, in random order and amount:
// runs of any length (across row ends, some ending the picture), cache hits
// and literals, and chains of random steps, so that marks and painted
// pixels fall at every place in a row, on the padding and off the rows.
Bytes randomCodes(const PicImage& p, std::mt19937& random) {
  PicBitWriter w;
  if (p.indexed() && !p.type33()) {
    if (p.type == 15 || p.type == 31)
      w.put(static_cast<uint64_t>(p.componentBits), 8);
    const int bits = (p.type == 15 || p.type == 31) ? 3 * p.componentBits
                     : p.type == 49                 ? 24
                                                    : 16;
    for (int i = 0; i < (1 << p.decodedDepth()); ++i)
      w.put(random(), bits);
  }
  const int literalBits = p.type33() ? 16 : p.indexed() ? (p.decodedDepth() == 4 ? 4 : 8) : 24;
  const uint64_t cells = static_cast<uint64_t>(p.cellsPerRow()) * p.rows();
  for (uint64_t done = 0; done < cells + 2;) {
    const uint64_t run = random() % 4 == 0 ? 1 + random() % (3 * p.cellsPerRow() + 1)
                                           : 1 + random() % 6;
    w.putRun(run);
    done += run;
    if (p.indexed()) {
      w.put(random(), literalBits);
    } else if (random() % 3 == 0) {
      w.put(0, 1);  // a literal
      w.put(random(), literalBits);
    } else {
      w.put(128 | random() % 128, 8);  // a cache hit
    }
    const int steps = random() % 3 == 0 ? 0 : static_cast<int>(random() % 14);
    w.put(steps > 0 ? 1 : 0, 1);
    if (steps > 0) {
      for (int s = 0; s < steps; ++s) {
        const int kind = random() % 8;
        if (kind < 5)
          w.put(2, 2);  // straight down, the most common step
        else if (kind < 7)
          w.put(random() % 2 ? 1 : 3, 2);
        else
          w.put(random() % 2 ? 3 : 2, 4);
      }
      w.put(0, 3);
    }
  }
  Bytes file = picHead(p);
  const Bytes bits = w.finish();
  file.insert(file.end(), bits.begin(), bits.end());
  return file;
}

// Streams made of random codes and streams of random bytes, in every kind
// and at widths from 1 up, decode as the reference does.
TEST_F(PicEquivalence, RandomStreams) {
  std::mt19937 random(29);
  const uint16_t widths[] = {1, 2, 3, 4, 5, 7, 8, 9, 16, 31, 33, 64};
  for (int round = 0; round < 400; ++round) {
    const Kind& k = kKinds[round % (sizeof kKinds / sizeof kKinds[0])];
    PicImage p;
    p.type = k.type, p.depth = k.depth, p.componentBits = k.componentBits;
    p.width = widths[(round / 14) % (sizeof widths / sizeof widths[0])];
    p.height = static_cast<uint16_t>(1 + random() % 24);
    SCOPED_TRACE(std::string(k.name) + ", " + std::to_string(p.width) + " x " +
                 std::to_string(p.height) + ", round " + std::to_string(round));
    if (round % 3 != 2) {
      expectAsReference(randomCodes(p, random));
      continue;
    }
    Bytes file = picHead(p);
    if (k.type == 15 || k.type == 31)
      file.push_back(static_cast<uint8_t>(1 + random() % 8));
    const size_t n = random() % 500 + (p.indexed() ? 800 : 0);
    const int bias = round % 4;
    for (size_t i = 0; i < n; ++i)
      file.push_back(static_cast<uint8_t>(bias == 0   ? random()
                                          : bias == 1 ? (random() | random())
                                                      : (random() & random())));
    expectAsReference(file);
  }
}

// Encoded pictures of every kind, cut short and with bytes and bits changed.
TEST_F(PicEquivalence, DamagedPictures) {
  DamagePlan plan;
  plan.everyCutBelow = 0;
  plan.cutSamples = 32;
  plan.byteChanges = 48;
  plan.bitFlips = 48;
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    PicImage p = makeImage(k, 45, 26);
    fillStrokes(p, 11);
    const Bytes file = encodePic(p).file;
    expectAsReference(file);
    forEachDamage(file, plan, [&](const Damaged& d) {
      SCOPED_TRACE(d.what);
      // A changed size word, or a text part that now ends elsewhere, can ask
      // for a picture a thousand times larger, which says nothing more and
      // takes long to decode bit by bit.
      const Bytes& b = d.bytes;
      size_t at = 3;
      while (at < b.size() && b[at] != 0x1A)
        ++at;
      while (at < b.size() && b[at] != 0)
        ++at;
      at += 5;
      if (at + 4 <= b.size() && (b[at] << 8 | b[at + 1]) * (b[at + 2] << 8 | b[at + 3]) > 20000)
        return;
      expectAsReference(b);
    });
  }
}

// A large picture of each decoder's kind, whole.
TEST_F(PicEquivalence, LargePictures) {
  for (const Kind& k : {kKinds[3], kKinds[6], kKinds[12]}) {
    SCOPED_TRACE(k.name);
    PicImage p = makeImage(k, 517, 301);
    fillStrokes(p, 5);
    expectAsReference(encodePic(p).file);
  }
}

// Real pictures, when the corpus has them: each decodes at the size its
// header states, and a PNG of it goes to the build tree.
TEST_F(PicConformance, RealPictures) {
  const std::string root = conformanceDir();
  if (root.empty() || !std::filesystem::is_directory(root + "/pic"))
    GTEST_SKIP() << "no PIC pictures in the conformance corpus";
  std::filesystem::create_directories(PIC_PNG_DIR);
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(root + "/pic")) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    const Bytes file = readFile(entry.path().string());
    const Info info = pictureInfo(file);
    ASSERT_EQ(info.result, ResultOk);
    const Picture d = picture(file);
    ASSERT_EQ(d.result, ResultOk);
    EXPECT_EQ(d.header().biWidth, info.info.width);
    EXPECT_EQ(d.header().biHeight, info.info.height);
    EXPECT_TRUE(info.info.width > 0 && info.info.width <= 4096 && info.info.height > 0 &&
                info.info.height <= 4096);
    EXPECT_TRUE(writePicturePng(std::string(PIC_PNG_DIR) + "/" + name + ".png", d.info, d.bits));
    ++seen;
  }
  EXPECT_GT(seen, 0);
}

// The fuzzers' seeds (made by makepic) are sound pictures.
TEST_F(PicRoundTrip, FuzzSeeds) {
  const auto seeds = std::filesystem::path(__FILE__).parent_path().parent_path() / "fuzz/seeds/pic";
  if (!std::filesystem::is_directory(seeds))
    GTEST_SKIP() << "no seed folder";
  for (const auto& entry : std::filesystem::directory_iterator(seeds)) {
    SCOPED_TRACE(entry.path().filename().string());
    const Bytes file = readFile(entry.path().string());
    EXPECT_LT(file.size(), 4096u);
    const Info info = pictureInfo(file);
    ASSERT_EQ(info.result, ResultOk);
    const Picture d = picture(file);
    ASSERT_EQ(d.result, ResultOk);
    EXPECT_EQ(d.header().biHeight, info.info.height);
  }
}

}  // namespace
