// Surint, the Pic2 filter, driven through its exports as a host drives it.
// Pictures come from the test encoders (tests/support/pic2encoder.h), whose
// input the decoded pixels must equal; hand-made bit strings pin the cases
// the encoders would only restate.
#include <gtest/gtest.h>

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
#include "pic2encoder.h"
#include "pic2reference.h"
#include "testhooks.h"

namespace {

using namespace testing_support;

LoadedModule& surint() {
  static LoadedModule module("surint");
  return module;
}

class Pic2Test : public FilterTest<surint> {};
class Pic2Container : public Pic2Test {};
class Pic2Raw : public Pic2Test {};
class Pic2Sf : public Pic2Test {};
class Pic2Ss : public Pic2Test {};
class Pic2Equivalence : public Pic2Test {};
class Pic2Failures : public Pic2Test {};
class Pic2Conformance : public Pic2Test {};

using Info = TakenInfo;

// GETPICTUREINFO; a failed call must leave no text handle.
Info pictureInfo(const char* source, int32_t position, uint16_t flags) {
  const Info r = takePictureInfo(surint().getPictureInfo, source, position, flags);
  if (r.result != ResultOk) {
    EXPECT_EQ(r.info.textHandle, 0);
  }
  return r;
}

Info pictureInfo(const Bytes& file) {
  return pictureInfo(reinterpret_cast<const char*>(file.data()), static_cast<int32_t>(file.size()),
                     InputKindMemory);
}

using Picture = TakenPicture;

Picture picture(const char* source, int32_t position, uint16_t flags,
                ProgressCallback progress = nullptr, intptr_t userData = 0) {
  return takePicture(surint().getPicture, source, position, flags, progress, userData, 0x7777);
}

Picture picture(const Bytes& file, ProgressCallback progress = nullptr, intptr_t userData = 0) {
  return takePicture(surint().getPicture, file, progress, userData, 0x7777);
}

// A picture file holding one block of `units` under `name`, the picture as
// large as the block.
Pic2File fileOf(const Pic2Units& u, const std::string& name, const Bytes& data, int blockWidth = -1) {
  const bool pairs = u.depth == 8 && name != "P2BI" && name != "P2BM";
  const int width = blockWidth >= 0 ? blockWidth : pairs ? 2 * u.perRow : u.perRow;
  Pic2File f;
  f.depth = static_cast<uint16_t>(u.depth);
  f.width = static_cast<uint16_t>(width);
  f.height = static_cast<uint16_t>(u.rows);
  f.blocks.push_back(Pic2Chunk{name, static_cast<uint16_t>(width), static_cast<uint16_t>(u.rows), data});
  return f;
}

Bytes encodeAs(const std::string& name, const Pic2Units& u, const Pic2Choices& choices = {},
               Pic2Counts* counts = nullptr) {
  if (name == "P2SF") return encodePic2Sf(u, choices, counts);
  if (name == "P2SS") return encodePic2Ss(u, choices, counts);
  return encodePic2Raw(u, name == "P2BM");
}

// The decoded blocks equal what `u` in a picture of the block's size gives.
void expectDecoded(const Pic2Units& u, const std::string& name, const Picture& d, int width) {
  ASSERT_EQ(d.result, ResultOk);
  const bool pairs = u.depth == 8 && name != "P2BI" && name != "P2BM";
  const HeaderFields h = d.header();
  const int bitCount = u.depth == 8 ? 8 : 24;
  const uint32_t rowSize = (width * bitCount + 31) / 32 * 4;
  EXPECT_EQ(h.biSize, 40u);
  EXPECT_EQ(h.biWidth, width);
  EXPECT_EQ(h.biHeight, u.rows);
  EXPECT_EQ(h.biPlanes, 1);
  EXPECT_EQ(h.biBitCount, bitCount);
  EXPECT_EQ(h.biSizeImage, rowSize * u.rows);
  ASSERT_EQ(d.bits, pic2PixelBlock(u, width, u.rows, pairs));
}

// Random colours drawn from a small set, in runs, so that caches hit.
Pic2Units randomUnits(int depth, int perRow, int rows, uint32_t seed, int colours = 12) {
  std::mt19937 random(seed);
  std::vector<uint32_t> palette(colours);
  for (uint32_t& c : palette) {
    c = random() & 0xFFFFFF;
    if (depth == 15) c &= 0xF8F8F8;
    if (depth == 8) c &= 0xFFFF;
  }
  Pic2Units u(depth, perRow, rows);
  uint32_t c = palette[0];
  for (int r = 0; r < rows; ++r)
    for (int i = 0; i < perRow; ++i) {
      if (random() % 3 == 0) c = palette[random() % colours];
      // Often the colour of the unit above, so that chains have work.
      u.at(r, i) = r > 0 && random() % 2 ? u.at(r - 1, i) : c;
    }
  return u;
}

const char* const kKinds[] = {"P2BI", "P2BM", "P2SF", "P2SS"};

// ---------------------------------------------------------------------------

// Every block kind at every depth, odd and even widths, from memory, from a
// file and from a file in which the picture starts at byte 1,000.
TEST_F(Pic2Container, EveryKindAndDepthFromEveryInput) {
  TempDir dir;
  for (const char* name : kKinds) {
    for (int depth : {8, 15, 24}) {
      for (int width : {1, 6, 13}) {
        SCOPED_TRACE(std::string(name) + " depth " + std::to_string(depth) + " width " +
                     std::to_string(width));
        const bool pairs = depth == 8 && name[2] == 'S';
        const Pic2Units u = randomUnits(depth, pairs ? (width + 1) / 2 : width, 11, width * 7 + depth);
        Pic2File f = fileOf(u, name, encodeAs(name, u), width);
        f.comment = "a comment";
        if (depth == 8) f.palette = std::vector<Pic2Colour>{{1, 2, 3}, {250, 128, 0}, {9, 8, 7}};
        const Bytes file = assemblePic2(f);
        const Picture d = picture(file);
        expectDecoded(u, name, d, width);
        if (depth == 8) {
          EXPECT_EQ(d.header().biClrUsed, 3u);
          EXPECT_EQ(Bytes(d.info.begin() + 40, d.info.end()),
                    (Bytes{3, 2, 1, 0, 0, 128, 250, 0, 7, 8, 9, 0}));
        } else {
          EXPECT_EQ(d.info.size(), 40u);
        }
        const Info info = pictureInfo(file);
        ASSERT_EQ(info.result, ResultOk);
        EXPECT_EQ(info.info.width, width);
        EXPECT_EQ(info.info.height, 11);
        EXPECT_EQ(info.info.bitsPerPixel, depth);
        EXPECT_EQ(info.text, Bytes({'a', ' ', 'c', 'o', 'm', 'm', 'e', 'n', 't', 0}));

        Bytes shifted;
        shifted.reserve(1000 + file.size());
        shifted.assign(1000, 0x5A);
        shifted.insert(shifted.end(), file.begin(), file.end());
        writeFile(dir.file("at0.p2"), file);
        writeFile(dir.file("at1000.p2"), shifted);
        for (auto [at, position] : {std::pair{"at0.p2", 0}, std::pair{"at1000.p2", 1000}}) {
          const std::string path = dir.file(at);
          const Picture fromFile = picture(path.c_str(), position, InputKindFile);
          EXPECT_EQ(fromFile.result, ResultOk) << at;
          EXPECT_EQ(fromFile.info, d.info) << at;
          EXPECT_EQ(fromFile.bits, d.bits) << at;
          const Info fileInfo = pictureInfo(path.c_str(), position, InputKindFile);
          EXPECT_EQ(std::memcmp(&fileInfo.info, &info.info, offsetof(PictureFields, textHandle)), 0);
          EXPECT_EQ(fileInfo.text, info.text) << at;
        }
      }
    }
  }
}

TEST_F(Pic2Container, Densities) {
  struct Case {
    uint16_t vertical, horizontal;
    int32_t pelsY, pelsX;
  } cases[] = {{1, 1, 1, 1}, {600, 300, 150, 75}, {256, 2, 128, 1}, {0, 600, 1, 150}, {0, 0, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.vertical) + " x " + std::to_string(c.horizontal));
    const Pic2Units u = randomUnits(24, 2, 2, 1);
    Pic2File f = fileOf(u, "P2BI", encodePic2Raw(u, false));
    f.yDensity = c.vertical;
    f.xDensity = c.horizontal;
    const Bytes file = assemblePic2(f);
    const Info info = pictureInfo(file);
    EXPECT_EQ(info.info.yDensity, c.vertical);
    EXPECT_EQ(info.info.xDensity, c.horizontal);
    const Picture d = picture(file);
    EXPECT_EQ(d.header().biYPelsPerMeter, c.pelsY);
    EXPECT_EQ(d.header().biXPelsPerMeter, c.pelsX);
  }
}

