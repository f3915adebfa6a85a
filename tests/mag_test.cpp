// Ribsto, the MAG filter, driven through its exports as a host drives it.
// Pictures come from the test encoder (tests/support/magencoder.h), which
// also serves as the reference: decoded pixels must equal its input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "faults.h"
#include "files.h"
#include "magencoder.h"
#include "modules.h"
#include "pictures.h"
#include "testhooks.h"

namespace {

using namespace testing_support;

LoadedModule& ribsto() {
  static LoadedModule module("ribsto");
  return module;
}

class MagTest : public FilterTest<ribsto> {};
class MagRoundTrip : public MagTest {};
class MagFormat : public MagTest {};
class MagFailures : public MagTest {};
class MagHostile : public MagTest {};
class MagConformance : public MagTest {};

struct Info {
  int16_t result = 0;
  PictureFields info{};
  uint16_t textHandle = 0;  // 0 once the text block is taken over
  Bytes text;  // the text block as it was handed back
};

Info pictureInfo(const char* source, int32_t position, uint16_t flags) {
  const TakenInfo r = takePictureInfo(ribsto().getPictureInfo, source, position, flags);
  return Info{r.result, r.info, 0, r.text};
}

Info pictureInfo(const Bytes& file) {
  return pictureInfo(reinterpret_cast<const char*>(file.data()), static_cast<int32_t>(file.size()),
                     InputKindMemory);
}

using Picture = TakenPicture;

// Runs GETPICTURE and takes both blocks over. A handle the call left at the
// caller's value is reported but not freed.
Picture picture(const char* source,
                int32_t position,
                uint16_t flags,
                ProgressCallback progress = nullptr,
                intptr_t userData = 0,
                uint16_t initialHandles = 0) {
  return takePicture(ribsto().getPicture, source, position, flags, progress, userData,
                     initialHandles);
}

Picture picture(const Bytes& file) {
  return takePicture(ribsto().getPicture, file);
}

bool doubled(const MagPicture& p) {
  return (p.mode & 1) != 0;
}

int outputRows(const MagPicture& p) {
  return p.lines() * (doubled(p) ? 2 : 1);
}

// The decoded picture equals `p` in every header field, colour and pixel.
void expectDecoded(const MagPicture& p, const Picture& d) {
  ASSERT_EQ(d.result, ResultOk);
  const int colours = 1 << p.depth;
  const int rows = outputRows(p);
  const uint32_t bitsSize = static_cast<uint32_t>(p.rowBytes()) * rows + 4;
  ASSERT_EQ(d.info.size(), 40u + 4u * colours);
  const HeaderFields h = d.header();
  EXPECT_EQ(h.biSize, 40u);
  EXPECT_EQ(h.biWidth, p.width());
  EXPECT_EQ(h.biHeight, rows);
  EXPECT_EQ(h.biPlanes, 1);
  EXPECT_EQ(h.biBitCount, p.depth);
  EXPECT_EQ(h.biCompression, 0u);
  EXPECT_EQ(h.biSizeImage, bitsSize);
  EXPECT_EQ(h.biXPelsPerMeter, 0);
  EXPECT_EQ(h.biYPelsPerMeter, 0);
  EXPECT_EQ(h.biClrUsed, 0u);
  EXPECT_EQ(h.biClrImportant, 0u);
  for (int i = 0; i < colours; ++i) {
    const Rgb c = i < static_cast<int>(p.palette.size()) ? p.palette[i] : Rgb{0, 0, 0};
    const RgbQuad q = d.colour(i);
    ASSERT_TRUE(q.rgbBlue == c.blue && q.rgbGreen == c.green && q.rgbRed == c.red &&
                q.rgbReserved == 0)
        << "colour " << i;
  }
  ASSERT_EQ(d.bits.size(), bitsSize);
  for (int r = 0; r < rows; ++r) {
    const int n = doubled(p) ? r / 2 : r;
    const Bytes want(p.pixels.begin() + n * p.rowBytes(),
                     p.pixels.begin() + (n + 1) * p.rowBytes());
    ASSERT_EQ(dibRow(d.bits, p.rowBytes(), rows, r), want) << "output row " << r << " from the top";
  }
}

std::vector<Rgb> randomPalette(int depth, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<Rgb> palette(1u << depth);
  for (Rgb& c : palette)
    c = Rgb{static_cast<uint8_t>(random()), static_cast<uint8_t>(random()),
            static_cast<uint8_t>(random())};
  return palette;
}

MagPicture makePicture(int depth, int x0, int width, int lines, uint8_t mode = 0, int y0 = 0) {
  MagPicture p;
  p.depth = depth;
  p.x0 = static_cast<uint16_t>(x0);
  p.y0 = static_cast<uint16_t>(y0);
  p.mode = mode;
  p.resize(width, lines);
  p.palette = randomPalette(depth, static_cast<uint32_t>(width * 131 + lines));
  return p;
}

void fillRandom(MagPicture& p) {
  std::mt19937 random(static_cast<uint32_t>(p.pixels.size()));
  for (uint8_t& b : p.pixels)
    b = static_cast<uint8_t>(random());
}

void fillFlat(MagPicture& p) {
  std::fill(p.pixels.begin(), p.pixels.end(), 0x5A);
}

// Every line the same random line: copies from above everywhere.
void fillColumns(MagPicture& p) {
  std::mt19937 random(7);
  for (int x = 0; x < p.rowBytes(); ++x)
    p.line(0)[x] = static_cast<uint8_t>(random());
  for (int n = 1; n < p.lines(); ++n)
    std::memcpy(p.line(n), p.line(0), p.rowBytes());
}

// Flat lines whose colour changes every third line.
void fillBands(MagPicture& p) {
  for (int n = 0; n < p.lines(); ++n)
    std::memset(p.line(n), (n / 3) * 0x37 & 0xFF, p.rowBytes());
}

// A random tile 8 bytes wide and 3 lines high, repeated.
void fillRepeats(MagPicture& p) {
  std::mt19937 random(11);
  uint8_t tile[3][8];
  for (auto& row : tile)
    for (uint8_t& b : row)
      b = static_cast<uint8_t>(random());
  for (int n = 0; n < p.lines(); ++n)
    for (int x = 0; x < p.rowBytes(); ++x)
      p.line(n)[x] = tile[n % 3][x % 8];
}

// Mostly colour 0 with scattered dots.
void fillSparse(MagPicture& p) {
  std::mt19937 random(5);
  std::fill(p.pixels.begin(), p.pixels.end(), 0);
  for (int i = 0; i < static_cast<int>(p.pixels.size()) / 20; ++i)
    p.pixels[random() % p.pixels.size()] = static_cast<uint8_t>(random() | 1);
}

struct RoundTripCase {
  const char* name;
  int depth, x0, y0, width, lines;
  uint8_t mode;
  void (*fill)(MagPicture&);
  const char* comment;
};

const RoundTripCase kRoundTrips[] = {
    {"random 16 colours", 4, 0, 0, 64, 9, 0, fillRandom, "random"},
    {"random 256 colours", 8, 0, 0, 32, 9, 0, fillRandom, ""},
    {"flat 16 colours", 4, 0, 0, 40, 20, 0, fillFlat, ""},
    {"flat 256 colours", 8, 0, 0, 40, 20, 0, fillFlat, "flat"},
    {"columns, width 13", 4, 0, 0, 13, 20, 0, fillColumns, ""},
    {"bands, width 7", 8, 0, 0, 7, 30, 0, fillBands, ""},
    {"repeats, x0 = 3", 4, 3, 0, 50, 24, 0, fillRepeats, ""},
    {"repeats, x0 = 13", 8, 13, 0, 31, 24, 0, fillRepeats, ""},
    {"sparse, top at 100", 8, 0, 100, 100, 40, 0, fillSparse, "sparse"},
    {"one pixel", 4, 5, 7, 1, 1, 0, fillRandom, ""},
    {"other mode bits ignored", 4, 0, 0, 24, 6, 0x7E, fillRepeats, ""},
    {"doubled 16 colours", 4, 0, 0, 24, 17, 1, fillRandom, ""},
    {"doubled 256 colours with more mode bits", 8, 5, 0, 20, 18, 0x13, fillRepeats, ""},
    {"doubled columns", 4, 0, 0, 30, 12, 1, fillColumns, ""},
};

// The same picture as a memory image, as a file and as a file in which it
// starts at byte 1,000: identical information and identical blocks.
TEST_F(MagRoundTrip, VariedPictures) {
  TempDir dir;
  for (const RoundTripCase& c : kRoundTrips) {
    SCOPED_TRACE(c.name);
    MagPicture p = makePicture(c.depth, c.x0, c.width, c.lines, c.mode, c.y0);
    p.comment = c.comment;
    c.fill(p);
    const Bytes file = encodeMag(p).file;

    const Info info = pictureInfo(file);
    ASSERT_EQ(info.result, ResultOk);
    EXPECT_EQ(info.info.left, p.left());
    EXPECT_EQ(info.info.top, c.y0);
    EXPECT_EQ(info.info.width, p.width());
    EXPECT_EQ(info.info.height, c.lines);  // stored lines, also when doubled
    EXPECT_EQ(info.info.xDensity, 1);
    EXPECT_EQ(info.info.yDensity, 1);
    EXPECT_EQ(info.info.bitsPerPixel, c.depth);
    Bytes text(p.comment.begin(), p.comment.end());
    if (!text.empty())
      text.push_back(0);
    EXPECT_EQ(info.text, text);

    const Picture decoded = picture(file);
    expectDecoded(p, decoded);

    Bytes shifted;
    shifted.reserve(1000 + file.size());
    shifted.assign(1000, 'x');
    shifted.insert(shifted.end(), file.begin(), file.end());
    writeFile(dir.file("at0.mag"), file);
    writeFile(dir.file("at1000.mag"), shifted);
    for (auto [name, position] : {std::pair{"at0.mag", 0}, std::pair{"at1000.mag", 1000}}) {
      const std::string path = dir.file(name);
      const Picture fromFile = picture(path.c_str(), position, InputKindFile);
      EXPECT_EQ(fromFile.result, ResultOk);
      EXPECT_EQ(fromFile.info, decoded.info) << name;
      EXPECT_EQ(fromFile.bits, decoded.bits) << name;
      const Info fileInfo = pictureInfo(path.c_str(), position, InputKindFile);
      EXPECT_EQ(std::memcmp(&fileInfo.info, &info.info, offsetof(PictureFields, textHandle)), 0);
      EXPECT_EQ(fileInfo.text, info.text);
    }
  }
}

// For each nibble, a random picture in which many units repeat the unit at
// that nibble's place; the encoder is made to use the nibble wherever it can,
// so a wrong distance in the decoder gives wrong bytes.
TEST_F(MagRoundTrip, EveryCopyPositionFromItsPlace) {
  for (int depth : {4, 8}) {
    for (uint8_t mode : {0, 1}) {
      for (int k = 1; k < 16; ++k) {
        SCOPED_TRACE("depth " + std::to_string(depth) + " mode " + std::to_string(mode) +
                     " nibble " + std::to_string(k));
        MagPicture p = makePicture(depth, 0, depth == 4 ? 64 : 32, 20, mode);
        std::mt19937 random(static_cast<uint32_t>(k * 2 + mode));
        for (uint8_t& b : p.pixels)
          b = static_cast<uint8_t>(random());
        const MagCopy from = magCopyFrom(k);
        for (int n = from.dy; n < p.lines(); ++n)
          for (int x = -from.dx; x < p.rowBytes(); x += 2)
            if (random() % 2)
              std::memcpy(p.line(n) + x, p.line(n - from.dy) + x + from.dx, 2);

        MagChoice choice;
        choice.force = k;
        const MagEncoded e = encodeMag(p, choice);
        ASSERT_GT(e.nibbleUses[k], 20);
        expectDecoded(p, picture(e.file));
      }
    }
  }
}

// One picture in which the encoder uses all fifteen copies and new pixels
// too, whichever order it tries the nibbles in.
TEST_F(MagRoundTrip, MixedCopies) {
  MagPicture p = makePicture(4, 0, 128, 40);
  std::mt19937 random(3);
  for (int n = 0; n < p.lines(); ++n) {
    for (int x = 0; x < p.rowBytes(); x += 2) {
      const MagCopy from = magCopyFrom(1 + random() % 15);
      if (random() % 4 != 0 && n >= from.dy && x + from.dx >= 0) {
        std::memcpy(p.line(n) + x, p.line(n - from.dy) + x + from.dx, 2);
      } else {
        p.line(n)[x] = static_cast<uint8_t>(random());
        p.line(n)[x + 1] = static_cast<uint8_t>(random());
      }
    }
  }
  MagChoice backwards;
  for (int k = 15; k >= 1; --k)
    backwards.order.push_back(k);
  for (const MagChoice& choice : {MagChoice{}, backwards}) {
    SCOPED_TRACE(choice.order.empty() ? "nibbles 1 to 15" : "nibbles 15 to 1");
    const MagEncoded e = encodeMag(p, choice);
    for (int k = 0; k < 16; ++k)
      EXPECT_GT(e.nibbleUses[k], 0) << "nibble " << k;
    expectDecoded(p, picture(e.file));
  }
}

// The streams are reached by seeks from the header's 0 byte, so neither
// their order nor bytes between the 0x1A and the header matter.
TEST_F(MagRoundTrip, StreamOrderAndBytesBeforeTheHeader) {
  MagPicture p = makePicture(8, 0, 36, 20);
  fillRepeats(p);
  p.comment = "layout";
  const std::vector<std::pair<Bytes, std::array<int, 3>>> layouts = {
      {{}, {2, 1, 0}},
      {{}, {1, 2, 0}},
      {{0x1A, 0x01, 0xFF}, {0, 1, 2}},
      {Bytes(300, 0x1A), {2, 0, 1}},
  };
  for (const auto& [junk, order] : layouts) {
    SCOPED_TRACE(std::to_string(junk.size()) + " junk bytes, pixels at place " +
                 std::to_string(std::find(order.begin(), order.end(), 2) - order.begin()));
    MagLayout layout;
    layout.junk = junk;
    layout.order = order;
    const Bytes file = encodeMag(p, {}, layout).file;
    expectDecoded(p, picture(file));
    const Info info = pictureInfo(file);
    EXPECT_EQ(info.result, ResultOk);
    EXPECT_EQ(info.info.width, 36);
    EXPECT_EQ(info.info.height, 20);
    EXPECT_EQ(std::string(info.text.begin(), info.text.end()), std::string("layout") + '\0');
  }
}

TEST_F(MagFormat, Geometry640x400) {
  MagPicture p = makePicture(4, 0, 640, 400);
  fillBands(p);
  const Bytes file = encodeMag(p).file;
  const Info info = pictureInfo(file);
  ASSERT_EQ(info.result, ResultOk);
  EXPECT_EQ(info.info.width, 640);
  EXPECT_EQ(info.info.height, 400);
  EXPECT_EQ(p.rowBytes(), 320);
  const Picture d = picture(file);
  EXPECT_EQ(d.info.size(), 104u);
  EXPECT_EQ(d.bits.size(), 128004u);
  EXPECT_EQ(d.header().biSizeImage, 128004u);
  expectDecoded(p, d);
}

// The left edge rounds down and the right edge up to whole cells.
TEST_F(MagFormat, EdgesWidenToWholeCells) {
  struct Case {
    int depth, x0, x1, left, width;
  } cases[] = {
      {4, 3, 12, 0, 16}, {8, 3, 12, 0, 16}, {8, 3, 11, 0, 12}, {4, 13, 13, 8, 8},
      {4, 8, 15, 8, 8},  {8, 7, 8, 4, 8},   {4, 0, 0, 0, 8},   {8, 0, 0, 0, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.depth) + " bits, x0 " + std::to_string(c.x0) + ", x1 " +
                 std::to_string(c.x1));
    MagPicture p = makePicture(c.depth, c.x0, c.x1 - c.x0 + 1, 3);
    ASSERT_EQ(p.width(), c.width);
    fillRandom(p);
    const Bytes file = encodeMag(p).file;
    const Info info = pictureInfo(file);
    EXPECT_EQ(info.info.left, c.left);
    EXPECT_EQ(info.info.width, c.width);
    expectDecoded(p, picture(file));
  }
}

