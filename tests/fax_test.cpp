// Kelvra's CCITT compressions (modified Huffman, Group 3 one- and
// two-dimensional, Group 4): bilevel pictures written by libtiff at test
// time and compared with libtiff's own reading of them, row for row; small
// hand-made streams for end-of-line handling, uncompressed mode and damage;
// the fax pages of the conformance folder.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "faults.h"
#include "files.h"
#include "modules.h"
#include "testhooks.h"
#include "tiffbuilder.h"

namespace {

using testing_support::Bytes;
using testing_support::TiffField;

// Packed 1-bit rows, top row first, (width + 7) / 8 bytes each.
struct Picture {
  uint32_t width = 0, height = 0;
  std::vector<Bytes> rows;
};

struct Decoded {
  int16_t result = -99;
  uint16_t bitCount = 0;
  Bytes colours;
  Picture picture;
};

class Fax : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_.loaded()) << m_.error();
    live_ = PlatformLiveBlocks();
  }
  void TearDown() override { EXPECT_EQ(PlatformLiveBlocks(), live_) << "blocks were left behind"; }

  // From memory, or through a file when `path` is given.
  Decoded decode(const Bytes& file, const std::string& path = "") {
    Decoded d;
    uint16_t info = 0, bits = 0;
    d.result = path.empty()
                   ? m_.getPicture(reinterpret_cast<const char*>(file.data()), int32_t(file.size()),
                                   InputKindMemory, &info, &bits, nullptr, 0)
                   : m_.getPicture(path.c_str(), 0, InputKindFile, &info, &bits, nullptr, 0);
    if (d.result != ResultOk) {
      EXPECT_EQ(info, 0);
      EXPECT_EQ(bits, 0);
      return d;
    }
    const Bytes head = testing_support::blockBytes(info);
    BitmapInfoHeader h;
    std::memcpy(&h, head.data(), sizeof h);
    d.bitCount = h.biBitCount;
    d.colours.assign(head.begin() + 40, head.end());
    const Bytes block = testing_support::blockBytes(bits);
    Picture& p = d.picture;
    p.width = uint32_t(h.biWidth);
    p.height = uint32_t(h.biHeight);
    const uint32_t stride = (p.width + 31) / 32 * 4, used = (p.width + 7) / 8;
    for (uint32_t y = 0; y < p.height; ++y) {
      const uint8_t* row = block.data() + size_t(p.height - 1 - y) * stride;
      p.rows.emplace_back(row, row + used);
    }
    testing_support::freeHandle(info);
    testing_support::freeHandle(bits);
    return d;
  }

  testing_support::LoadedModule m_{"kelvra"};
  uint32_t live_ = 0;
};

// Rows compared up to the picture's width (the bits past it are padding).
void expectSamePicture(const Picture& got, const Picture& want) {
  ASSERT_EQ(got.width, want.width);
  ASSERT_EQ(got.height, want.height);
  const uint32_t used = (want.width + 7) / 8;
  const auto lastMask = static_cast<uint8_t>(want.width % 8 == 0 ? 0xFF : 0xFF << (8 - want.width % 8));
  for (uint32_t y = 0; y < want.height; ++y) {
    Bytes a = got.rows[y], b = want.rows[y];
    a[used - 1] &= lastMask;
    b[used - 1] &= lastMask;
    ASSERT_EQ(a, b) << "row " << y;
  }
}

// ---------------------------------------------------------------------------
// Pictures with content.

enum class Content { Text, RandomRuns, AllWhite, AllBlack, Checker, EveryRun };

void setPixel(Picture& p, uint32_t x, uint32_t y) { p.rows[y][x / 8] |= uint8_t(0x80 >> (x % 8)); }