// The chain is walked to the first known block; only that one is decoded.
TEST_F(Pic2Container, BlockChain) {
  const Pic2Units u = randomUnits(24, 3, 2, 5);
  const Pic2Units other = randomUnits(24, 3, 2, 6);
  const Pic2Chunk raw{"P2BI", 3, 2, encodePic2Raw(u, false)};
  const Pic2Chunk sf{"P2SF", 3, 2, encodePic2Sf(other)};
  Pic2Chunk unknown{"ABCD", 0, 0, Bytes(92, 0x11)};
  struct Case {
    const char* name;
    std::vector<Pic2Chunk> blocks;
    const Pic2Units* decoded;  // null: ResultUnknownFormat
  };
  Pic2Chunk zeroFirst = unknown;
  zeroFirst.name = std::string("\0BCD", 4);
  Pic2Chunk sizeZero = unknown, sizeSeven = unknown, sizeEight = unknown;
  sizeZero.size = 0;
  sizeSeven.size = 7;
  sizeEight.size = 8;
  sizeEight.data.clear();
  Pic2Chunk knownSizeZero = raw;
  knownSizeZero.size = 0;
  const Case cases[] = {
      {"unknown 100-byte block, then P2BI", {unknown, raw}, &u},
      {"P2SF, then P2BI", {sf, raw}, &other},
      {"P2BI, then P2SF", {raw, sf}, &u},
      {"a first byte 0 ends the chain", {zeroFirst, raw}, nullptr},
      {"a size of 0 ends the chain", {sizeZero, raw}, nullptr},
      {"a size of 7 ends the chain", {sizeSeven, raw}, nullptr},
      {"a size of 8 is the head alone", {sizeEight, raw}, &u},
      {"a known block of size 0 is still decoded", {knownSizeZero, sf}, &u},
      {"only unknown blocks", {unknown, unknown}, nullptr},
      {"no block", {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pic2File f = fileOf(u, "P2BI", {});
    f.blocks = c.blocks;
    const Bytes file = assemblePic2(f);
    EXPECT_EQ(pictureInfo(file).result, ResultOk);
    const Picture d = picture(file);
    if (c.decoded == nullptr) {
      EXPECT_EQ(d.result, ResultUnknownFormat);
      EXPECT_EQ(d.infoHandle, 0x7777);
      EXPECT_EQ(d.bitsHandle, 0x7777);
    } else {
      EXPECT_EQ(d.bits, pic2PixelBlock(*c.decoded, 3, 2, false));
    }
  }
}

// The comment is every byte between the header (or palette) and the first
// block, kept even when there is none.
TEST_F(Pic2Container, CommentText) {
  const Pic2Units u = randomUnits(8, 4, 2, 3);
  struct Case {
    const char* name;
    std::string comment;
    bool palette;
    std::optional<uint32_t> firstBlock;
    int16_t result;
    std::string text;
  } cases[] = {
      {"none", "", false, {}, ResultOk, std::string(1, '\0')},
      {"after the header", "hello", false, {}, ResultOk, std::string("hello\0", 6)},
      {"after the palette", "hi", true, {}, ResultOk, std::string("hi\0", 3)},
      {"with a zero byte inside", std::string("a\0b", 3), false, {}, ResultOk, std::string("a\0b\0", 4)},
      {"first block inside the header", "x", false, 50, ResultOk, std::string(1, '\0')},
      {"first block inside the palette", "x", true, 126, ResultOk, std::string(1, '\0')},
      {"first block past the end", "x", false, 100000, ResultReadError, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pic2File f = fileOf(u, "P2BI", encodePic2Raw(u, false));
    f.comment = c.comment;
    if (c.palette) f.palette = std::vector<Pic2Colour>(4, Pic2Colour{1, 2, 3});
    f.firstBlock = c.firstBlock;
    const Info info = pictureInfo(assemblePic2(f));
    EXPECT_EQ(info.result, c.result);
    EXPECT_EQ(std::string(info.text.begin(), info.text.end()), c.text);
  }
}

TEST_F(Pic2Container, ColourTables) {
  const Pic2Units u = randomUnits(8, 4, 2, 3);
  struct Case {
    const char* name;
    int depth;
    size_t entries;
    size_t infoSize;
    uint32_t clrUsed;
  } cases[] = {
      {"16 entries", 8, 16, 104, 16},
      {"256 entries", 8, 256, 1064, 256},
      // No palette at 8 bits: a grey scale, so that the table is there.
      {"no palette", 8, 0, 1064, 0},
      {"24 bits with a palette", 24, 2, 48, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pic2Units v = c.depth == 8 ? u : randomUnits(24, 4, 2, 3);
    Pic2File f = fileOf(v, "P2BI", encodePic2Raw(v, false));
    if (c.entries > 0) {
      f.palette.emplace();
      for (size_t i = 0; i < c.entries; ++i)
        f.palette->push_back(Pic2Colour{static_cast<uint8_t>(i), static_cast<uint8_t>(i * 3), 7});
    }
    const Picture d = picture(assemblePic2(f));
    ASSERT_EQ(d.result, ResultOk);
    ASSERT_EQ(d.info.size(), c.infoSize);
    EXPECT_EQ(d.header().biClrUsed, c.clrUsed);
    for (size_t i = 0; i < (d.info.size() - 40) / 4; ++i) {
      const uint8_t* q = d.info.data() + 40 + 4 * i;
      const Bytes want = c.entries == 0 ? Bytes{uint8_t(i), uint8_t(i), uint8_t(i), 0}
                                        : Bytes{7, uint8_t(i * 3), uint8_t(i), 0};
      ASSERT_EQ(Bytes(q, q + 4), want) << "entry " << i;
    }
  }
}

// Block geometry against the picture's: a block smaller than the picture
// fills its top left; rows below the picture are not decoded; a block row
// wider than the picture's row is refused.
TEST_F(Pic2Container, BlockGeometry) {
  for (const char* name : kKinds) {
    for (int depth : {8, 24}) {
      SCOPED_TRACE(std::string(name) + " depth " + std::to_string(depth));
      const bool pairs = depth == 8 && name[2] == 'S';
      struct Case {
        int blockWidth, blockRows, width, height;
        int16_t result;
      } cases[] = {
          {5, 3, 9, 6, ResultOk}, {9, 8, 9, 4, ResultOk}, {9, 4, 9, 4, ResultOk},
          // Rows of 12 bytes at 8 bits, 28 at 24 bits: 10 or 12 pixels fit
          // the first (in the padding), not the second; 13 fit neither.
          {10, 4, 9, 4, depth == 8 ? ResultOk : ResultBrokenData},
          {12, 2, 9, 2, depth == 8 ? ResultOk : ResultBrokenData},
          {13, 4, 9, 4, ResultBrokenData},
          {0, 0, 3, 3, ResultOk},
      };
      for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.blockWidth) + "x" + std::to_string(c.blockRows) + " in " +
                     std::to_string(c.width) + "x" + std::to_string(c.height));
        const Pic2Units u = randomUnits(depth, pairs ? (c.blockWidth + 1) / 2 : c.blockWidth,
                                        c.blockRows, c.blockWidth * 3 + c.blockRows);
        Pic2File f = fileOf(u, name, encodeAs(name, u), c.blockWidth);
        f.width = static_cast<uint16_t>(c.width);
        f.height = static_cast<uint16_t>(c.height);
        const Picture d = picture(assemblePic2(f));
        EXPECT_EQ(d.result, c.result);
        if (c.result == ResultOk) {
          EXPECT_EQ(d.bits, pic2PixelBlock(u, c.width, c.height, pairs));
        } else {
          EXPECT_EQ(d.infoHandle, 0);
          EXPECT_EQ(d.bitsHandle, 0);
        }
      }
    }
  }
}

// A picture without pixels, or with a negative size, is no bitmap.
TEST_F(Pic2Container, PictureSize) {
  for (auto [width, height] : {std::pair{0, 4}, {4, 0}, {0x8000, 4}, {4, 0xFFFF}}) {
    const Pic2Units u = randomUnits(24, 2, 2, 1);
    Pic2File f = fileOf(u, "P2BI", encodePic2Raw(u, false));
    f.width = static_cast<uint16_t>(width);
    f.height = static_cast<uint16_t>(height);
    const Bytes file = assemblePic2(f);
    const Info info = pictureInfo(file);
    EXPECT_EQ(info.info.width, static_cast<int16_t>(width));
    EXPECT_EQ(info.info.height, static_cast<int16_t>(height));
    const Picture d = picture(file);
    EXPECT_EQ(d.result, ResultBrokenData);
    EXPECT_EQ(d.infoHandle, 0x7777);
  }
}

struct ProgressLog {
  std::vector<std::pair<int, int>> calls;
  int stopAt = -1;  // answer nonzero to the call with this `done`, once past the first two
  static int16_t record(int16_t done, int16_t total, intptr_t user) {
    auto* log = reinterpret_cast<ProgressLog*>(user);
    log->calls.push_back({done, total});
    return log->calls.size() > 2 && done == log->stopAt;
  }
};

TEST_F(Pic2Container, ProgressAndCancellation) {
  using Calls = std::vector<std::pair<int, int>>;
  for (const char* name : kKinds) {
    SCOPED_TRACE(name);
    const Pic2Units u = randomUnits(24, 5, 20, 9);
    const Bytes file = assemblePic2(fileOf(u, name, encodeAs(name, u)));
    const bool raw = name[2] == 'B';
    ProgressLog all;
    const Picture d = picture(file, &ProgressLog::record, reinterpret_cast<intptr_t>(&all));
    EXPECT_EQ(d.result, ResultOk);
    const Calls every4 = {{0, 19}, {0, 19}, {4, 19}, {8, 19}, {12, 19}, {16, 19}, {19, 19}};
    const Calls every8 = {{0, 19}, {0, 19}, {8, 19}, {16, 19}, {19, 19}};
    EXPECT_EQ(all.calls, raw ? every4 : every8);

    ProgressLog stop;
    stop.stopAt = 8;
    const Picture c = picture(file, &ProgressLog::record, reinterpret_cast<intptr_t>(&stop));
    EXPECT_EQ(c.result, ResultCancelled);
    EXPECT_EQ(stop.calls.back(), std::make_pair(19, 19));
    ASSERT_NE(c.infoHandle, 0);
    ASSERT_NE(c.bitsHandle, 0);
    EXPECT_EQ(c.info, d.info);
    Pic2Units top = u;
    top.rows = 8;
    top.units.resize(5 * 8);
    // Chains from row 7 painted ahead into row 8; a cancelled decode clears it.
    EXPECT_EQ(c.bits, pic2PixelBlock(top, 5, 20, false)) << "rows 0 to 7 and zeros";
  }
}

// ---------------------------------------------------------------------------

// Depth 15 words: green in bits 15 to 11, red in 10 to 6, blue in 5 to 1.
TEST_F(Pic2Raw, StoredBytes) {
  struct Case {
    const char* name;
    int depth;
    Bytes data, pixel;
  } cases[] = {
      {"P2BM", 15, {0xF8, 0x01}, {0, 248, 0}},
      {"P2BI", 15, {0xF8, 0x01}, {224, 0, 56}},
      {"P2BI", 24, {0x10, 0x20, 0x30}, {0x30, 0x20, 0x10}},
      {"P2BM", 24, {0x10, 0x20, 0x30}, {0x30, 0x20, 0x10}},
      {"P2BM", 8, {0x9C}, {0x9C}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.depth));
    Pic2File f = fileOf(Pic2Units(c.depth, 1, 1), c.name, c.data);
    const Picture d = picture(assemblePic2(f));
    ASSERT_EQ(d.result, ResultOk);
    EXPECT_EQ(Bytes(d.bits.begin(), d.bits.begin() + c.pixel.size()), c.pixel);
  }
}