// Doubled lines: the information counts stored lines, the bitmap shows each
// twice (expectDecoded compares rows 2n and 2n + 1 with stored line n).
TEST_F(MagFormat, DoubledLines) {
  MagPicture p = makePicture(4, 0, 80, 100, 1);
  fillRepeats(p);
  const Bytes file = encodeMag(p).file;
  EXPECT_EQ(pictureInfo(file).info.height, 100);
  const Picture d = picture(file);
  EXPECT_EQ(d.header().biHeight, 200);
  expectDecoded(p, d);
}

TEST_F(MagFormat, CommentText) {
  struct Case {
    size_t length;
    size_t kept;  // 0: no text block
  } cases[] = {{0, 0}, {1, 1}, {32766, 32766}, {32767, 32767}, {32768, 32767}, {40000, 32767}};
  for (const Case& c : cases) {
    SCOPED_TRACE("comment of " + std::to_string(c.length) + " bytes");
    MagPicture p = makePicture(4, 0, 16, 2);
    fillRandom(p);
    for (size_t i = 0; i < c.length; ++i)
      p.comment += static_cast<char>(i % 25 == 24 ? 0 : 'a' + i % 25);
    const Bytes file = encodeMag(p).file;
    const Info info = pictureInfo(file);
    ASSERT_EQ(info.result, ResultOk);
    EXPECT_EQ(info.info.width, 16);  // the header was still found
    if (c.kept == 0) {
      EXPECT_EQ(info.textHandle, 0);
    } else {
      Bytes want(p.comment.begin(), p.comment.begin() + static_cast<long>(c.kept));
      want.push_back(0);
      EXPECT_EQ(info.text, want);
    }
    expectDecoded(p, picture(file));
  }
}