Picture makePicture(Content content, uint32_t width, uint32_t height) {
  Picture p;
  p.width = width;
  p.height = height;
  p.rows.assign(height, Bytes((width + 7) / 8, 0));
  std::mt19937 random(width * 7919u + height);
  switch (content) {
    case Content::Text:
      // Lines of letter-sized cells, each a few strokes, with margins.
      for (uint32_t y = 0; y < height; ++y) {
        const uint32_t line = y / 28, inLine = y % 28;
        if (inLine >= 20) continue;
        for (uint32_t x = 8; x + 8 < width; ++x) {
          const uint32_t cell = x / 14, inCell = x % 14;
          const uint32_t h = (cell * 2654435761u) ^ (line * 40503u);
          if ((h >> 7) % 9 == 0 || inCell >= 11) continue;  // spaces between words and letters
          const bool stem = inCell == (h & 7) || inCell == ((h >> 3) & 7) + 1;
          const bool bar = inLine == 2 + ((h >> 11) % 15) || inLine == 3 + ((h >> 11) % 15);
          const bool bowl = (h & 1) && (inCell - 5) * (inCell - 5) + (inLine - 10) * (inLine - 10) / 2 == 9;
          if (stem || bar || bowl) setPixel(p, x, y);
        }
      }
      break;
    case Content::RandomRuns: {
      // Runs of 1 to 300 pixels, each row the one above with its changes
      // moved a little, now and then a new row.
      std::vector<uint32_t> changes;
      for (uint32_t y = 0; y < height; ++y) {
        if (y % 37 == 0 || changes.empty()) {
          changes.clear();
          for (uint32_t x = random() % 40; x < width; x += 1 + random() % 300) changes.push_back(x);
        } else {
          for (uint32_t& c : changes) c = uint32_t(std::max<int64_t>(0, int64_t(c) + int64_t(random() % 9) - 4));
          std::sort(changes.begin(), changes.end());
        }
        for (size_t k = 0; k + 1 < changes.size(); k += 2)
          for (uint32_t x = changes[k]; x < changes[k + 1] && x < width; ++x) setPixel(p, x, y);
      }
      break;
    }
    case Content::AllWhite: break;
    case Content::AllBlack:
      for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) setPixel(p, x, y);
      break;
    case Content::Checker:
      for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = (y / 2) % 2; x < width; x += 2) setPixel(p, x, y);
      break;
    case Content::EveryRun:
      // Row y: white and black runs of y * 37 % (width + 1) pixels and
      // then shorter ones, so that every make-up and terminating code of
      // both colours occurs.
      for (uint32_t y = 0; y < height; ++y) {
        uint32_t run = y * 37 % (width + 1), x = 0;
        bool black = false;
        while (x < width) {
          for (uint32_t k = 0; k < run && x < width; ++k, ++x)
            if (black) setPixel(p, x, y);
          black = !black;
          run = run / 2 + y % 5 + 1;
        }
      }
      break;
  }
  return p;
}

struct FaxCase {
  const char* name;
  Content content;
  uint32_t width, height;
  uint16_t compression;  // 2, 3 or 4
  uint32_t options;      // Group 3: bit 0 two-dimensional, bit 2 byte-aligned end-of-line codes
  bool noEol;            // Group 3 without end-of-line codes
  uint16_t fillOrder, photometric;
  uint32_t rowsPerStrip;           // 0: tiles
  uint32_t tileWidth, tileLength;  // tiles
  bool bigEndian;
};

// Written through libtiff, the picture's bits as the image data.
Bytes writeFax(const FaxCase& c, const Picture& p, const std::string& path) {
  TIFF* t = TIFFOpen(path.c_str(), c.bigEndian ? "wb" : "wl");
  if (t == nullptr) return {};
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, c.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, c.height);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, c.photometric);
  TIFFSetField(t, TIFFTAG_COMPRESSION, c.compression);
  if (c.fillOrder != 0) TIFFSetField(t, TIFFTAG_FILLORDER, c.fillOrder);
  if (c.compression == COMPRESSION_CCITTFAX3) TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, c.options);
  if (c.noEol) TIFFSetField(t, TIFFTAG_FAXMODE, FAXMODE_NOEOL);
  bool ok = true;
  if (c.rowsPerStrip == 0) {
    TIFFSetField(t, TIFFTAG_TILEWIDTH, c.tileWidth);
    TIFFSetField(t, TIFFTAG_TILELENGTH, c.tileLength);
    const uint32_t tileRow = (c.tileWidth + 7) / 8;
    for (uint32_t y = 0; y < c.height; y += c.tileLength)
      for (uint32_t x = 0; x < c.width; x += c.tileWidth) {
        Bytes tile(size_t(tileRow) * c.tileLength, 0);
        for (uint32_t r = 0; r < c.tileLength && y + r < c.height; ++r)
          for (uint32_t i = 0; i < c.tileWidth && x + i < c.width; ++i)
            if (p.rows[y + r][(x + i) / 8] & (0x80 >> ((x + i) % 8)))
              tile[r * tileRow + i / 8] |= uint8_t(0x80 >> (i % 8));
        ok &= TIFFWriteTile(t, tile.data(), x, y, 0, 0) > 0;
      }
  } else {
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, c.rowsPerStrip);
    for (uint32_t y = 0; y < c.height; ++y) {
      Bytes row = p.rows[y];
      ok &= TIFFWriteScanline(t, row.data(), y, 0) == 1;
    }
  }
  TIFFClose(t);
  return ok ? testing_support::readFile(path) : Bytes{};
}