// ---------------------------------------------------------------------------

struct BitCase {
  const char* name;
  int depth, blockWidth, blockRows;
  const char* bits;
  Bytes pixels;  // the pixel block, bottom row first, without the spare bytes
};

void expectBits(const char* kind, const BitCase& c) {
  SCOPED_TRACE(c.name);
  BitWriter w;
  w.put(c.bits);
  Pic2File f;
  f.depth = static_cast<uint16_t>(c.depth);
  f.width = static_cast<uint16_t>(c.blockWidth);
  f.height = static_cast<uint16_t>(c.blockRows);
  f.blocks.push_back(Pic2Chunk{kind, static_cast<uint16_t>(c.blockWidth),
                               static_cast<uint16_t>(c.blockRows), w.bytes()});
  const Picture d = picture(assemblePic2(f));
  ASSERT_EQ(d.result, ResultOk);
  EXPECT_EQ(Bytes(d.bits.begin(), d.bits.end() - 4), c.pixels);
}

TEST_F(Pic2Sf, HandMadeBitStrings) {
  const Bytes c = {0x80, 0x00, 0xFF};  // red 255, green 0, blue 128
  const Bytes z = {0, 0, 0};
  auto join = [](std::initializer_list<Bytes> parts) {
    Bytes r;
    for (const Bytes& p : parts) r.insert(r.end(), p.begin(), p.end());
    return r;
  };
  const BitCase cases[] = {
      {"24 bits: run 0, literal, no chain, run 3", 24, 4, 1, "0 0 11111111 00000000 10000000 0 11000",
       join({c, c, c, c})},
      {"15 bits: the literal green, red, blue", 15, 4, 1, "0 0 11111 00000 10000 0 11000",
       join({{0x80, 0xF8, 0x00}, {0x80, 0xF8, 0x00}, {0x80, 0xF8, 0x00}, {0x80, 0xF8, 0x00}})},
      // Bottom row: the chain's colour, the run's, then a literal 0.
      {"a chain straight down", 24, 3, 2, "0 0 11111111 00000000 10000000 1 1 11000",
       join({c, c, z, z, c, c, c, z})},
      {"a step left from the first unit paints nothing", 24, 3, 2,
       "0 0 11111111 00000000 10000000 1 011 11000", join({c, z, z, z, c, c, c, z})},
      {"a step from the last row paints nothing", 24, 3, 1, "0 0 11111111 00000000 10000000 1 1 11000",
       join({c, c, c, z})},
      // 8 bits, width 3: the last unit's right pixel lands in the padding.
      // Unit 1 takes both pixels from the pixel list (0x22 then 0x11).
      {"8 bits, odd width, pixel list", 8, 3, 1, "0  0 0 00010001 0 00100010 0 0  0 1 0000 1 0001 0 0",
       {0x11, 0x22, 0x22, 0x11}},
      // Unit 0 goes into context 0's list; unit 1 (literal 0) makes the
      // context 0 again, where unit 2 is a hit at entry 0.
      {"8 bits, context list", 8, 6, 1,
       "0  0 0 00010001 0 00100010 0 0  0 0 00000000 0 00000000 0 0  1 0000 0 0",
       {0x11, 0x22, 0x00, 0x00, 0x11, 0x22, 0, 0}},
  };
  for (const BitCase& b : cases) expectBits("P2SF", b);
}