// Hand-built streams, 3 cells a line at 8 bits. Flag A bits 001 100 111: the
// second line starts in the middle of the first byte, the third runs into the
// second byte. Flag bytes after the XOR down the columns:
//   line 0: 00 00 12   line 1: 44 00 12   line 2: 40 04 00
// 0x44 copies both units from the line above, 0x12 copies from 2 and 4 bytes
// to the left, 0 takes new bytes.
TEST_F(MagFormat, FlagBitsRunOnAcrossLinesAndXorDownTheColumns) {
  MagPicture p = makePicture(8, 0, 12, 3);
  MagStreams s;
  s.flagA = {0x33, 0x80};
  s.flagB = {0x12, 0x44, 0x04, 0x04, 0x12};
  s.pixels = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,   // line 0
              0x20, 0x21, 0x22, 0x23,                           // line 1
              0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37};  // line 2
  p.pixels = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x16, 0x17, 0x16, 0x17,
              0x10, 0x11, 0x12, 0x13, 0x20, 0x21, 0x22, 0x23, 0x22, 0x23, 0x22, 0x23,
              0x10, 0x11, 0x30, 0x31, 0x32, 0x33, 0x22, 0x23, 0x34, 0x35, 0x36, 0x37};
  // The last cell of line 2 is 0x12 ^ 0x12 = 0: new bytes.
  expectDecoded(p, picture(assembleMag(p, s)));
}

