// Gobrel, the Pi filter, driven through its exports as a host drives it.
// Pictures come from the test encoder (tests/support/piencoder.h); streams
// of any content are checked against its plain reference decoder.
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
#include "piencoder.h"
#include "testhooks.h"

namespace {

using namespace testing_support;

LoadedModule& gobrel() {
  static LoadedModule module("gobrel");
  return module;
}

class PiTest : public FilterTest<gobrel> {};
class PiCodes : public PiTest {};
class PiRoundTrip : public PiTest {};
class PiEquivalence : public PiTest {};
class PiHeader : public PiTest {};
class PiDecoding : public PiTest {};
class PiFailures : public PiTest {};
class PiConformance : public PiTest {};

using Info = TakenInfo;

// The record is filled with 0x55 first, so that fields left unwritten show.
Info pictureInfo(const Bytes& file) {
  return takePictureInfo(gobrel().getPictureInfo, file, 0x55);
}

using Picture = TakenPicture;

Picture picture(const char* source, int32_t position, uint16_t flags,
                ProgressCallback progress = nullptr, intptr_t userData = 0,
                uint16_t initialHandles = 0) {
  return takePicture(gobrel().getPicture, source, position, flags, progress, userData,
                     initialHandles);
}

Picture picture(const Bytes& file, ProgressCallback progress = nullptr, intptr_t userData = 0) {
  return takePicture(gobrel().getPicture, file, progress, userData, 0x7777);
}

// The decoded picture equals `p`: header, colour table and every byte of
// the pixel block (padding 0, as this module writes it).
void expectDecoded(const PiPicture& p, const Picture& d) {
  ASSERT_EQ(d.result, ResultOk);
  const int colours = 1 << p.depth;
  ASSERT_EQ(d.info.size(), 40u + 4u * colours);
  const HeaderFields h = d.header();
  EXPECT_EQ(h.biSize, 40u);
  EXPECT_EQ(h.biWidth, p.width);
  EXPECT_EQ(h.biHeight, p.outputRows());
  EXPECT_EQ(h.biPlanes, 1);
  EXPECT_EQ(h.biBitCount, p.depth);
  EXPECT_EQ(h.biCompression, 0u);
  EXPECT_EQ(h.biSizeImage, static_cast<uint32_t>(p.rowBytes() * p.outputRows()));
  const bool square = p.xAspect == 0 || p.yAspect == 0 || p.doubled();
  EXPECT_EQ(h.biXPelsPerMeter, square ? 1 : p.xAspect);
  EXPECT_EQ(h.biYPelsPerMeter, square ? 1 : p.yAspect);
  EXPECT_EQ(h.biClrUsed, 0u);
  EXPECT_EQ(h.biClrImportant, 0u);
  const std::vector<PiColour> table = piColourTable(p);
  for (int i = 0; i < colours; ++i) {
    const uint8_t* q = d.info.data() + 40 + 4 * i;
    ASSERT_TRUE(q[0] == table[i].blue && q[1] == table[i].green && q[2] == table[i].red && q[3] == 0)
        << "colour " << i;
  }
  const Bytes want = piPixelBlock(p);
  ASSERT_EQ(d.bits.size(), want.size());
  for (size_t row = 0; row * p.rowBytes() < want.size() - 4; ++row) {
    ASSERT_TRUE(std::equal(want.begin() + row * p.rowBytes(), want.begin() + (row + 1) * p.rowBytes(),
                           d.bits.begin() + row * p.rowBytes()))
        << "line " << row << " (bottom-up)";
  }
  EXPECT_TRUE(std::equal(want.end() - 4, want.end(), d.bits.end() - 4));
}

// The module decodes `file` as the reference decoder does.
void expectAsReference(const Bytes& file) {
  PiPicture reference;
  ASSERT_TRUE(decodePiReference(file, &reference));
  expectDecoded(reference, picture(file));
}

PiPicture makePicture(int depth, int width, int height, uint32_t seed = 1) {
  PiPicture p;
  p.depth = depth;
  p.resize(width, height);
  std::mt19937 random(seed);
  for (int i = 0; i < (1 << depth); ++i)
    p.palette.push_back(PiColour{static_cast<uint8_t>(random()), static_cast<uint8_t>(random()),
                                 static_cast<uint8_t>(random())});
  return p;
}

// Pixels made pair by pair along the pixel sequence as a decoder sees it:
// runs of copies of random lengths from the five positions (or only from
// `only`, then in short runs), and random pairs between them, `noise` in 100
// steps. The first pair is the virtual rows' colours, as the encoder takes
// them.
void fillPairs(PiPicture& p, uint32_t seed, int only = -1, int noise = 33) {
  std::mt19937 random(seed);
  const int n = 1 << p.depth;
  const int64_t w = p.width, end = w * (p.height + 2);
  std::vector<uint8_t> seq(static_cast<size_t>(end) + 1);
  const uint8_t c1 = static_cast<uint8_t>(random() % n), c2 = static_cast<uint8_t>(random() % n);
  auto get = [&](int64_t k) { return k < 0 ? (k & 1 ? c2 : c1) : seq[k]; };
  for (int64_t k = 0; k < 2 * w; ++k)
    seq[k] = k & 1 ? c2 : c1;
  int64_t pos = 2 * w;
  seq[pos] = c1;
  seq[pos + 1] = c2;
  pos += 2;
  while (pos < end) {
    if (static_cast<int>(random() % 100) < noise) {
      seq[pos] = static_cast<uint8_t>(random() % n);
      seq[pos + 1] = static_cast<uint8_t>(random() % n);
      pos += 2;
      continue;
    }
    const int position = only >= 0 ? only : static_cast<int>(random() % 5);
    const int64_t d = position == 0   ? (seq[pos - 1] == seq[pos - 2] ? 2 : 4)
                      : position == 1 ? w
                      : position == 2 ? 2 * w
                      : position == 3 ? std::max<int64_t>(w - 1, 1)
                                      : w + 1;
    // Lengths spread evenly over their powers of two, up to 1,023.
    const int scale = only >= 0 ? 2 : static_cast<int>(random() % 10);
    const int run = (1 << scale) + static_cast<int>(random() % (1u << scale));
    for (int r = 0; r < run && pos < end; ++r, pos += 2) {
      seq[pos] = get(pos - d);
      seq[pos + 1] = get(pos + 1 - d);
    }
  }
  p.pixels.assign(seq.begin() + 2 * w, seq.begin() + end);
}

// Code bytes from bits written as text ("011 10 ..."; blanks ignored), the
// last byte filled with 0 bits.
Bytes bitsOf(const std::string& text) {
  Bytes b;
  int n = 0;
  for (char bit : text) {
    if (bit == ' ')
      continue;
    if (n % 8 == 0)
      b.push_back(0);
    if (bit == '1')
      b.back() |= static_cast<uint8_t>(0x80 >> (n % 8));
    ++n;
  }
  return b;
}

// ---------------------------------------------------------------------------
// Codes, from streams written bit by bit.

// Each stream is given as its bits; the rows are what it must decode to.
TEST_F(PiCodes, HandMadeStreams) {
  struct Case {
    const char* name;
    int depth, width, height;
    Bytes codes;
    std::vector<std::vector<int>> rows;
  } cases[] = {
      // c1 = c2 = 5: index 11 in row 0 (011 011), index 0 in row 5 (1 0);
      // position 0 (00), run 4 (110 00): the equal pair repeats.
      {"equal first colours repeat by twos", 4, 8, 1, bitsOf("011011 10 00 11000"),
       {{5, 5, 5, 5, 5, 5, 5, 5}}},
      // c1 = 0 (index 0: 1 0), c2 = 15 (index 1 in row 0: 1 1); position 0,
      // run 4: the virtual rows' c1, c2 four back.
      {"distinct first colours repeat by fours", 4, 8, 1, bitsOf("10 11 00 11000"),
       {{0, 15, 0, 15, 0, 15, 0, 15}}},
      // c1 = 0, c2 = 15. Position 1 (01) run 1 (0) copies the lower virtual
      // row; position 1 again starts colour pairs: after 15 index 0 of row 15
      // (1 0) is 15, then index 2 (000) is 13; continue (1); after 13 index
      // 0 of row 13 is 13, then index 1 (11) is 12; stop (0). A third
      // position 1 is a copy again: run 1, one row up; the zero bits after
      // it are position 0, four back.
      {"the same position twice starts colour pairs, a third copies", 4, 10, 1,
       bitsOf("10 11 01 0 01 10 000 1 10 11 0 01 0"),
       {{0, 15, 15, 13, 13, 12, 0, 15, 13, 12}}},
      // After the pixels 1, 1, 3, 7 position 0 keeps distance 4 for its whole
      // run. c1 = 1 (index 15 in row 0: 011 111), c2 = 1 (index 0 in row 1:
      // 1 0). Position 0 run 1 repeats 1, 1; position 0 again: colour pairs
      // 3 (index 14 in row 1: 011 110) and 7 (index 12 in row 3: 011 100),
      // stop. Position 0, run 3 (10 1).
      {"position 0 keeps the distance it started with", 4, 10, 1,
       bitsOf("011111 10 00 0 00 011110 011100 0 00 101"),
       {{1, 1, 3, 7, 1, 1, 3, 7, 1, 1}}},
      // Width 5, c1 = 0, c2 = 15: the virtual rows are 0 15 0 15 0 | 15 0 15
      // 0 15. Position 2 run 2 (10 100) gives pixels 0-3 of row 0 from two
      // rows up: 0 15 0 15. The third pair is (row 0 pixel 4, row 1 pixel 0):
      // position 1 run 1 (01 0) takes pixel 4 of the lower virtual row (15)
      // and pixel 0 of row 0 (0). The zero bits after it are a position 0
      // copy four back, then colour pairs of index 2: 13 after 15, 11 after
      // 13.
      {"position 1 across a row end at width 5", 4, 5, 2, bitsOf("10 11 10 100 01 0"),
       {{0, 15, 0, 15, 15}, {0, 0, 15, 13, 11}}},
      // The same with position 3 (110 0) at the third pair: distance 4, so
      // pixels 0 and 1 of row 0.
      {"position 3 across a row end at width 5", 4, 5, 2, bitsOf("10 11 10 100 110 0"),
       {{0, 15, 0, 15, 0}, {15, 0, 15, 13, 11}}},
      // 256 colours: c1 = 255 (index 1 in row 0: 1 1), c2 = index 255 in row
      // 255 (0111111 1111111), which is 0. Position 4 (111) run 1 at width 4
      // (distance 5) takes the upper virtual row's last pixel and the lower
      // one's first: 0, 255; then position 0 at distance 4.
      {"longest 256-colour code", 8, 4, 1, bitsOf("11 0111111 1111111 111 0"), {{0, 255, 255, 0}}},
      // No data at all: every code decodes from 0 bits, a colour code as
      // index 2, a position code as 0, a run length as 1. c1 = 254 (row 0),
      // c2 = 252 (row 254); position 0 copies them; position 0 again gives
      // colour pairs 250, 248, stop; position 0 copies four back.
      {"no data decodes from zeros", 8, 6, 1, {}, {{254, 252, 250, 248, 254, 252}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PiPicture p = makePicture(c.depth, c.width, c.height);
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x)
        p.at(x, y) = static_cast<uint8_t>(c.rows[y][x]);
    const Bytes file = assemblePi(p, c.codes);
    expectDecoded(p, picture(file));
    expectAsReference(file);
  }
}

// Run lengths by their leading ones, up to codes past any picture's size
// (more than 24 value bits, more than 32, far more): the run is 2^ones pairs
// (value bits 0) of position 0, repeating c1, c2 until the run or the picture
// ends; a position 1 copy follows. Codes with 32 or more ones fill the rest
// of the picture, and nothing after them is read.
TEST_F(PiCodes, LongRunLengths) {
  for (int ones : {1, 2, 7, 8, 24, 25, 31, 32, 40, 200}) {
    SCOPED_TRACE(std::to_string(ones) + " ones");
    PiStreamWriter w(8, 64, 8);
    w.start(3, 9);
    w.rawBits(0, 2);  // position 0
    for (int i = 0; i < ones; ++i)
      w.rawBits(1, 1);
    w.rawBits(0, 1);
    if (ones < 32)
      w.rawBits(0, ones);
    w.rawBits(0b01, 2);  // position 1, run 1
    w.rawBits(0, 1);
    const Bytes file = assemblePi(makePicture(8, 64, 8), w.finish());
    expectAsReference(file);
    PiPicture reference;
    ASSERT_TRUE(decodePiReference(file, &reference));
    const uint64_t covered = ones >= 9 ? reference.pixels.size() : uint64_t{2} << ones;
    for (uint64_t k = 0; k < covered; ++k)
      ASSERT_EQ(reference.pixels[k], k % 2 ? 9 : 3) << "pixel " << k;
  }
}

// ---------------------------------------------------------------------------
// Round trips through the encoder

TEST_F(PiRoundTrip, VariedPictures) {
  struct Case {
    const char* name;
    int depth, width, height;
    uint8_t mode, xAspect, yAspect;
    const char* comment;
    int extension;
  } cases[] = {
      {"16 colours, even width", 4, 64, 20, 0, 1, 1, "sixteen", 0},
      {"16 colours, odd width", 4, 37, 21, 0, 0, 0, "", 0},
      {"256 colours, even width", 8, 48, 19, 0, 3, 5, "", 12},
      {"256 colours, odd width", 8, 33, 17, 0, 1, 1, "odd", 0},
      {"default 16-colour palette", 4, 20, 5, 0x80, 1, 1, "", 0},
      {"default 256-colour palette, other mode bits", 8, 21, 6, 0xFF, 1, 1, "", 0},
      {"doubled rows 2:1", 4, 31, 18, 0, 2, 1, "", 0},
      {"doubled rows 4:2 at 256 colours", 8, 40, 7, 0, 4, 2, "", 300},
      {"1:2 is not doubled", 8, 10, 7, 0, 1, 2, "", 0},
      {"width 4", 4, 4, 9, 0, 1, 1, "", 0},
      {"width 3", 8, 3, 9, 0, 1, 1, "", 0},
      {"width 2", 4, 2, 9, 0, 1, 1, "", 0},
      {"width 1", 8, 1, 40, 0, 1, 1, "", 0},
      {"one pixel", 4, 1, 1, 0, 1, 1, "", 0},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PiPicture p = makePicture(c.depth, c.width, c.height, static_cast<uint32_t>(c.width));
    p.mode = c.mode;
    p.xAspect = c.xAspect;
    p.yAspect = c.yAspect;
    p.comment = c.comment;
    p.extension.assign(c.extension, 0x1A);
    p.afterComment = {'x', 0x1A};
    fillPairs(p, static_cast<uint32_t>(c.height));
    const Bytes file = encodePi(p).file;

    const Info info = pictureInfo(file);
    ASSERT_EQ(info.result, ResultOk);
    EXPECT_EQ(info.info.width, c.width);
    EXPECT_EQ(info.info.height, c.height);  // stored rows, also when doubled
    EXPECT_EQ(info.info.left, 0);
    EXPECT_EQ(info.info.top, 0);
    EXPECT_EQ(info.info.bitsPerPixel, c.depth);
    const bool zero = c.xAspect == 0 || c.yAspect == 0;
    EXPECT_EQ(info.info.xDensity, zero ? 1 : c.xAspect);
    EXPECT_EQ(info.info.yDensity, zero ? 1 : c.yAspect);
    Bytes text(p.comment.begin(), p.comment.end());
    if (!text.empty())
      text.push_back(0);
    EXPECT_EQ(info.text, text);

    const Picture decoded = picture(file);
    expectDecoded(p, decoded);

    Bytes shifted;
    shifted.reserve(1000 + file.size());
    shifted.assign(1000, 'P');
    shifted.insert(shifted.end(), file.begin(), file.end());
    writeFile(dir.file("at0.pi"), file);
    writeFile(dir.file("at1000.pi"), shifted);
    for (auto [name, position] : {std::pair{"at0.pi", 0}, std::pair{"at1000.pi", 1000}}) {
      const std::string path = dir.file(name);
      const Picture fromFile = picture(path.c_str(), position, InputKindFile);
      EXPECT_EQ(fromFile.result, ResultOk);
      EXPECT_EQ(fromFile.info, decoded.info) << name;
      EXPECT_EQ(fromFile.bits, decoded.bits) << name;
    }
  }
}

// The encoder reaches every code: all five copies, every colour-code class
// at both depths, runs of many lengths, and both continuation bits.
TEST_F(PiRoundTrip, EveryCodeIsReached) {
  for (int depth : {4, 8}) {
    SCOPED_TRACE(std::to_string(depth) + " bits");
    PiPicture p = makePicture(depth, 101, 200, 5);
    fillPairs(p, 17, -1, 80);
    const PiEncoded e = encodePi(p);
    for (int position = 0; position < 5; ++position)
      EXPECT_GT(e.counts.copies[position], 0) << "position " << position;
    for (int cls = 0; cls < (depth == 4 ? 4 : 10); ++cls)
      EXPECT_GT(e.counts.colourCodes[cls], 0) << "colour class " << cls;
    for (int ones = 0; ones < 10; ++ones)
      EXPECT_GT(e.counts.runOnes[ones], 0) << ones << " leading ones";
    EXPECT_GT(e.counts.colourStretches, 0);
    EXPECT_GT(e.counts.continueBits, 0);
    EXPECT_GT(e.counts.stopBits, 0);
    expectDecoded(p, picture(e.file));
  }
}

// For each position code, a picture made mostly of that copy; the encoder
// takes it wherever it matches, so a wrong distance gives wrong pixels.
TEST_F(PiRoundTrip, EachCopyFromItsPlace) {
  for (int depth : {4, 8})
    for (int width : {16, 17})
      for (int position = 0; position < 5; ++position) {
        SCOPED_TRACE(std::to_string(depth) + " bits, width " + std::to_string(width) +
                     ", position " + std::to_string(position));
        PiPicture p = makePicture(depth, width, 24);
        fillPairs(p, static_cast<uint32_t>(position + width), position);
        PiEncodeOptions options;
        options.prefer = position;
        const PiEncoded e = encodePi(p, options);
        EXPECT_GT(e.counts.copies[position], 5);
        expectDecoded(p, picture(e.file));
      }
}

// ---------------------------------------------------------------------------
// The module against the plain reference decoder

// At odd and even widths and both depths, each position code at every pair
// of the picture, the first and last pairs of each row among them (those
// that start, end or straddle a row end): copies of one pair from that
// position alternate with single colour pairs, in both phases.
TEST_F(PiEquivalence, EveryPositionAtEveryPair) {
  std::mt19937 random(42);
  for (int depth : {4, 8})
    for (int width : {1, 2, 3, 4, 5, 6, 7, 8, 9, 16, 17})
      for (int position = 0; position < 5; ++position)
        for (int phase : {0, 1}) {
          SCOPED_TRACE(std::to_string(depth) + " bits, width " + std::to_string(width) +
                       ", position " + std::to_string(position) + ", phase " +
                       std::to_string(phase));
          const int height = 9, colours = 1 << depth;
          PiStreamWriter w(depth, width, height);
          w.start(static_cast<uint8_t>(random() % colours), static_cast<uint8_t>(random() % colours));
          if (phase == 1)
            w.copy(position == 0 ? 2 : 0, 1);
          while (!w.complete()) {
            if (w.previousPosition() != position) {
              w.copy(position, 1);
              continue;
            }
            w.colourPairs({{static_cast<uint8_t>(random() % colours),
                              static_cast<uint8_t>(random() % colours)}});
          }
          EXPECT_GE(w.counts().copies[position], (width * height / 2 - 1) / 2);
          PiPicture p = makePicture(depth, width, height);
          p.pixels = w.pixels();
          const Bytes file = assemblePi(p, w.finish());
          expectDecoded(p, picture(file));
          expectAsReference(file);
        }
}

// A run from position 0 that is under way where the decoder stops to report
// progress (the end of row 16) goes on with the distance it started with:
// after the pixels 1, 1, 3, 7 it repeats all four, also when it stops just
// after a pair 1, 1, where the last two pixels alone would say "repeat the
// last pair". Both depths, even and odd widths, each place of the stop
// within the four-pixel pattern.
TEST_F(PiEquivalence, RepeatRunAcrossProgressReport) {
  std::mt19937 random(5);
  for (int depth : {4, 8})
    for (int width : {10, 11, 12})
      for (int before = 1; before <= 4; ++before) {
        SCOPED_TRACE(std::to_string(depth) + " bits, width " + std::to_string(width) + ", " +
                     std::to_string(before) + " pairs before the report");
        const int height = 20, colours = 1 << depth;
        PiStreamWriter w(depth, width, height);
        w.start(static_cast<uint8_t>(random() % colours), static_cast<uint8_t>(random() % colours));
        w.copy(1, 1);
        // The report comes after the pair that completes row 15, which ends
        // at sequence position 18w (pairs start at even positions).
        const size_t report = 18 * static_cast<size_t>(width);
        std::vector<std::array<uint8_t, 2>> pairs((report - 2 * static_cast<size_t>(before) - w.next()) / 2);
        for (auto& pair : pairs)
          pair = {static_cast<uint8_t>(random() % colours), static_cast<uint8_t>(random() % colours)};
        pairs[pairs.size() - 2] = {1, 1};
        pairs.back() = {3, 7};
        w.colourPairs(pairs);
        w.copy(0, 1000);
        ASSERT_TRUE(w.complete());
        PiPicture p = makePicture(depth, width, height);
        p.pixels = w.pixels();
        const size_t first = report - 2 * static_cast<size_t>(width) - 2 * before;
        EXPECT_EQ(p.pixels[first + 4], 1);  // the pattern goes on past the stop
        EXPECT_EQ(p.pixels[first + 6], 3);
        const Bytes file = assemblePi(p, w.finish());
        expectDecoded(p, picture(file));
        expectAsReference(file);
      }
}

// Whatever the code bytes hold, the module decodes what the reference does.
TEST_F(PiEquivalence, RandomStreams) {
  std::mt19937 random(7);
  for (int round = 0; round < 300; ++round) {
    const int depth = round % 2 ? 8 : 4;
    PiPicture p = makePicture(depth, 1 + static_cast<int>(random() % 70),
                              1 + static_cast<int>(random() % 40), static_cast<uint32_t>(round));
    p.xAspect = static_cast<uint8_t>(random() % 3);
    p.yAspect = 1;
    const Bytes codes = biasedBytes(random, random() % 400, round % 3);
    SCOPED_TRACE("round " + std::to_string(round));
    expectAsReference(assemblePi(p, codes));
  }
}

// ---------------------------------------------------------------------------
// Header and picture information

Bytes header(const PiPicture& p) {
  return assemblePi(p, {});
}

TEST_F(PiHeader, Aspects) {
  struct Case {
    uint8_t x, y;
    uint16_t infoX, infoY;
    int32_t pictureX, pictureY;
    bool doubled;
  } cases[] = {
      {2, 1, 2, 1, 1, 1, true},  {4, 2, 4, 2, 1, 1, true},  {1, 2, 1, 2, 1, 2, false},
      {0, 3, 1, 1, 1, 1, false}, {3, 0, 1, 1, 1, 1, false}, {3, 5, 3, 5, 3, 5, false},
      {0, 0, 1, 1, 1, 1, false}, {254, 127, 254, 127, 1, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + ":" + std::to_string(c.y));
    PiPicture p = makePicture(4, 8, 5);
    p.xAspect = c.x;
    p.yAspect = c.y;
    const Bytes file = header(p);
    const Info info = pictureInfo(file);
    ASSERT_EQ(info.result, ResultOk);
    EXPECT_EQ(info.info.xDensity, c.infoX);
    EXPECT_EQ(info.info.yDensity, c.infoY);
    EXPECT_EQ(info.info.height, 5);
    const Picture d = picture(file);
    ASSERT_EQ(d.result, ResultOk);
    EXPECT_EQ(d.header().biXPelsPerMeter, c.pictureX);
    EXPECT_EQ(d.header().biYPelsPerMeter, c.pictureY);
    EXPECT_EQ(d.header().biHeight, c.doubled ? 10 : 5);
    EXPECT_EQ(d.header().biSizeImage, c.doubled ? 40u : 20u);
    EXPECT_EQ(d.bits.size(), c.doubled ? 44u : 24u);
    if (c.doubled) {
      for (int line = 0; line < 10; line += 2)
        EXPECT_TRUE(std::equal(d.bits.begin() + 4 * line, d.bits.begin() + 4 * line + 4,
                               d.bits.begin() + 4 * line + 4));
    }
  }
}

TEST_F(PiHeader, Comments) {
  struct Case {
    const char* name;
    size_t length;
    size_t textBlock;
  } cases[] = {{"empty", 0, 0}, {"short", 5, 6}, {"32,767 characters", 32767, 32768},
               {"32,768 characters", 32768, 32768}, {"40,000 characters", 40000, 32768}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PiPicture p = makePicture(8, 3, 2);
    for (size_t i = 0; i < c.length; ++i)
      p.comment.push_back(static_cast<char>('a' + i % 26));
    const Info info = pictureInfo(header(p));
    ASSERT_EQ(info.result, ResultOk);
    ASSERT_EQ(info.text.size(), c.textBlock);
    if (c.textBlock > 0) {
      EXPECT_EQ(info.text.back(), 0);
      EXPECT_EQ(std::string(info.text.begin(), info.text.end() - 1), p.comment.substr(0, c.textBlock - 1));
    }
    EXPECT_EQ(picture(header(p)).result, ResultOk);
  }
}

// GETPICTUREINFO clears the width and the text handle before anything else,
// so that they read 0 after any failure; other fields stay as they were.
TEST_F(PiHeader, InfoClearedFirst) {
  const Bytes file = header(makePicture(4, 8, 2));
  const struct {
    const char* source;
    int32_t position;
    uint16_t flags;
    int16_t result;
  } calls[] = {
      {reinterpret_cast<const char*>(file.data()), static_cast<int32_t>(file.size()), 2,
       ResultNotImplemented},
      {"/nonexistent/picture.pi", 0, InputKindFile, ResultReadError},
      {"Px", 2, InputKindMemory, ResultUnknownFormat},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.result);
    PictureInfo info;
    std::memset(&info, 0x55, sizeof info);
    EXPECT_EQ(gobrel().getPictureInfo(c.source, c.position, c.flags, &info), c.result);
    PictureFields f;
    std::memcpy(&f, &info, sizeof f);
    EXPECT_EQ(f.width, 0);
    EXPECT_EQ(f.textHandle, 0);
    EXPECT_EQ(f.height, 0x55555555);
    EXPECT_EQ(f.bitsPerPixel, 0x5555);
  }
}

// Default palettes, spot checks of both.
TEST_F(PiHeader, DefaultPalettes) {
  struct Case {
    int depth, index;
    uint8_t blue, green, red;
  } cases[] = {{4, 7, 127, 127, 127}, {4, 8, 0, 0, 0},       {4, 9, 255, 0, 0},
               {4, 15, 255, 255, 255}, {4, 2, 0, 0, 127},    {4, 4, 0, 127, 0},
               {8, 0, 0, 0, 0},        {8, 255, 255, 255, 255}, {8, 0b10101101, 96, 192, 120},
               {8, 0b00011110, 176, 0, 255}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.depth) + " bits, entry " + std::to_string(c.index));
    PiPicture p = makePicture(c.depth, 2, 1);
    p.mode = 0x80;
    const Picture d = picture(header(p));
    ASSERT_EQ(d.result, ResultOk);
    const uint8_t* q = d.info.data() + 40 + 4 * c.index;
    EXPECT_EQ(q[0], c.blue);
    EXPECT_EQ(q[1], c.green);
    EXPECT_EQ(q[2], c.red);
    EXPECT_EQ(q[3], 0);
  }
}