// A coded 1023 is a long run, which here never ends (no unit is marked), so
// the whole row keeps colour 0; 1022 and 1024 both end in the colour at
// unit 1022 and 1023.
TEST_F(Pic2Sf, RunLengthsAround1023) {
  for (uint32_t v : {1022u, 1023u, 1024u}) {
    SCOPED_TRACE(v);
    BitWriter w;
    int k = 0;
    while (v >= (2u << k) - 1) ++k;
    for (int j = 0; j < k; ++j) w.put(1, 1);
    w.put(0, 1);
    w.put(v - ((1u << k) - 1), k);
    // The new colour (a literal), no chain, and a run to the end.
    w.put("0 11111111 00000000 10000000 0 1111111111 0 1111111111");
    Pic2File f;
    f.width = 1100;
    f.height = 1;
    f.blocks.push_back(Pic2Chunk{"P2SF", 1100, 1, w.bytes()});
    const Picture d = picture(assemblePic2(f));
    ASSERT_EQ(d.result, ResultOk);
    const int first = v == 1023 ? 1100 : v == 1022 ? 1022 : 1023;
    for (int i = 0; i < 1100; ++i) {
      const Bytes want = i < first ? Bytes{0, 0, 0} : Bytes{0x80, 0, 0xFF};
      ASSERT_EQ(Bytes(d.bits.begin() + 3 * i, d.bits.begin() + 3 * i + 3), want) << "pixel " << i;
    }
  }
}