// A flag byte kept from the line above repeats its copies; a second change
// clears it again.
TEST_F(MagFormat, FlagByteCarriesDownUntilChanged) {
  MagPicture p = makePicture(8, 0, 4, 4);
  const Bytes flags = {0x00, 0x44, 0x44, 0x00};
  MagStreams s = packMagFlags(1, flags);
  ASSERT_EQ(s.flagA, Bytes{0x50});
  ASSERT_EQ(s.flagB, (Bytes{0x44, 0x44}));
  s.pixels = {1, 2, 3, 4, 5, 6, 7, 8};
  p.pixels = {1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4, 5, 6, 7, 8};
  expectDecoded(p, picture(assembleMag(p, s)));
}

struct ProgressLog {
  std::vector<std::pair<int, int>> calls;
  static int16_t record(int16_t done, int16_t total, intptr_t user) {
    reinterpret_cast<ProgressLog*>(user)->calls.push_back({done, total});
    return 1;  // asks to stop; the MAG filter decodes on regardless
  }
};

TEST_F(MagFormat, ProgressIsReportedAndCannotStopTheDecode) {
  MagPicture p = makePicture(4, 0, 32, 10);
  fillRepeats(p);
  const Bytes file = encodeMag(p).file;
  ProgressLog log;
  const Picture d =
      picture(reinterpret_cast<const char*>(file.data()), static_cast<int32_t>(file.size()),
              InputKindMemory, &ProgressLog::record, reinterpret_cast<intptr_t>(&log));
  EXPECT_EQ(d.result, ResultOk);
  EXPECT_EQ(log.calls, (std::vector<std::pair<int, int>>{{0, 4}, {1, 4}, {2, 4}, {3, 4}, {4, 4}}));
  expectDecoded(p, d);
}