// libtiff's reading of a file: scanlines, or tiles put together.
Picture readWithLibtiff(const std::string& path, bool* ok) {
  Picture p;
  *ok = false;
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (t == nullptr) return p;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &p.width);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &p.height);
  p.rows.assign(p.height, Bytes((p.width + 7) / 8, 0));
  bool good = true;
  if (TIFFIsTiled(t)) {
    uint32_t tw = 0, tl = 0;
    TIFFGetField(t, TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(t, TIFFTAG_TILELENGTH, &tl);
    Bytes tile(TIFFTileSize(t));
    const uint32_t tileRow = (tw + 7) / 8;
    for (uint32_t y = 0; y < p.height; y += tl)
      for (uint32_t x = 0; x < p.width; x += tw) {
        good &= TIFFReadTile(t, tile.data(), x, y, 0, 0) > 0;
        for (uint32_t r = 0; r < tl && y + r < p.height; ++r)
          for (uint32_t i = 0; i < tw && x + i < p.width; ++i)
            if (tile[r * tileRow + i / 8] & (0x80 >> (i % 8)))
              p.rows[y + r][(x + i) / 8] |= uint8_t(0x80 >> ((x + i) % 8));
      }
  } else {
    for (uint32_t y = 0; y < p.height; ++y) good &= TIFFReadScanline(t, p.rows[y].data(), y, 0) == 1;
  }
  TIFFClose(t);
  *ok = good;
  return p;
}

constexpr uint16_t kMh = COMPRESSION_CCITTRLE, kG3 = COMPRESSION_CCITTFAX3, kG4 = COMPRESSION_CCITTFAX4;
constexpr uint32_t k2d = GROUP3OPT_2DENCODING, kFill = GROUP3OPT_FILLBITS;
constexpr uint16_t kWhite = PHOTOMETRIC_MINISWHITE, kBlack = PHOTOMETRIC_MINISBLACK;

// name, content, width, height, compression, options, no EOL, fill order,
// photometric, rows per strip, tile width and length, big-endian
const FaxCase kCases[] = {
    {"MhText", Content::Text, 300, 90, kMh, 0, false, 0, kWhite, 32, 0, 0, false},
    {"MhEveryRunBig", Content::EveryRun, 3000, 90, kMh, 0, false, 0, kBlack, 40, 0, 0, true},
    {"MhFillOrder2", Content::RandomRuns, 203, 50, kMh, 0, false, 2, kWhite, 50, 0, 0, false},
    {"G3Text", Content::Text, 1728, 120, kG3, 0, false, 0, kWhite, 37, 0, 0, false},
    {"G3ByteAligned", Content::RandomRuns, 517, 60, kG3, kFill, false, 0, kWhite, 16, 0, 0, true},
    {"G3NoEol", Content::Text, 333, 70, kG3, 0, true, 0, kWhite, 70, 0, 0, false},
    {"G3EveryRun", Content::EveryRun, 6000, 200, kG3, 0, false, 0, kWhite, 64, 0, 0, false},
    {"G3TwoD", Content::Text, 1728, 120, kG3, k2d, false, 0, kWhite, 120, 0, 0, false},
    {"G3TwoDAlignedBig", Content::RandomRuns, 999, 80, kG3, k2d | kFill, false, 0, kBlack, 7, 0, 0, true},
    {"G3TwoDFillOrder2", Content::Checker, 61, 30, kG3, k2d, false, 2, kWhite, 30, 0, 0, false},
    {"G3TwoDTiles", Content::RandomRuns, 300, 100, kG3, k2d, false, 0, kWhite, 0, 128, 48, false},
    {"G3AllBlack", Content::AllBlack, 2100, 20, kG3, 0, false, 0, kWhite, 20, 0, 0, false},
    {"G4Text", Content::Text, 2480, 200, kG4, 0, false, 0, kWhite, 200, 0, 0, false},
    {"G4RandomStripsBig", Content::RandomRuns, 777, 150, kG4, 0, false, 0, kBlack, 33, 0, 0, true},
    {"G4EveryRun", Content::EveryRun, 5000, 150, kG4, 0, false, 0, kWhite, 150, 0, 0, false},
    {"G4Checker", Content::Checker, 64, 40, kG4, 0, false, 0, kWhite, 40, 0, 0, false},
    {"G4AllWhite", Content::AllWhite, 1000, 50, kG4, 0, false, 0, kWhite, 50, 0, 0, false},
    {"G4AllBlack", Content::AllBlack, 1000, 50, kG4, 0, false, 0, kBlack, 50, 0, 0, true},
    {"G4WidthOne", Content::RandomRuns, 1, 40, kG4, 0, false, 0, kWhite, 10, 0, 0, false},
    {"G4FillOrder2Tiles", Content::Text, 250, 90, kG4, 0, false, 2, kWhite, 0, 64, 32, true},
    {"MhWidthOne", Content::Checker, 1, 9, kMh, 0, false, 0, kWhite, 9, 0, 0, false},
};