// Encoded pictures at every depth decode to the encoder's input, and the
// encoder took every choice the format has.
TEST_F(Pic2Sf, EncodedPicturesReachEveryCode) {
  for (int depth : {8, 15, 24}) {
    SCOPED_TRACE(depth);
    Pic2Counts total;
    for (uint32_t seed : {1u, 2u, 3u}) {
      Pic2Units u = randomUnits(depth, 70, 40, seed, seed == 3 ? 200 : 10);
      const uint32_t mask = depth == 8 ? 0xFFFF : depth == 15 ? 0xF8F8F8 : 0xFFFFFF;
      // Columns of colours unlike their neighbours, each carried straight
      // down the whole picture: long runs of marked units.
      if (seed == 2)
        for (int r = 0; r < u.rows; ++r)
          for (int i = 0; i < u.perRow; ++i) u.at(r, i) = (0x081018u * (i + 1)) & mask;
      if (seed == 3)  // a long flat stretch: runs of 1023 and more
        for (int r = 10; r < 30; ++r)
          for (int i = 0; i < u.perRow; ++i) u.at(r, i) = 0x2848F8 & mask;
      Pic2Choices choices;
      choices.seed = seed;
      choices.chains = seed == 3 ? 0 : seed == 2 ? 100 : 60;
      choices.literals = 10;
      Pic2Counts c;
      const Bytes data = encodePic2Sf(u, choices, &c);
      const Picture d = picture(assemblePic2(fileOf(u, "P2SF", data)));
      expectDecoded(u, "P2SF", d, depth == 8 ? 2 * u.perRow : u.perRow);
      total.runs += c.runs, total.longRuns += c.longRuns, total.runsOf1023OrMore += c.runsOf1023OrMore;
      for (int i = 0; i < 5; ++i) total.steps[i] += c.steps[i];
      total.needlessSteps += c.needlessSteps, total.markedUnits += c.markedUnits;
      total.cacheHits += c.cacheHits, total.literals += c.literals;
      total.pixelListHits += c.pixelListHits, total.pixelLiterals += c.pixelLiterals;
    }
    EXPECT_GT(total.runs, 0);
    EXPECT_GT(total.longRuns, 0);
    EXPECT_GT(total.runsOf1023OrMore, 0);
    for (int s : total.steps) EXPECT_GT(s, 0);
    EXPECT_GT(total.needlessSteps, 0);
    EXPECT_GT(total.cacheHits, 0);
    EXPECT_GT(total.literals, 0);
    if (depth == 8) {
      EXPECT_GT(total.pixelListHits, 0);
      EXPECT_GT(total.pixelLiterals, 0);
    }
  }
}

// ---------------------------------------------------------------------------

// Probabilities all 0x8000 and nothing but 0 bits: every decision is 0, so
// no unit takes a new colour and every chain step goes two to the right.
TEST_F(Pic2Ss, EvenProbabilitiesAndZeroBits) {
  std::array<uint16_t, 128> even;
  even.fill(0x8000);
  Pic2ArithmeticEncoder e(even);
  Bytes data = e.finish();  // the probabilities and 16 zero bits
  data.resize(data.size() + 64, 0);
  for (int depth : {8, 24}) {
    Pic2File f;
    f.depth = static_cast<uint16_t>(depth);
    f.width = 16;
    f.height = 9;
    f.blocks.push_back(Pic2Chunk{"P2SS", 16, 9, data});
    const Picture d = picture(assemblePic2(f));
    ASSERT_EQ(d.result, ResultOk);
    EXPECT_EQ(d.bits, Bytes(d.bits.size(), 0));
  }
}