TEST_F(MagFailures, InputKinds) {
  MagPicture p = makePicture(4, 0, 16, 4);
  fillRandom(p);
  const Bytes file = encodeMag(p).file;
  TempDir dir;
  const std::string path = dir.file("p.mag");
  writeFile(path, file);

  for (uint16_t flags = 2; flags <= 7; ++flags) {
    SCOPED_TRACE("flags " + std::to_string(flags));
    PictureInfo info;
    std::memset(&info, 0xAB, sizeof info);
    const PictureInfo before = info;
    EXPECT_EQ(ribsto().getPictureInfo(path.c_str(), 0, flags, &info), ResultNotImplemented);
    EXPECT_EQ(std::memcmp(&info, &before, sizeof info), 0);
    const Picture d = picture(path.c_str(), 0, flags, nullptr, 0, 0x7777);
    EXPECT_EQ(d.result, ResultNotImplemented);
    EXPECT_EQ(d.infoHandle, 0x7777);
    EXPECT_EQ(d.bitsHandle, 0x7777);
  }
  // Bits above the input kind are not part of it.
  expectDecoded(p, picture(path.c_str(), 0, 8));
  expectDecoded(
      p, picture(reinterpret_cast<const char*>(file.data()), static_cast<int32_t>(file.size()), 9));

  const std::string missing = dir.file("missing.mag");
  EXPECT_EQ(pictureInfo(missing.c_str(), 0, InputKindFile).result, ResultReadError);
  const Picture d = picture(missing.c_str(), 0, InputKindFile, nullptr, 0, 0x7777);
  EXPECT_EQ(d.result, ResultReadError);
  EXPECT_EQ(d.infoHandle, 0x7777);
  EXPECT_EQ(d.bitsHandle, 0x7777);
}

TEST_F(MagFailures, WrongSignature) {
  for (const char* head : {"MAKI01  ", "MAKJ02  ", "MAKI02 \t", "maki02  ", "MAKI02\0\0"}) {
    SCOPED_TRACE(head);
    MagPicture p = makePicture(4, 0, 8, 1);
    Bytes file = encodeMag(p).file;
    std::memcpy(file.data(), head, 8);
    EXPECT_EQ(pictureInfo(file).result, ResultUnknownFormat);
    const Picture d = picture(file);
    EXPECT_EQ(d.result, ResultUnknownFormat);
    EXPECT_EQ(d.infoHandle, 0);
  }
}

// The failure table: one picture cut short at each place in turn. Where
// GETPICTURE does not detect the end, the missing bytes read as 0.
TEST_F(MagFailures, DataEndingEarly) {
  MagPicture p = makePicture(4, 0, 16, 4);
  fillRandom(p);
  p.comment = "a comment";
  MagLayout layout;
  layout.junk = {0x55};
  const MagEncoded e = encodeMag(p, {}, layout);
  const MagPlacement& at = e.at;
  struct Case {
    const char* name;
    uint32_t length;
    int16_t infoResult, pictureResult;
  } cases[] = {
      {"empty", 0, ResultReadError, ResultReadError},
      {"inside MAKI", 3, ResultReadError, ResultReadError},
      {"after MAKI", 4, ResultReadError, ResultReadError},
      {"inside 02", 7, ResultReadError, ResultReadError},
      {"after the signature", 8, ResultReadError, ResultReadError},
      {"inside the comment", at.commentEnd - 2, ResultReadError, ResultReadError},
      {"before the 0x1A", at.commentEnd, ResultReadError, ResultReadError},
      {"after the 0x1A", at.commentEnd + 1, ResultReadError, ResultOk},
      {"before the header's 0", at.header, ResultReadError, ResultOk},
      {"after the header's 0", at.header + 1, ResultReadError, ResultOk},
      {"inside the mode", at.header + 3, ResultReadError, ResultOk},
      {"inside x1", at.header + 9, ResultReadError, ResultOk},
      {"inside y1", at.header + 11, ResultReadError, ResultOk},
      {"after y1", at.header + 12, ResultOk, ResultOk},
      {"inside the offsets", at.header + 20, ResultOk, ResultOk},
      {"inside the palette", at.palette + 7, ResultOk, ResultOk},
      {"inside flag A", at.flagA + 1, ResultOk, ResultOk},
      {"inside flag B", at.flagB + 1, ResultOk, ResultOk},
      {"inside the pixels", at.pixels + 5, ResultOk, ResultOk},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes cut(e.file.begin(), e.file.begin() + c.length);
    const std::string path = dir.file("cut.mag");
    writeFile(path, cut);
    for (bool fromFile : {false, true}) {
      SCOPED_TRACE(fromFile ? "file" : "memory");
      const Info info = fromFile ? pictureInfo(path.c_str(), 0, InputKindFile) : pictureInfo(cut);
      EXPECT_EQ(info.result, c.infoResult);
      if (info.result != ResultOk) {
        EXPECT_EQ(info.textHandle, 0);
      }
      const Picture d =
          fromFile ? picture(path.c_str(), 0, InputKindFile, nullptr, 0, 0x7777)
                   : picture(reinterpret_cast<const char*>(cut.data()),
                             static_cast<int32_t>(cut.size()), InputKindMemory, nullptr, 0, 0x7777);
      EXPECT_EQ(d.result, c.pictureResult);
      if (d.result != ResultOk) {
        EXPECT_EQ(d.infoHandle, 0);       // readMagHeader failed: cleared
        EXPECT_EQ(d.bitsHandle, 0x7777);  // never reached
      }
    }
  }
}