// Input that ends early, and header values that describe no picture.
TEST_F(PiHeader, ShortAndBrokenHeaders) {
  PiPicture p = makePicture(4, 8, 2);
  p.comment = "comment";
  size_t codeStart = 0;
  const Bytes full = assemblePi(p, {0x12, 0x34}, &codeStart);
  const size_t zero = 2 + p.comment.size() + 1;  // the 0 after the 0x1A
  struct Case {
    const char* name;
    Bytes file;
    int16_t infoResult, pictureResult;
  } cases[] = {
      {"only the signature", {'P', 'i'}, ResultReadError, ResultReadError},
      {"one byte", {'P'}, ResultReadError, ResultReadError},
      {"not Pi", {'P', 'I', 0x1A, 0}, ResultUnknownFormat, ResultUnknownFormat},
      {"ends inside the comment", Bytes(full.begin(), full.begin() + 5), ResultReadError,
       ResultReadError},
      {"ends before the 0", Bytes(full.begin(), full.begin() + zero), ResultReadError,
       ResultReadError},
      // From here a short input reads as zeros; a depth of 0 is no format.
      {"ends after the 0", Bytes(full.begin(), full.begin() + zero + 1), ResultReadError,
       ResultUnknownFormat},
      {"ends inside the width", Bytes(full.begin(), full.begin() + zero + 12), ResultReadError,
       ResultBrokenData},
      {"ends inside the palette", Bytes(full.begin(), full.begin() + codeStart - 5), ResultOk,
       ResultOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Info info = pictureInfo(c.file);
    EXPECT_EQ(info.result, c.infoResult);
    if (info.result != ResultOk) {
      EXPECT_EQ(info.info.textHandle, 0);
    }
    const Picture d = picture(c.file);
    EXPECT_EQ(d.result, c.pictureResult);
    if (d.result != ResultOk) {
      EXPECT_EQ(d.infoHandle, 0);
      EXPECT_EQ(d.bitsHandle, 0x7777);
    }
  }

  // Depth 7: described, not decoded.
  PiPicture seven = p;
  seven.depth = 7;
  const Info info = pictureInfo(header(seven));
  EXPECT_EQ(info.result, ResultOk);
  EXPECT_EQ(info.info.bitsPerPixel, 7);
  const Picture d = picture(header(seven));
  EXPECT_EQ(d.result, ResultUnknownFormat);
  EXPECT_EQ(d.infoHandle, 0);
  EXPECT_EQ(d.bitsHandle, 0x7777);
}

// Widths and heights of 0 describe no picture; wide pictures keep a positive
// width; sizes beyond memory fail cleanly.
TEST_F(PiHeader, Sizes) {
  struct Case {
    const char* name;
    int depth, width, height;
    uint8_t xAspect;
    int16_t result;
  } cases[] = {
      {"width 0", 4, 0, 5, 1, ResultBrokenData},
      {"height 0", 8, 5, 0, 1, ResultBrokenData},
      {"width 40,000 at 8 bits (rows over 32,767 bytes)", 8, 40000, 2, 1, ResultOk},
      {"width 65,535 at 4 bits", 4, 65535, 3, 1, ResultOk},
      {"height 40,000 doubled", 4, 3, 40000, 2, ResultOk},
      {"65,535 x 65,535 at 8 bits", 8, 65535, 65535, 1, ResultNoMemory},
      {"65,535 x 65,535 at 4 bits, doubled", 4, 65535, 65535, 2, ResultNoMemory},
  };
  const uint32_t limit = PlatformAllocationLimit();
  PlatformSetAllocationLimit(64u << 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PiPicture p = makePicture(c.depth, 1, 1);
    p.width = static_cast<uint16_t>(c.width);
    p.height = static_cast<uint16_t>(c.height);
    p.xAspect = c.xAspect;
    p.yAspect = 1;
    const Bytes file = header(p);
    const Info info = pictureInfo(file);
    EXPECT_EQ(info.result, ResultOk);
    EXPECT_EQ(info.info.width, c.width);
    EXPECT_EQ(info.info.height, c.height);
    const Picture d = picture(file);
    ASSERT_EQ(d.result, c.result);
    if (c.result != ResultOk) {
      EXPECT_EQ(d.infoHandle, 0);
      EXPECT_EQ(d.bitsHandle, c.result == ResultNoMemory ? 0 : 0x7777);
      continue;
    }
    // No data: decoded from zero bits, as the reference does.
    PiPicture reference;
    ASSERT_TRUE(decodePiReference(file, &reference));
    expectDecoded(reference, d);
  }
  PlatformSetAllocationLimit(limit);
}

// ---------------------------------------------------------------------------
// GETPICTURE: progress, cancellation, large pictures

struct ProgressLog {
  std::vector<std::pair<int, int>> calls;
  int cancelAt = -1;
};

int16_t logProgress(int16_t done, int16_t total, intptr_t user) {
  auto* log = reinterpret_cast<ProgressLog*>(user);
  log->calls.emplace_back(done, total);
  return done == log->cancelAt ? 1 : 0;
}

TEST_F(PiDecoding, Progress) {
  using Calls = std::vector<std::pair<int, int>>;
  struct Case {
    int height;
    Calls calls;
  } cases[] = {
      {40, {{0, 40}, {16, 40}, {32, 40}, {40, 40}}},
      {32, {{0, 32}, {16, 32}, {32, 32}}},
      {1, {{0, 1}, {1, 1}}},
      {17, {{0, 17}, {16, 17}, {17, 17}}},
  };
  for (const Case& c : cases)
    for (int width : {7, 8}) {
      SCOPED_TRACE("height " + std::to_string(c.height) + ", width " + std::to_string(width));
      PiPicture p = makePicture(4, width, c.height);
      fillPairs(p, 3);
      ProgressLog log;
      const Picture d = picture(encodePi(p).file, logProgress, reinterpret_cast<intptr_t>(&log));
      expectDecoded(p, d);
      EXPECT_EQ(log.calls, c.calls);
    }
}

// Above 32,767 stored rows both progress numbers are halved, so that they
// stay within the callback's signed 16-bit range.
TEST_F(PiDecoding, ProgressOfVeryTallPictures) {
  PiPicture p = makePicture(4, 1, 1);
  p.height = 40000;
  ProgressLog log;
  const Picture d = picture(header(p), logProgress, reinterpret_cast<intptr_t>(&log));
  ASSERT_EQ(d.result, ResultOk);
  ASSERT_EQ(log.calls.size(), 2501u);  // 0, every 16th row, and the end
  for (size_t i = 0; i + 1 < log.calls.size(); ++i)
    ASSERT_EQ(log.calls[i], std::make_pair(static_cast<int>(8 * i), 20000));
  EXPECT_EQ(log.calls.back(), std::make_pair(20000, 20000));

  // A fuzz input of 13 x 63,529 pixels: every call within range, every 16
  // rows halved.
  const Bytes fuzzed = {0x50, 0x69, 0x6d, 0x61, 0x64, 0x65, 0x20, 0x62, 0x79, 0x20, 0x6d, 0x61,
                        0x6b, 0x65, 0x70, 0x69, 0x1a, 0x00, 0x00, 0x01, 0x01, 0x04, 0x54, 0x45,
                        0x53, 0x54, 0x00, 0x00, 0x00, 0x0d, 0xf8, 0x29, 0x00, 0x00, 0x00, 0x41,
                        0x11, 0x01, 0x5d, 0x22, 0x04, 0x72, 0x33, 0x0a, 0xd0};
  log.calls.clear();
  ASSERT_EQ(picture(fuzzed, logProgress, reinterpret_cast<intptr_t>(&log)).result, ResultOk);
  for (auto [done, total] : log.calls) {
    EXPECT_EQ(total, 63529 / 2);
    EXPECT_TRUE(done == total || done % 8 == 0) << done;
  }
  expectAsReference(fuzzed);
}

// A cancelled picture is handed back: the full decoding block with the rows
// decoded at the top, the rest 0, then the two virtual rows.
TEST_F(PiDecoding, CancellationHandsBackTheRowsDecoded) {
  for (int depth : {4, 8})
    for (uint8_t xAspect : {1, 2}) {
      SCOPED_TRACE(std::to_string(depth) + " bits, aspect " + std::to_string(xAspect));
      PiPicture p = makePicture(depth, 13, 40);
      p.xAspect = xAspect;
      p.yAspect = 1;
      fillPairs(p, 9);
      const PiEncoded e = encodePi(p);
      ProgressLog log;
      log.cancelAt = 16;
      const Picture d = picture(e.file, logProgress, reinterpret_cast<intptr_t>(&log));
      EXPECT_EQ(d.result, ResultCancelled);
      EXPECT_EQ((std::vector<std::pair<int, int>>{{0, 40}, {16, 40}, {40, 40}}), log.calls);
      ASSERT_NE(d.infoHandle, 0);
      ASSERT_NE(d.bitsHandle, 0);
      EXPECT_EQ(d.header().biHeight, p.outputRows());
      const size_t stride = static_cast<size_t>(p.rowBytes()) * (p.doubled() ? 2 : 1);
      ASSERT_EQ(d.bits.size(), stride * 42 + 4);

      Bytes want = piPixelBlock(p);
      want.resize(stride * 40);
      std::fill(want.begin(), want.begin() + stride * 24, 0);  // rows 16 to 39
      // The virtual rows: c1, c2 alternating (the first two pixels, as the
      // encoder chooses them), lower one in line 40, upper in line 41.
      PiPicture rows = p;
      rows.resize(13, 2);
      for (int k = 0; k < 26; ++k)
        rows.pixels[k] = p.pixels[k % 2];
      const Bytes virtualRows = piPixelBlock(rows);
      want.insert(want.end(), virtualRows.begin(), virtualRows.end());
      EXPECT_EQ(d.bits, want);
    }
}

// A picture larger than 64 KB, and one wide enough that every window of the
// decoder is moved many times.
TEST_F(PiDecoding, LargePictures) {
  for (auto [depth, width, height] : {std::tuple{8, 1000, 80}, std::tuple{4, 999, 300}}) {
    SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
    PiPicture p = makePicture(depth, width, height);
    fillPairs(p, 21);
    expectDecoded(p, picture(encodePi(p).file));
  }
}

// Compressed data cut anywhere: ResultOk, the rest decoded from zero bits.
TEST_F(PiDecoding, TruncatedData) {
  PiPicture p = makePicture(8, 23, 11);
  fillPairs(p, 4);
  const PiEncoded e = encodePi(p);
  for (size_t keep : {size_t{0}, size_t{1}, size_t{7}, (e.file.size() - e.codeStart) / 2,
                      e.file.size() - e.codeStart - 1}) {
    SCOPED_TRACE(std::to_string(keep) + " code bytes kept");
    const Bytes cut(e.file.begin(), e.file.begin() + e.codeStart + keep);
    expectAsReference(cut);
  }
}

// ---------------------------------------------------------------------------
// Failures

TEST_F(PiFailures, CleanUnderAllocationAndLockFailures) {
  TempDir dir;
  for (int depth : {4, 8}) {
    PiPicture p = makePicture(depth, 9, 20);
    fillPairs(p, 2);
    p.comment = "text";
    const Bytes file = encodePi(p).file;
    SCOPED_TRACE(std::to_string(depth) + " bits");
    expectPictureCallsCleanUnderFailures(gobrel(), file, dir.file("f.pi"),
                                         {ResultNoMemory, ResultMemoryError});
  }
}

// ---------------------------------------------------------------------------
// Real pictures

TEST_F(PiConformance, RealPictures) {
  const std::string root = conformanceDir();
  if (root.empty() || !std::filesystem::is_directory(root + "/pi"))
    GTEST_SKIP() << "no Pi pictures in the conformance corpus";
  std::filesystem::create_directories(PI_PNG_DIR);
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(root + "/pi")) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    const Bytes file = readFile(entry.path().string());
    const Info info = pictureInfo(file);
    ASSERT_EQ(info.result, ResultOk);
    PiPicture reference;
    ASSERT_TRUE(decodePiReference(file, &reference));
    EXPECT_EQ(info.info.width, reference.width);
    EXPECT_EQ(info.info.height, reference.height);
    const Picture d = picture(file);
    ASSERT_EQ(d.result, ResultOk);
    EXPECT_EQ(d.header().biWidth, reference.width);
    EXPECT_EQ(d.header().biHeight, reference.outputRows());
    expectDecoded(reference, d);
    EXPECT_TRUE(writePicturePng(std::string(PI_PNG_DIR) + "/" + name + ".png", d.info, d.bits));
    ++seen;
  }
  EXPECT_GT(seen, 0);
}

// The fuzzers' seed pictures are sound Pi files.
TEST_F(PiRoundTrip, FuzzSeeds) {
  const auto seeds = std::filesystem::path(__FILE__).parent_path().parent_path() / "fuzz/seeds/pi";
  if (!std::filesystem::is_directory(seeds))
    GTEST_SKIP() << "no seed folder";
  for (const auto& entry : std::filesystem::directory_iterator(seeds)) {
    SCOPED_TRACE(entry.path().filename().string());
    const Bytes file = readFile(entry.path().string());
    EXPECT_LT(file.size(), 4096u);
    EXPECT_EQ(pictureInfo(file).result, ResultOk);
    expectAsReference(file);
  }
}

}  // namespace