// One row of two 15-bit units, decisions made by hand. Unit 0 is the literal
// 10, 10, 10 (prediction 0 for green, so code 10; red and blue predicted 10,
// code 0). Unit 1's green is then predicted (0 + 80) >> 4 = 5 and the
// decisions for green give the value; red and blue follow it (code 0).
TEST_F(Pic2Ss, FoldedDifferencesAndNumbers) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> green;  // decisions (context, bit)
    int value;
  };
  auto number = [](int n) {
    std::vector<std::pair<int, int>> d;
    if (n == 255) {
      for (int c = 0; c < 8; ++c) d.push_back({32 + c, 0});
      return d;
    }
    int c = 0;
    while (n >= (2 << c) - 1) ++c;
    for (int j = 0; j < c; ++j) d.push_back({32 + j, 0});
    d.push_back({32 + c, 1});
    for (int j = 0; j < c; ++j) d.push_back({40 + j, (n - ((1 << c) - 1)) >> j & 1});
    return d;
  };
  const Case cases[] = {
      {"0", number(0), 5},     {"1", number(1), 6},   {"2", number(2), 4},
      {"3", number(3), 7},     {"10", number(10), 0}, {"11", number(11), 11},
      {"12", number(12), 12},  {"0 0 1 then 1 0 is 4", {{32, 0}, {33, 0}, {34, 1}, {40, 1}, {41, 0}}, 3},
      {"eight 0 decisions are 255", number(255), 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<uint16_t, 128> p;
    for (int k = 0; k < 128; ++k) p[k] = static_cast<uint16_t>(0x3000 + 0x123 * k);
    Pic2ArithmeticEncoder e(p);
    e.encodeDecision(0, 1);  // unit 0: a new colour (change count 0)
    e.encodeDecision(16, 1);  // literal
    e.encodeNumber(32, 10);
    e.encodeNumber(48, 0);
    e.encodeNumber(64, 0);
    e.encodeDecision(1, 1);  // unit 1: change count 1
    e.encodeDecision(16, 1);
    for (auto [k, bit] : c.green) e.encodeDecision(k, bit);
    e.encodeNumber(48, 0);
    e.encodeNumber(64, 0);
    Pic2File f;
    f.depth = 15;
    f.width = 2;
    f.height = 1;
    f.blocks.push_back(Pic2Chunk{"P2SS", 2, 1, e.finish()});
    const Picture d = picture(assemblePic2(f));
    ASSERT_EQ(d.result, ResultOk);
    // Red and blue: the prediction from green, clamped to 0..31.
    const int other = std::clamp(c.value, 0, 31) * 8 & 0xFF;
    const uint8_t g = static_cast<uint8_t>(c.value * 8);
    EXPECT_EQ(Bytes(d.bits.begin(), d.bits.begin() + 6),
              (Bytes{80, 80, 80, static_cast<uint8_t>(other), g, static_cast<uint8_t>(other)}));
  }
}

TEST_F(Pic2Ss, EncodedPicturesReachEveryCode) {
  for (int depth : {8, 15, 24}) {
    SCOPED_TRACE(depth);
    Pic2Counts total;
    for (uint32_t seed : {1u, 2u, 3u, 4u}) {
      const Pic2Units u = randomUnits(depth, 23 + seed, 17, seed, seed == 4 ? 300 : 12);
      Pic2Choices choices;
      choices.seed = seed;
      choices.literals = 10;
      Pic2Counts c;
      // Fitted probabilities, and for one seed random ones.
      std::optional<std::array<uint16_t, 128>> p;
      if (seed == 2) {
        std::mt19937 random(seed);
        p.emplace();
        for (uint16_t& v : *p) v = static_cast<uint16_t>(random());
        (*p)[5] = 0;  // a share of 0 becomes 1
      }
      const Bytes data = encodePic2Ss(u, choices, &c, p);
      const int width = depth == 8 ? 2 * u.perRow - 1 : u.perRow;
      const Picture d = picture(assemblePic2(fileOf(u, "P2SS", data, width)));
      expectDecoded(u, "P2SS", d, width);
      for (int i = 0; i < 5; ++i) total.steps[i] += c.steps[i];
      total.needlessSteps += c.needlessSteps, total.markedUnits += c.markedUnits;
      total.cacheHits += c.cacheHits, total.farCacheHits += c.farCacheHits;
      total.literals += c.literals, total.changes += c.changes;
    }
    for (int s : total.steps) EXPECT_GT(s, 0);
    EXPECT_GT(total.needlessSteps, 0);
    EXPECT_GT(total.markedUnits, 0);
    EXPECT_GT(total.cacheHits, 0);
    EXPECT_GT(total.farCacheHits, 0);
    EXPECT_GT(total.literals, 0);
  }
}

// ---------------------------------------------------------------------------
// The block decoders against the plain reference decoder

// The module decodes the first block of `f` as the reference does, from
// memory and, when `path` is given, from a file (whose 16 KB buffer fills
// the bit reader crosses).
void expectAsReference(const Pic2File& f, const std::string& path = "") {
  const Pic2Chunk& b = f.blocks.at(0);
  const Pic2ReferenceBits want =
      pic2ReferenceBlock(b.name.c_str(), f.depth, static_cast<int16_t>(f.width),
                         static_cast<int16_t>(f.height), b.width, b.rows, b.data);
  const Bytes file = assemblePic2(f);
  const Picture d = picture(file);
  ASSERT_EQ(d.result, want.result);
  if (want.result == ResultOk) {
    ASSERT_EQ(d.bits, want.bits);
  }
  if (path.empty()) return;
  writeFile(path, file);
  const Picture fromFile = picture(path.c_str(), 0, InputKindFile);
  ASSERT_EQ(fromFile.result, want.result);
  if (want.result == ResultOk) {
    ASSERT_EQ(fromFile.bits, want.bits);
  }
}