// Data that ends after the 0x1A: the header fields read as zeros, so an 8 x 1
// picture at 16 colours with an all-black palette. (The header's place is
// then taken as the last byte, so streams at offset 0 start with the 0x1A;
// the pixels are not pinned here.)
TEST_F(MagFailures, MissingHeaderReadsAsZeros) {
  const Bytes file = {'M', 'A', 'K', 'I', '0', '2', ' ', ' ', 'c', 0x1A};
  const Picture d = picture(file);
  ASSERT_EQ(d.result, ResultOk);
  EXPECT_EQ(d.header().biWidth, 8);
  EXPECT_EQ(d.header().biHeight, 1);
  EXPECT_EQ(d.header().biBitCount, 4);
  ASSERT_EQ(d.info.size(), 104u);
  EXPECT_TRUE(std::all_of(d.info.begin() + 40, d.info.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(d.bits.size(), 8u);
}

// Bytes missing at the end read as 0: palette entries, and the pixel stream.
TEST_F(MagFailures, MissingBytesReadAsZeros) {
  MagPicture p = makePicture(8, 0, 16, 8);
  fillRandom(p);
  MagChoice plain;
  plain.noCopies = true;  // the pixel stream is the picture itself
  const MagEncoded e = encodeMag(p, plain);

  MagPicture cutPalette = p;
  const uint32_t entries = 100;
  cutPalette.palette.resize(entries);
  std::fill(cutPalette.pixels.begin(), cutPalette.pixels.end(), 0);
  expectDecoded(cutPalette,
                picture(Bytes(e.file.begin(), e.file.begin() + e.at.palette + 3 * entries)));

  for (uint32_t kept : {0u, 1u, 2u, 37u, 100u}) {
    SCOPED_TRACE(std::to_string(kept) + " pixel bytes kept");
    MagPicture cut = p;
    std::fill(cut.pixels.begin() + kept, cut.pixels.end(), 0);
    expectDecoded(cut, picture(Bytes(e.file.begin(), e.file.begin() + e.at.pixels + kept)));
  }

  // Without copies every flag is 0, so a flag stream A cut short (its bits
  // then read as 0) changes nothing.
  MagLayout flagALast;
  flagALast.order = {2, 1, 0};
  const MagEncoded last = encodeMag(p, plain, flagALast);
  ASSERT_EQ(last.at.flagA + last.streams.flagA.size(), last.file.size());
  expectDecoded(p, picture(Bytes(last.file.begin(), last.file.begin() + last.at.flagA + 1)));
}

// Copies whose source lies outside the pixel block's rows give 0 and read
// nothing outside the block (the sanitizer build checks the latter). Three
// lines of two cells: in the top line the right cell's left unit copies with
// the nibble when it reaches upward (past the top), in the bottom line the
// left cell's left unit when it reaches left only (before the block's start).
TEST_F(MagHostile, CopiesFromOutsideTheRowsGiveZero) {
  for (uint8_t mode : {0, 1}) {
    for (int k = 1; k < 16; ++k) {
      SCOPED_TRACE("mode " + std::to_string(mode) + " nibble " + std::to_string(k));
      const MagCopy from = magCopyFrom(k);
      MagPicture p = makePicture(8, 0, 8, 3, mode);
      Bytes flags(6, 0);
      if (from.dy > 0)
        flags[1] = static_cast<uint8_t>(k << 4);
      if (from.dy == 0)
        flags[4] = static_cast<uint8_t>(k << 4);
      MagStreams s = packMagFlags(2, flags);
      uint8_t next = 1;
      for (int unit = 0; unit < 12; ++unit) {
        const uint8_t flag = flags[unit / 2];
        const int nibble = unit % 2 == 0 ? flag >> 4 : flag & 15;
        for (int i = 0; i < 2; ++i) {
          const uint8_t b = nibble == 0 ? next++ : 0;
          if (nibble == 0)
            s.pixels.push_back(b);
          p.pixels[2 * unit + i] = b;
        }
      }
      expectDecoded(p, picture(assembleMag(p, s)));
    }
  }
}

// Whatever the streams hold, a decode gives the same blocks every time and
// from a file as from memory (copies from places not yet decoded included).
TEST_F(MagHostile, RandomStreamsDecodeTheSameEveryTime) {
  TempDir dir;
  const std::string path = dir.file("r.mag");
  std::mt19937 random(99);
  for (int round = 0; round < 60; ++round) {
    MagPicture p = makePicture(round % 2 ? 8 : 4, random() % 20, 1 + random() % 40,
                               1 + random() % 20, static_cast<uint8_t>(random() % 2));
    MagStreams s;
    for (Bytes* stream : {&s.flagA, &s.flagB, &s.pixels}) {
      stream->resize(random() % 200);
      for (uint8_t& b : *stream)
        b = static_cast<uint8_t>(random());
    }
    const Bytes file = assembleMag(p, s);
    writeFile(path, file);
    const Picture first = picture(file);
    ASSERT_EQ(first.result, ResultOk);
    const Picture again = picture(file);
    const Picture fromFile = picture(path.c_str(), 0, InputKindFile);
    EXPECT_EQ(again.bits, first.bits);
    EXPECT_EQ(fromFile.bits, first.bits);
    EXPECT_EQ(fromFile.info, first.info);
  }
}

// Headers that describe no picture, or one too large to allocate.
TEST_F(MagHostile, Headers) {
  struct Case {
    const char* name;
    uint8_t mode;
    uint16_t x0, y0, x1, y1;
    int32_t infoLeft, infoWidth, infoHeight;
    int16_t pictureResult;
  } cases[] = {
      {"right edge left of the left edge in one cell", 0x00, 7, 0, 3, 0, 0, 8, 1, ResultBrokenData},
      {"right edge left of the left edge", 0x00, 16, 0, 3, 0, 16, -8, 1, ResultBrokenData},
      {"right edge just left of a cell start", 0x00, 8, 0, 7, 0, 8, 0, 1, ResultBrokenData},
      {"bottom just above the top", 0x00, 0, 5, 7, 4, 0, 8, 0, ResultBrokenData},
      {"bottom far above the top", 0x80, 0, 100, 7, 0, 0, 8, -99, ResultBrokenData},
      {"width 65536 at 16 colours", 0x00, 0, 0, 65535, 0, 0, 65536, 1, ResultBrokenData},
      {"width 65536 at 256 colours", 0x80, 0, 0, 65535, 0, 0, 65536, 1, ResultBrokenData},
      {"width 32768 at 16 colours", 0x00, 0, 0, 32760, 0, 0, 32768, 1, ResultBrokenData},
      {"width 32768 at 256 colours", 0x80, 0, 0, 32764, 0, 0, 32768, 1, ResultBrokenData},
      {"height 65536", 0x00, 0, 0, 7, 65535, 0, 8, 65536, ResultBrokenData},
      {"height 32768", 0x01, 0, 0, 7, 32767, 0, 8, 32768, ResultBrokenData},
      {"widest at 16 colours", 0x00, 0, 0, 32759, 0, 0, 32760, 1, ResultOk},
      {"widest at 256 colours", 0x80, 0, 0, 32763, 0, 0, 32764, 1, ResultOk},
      {"tallest, doubled", 0x01, 0, 0, 7, 32766, 0, 8, 32767, ResultOk},
      {"largest at 16 colours", 0x00, 0, 0, 32759, 32766, 0, 32760, 32767, ResultNoMemory},
      {"largest at 256 colours, doubled", 0x81, 0, 0, 32763, 32766, 0, 32764, 32767,
       ResultNoMemory},
  };
  const uint32_t limit = PlatformAllocationLimit();
  PlatformSetAllocationLimit(64u << 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MagPicture p;
    p.depth = (c.mode & 0x80) ? 8 : 4;
    p.mode = c.mode;
    p.x0 = c.x0, p.y0 = c.y0, p.x1 = c.x1, p.y1 = c.y1;
    const Bytes file = assembleMag(p, {});
    const Info info = pictureInfo(file);
    EXPECT_EQ(info.result, ResultOk);
    EXPECT_EQ(info.info.left, c.infoLeft);
    EXPECT_EQ(info.info.width, c.infoWidth);
    EXPECT_EQ(info.info.height, c.infoHeight);
    const Picture d =
        picture(reinterpret_cast<const char*>(file.data()), static_cast<int32_t>(file.size()),
                InputKindMemory, nullptr, 0, 0x7777);
    EXPECT_EQ(d.result, c.pictureResult);
    if (c.pictureResult == ResultOk) {
      EXPECT_EQ(d.header().biWidth, c.infoWidth);
      EXPECT_EQ(d.bits.size(), d.header().biSizeImage);
    } else {
      EXPECT_EQ(d.infoHandle, 0);
      EXPECT_EQ(d.bitsHandle, c.pictureResult == ResultNoMemory ? 0 : 0x7777);
    }
  }
  PlatformSetAllocationLimit(limit);
}

// Stream offsets may point anywhere: at the header, before the data, past
// its end, or so far that H + offset wraps. Nothing is detected; the same
// blocks come from a file and from memory.
TEST_F(MagHostile, StreamOffsetsPointingAnywhere) {
  MagPicture p = makePicture(4, 0, 24, 6);
  fillRepeats(p);
  MagPlacement at;
  const Bytes plain = encodeMag(p).file;
  assembleMag(p, {}, {}, &at);
  const uint32_t h = at.header, length = static_cast<uint32_t>(plain.size());
  const uint32_t offsets[] = {0,      1,          0xFFFFFFFFu, 0x80000000u,   0x7FFFFFFFu,
                              0u - h, 0u - h - 1, length - h,  length - h + 5};
  TempDir dir;
  const std::string path = dir.file("o.mag");
  for (uint32_t v : offsets) {
    for (int which = 0; which < 4; ++which) {  // each stream alone, then all three
      SCOPED_TRACE("offset " + std::to_string(v) + " for stream " + std::to_string(which));
      MagLayout layout;
      if (which == 0 || which == 3)
        layout.flagAOffset = v;
      if (which == 1 || which == 3)
        layout.flagBOffset = v;
      if (which == 2 || which == 3)
        layout.pixelOffset = v;
      const Bytes file = encodeMag(p, {}, layout).file;
      writeFile(path, file);
      const Picture fromMemory = picture(file);
      const Picture fromFile = picture(path.c_str(), 0, InputKindFile);
      ASSERT_EQ(fromMemory.result, ResultOk);
      ASSERT_EQ(fromFile.result, ResultOk);
      EXPECT_EQ(fromFile.bits, fromMemory.bits);
      EXPECT_EQ(fromFile.info, fromMemory.info);
    }
  }
}

// Every allocation and every lock failing in turn, for both calls, from
// memory and from a file: the declared failure codes, no block left, and
// both handles 0 after a failed GETPICTURE.
TEST_F(MagFailures, CleanUnderAllocationAndLockFailures) {
  TempDir dir;
  for (int depth : {4, 8}) {
    MagPicture p = makePicture(depth, 0, 16, 4);
    fillRepeats(p);
    p.comment = "text";
    const Bytes file = encodeMag(p).file;
    SCOPED_TRACE(std::to_string(depth) + " bits");
    expectPictureCallsCleanUnderFailures(ribsto(), file, dir.file("f.mag"),
                                         {ResultNoMemory, ResultMemoryError});
  }
}

// Real pictures, when the conformance corpus is present: both calls succeed
// with sane geometry, the result equals the plain reference decoder's, no
// copy reaches outside the picture (so the choices made for such copies do
// not matter), and the pixels match the checksums recorded here after the
// pictures were looked at.
TEST_F(MagConformance, RealPictures) {
  const std::string root = conformanceDir();
  if (root.empty() || !std::filesystem::is_directory(root + "/mag"))
    GTEST_SKIP() << "no conformance corpus";
  // 64-bit FNV-1a of the pixel rows (the block without its 4 spare bytes).
  const std::map<std::string, uint64_t> golden = {
      {"onitama_MOYO.MAG", 0xa2cf966ca393872dull},
      {"onitama_lsp_title.mag", 0x1909798251be6b61ull},
      {"onitama_pctv_fuku2.mag", 0x0aac73d1a5770034ull},
      {"onitama_pctv_keio.mag", 0x2533f8f293f15270ull},
      {"onitama_pctv_moyo2.mag", 0x83513d6ccdb41cd4ull},
      {"onitama_pctv_nako.mag", 0xb2b4767bf863c651ull},
      {"onitama_pctv_nakoruru.mag", 0xbee478ac2b24c45eull},
      {"onitama_pctv_sasa4.mag", 0xf8c5c4db05fb292cull},
      {"onitama_pctv_ycd6.mag", 0x868346fe7b89451eull},
  };
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(root + "/mag")) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    const Bytes file = readFile(entry.path().string());
    const Info info = pictureInfo(file);
    ASSERT_EQ(info.result, ResultOk);
    EXPECT_TRUE(info.info.width > 0 && info.info.width <= 1280 && info.info.height > 0 &&
                info.info.height <= 800 && info.info.left >= 0 && info.info.top >= 0);
    EXPECT_TRUE(info.info.bitsPerPixel == 4 || info.info.bitsPerPixel == 8);

    const Picture d = picture(file);
    ASSERT_EQ(d.result, ResultOk);
    MagReference reference;
    ASSERT_TRUE(decodeMagReference(file, &reference));
    EXPECT_EQ(reference.outsideCopies, 0);
    EXPECT_EQ(reference.picture.width(), info.info.width);
    EXPECT_EQ(reference.picture.lines(), info.info.height);
    expectDecoded(reference.picture, d);

    const Bytes rows(d.bits.begin(), d.bits.end() - 4);
    const auto it = golden.find(name);
    if (it == golden.end()) {
      ADD_FAILURE() << "no checksum recorded: " << std::hex << fnv1a64(rows);
    } else {
      EXPECT_EQ(fnv1a64(rows), it->second) << std::hex << fnv1a64(rows);
    }
    ++seen;
  }
  EXPECT_EQ(seen, static_cast<int>(golden.size()));
}

// The fuzzers' seed pictures (made by makemag) are sound MAG files: they
// decode as the reference decoder reads them.
TEST_F(MagRoundTrip, FuzzSeeds) {
  const auto seeds = std::filesystem::path(__FILE__).parent_path().parent_path() / "fuzz/seeds/mag";
  if (!std::filesystem::is_directory(seeds))
    GTEST_SKIP() << "no seed folder";
  for (const auto& entry : std::filesystem::directory_iterator(seeds)) {
    SCOPED_TRACE(entry.path().filename().string());
    const Bytes file = readFile(entry.path().string());
    EXPECT_LT(file.size(), 4096u);
    MagReference reference;
    ASSERT_TRUE(decodeMagReference(file, &reference));
    EXPECT_EQ(reference.outsideCopies, 0);
    EXPECT_EQ(pictureInfo(file).result, ResultOk);
    expectDecoded(reference.picture, picture(file));
  }
}

}  // namespace