class FaxLibtiff : public Fax, public testing::WithParamInterface<FaxCase> {};

TEST_P(FaxLibtiff, DecodesAsLibtiffReadsIt) {
  const FaxCase& c = GetParam();
  testing_support::TempDir dir;
  const std::string path = dir.file("fax.tif");
  const Picture picture = makePicture(c.content, c.width, c.height);
  const Bytes file = writeFax(c, picture, path);
  ASSERT_FALSE(file.empty()) << "libtiff could not write the picture";
  // libtiff reads back what it wrote, except Group 3 data without
  // end-of-line codes, which it cannot read.
  const Picture& want = picture;
  if (!c.noEol) {
    bool read = false;
    const Picture back = readWithLibtiff(path, &read);
    ASSERT_TRUE(read) << "libtiff could not read the picture back";
    expectSamePicture(back, want);
  }

  for (bool fromFile : {false, true}) {
    SCOPED_TRACE(fromFile ? "file" : "memory");
    const Decoded got = decode(file, fromFile ? path : "");
    ASSERT_EQ(got.result, ResultOk);
    EXPECT_EQ(got.bitCount, 1);
    const Bytes whiteFirst = {255, 255, 255, 0, 0, 0, 0, 0}, blackFirst = {0, 0, 0, 0, 255, 255, 255, 0};
    EXPECT_EQ(got.colours, c.photometric == kWhite ? whiteFirst : blackFirst);
    expectSamePicture(got.picture, want);
  }
}