// Encoded pictures of every depth, with every choice the encoders have, of
// sizes from one unit to more than a buffer fill: the reference decodes
// the encoder's input, and the module what the reference does.
TEST_F(Pic2Equivalence, EncodedPictures) {
  TempDir dir;
  struct Size {
    int perRow, rows, colours;
  } sizes[] = {{1, 1, 3}, {2, 9, 4}, {17, 5, 12}, {70, 40, 300}, {300, 120, 2000},
               // Runs and stretches between chains far longer than 16 units.
               {260, 50, 2}, {600, 24, 1}};
  for (const char* name : {"P2SF", "P2SS"})
    for (int depth : {8, 15, 24})
      for (const Size& s : sizes) {
        SCOPED_TRACE(std::string(name) + " depth " + std::to_string(depth) + ", " +
                     std::to_string(s.perRow) + " x " + std::to_string(s.rows));
        const Pic2Units u = randomUnits(depth, s.perRow, s.rows, s.perRow + depth, s.colours);
        Pic2Choices choices;
        choices.seed = static_cast<uint32_t>(s.rows);
        choices.literals = 10;
        const int width = depth == 8 ? 2 * u.perRow - s.perRow % 2 : u.perRow;
        const Pic2File f = fileOf(u, name, encodeAs(name, u, choices), width);
        const Pic2Chunk& b = f.blocks[0];
        EXPECT_EQ(pic2ReferenceBlock(name, depth, width, u.rows, b.width, b.rows, b.data).bits,
                  pic2PixelBlock(u, width, u.rows, depth == 8));
        expectAsReference(f, dir.file("e.p2"));
      }
}

// Whatever the block data holds, and whatever the block's geometry within
// the picture (wider or taller than the picture, or smaller), the module
// decodes what the reference does.
TEST_F(Pic2Equivalence, RandomBlockData) {
  std::mt19937 random(23);
  for (const char* name : {"P2SF", "P2SS"})
    for (int depth : {8, 15, 24})
      for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(std::string(name) + " depth " + std::to_string(depth) + " round " +
                     std::to_string(round));
        const Bytes data = biasedBytes(random, random() % 3000, round % 3);
        Pic2File f;
        f.depth = static_cast<uint16_t>(depth);
        f.width = static_cast<uint16_t>(1 + random() % 90);
        f.height = static_cast<uint16_t>(1 + random() % 40);
        f.blocks.push_back(Pic2Chunk{name, static_cast<uint16_t>(random() % (f.width + 2)),
                                     static_cast<uint16_t>(random() % (f.height + 5)), data});
        expectAsReference(f);
      }
}

// Encoded pictures cut short and with bytes and bits changed: the module
// decodes each damaged copy of the block data as the reference does.
TEST_F(Pic2Equivalence, DamagedBlockData) {
  DamagePlan plan;
  plan.everyCutBelow = 0;
  plan.cutSamples = 24;
  plan.byteChanges = 24;
  plan.bitFlips = 24;
  for (const char* name : {"P2SF", "P2SS"})
    for (int depth : {8, 15, 24}) {
      SCOPED_TRACE(std::string(name) + " depth " + std::to_string(depth));
      const Pic2Units u = randomUnits(depth, 37, 23, static_cast<uint32_t>(depth), 40);
      Pic2File f = fileOf(u, name, encodeAs(name, u));
      const Bytes data = f.blocks[0].data;
      forEachDamage(data, plan, [&](const Damaged& d) {
        SCOPED_TRACE(d.what);
        f.blocks[0].data = d.bytes;
        expectAsReference(f);
      });
    }
}

// ---------------------------------------------------------------------------

TEST_F(Pic2Failures, InputKindsAndSignature) {
  const Pic2Units u = randomUnits(24, 3, 2, 1);
  Bytes file = assemblePic2(fileOf(u, "P2BI", encodePic2Raw(u, false)));
  for (uint16_t flags : {2, 7}) {
    PictureInfo info;
    std::memset(&info, 0xAB, sizeof info);
    EXPECT_EQ(surint().getPictureInfo(reinterpret_cast<const char*>(file.data()), 10, flags, &info),
              ResultNotImplemented);
    EXPECT_EQ(picture(reinterpret_cast<const char*>(file.data()), 10, flags).bitsHandle, 0x7777);
  }
  uint16_t info = 1, bits = 1;
  EXPECT_EQ(surint().getPreview(reinterpret_cast<const char*>(file.data()),
                                static_cast<int32_t>(file.size()), 1, &info, &bits, nullptr, 0),
            ResultNotImplemented);
  file[3] = 'U';
  EXPECT_EQ(pictureInfo(file).result, ResultUnknownFormat);
  const Picture d = picture(file);
  EXPECT_EQ(d.result, ResultUnknownFormat);
  EXPECT_EQ(d.infoHandle, 0x7777);
}

// The failure table from the end of the data inwards.
TEST_F(Pic2Failures, DataEndingEarly) {
  const Pic2Units u = randomUnits(8, 6, 4, 1);
  Pic2File f = fileOf(u, "P2BI", encodePic2Raw(u, false));
  f.palette = std::vector<Pic2Colour>(5, Pic2Colour{1, 2, 3});
  f.comment = "text";
  Pic2Placement at;
  const Bytes file = assemblePic2(f, &at);
  const uint32_t data = at.blocks[0] + 26;
  struct Case {
    const char* name;
    uint32_t length;
    int16_t info, picture;
  } cases[] = {
      {"inside the signature", 2, ResultUnknownFormat, ResultUnknownFormat},
      {"inside the header", 100, ResultReadError, ResultUnknownFormat},
      {"inside the palette", at.palette + 7, ResultReadError, ResultUnknownFormat},
      {"inside the text", at.text + 2, ResultReadError, ResultUnknownFormat},
      {"at the first block", at.blocks[0], ResultOk, ResultUnknownFormat},
      {"inside the block head", at.blocks[0] + 5, ResultOk, ResultUnknownFormat},
      {"at the block data", data, ResultOk, ResultOk},
      {"inside the block data", data + 9, ResultOk, ResultOk},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes cut(file.begin(), file.begin() + c.length);
    const std::string path = dir.file("cut.p2");
    writeFile(path, cut);
    for (bool fromFile : {false, true}) {
      SCOPED_TRACE(fromFile ? "file" : "memory");
      EXPECT_EQ((fromFile ? pictureInfo(path.c_str(), 0, InputKindFile) : pictureInfo(cut)).result, c.info);
      const Picture d = fromFile ? picture(path.c_str(), 0, InputKindFile) : picture(cut);
      EXPECT_EQ(d.result, c.picture);
      if (d.result == ResultOk) {
        Pic2Units kept = u;
        for (size_t i = c.length - data; i < kept.units.size(); ++i) kept.units[i] = 0;
        EXPECT_EQ(d.bits, pic2PixelBlock(kept, 6, 4, false)) << "missing bytes read as 0";
      } else {
        EXPECT_EQ(d.infoHandle, 0x7777);
      }
    }
  }
}

TEST_F(Pic2Failures, DepthsOtherThan8_15_24) {
  for (uint16_t depth : {0, 7, 16, 32}) {
    const Pic2Units u = randomUnits(24, 3, 2, 1);
    Pic2File f = fileOf(u, "P2SF", encodePic2Sf(u));
    f.depth = depth;
    const Bytes file = assemblePic2(f);
    const Info info = pictureInfo(file);
    EXPECT_EQ(info.result, ResultOk);
    EXPECT_EQ(info.info.bitsPerPixel, depth);
    const Picture d = picture(file);
    EXPECT_EQ(d.result, ResultUnknownFormat);
    EXPECT_EQ(d.infoHandle, 0);
    EXPECT_EQ(d.bitsHandle, 0);
  }
}

// Every allocation and lock failing in turn, for each block kind, from memory
// and from a file: only the declared codes, no block left, both handles 0.
TEST_F(Pic2Failures, CleanUnderAllocationAndLockFailures) {
  TempDir dir;
  for (const char* name : kKinds) {
    const Pic2Units u = randomUnits(8, 3, 9, 4);
    Pic2File f = fileOf(u, name, encodeAs(name, u));
    f.palette = std::vector<Pic2Colour>(3, Pic2Colour{1, 2, 3});
    f.comment = "c";
    const Bytes file = assemblePic2(f);
    SCOPED_TRACE(name);
    expectPictureCallsCleanUnderFailures(surint(), file, dir.file("f.p2"),
                                         {ResultNoMemory, ResultMemoryError});
  }
}

// No bit string is invalid: random block data of any length decodes, the
// same from a file as from memory, whatever the block geometry within the
// picture.
TEST_F(Pic2Failures, RandomBlockDataDecodes) {
  TempDir dir;
  const std::string path = dir.file("r.p2");
  std::mt19937 random(17);
  for (const char* name : kKinds) {
    for (int depth : {8, 15, 24}) {
      for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(std::string(name) + " depth " + std::to_string(depth) + " round " +
                     std::to_string(round));
        Bytes data(random() % 700);
        for (uint8_t& b : data) b = static_cast<uint8_t>(round % 2 ? random() : random() | random());
        Pic2File f;
        f.depth = static_cast<uint16_t>(depth);
        f.width = static_cast<uint16_t>(1 + random() % 40);
        f.height = static_cast<uint16_t>(1 + random() % 30);
        f.blocks.push_back(Pic2Chunk{name, static_cast<uint16_t>(random() % (f.width + 1)),
                                     static_cast<uint16_t>(random() % (f.height + 5)), data});
        const Bytes file = assemblePic2(f);
        writeFile(path, file);
        const Picture fromMemory = picture(file);
        ASSERT_EQ(fromMemory.result, ResultOk);
        const Picture fromFile = picture(path.c_str(), 0, InputKindFile);
        EXPECT_EQ(fromFile.result, ResultOk);
        EXPECT_EQ(fromFile.bits, fromMemory.bits);
      }
    }
  }
}

// Real pictures, when the conformance corpus is there: both calls succeed,
// and a PNG of each is written to the build tree for a look.
TEST_F(Pic2Conformance, RealPictures) {
  const std::string root = conformanceDir();
  if (root.empty() || !std::filesystem::is_directory(root + "/p2"))
    GTEST_SKIP() << "no conformance corpus for Pic2";
  const std::filesystem::path out = std::filesystem::current_path() / "pic2-conformance";
  std::filesystem::create_directories(out);
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(root + "/p2")) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    const Bytes file = readFile(entry.path().string());
    const Info info = pictureInfo(file);
    ASSERT_EQ(info.result, ResultOk);
    EXPECT_TRUE(info.info.bitsPerPixel == 8 || info.info.bitsPerPixel == 15 || info.info.bitsPerPixel == 24);
    const Picture d = picture(file);
    ASSERT_EQ(d.result, ResultOk);
    EXPECT_EQ(d.header().biWidth, info.info.width);
    EXPECT_EQ(d.header().biHeight, info.info.height);
    EXPECT_TRUE(writePicturePng((out / (name + ".png")).string(), d.info, d.bits));
    ++seen;
  }
  EXPECT_GT(seen, 0);
}

// The fuzzers' seeds (made by makep2) are sound pictures.
TEST_F(Pic2Container, FuzzSeeds) {
  const auto seeds = std::filesystem::path(__FILE__).parent_path().parent_path() / "fuzz/seeds/pic2";
  if (!std::filesystem::is_directory(seeds)) GTEST_SKIP() << "no seed folder";
  for (const auto& entry : std::filesystem::directory_iterator(seeds)) {
    SCOPED_TRACE(entry.path().filename().string());
    const Bytes file = readFile(entry.path().string());
    EXPECT_LT(file.size(), 4096u);
    EXPECT_EQ(pictureInfo(file).result, ResultOk);
    EXPECT_EQ(picture(file).result, ResultOk);
  }
}

}  // namespace