void PrintTo(const FaxCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Cases, FaxLibtiff, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<FaxCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Hand-made streams.

// Bits written as text, first bit first; spaces for reading.
Bytes packBits(const std::string& text) {
  Bytes out;
  int n = 0;
  for (char ch : text) {
    if (ch != '0' && ch != '1') continue;
    if (n % 8 == 0) out.push_back(0);
    if (ch == '1') out.back() |= uint8_t(0x80 >> (n % 8));
    ++n;
  }
  return out;
}

// The strip is the end of the file, so that data cut short is cut short.
Bytes faxFile(uint16_t compression, uint32_t options, uint32_t width, uint32_t height, const Bytes& strip,
              uint16_t bits = 1, uint16_t photometric = 0) {
  auto withStripAt = [&](uint32_t offset) {
    return testing_support::tiffFile(false,
                                     {{256, 3, {width}},
                                      {257, 3, {height}},
                                      {258, 3, {bits}},
                                      {259, 3, {compression}},
                                      {262, 3, {photometric}},
                                      {292, 4, {options}},
                                      {273, 4, {offset}},
                                      {279, 4, {uint32_t(strip.size())}}},
                                     {});
  };
  Bytes file = withStripAt(uint32_t(withStripAt(0).size()));
  file.insert(file.end(), strip.begin(), strip.end());
  return file;
}

// Code words used below (width 8): white 3 1000, white 5 1100, white 8
// 10011, white 9 10100, white 0 00110101; black 2 11, black 3 10, black 8
// 000101; end of line 000000000001; two-dimensional modes V0 1, VR1 011,
// VR3 0000011, H 001, P 0001.
TEST_F(Fax, HandMadeStreams) {
  const std::string eol = "000000000001 ";
  struct Case {
    const char* what;
    uint16_t compression;
    uint32_t options;
    uint32_t height;
    std::string bits;
    int16_t result;
    Bytes rows;  // one byte a row, when the result is ResultOk
  };
  const Case cases[] = {
      {"modified Huffman, lines on byte boundaries", 2, 0, 2, "1000 11 1000 000000 10011 0000000", ResultOk,
       {0x18, 0x00}},
      {"Group 3 with end-of-line codes", 3, 0, 2, eol + "1000 11 1000" + eol + "00110101 000101", ResultOk,
       {0x18, 0xFF}},
      {"Group 3 without end-of-line codes", 3, 0, 2, "1000 11 1000 00110101 000101", ResultOk, {0x18, 0xFF}},
      {"Group 3, bits before a line's code passed over", 3, 0, 2,
       eol + "1000 11 1000 0110 0001" + eol + "00110101 000101", ResultOk, {0x18, 0xFF}},
      {"Group 3, no code after damage", 3, 0, 2, eol + "1000 11 1000 0110 1111 0000 1111", ResultBrokenData, {}},
      {"Group 3 with fill before the codes", 3, 4, 2,
       "0000 " + eol + "1000 11 1000 0000000" + eol + "1100 10", ResultOk, {0x18, 0x07}},
      {"Group 3 ending in RTC", 3, 0, 1, eol + "10011" + eol + eol + eol + eol + eol + eol, ResultOk, {0x00}},
      {"Group 3 two-dimensional, tag bits", 3, 1, 3,
       eol + "1 1000 11 1000" + eol + "0 011 011 1" + eol + "0 1 1 1", ResultOk, {0x18, 0x0C, 0x0C}},
      {"Group 4", 4, 0, 3, "001 1000 11 1  1 1 1  011 011 1", ResultOk, {0x18, 0x18, 0x0C}},
      {"Group 4 pass mode", 4, 0, 2, "001 1000 11 1  0001 1", ResultOk, {0x18, 0x00}},
      {"Group 4 line beginning black", 4, 0, 1, "001 00110101 11 1", ResultOk, {0xC0}},
      {"uncompressed mode, two-dimensional", 4, 2, 1, "0000001111 1111", ResultUnknownFormat, {}},
      {"uncompressed mode, one-dimensional", 3, 2, 1, eol + "000000001111 1111", ResultUnknownFormat, {}},
      {"line too long", 2, 0, 1, "10100 0000", ResultBrokenData, {}},
      {"line too short", 3, 0, 2, eol + "1100" + eol + "10011", ResultBrokenData, {}},
      {"RTC before the last row", 3, 0, 3, eol + "10011" + eol + eol + eol + eol + eol + eol, ResultBrokenData,
       {}},
      {"no code", 4, 0, 1, "0000000 1111 1111", ResultBrokenData, {}},
      {"vertical mode past the line", 4, 0, 1, "0000011 1111", ResultBrokenData, {}},
      {"vertical mode left of a0", 4, 0, 2, "001 1000 11 1  1 0000010", ResultBrokenData, {}},
      {"data ends inside a line", 4, 0, 1, "001 1000", ResultBrokenData, {}},
      {"data ends before the last row", 2, 0, 3, "10011 000 10011 000", ResultBrokenData, {}},
      {"make-up code past the line", 2, 0, 1, "11011 0000", ResultBrokenData, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Decoded got = decode(faxFile(c.compression, c.options, 8, c.height, packBits(c.bits)));
    ASSERT_EQ(got.result, c.result);
    if (c.result != ResultOk) continue;
    for (uint32_t y = 0; y < c.height; ++y) EXPECT_EQ(got.picture.rows[y][0], c.rows[y]) << "row " << y;
  }
}

// Fax data codes white and black runs, and without a PhotometricInterpretation
// white is 0 (as libtiff shows it); a given tag still decides.
TEST_F(Fax, WithoutPhotometricWhiteIsZero) {
  const Bytes strip = packBits("1000 11 1000");
  const Bytes whiteFirst = {255, 255, 255, 0, 0, 0, 0, 0}, blackFirst = {0, 0, 0, 0, 255, 255, 255, 0};
  for (uint16_t compression : {2, 3, 4}) {
    SCOPED_TRACE(compression);
    const Bytes bits = compression == 4 ? packBits("001 1000 11 1") : strip;
    const Bytes absent = testing_support::tiffFile(
        false, {{256, 3, {8}}, {257, 3, {1}}, {258, 3, {1}}, {259, 3, {compression}}}, {bits});
    const Decoded got = decode(absent);
    ASSERT_EQ(got.result, ResultOk);
    EXPECT_EQ(got.colours, whiteFirst);
    EXPECT_EQ(got.picture.rows[0][0], 0x18);
    const Decoded given = decode(faxFile(compression, 0, 8, 1, bits, 1, 1));
    ASSERT_EQ(given.result, ResultOk);
    EXPECT_EQ(given.colours, blackFirst);
  }
}

TEST_F(Fax, OnlyBilevelPicturesAreDecoded) {
  const Bytes strip = packBits("10011");
  struct Case {
    const char* what;
    Bytes file;
  };
  const Case cases[] = {
      {"8-bit grey", faxFile(4, 0, 8, 1, strip, 8, 1)},
      {"palette", faxFile(4, 0, 8, 1, strip, 1, 3)},
      {"RGB", testing_support::tiffFile(false, {{256, 3, {8}}, {257, 3, {1}}, {258, 3, {1, 1, 1}}, {259, 3, {3}},
                                                 {262, 3, {2}}},
                                        {strip})},
      {"Group 3 tiles wider than a line can be",
       testing_support::tiffFile(false, {{256, 3, {8}}, {257, 3, {1}}, {258, 3, {1}}, {259, 3, {3}}, {262, 3, {0}},
                                         {322, 4, {0x100000}}, {323, 4, {16}}, {324, 4, {8}}, {325, 4, {1}}},
                                 {strip})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decode(c.file).result, ResultUnknownFormat);
  }
}

// ---------------------------------------------------------------------------
// The fax pages of the conformance folder.

// FNV-1a of the rows, for pages no reference decoder here reads.
uint32_t rowsHash(const Picture& p) {
  uint32_t h = 2166136261u;
  for (const Bytes& row : p.rows)
    for (uint8_t b : row) h = (h ^ b) * 16777619u;
  return h;
}

TEST_F(Fax, ConformancePages) {
  if (testing_support::conformanceDir().empty()) GTEST_SKIP() << "no conformance corpus";
  const std::string dir = testing_support::conformanceDir() + "/thirdparty/tiff/";
  // A Group 4 page, which libtiff reads; a Group 3 page (a letter with a
  // heading, a bar pattern and a paragraph) without end-of-line codes,
  // which libtiff cannot read: its rows by checksum; a Group 3 picture of
  // single-pixel runs, which this libtiff refuses ("buffer overflow"):
  // alternate pixels, the first row beginning black.
  struct Case {
    const char* file;
    uint32_t hash;            // of the rows, when not 0
    std::vector<Bytes> rows;  // when not empty
  };
  const Case cases[] = {
      {"libtiff_testfax4.tiff", 0, {}},
      {"libtiff_testfax3_bug54_1dnoEOL.tif", 0x011bc3aa, {}},
      {"libtiff_testfax3_bug_513.tiff", 0, {Bytes(4, 0xAA), Bytes(4, 0x55)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = dir + c.file;
    const Bytes file = testing_support::readFile(path);
    if (file.empty()) GTEST_SKIP() << path << " missing";
    // Through a file too: the data then comes in pieces of the stream's
    // buffer.
    const Decoded got = decode(file);
    ASSERT_EQ(got.result, ResultOk);
    const Decoded fromFile = decode(file, path);
    ASSERT_EQ(fromFile.result, ResultOk);
    EXPECT_EQ(fromFile.picture.rows, got.picture.rows);
    if (c.hash != 0) {
      EXPECT_EQ(rowsHash(got.picture), c.hash);
    } else if (!c.rows.empty()) {
      EXPECT_EQ(got.picture.rows, c.rows);
    } else {
      bool read = false;
      const Picture want = readWithLibtiff(path, &read);
      ASSERT_TRUE(read);
      expectSamePicture(got.picture, want);
    }
  }
}

}  // namespace
