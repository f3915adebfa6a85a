// Kelvra, the TIFF filter: pictures written by libtiff at test time and read
// back by libtiff are the reference for every layout the filter decodes;
// small hand-made files cover the tag rules, the refusals and damage.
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
using testing_support::LoadedModule;
using testing_support::TiffField;

// A decoded picture: header, colour table and rows (bottom-up, padded).
struct Dib {
  int16_t result = -99;
  BitmapInfoHeader header{};
  Bytes colours;
  Bytes rows;
};

class TiffModule : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(m_.loaded()) << m_.error(); live_ = PlatformLiveBlocks(); }
  void TearDown() override { EXPECT_EQ(PlatformLiveBlocks(), live_) << "blocks were left behind"; }

  Dib decode(const Bytes& file, ProgressCallback progress = nullptr, intptr_t user = 0) {
    Dib d;
    uint16_t info = 0, bits = 0;
    d.result = m_.getPicture(reinterpret_cast<const char*>(file.data()), static_cast<int32_t>(file.size()),
                             InputKindMemory, &info, &bits, progress, user);
    if (d.result != ResultOk) {
      EXPECT_EQ(info, 0);
      EXPECT_EQ(bits, 0);
      return d;
    }
    Bytes head = testing_support::blockBytes(info);
    std::memcpy(&d.header, head.data(), sizeof d.header);
    d.colours.assign(head.begin() + 40, head.end());
    d.rows = testing_support::blockBytes(bits);
    d.rows.resize(d.rows.size() - 4);
    testing_support::freeHandle(info);
    testing_support::freeHandle(bits);
    return d;
  }
  int16_t info(const Bytes& file, PictureInfo* out) {
    *out = PictureInfo{};
    return m_.getPictureInfo(reinterpret_cast<const char*>(file.data()), static_cast<int32_t>(file.size()),
                             InputKindMemory, out);
  }

  LoadedModule m_{"kelvra"};
  uint32_t live_ = 0;
};

// ---------------------------------------------------------------------------
// Pictures written and read back by libtiff.

struct Layout {
  const char* name;
  uint32_t width, height;
  uint16_t samples, bits, photometric, planar, compression;
  uint32_t rowsPerStrip;          // 0 with tiles
  uint32_t tileWidth, tileLength; // 0 for strips
  uint16_t fillOrder, predictor;
  bool bigEndian;
};

// Sample s of pixel (x, y): smooth runs with some noise, so that LZW finds
// both long and short strings.
uint32_t sampleAt(const Layout& l, uint32_t x, uint32_t y, uint32_t s) {
  const uint32_t max = l.bits == 16 ? 0xFFFF : (1u << l.bits) - 1;
  uint32_t v = (x / 3 + 2 * y + 70 * s) ^ ((x * 2654435761u + y * 40503u) >> 29);
  if (l.bits == 16) v = v * 2311 + s;
  return v & max;
}

// Packs the samples of one row of one plane (all planes when chunky) the
// way TIFF stores them, most significant bits first.
Bytes packRow(const Layout& l, uint32_t y, uint32_t plane, uint32_t x0, uint32_t width) {
  const bool chunky = l.planar == 1;
  const uint32_t per = chunky ? l.samples : 1;
  Bytes out;
  uint32_t acc = 0, bits = 0;
  for (uint32_t x = x0; x < x0 + width; ++x)
    for (uint32_t s = 0; s < per; ++s) {
      const uint32_t v = x < l.width && y < l.height ? sampleAt(l, x, y, chunky ? s : plane) : 0;
      if (l.bits == 16) {
        out.push_back(static_cast<uint8_t>(v));  // native (little-endian) order for libtiff
        out.push_back(static_cast<uint8_t>(v >> 8));
        continue;
      }
      acc = acc << l.bits | v;
      bits += l.bits;
      if (bits == 8) out.push_back(static_cast<uint8_t>(acc)), acc = bits = 0;
    }
  if (bits > 0) out.push_back(static_cast<uint8_t>(acc << (8 - bits)));
  return out;
}

std::vector<uint16_t> colourMap(int entries) {
  std::vector<uint16_t> map(3 * entries);
  for (int i = 0; i < entries; ++i) {
    map[i] = static_cast<uint16_t>(i * 997 * 7);
    map[entries + i] = static_cast<uint16_t>(65535 - i * 251);
    map[2 * entries + i] = static_cast<uint16_t>(i * 40000 / entries + 77);
  }
  return map;
}

Bytes writeWithLibtiff(const Layout& l, const std::string& path) {
  TIFF* t = TIFFOpen(path.c_str(), l.bigEndian ? "wb" : "wl");
  if (t == nullptr) return {};
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, l.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, l.height);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, l.samples);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, l.bits);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, l.photometric);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, l.planar);
  TIFFSetField(t, TIFFTAG_COMPRESSION, l.compression);
  if (l.fillOrder != 0) TIFFSetField(t, TIFFTAG_FILLORDER, l.fillOrder);
  if (l.predictor != 0) TIFFSetField(t, TIFFTAG_PREDICTOR, l.predictor);
  if (l.photometric == PHOTOMETRIC_RGB && l.samples == 4) {
    const uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, extra);
  }
  if (l.photometric == PHOTOMETRIC_PALETTE) {
    std::vector<uint16_t> map = colourMap(1 << l.bits);
    TIFFSetField(t, TIFFTAG_COLORMAP, map.data(), map.data() + (1 << l.bits), map.data() + 2 * (1 << l.bits));
  }
  const uint32_t planes = l.planar == 1 ? 1 : l.samples;
  bool ok = true;
  if (l.tileWidth != 0) {
    TIFFSetField(t, TIFFTAG_TILEWIDTH, l.tileWidth);
    TIFFSetField(t, TIFFTAG_TILELENGTH, l.tileLength);
    for (uint32_t p = 0; p < planes; ++p)
      for (uint32_t y = 0; y < l.height; y += l.tileLength)
        for (uint32_t x = 0; x < l.width; x += l.tileWidth) {
          Bytes tile;
          for (uint32_t r = 0; r < l.tileLength; ++r) {
            Bytes row = packRow(l, y + r, p, x, l.tileWidth);
            tile.insert(tile.end(), row.begin(), row.end());
          }
          ok &= TIFFWriteTile(t, tile.data(), x, y, 0, static_cast<uint16_t>(p)) > 0;
        }
  } else {
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, l.rowsPerStrip);
    for (uint32_t p = 0; p < planes; ++p)
      for (uint32_t y = 0; y < l.height; ++y) {
        Bytes row = packRow(l, y, p, 0, l.width);
        ok &= TIFFWriteScanline(t, row.data(), y, static_cast<uint16_t>(p)) == 1;
      }
  }
  TIFFClose(t);
  return ok ? testing_support::readFile(path) : Bytes{};
}

// What libtiff reads back, as the bitmap the filter is to produce: sample
// rows from TIFFReadScanline (strips) or TIFFReadTile (tiles), turned into
// bottom-up rows and a colour table by the filter's rules.
Dib expectedFromLibtiff(const Layout& l, const std::string& path) {
  Dib d;
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (t == nullptr) return d;
  const uint32_t planes = l.planar == 1 ? 1 : l.samples;
  const uint32_t per = l.planar == 1 ? l.samples : 1;
  const uint32_t rowBytesIn = (l.width * per * l.bits + 7) / 8;
  std::vector<Bytes> rows(l.height * planes, Bytes(rowBytesIn));
  if (TIFFIsTiled(t)) {
    Bytes tile(TIFFTileSize(t));
    const uint32_t tileRow = (l.tileWidth * per * l.bits + 7) / 8;
    for (uint32_t p = 0; p < planes; ++p)
      for (uint32_t y = 0; y < l.height; y += l.tileLength)
        for (uint32_t x = 0; x < l.width; x += l.tileWidth) {
          TIFFReadTile(t, tile.data(), x, y, 0, static_cast<uint16_t>(p));
          const uint32_t at = x * per * l.bits / 8;
          for (uint32_t r = 0; r < l.tileLength && y + r < l.height; ++r) {
            const uint32_t n = std::min(tileRow, rowBytesIn - at);
            std::memcpy(rows[p * l.height + y + r].data() + at, tile.data() + r * tileRow, n);
          }
        }
  } else {
    for (uint32_t p = 0; p < planes; ++p)
      for (uint32_t y = 0; y < l.height; ++y)
        TIFFReadScanline(t, rows[p * l.height + y].data(), y, static_cast<uint16_t>(p));
  }
  TIFFClose(t);

  const bool colour = l.samples >= 3;
  const uint16_t outBits = colour || l.bits == 16 ? 24 : l.bits;
  const uint32_t stride = (l.width * outBits + 31) / 32 * 4;
  d.result = ResultOk;
  d.header.biBitCount = outBits;
  d.rows.assign(stride * l.height, 0);
  auto sample = [&](uint32_t x, uint32_t y, uint32_t s) -> uint32_t {
    const Bytes& row = rows[(l.planar == 1 ? 0 : s) * l.height + y];
    const uint32_t i = l.planar == 1 ? x * l.samples + s : x;
    return row[i];
  };
  for (uint32_t y = 0; y < l.height; ++y) {
    uint8_t* out = d.rows.data() + (l.height - 1 - y) * stride;
    if (!colour && l.bits == 16) {
      for (uint32_t x = 0; x < l.width; ++x) {
        const uint32_t v = rows[y][2 * x] | rows[y][2 * x + 1] << 8;
        out[3 * x] = static_cast<uint8_t>((v & 31) << 3 | (v >> 2 & 7));
        out[3 * x + 1] = static_cast<uint8_t>((v >> 10 & 31) << 3 | (v >> 12 & 7));
        out[3 * x + 2] = static_cast<uint8_t>((v >> 5 & 31) << 3 | (v >> 7 & 7));
      }
    } else if (!colour) {
      std::memcpy(out, rows[y].data(), rowBytesIn);
    } else {
      for (uint32_t x = 0; x < l.width; ++x) {
        uint32_t r = sample(x, y, 0), g = sample(x, y, 1), b = sample(x, y, 2);
        if (l.photometric == PHOTOMETRIC_SEPARATED) r = 255 - r, g = 255 - g, b = 255 - b;
        out[3 * x] = static_cast<uint8_t>(b), out[3 * x + 1] = static_cast<uint8_t>(g),
                out[3 * x + 2] = static_cast<uint8_t>(r);
      }
    }
  }
  if (outBits <= 8) {
    const uint32_t n = 1u << outBits;
    std::vector<uint16_t> map = colourMap(static_cast<int>(n));
    for (uint32_t i = 0; i < n; ++i) {
      uint8_t r, g, b;
      if (l.photometric == PHOTOMETRIC_PALETTE) {
        r = static_cast<uint8_t>(map[i] >> 8), g = static_cast<uint8_t>(map[n + i] >> 8),
        b = static_cast<uint8_t>(map[2 * n + i] >> 8);
      } else {
        const uint32_t k = l.photometric == PHOTOMETRIC_MINISWHITE ? n - 1 - i : i;
        r = g = b = static_cast<uint8_t>(255 * k / (n - 1));
      }
      d.colours.insert(d.colours.end(), {b, g, r, 0});
    }
  }
  return d;
}

constexpr uint16_t kNone = COMPRESSION_NONE, kLzw = COMPRESSION_LZW;
constexpr uint16_t kWhite = PHOTOMETRIC_MINISWHITE, kBlack = PHOTOMETRIC_MINISBLACK, kRgb = PHOTOMETRIC_RGB,
                   kPalette = PHOTOMETRIC_PALETTE, kCmyk = PHOTOMETRIC_SEPARATED;

// name, width, height, samples, bits, photometric, planar, compression,
// rows per strip, tile width and length, fill order, predictor, big-endian
const Layout kLayouts[] = {
    {"Grey1White", 61, 23, 1, 1, kWhite, 1, kNone, 5, 0, 0, 0, 0, false},
    {"Grey1BlackLzwBig", 77, 19, 1, 1, kBlack, 1, kLzw, 4, 0, 0, 0, 0, true},
    {"Grey1FillOrder2", 45, 12, 1, 1, kWhite, 1, kNone, 12, 0, 0, 2, 0, false},
    {"Grey1FillOrder2Lzw", 45, 12, 1, 1, kBlack, 1, kLzw, 3, 0, 0, 2, 0, true},
    {"Grey2", 33, 17, 1, 2, kBlack, 1, kNone, 7, 0, 0, 0, 0, true},
    {"Grey4WhiteLzw", 50, 21, 1, 4, kWhite, 1, kLzw, 6, 0, 0, 0, 0, false},
    {"Grey8", 31, 29, 1, 8, kBlack, 1, kNone, 1, 0, 0, 0, 0, false},
    {"Grey8LzwPredictorBig", 131, 40, 1, 8, kBlack, 1, kLzw, 9, 0, 0, 0, 2, true},
    {"Grey8FillOrder2Lzw", 40, 10, 1, 8, kBlack, 1, kLzw, 10, 0, 0, 2, 0, false},
    {"Grey16", 21, 9, 1, 16, kBlack, 1, kNone, 4, 0, 0, 0, 0, false},
    {"Grey16BigLzw", 21, 9, 1, 16, kBlack, 1, kLzw, 4, 0, 0, 0, 0, true},
    {"Palette4", 39, 15, 1, 4, kPalette, 1, kLzw, 15, 0, 0, 0, 0, true},
    {"Palette8", 70, 33, 1, 8, kPalette, 1, kNone, 8, 0, 0, 0, 0, false},
    {"RgbChunky", 97, 41, 3, 8, kRgb, 1, kNone, 10, 0, 0, 0, 0, false},
    {"RgbChunkyLzwBig", 97, 41, 3, 8, kRgb, 1, kLzw, 41, 0, 0, 0, 0, true},
    {"RgbChunkyLzwPredictor", 250, 60, 3, 8, kRgb, 1, kLzw, 7, 0, 0, 0, 2, false},
    {"RgbPlanar", 55, 27, 3, 8, kRgb, 2, kNone, 9, 0, 0, 0, 0, true},
    {"RgbPlanarLzwPredictor", 55, 27, 3, 8, kRgb, 2, kLzw, 4, 0, 0, 0, 2, false},
    {"Rgba", 38, 20, 4, 8, kRgb, 1, kLzw, 6, 0, 0, 0, 2, false},
    {"RgbaPlanar", 38, 20, 4, 8, kRgb, 2, kNone, 20, 0, 0, 0, 0, true},
    {"Cmyk", 44, 18, 4, 8, kCmyk, 1, kNone, 5, 0, 0, 0, 0, false},
    {"CmykPlanarLzw", 44, 18, 4, 8, kCmyk, 2, kLzw, 5, 0, 0, 0, 0, true},
    {"TilesRgbPartial", 100, 70, 3, 8, kRgb, 1, kLzw, 0, 64, 32, 0, 2, false},
    {"TilesPlanarBig", 70, 50, 3, 8, kRgb, 2, kNone, 0, 32, 16, 0, 0, true},
    {"TilesGrey1", 81, 40, 1, 1, kWhite, 1, kNone, 0, 32, 16, 0, 0, false},
    {"TilesGrey8LzwPredictor", 90, 35, 1, 8, kBlack, 1, kLzw, 0, 16, 16, 0, 2, true},
    {"TilesPalette4", 50, 20, 1, 4, kPalette, 1, kLzw, 0, 32, 16, 0, 0, false},
};

class TiffLibtiff : public TiffModule, public testing::WithParamInterface<Layout> {};

TEST_P(TiffLibtiff, DecodesAsLibtiffReadsIt) {
  const Layout& l = GetParam();
  testing_support::TempDir dir;
  const std::string path = dir.file("picture.tif");
  const Bytes file = writeWithLibtiff(l, path);
  ASSERT_FALSE(file.empty()) << "libtiff could not write the picture";
  const Dib want = expectedFromLibtiff(l, path);
  ASSERT_EQ(want.result, ResultOk);
  const Dib got = decode(file);
  ASSERT_EQ(got.result, ResultOk);
  EXPECT_EQ(+got.header.biWidth, int32_t(l.width));
  EXPECT_EQ(+got.header.biHeight, int32_t(l.height));
  EXPECT_EQ(+got.header.biBitCount, +want.header.biBitCount);
  EXPECT_EQ(got.colours, want.colours);
  // The padding of each row is not part of the picture.
  const uint32_t stride = (l.width * want.header.biBitCount + 31) / 32 * 4;
  const uint32_t used = (l.width * want.header.biBitCount + 7) / 8;
  ASSERT_EQ(got.rows.size(), want.rows.size());
  for (uint32_t y = 0; y < l.height; ++y) {
    const auto* a = got.rows.data() + y * stride;
    const auto* b = want.rows.data() + y * stride;
    uint32_t n = used;
    uint8_t lastMask = 0xFF;
    if (want.header.biBitCount < 8 && (l.width * want.header.biBitCount) % 8 != 0) {
      --n;
      lastMask = static_cast<uint8_t>(0xFF << (8 - (l.width * want.header.biBitCount) % 8));
    }
    ASSERT_EQ(Bytes(a, a + n), Bytes(b, b + n)) << "bitmap row " << y;
    if (n < used) ASSERT_EQ(a[n] & lastMask, b[n] & lastMask) << "bitmap row " << y;
  }
  PictureInfo pi;
  ASSERT_EQ(info(file, &pi), ResultOk);
  EXPECT_EQ(pi.width, int32_t(l.width));
  EXPECT_EQ(pi.height, int32_t(l.height));
  EXPECT_EQ(pi.bitsPerPixel, l.samples == 1 ? l.bits : 24);
}

void PrintTo(const Layout& l, std::ostream* os) { *os << l.name; }

INSTANTIATE_TEST_SUITE_P(Layouts, TiffLibtiff, testing::ValuesIn(kLayouts),
                         [](const testing::TestParamInfo<Layout>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Hand-made files.

constexpr uint16_t kShort = 3, kLong = 4;

// An 8-bit grey picture of one strip.
Bytes greyStrip(uint32_t width, uint32_t height, const Bytes& strip, uint16_t compression = 1,
                std::vector<TiffField> more = {}, bool big = false) {
  std::vector<TiffField> f = {{256, kShort, {width}}, {257, kShort, {height}}, {258, kShort, {8}},
                              {259, kShort, {compression}}, {262, kShort, {1}}};
  f.insert(f.end(), more.begin(), more.end());
  return testing_support::tiffFile(big, f, {strip});
}

class TiffTags : public TiffModule {};

TEST_F(TiffTags, ByteOrdersAndValueRulesGiveTheSameInfo) {
  struct Case {
    std::vector<TiffField> fields;
    int32_t width, height;
    uint16_t bits;
  };
  const Case cases[] = {
      {{{256, kShort, {300}}, {257, kLong, {70000}}, {258, kShort, {8, 8, 8}}}, 300, 70000, 24},
      {{{256, 1, {200}}, {257, kShort, {9}}, {258, kShort, {4}}}, 200, 9, 4},
      {{{256, kLong, {5}}, {257, 8, {7}}}, 5, 7, 1},  // neither tag 258 nor 277: depth 1
      {{{256, kShort, {5}}, {257, kShort, {7}}, {277, kShort, {3}}}, 5, 7, 3},
      {{{256, kShort, {5, 6}}, {257, kShort, {7}}, {258, kShort, {8}}}, 0, 7, 8},  // two values: 0
  };
  for (const Case& c : cases)
    for (bool big : {false, true}) {
      SCOPED_TRACE(testing::Message() << "width " << c.width << (big ? " MM" : " II"));
      PictureInfo pi;
      ASSERT_EQ(info(testing_support::tiffFile(big, c.fields, {}), &pi), ResultOk);
      EXPECT_EQ(pi.width, c.width);
      EXPECT_EQ(pi.height, c.height);
      EXPECT_EQ(pi.bitsPerPixel, c.bits);
      EXPECT_EQ(pi.xDensity, 1);
      EXPECT_EQ(pi.textHandle, 0);
    }
}

TEST_F(TiffTags, RefusalsOfInfoAndPicture) {
  const Bytes strip(12, 7);
  struct Case {
    const char* what;
    Bytes file;
    int16_t info, picture;
  };
  Bytes notTiff = greyStrip(4, 3, strip);
  notTiff[2] = 43;
  Bytes outside = greyStrip(4, 3, strip);
  outside[7] = 0x70;  // IFD offset beyond the data
  // A strip whose last 5 bytes are the last of the file: 7 short.
  const std::vector<TiffField> cut = {{256, kShort, {4}}, {257, kShort, {3}}, {258, kShort, {8}}};
  auto cutAt = [&](uint32_t offset) {
    std::vector<TiffField> f = cut;
    f.push_back({273, kLong, {offset}});
    f.push_back({279, kLong, {12}});
    return testing_support::tiffFile(false, f, {});
  };
  const Bytes cutShort = cutAt(uint32_t(cutAt(0).size() - 5));
  const Bytes wide = testing_support::tiffFile(false, {{256, kLong, {70000}}, {257, kShort, {1}}, {258, kShort, {8}}},
                                               {Bytes(70000, 1)});
  const Case cases[] = {
      {"number after the byte order", notTiff, ResultUnknownFormat, ResultUnknownFormat},
      {"IFD outside the data", outside, ResultBrokenData, ResultBrokenData},
      {"277 disagrees with 258",
       testing_support::tiffFile(false, {{256, kShort, {4}}, {258, kShort, {8}}, {277, kShort, {3}}}, {strip}),
       ResultBrokenData, ResultBrokenData},
      {"byte counts disagree with offsets",
       testing_support::tiffFile(false, {{256, kShort, {4}}, {257, kShort, {3}}, {273, kLong, {8, 8}},
                                         {279, kLong, {6}}}, {strip}),
       ResultBrokenData, ResultBrokenData},
      {"JPEGProc 14", greyStrip(4, 3, strip, 1, {{512, kShort, {14}}}), ResultUnknownFormat, ResultUnknownFormat},
      {"PackBits", greyStrip(4, 3, strip, 32773), ResultOk, ResultUnknownFormat},
      {"CCITT", greyStrip(4, 3, strip, 2), ResultOk, ResultUnknownFormat},
      {"JPEG", greyStrip(4, 3, strip, 6), ResultOk, ResultUnknownFormat},
      {"new JPEG", greyStrip(4, 3, strip, 7), ResultOk, ResultUnknownFormat},
      {"photometric 8", greyStrip(4, 3, strip, 1, {{262, kShort, {8}}}), ResultOk, ResultUnknownFormat},
      {"3-bit grey", testing_support::tiffFile(false, {{256, kShort, {4}}, {257, kShort, {3}}, {258, kShort, {3}}},
                                               {strip}),
       ResultOk, ResultUnknownFormat},
      {"grey with two samples",
       testing_support::tiffFile(false, {{256, kShort, {4}}, {257, kShort, {3}}, {258, kShort, {8, 8}}}, {strip}),
       ResultOk, ResultUnknownFormat},
      {"RGB of two samples",
       testing_support::tiffFile(false, {{256, kShort, {4}}, {257, kShort, {3}}, {258, kShort, {8, 8}},
                                         {262, kShort, {2}}}, {strip}),
       ResultOk, ResultUnknownFormat},
      {"RGB of 16-bit samples",
       testing_support::tiffFile(false, {{256, kShort, {2}}, {257, kShort, {1}}, {258, kShort, {16, 16, 16}},
                                         {262, kShort, {2}}}, {strip}),
       ResultOk, ResultUnknownFormat},
      {"predictor 3", greyStrip(4, 3, strip, 5, {{317, kShort, {3}}}), ResultOk, ResultUnknownFormat},
      {"predictor 2 on 4-bit samples",
       testing_support::tiffFile(false, {{256, kShort, {8}}, {257, kShort, {3}}, {258, kShort, {4}},
                                         {259, kShort, {5}}, {317, kShort, {2}}}, {strip}),
       ResultOk, ResultUnknownFormat},
      {"no offsets", testing_support::tiffFile(false, {{256, kShort, {4}}, {257, kShort, {3}}, {258, kShort, {8}}}, {}),
       ResultOk, ResultBrokenData},
      {"too few offsets", greyStrip(4, 3, strip, 1, {{278, kShort, {2}}}), ResultOk, ResultBrokenData},
      {"strip offset outside the data",
       greyStrip(4, 3, strip, 1, {{273, kLong, {0x7FFFFFF0}}, {279, kLong, {12}}}), ResultOk, ResultBrokenData},
      {"strip cut short", cutShort, ResultOk, ResultReadError},
      {"width above 65,535", wide, ResultOk, ResultUnknownFormat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PictureInfo pi;
    EXPECT_EQ(info(c.file, &pi), c.info);
    EXPECT_EQ(decode(c.file).result, c.picture);
  }
}

// Sizes, colour tables and pixels that the rules fix exactly.
TEST_F(TiffTags, PixelRules) {
  // CMYK (0, 0, 0, 255) is white: the K sample is dropped. A strip that
  // ends early ends its segment, and chunky colour data goes on.
  Bytes cmyk = testing_support::tiffFile(
      false, {{256, kShort, {2}}, {257, kShort, {2}}, {258, kShort, {8, 8, 8, 8}}, {262, kShort, {5}}},
      {{0, 0, 0, 255, 10, 20, 30, 0, 1, 2, 3}});
  Dib d = decode(cmyk);
  ASSERT_EQ(d.result, ResultOk);
  // Bottom row first (never written: the data ended in its first pixel,
  // which is kept), then the top row.
  EXPECT_EQ(Bytes(d.rows.begin() + 8, d.rows.begin() + 14), (Bytes{255, 255, 255, 225, 235, 245}));
  EXPECT_EQ(Bytes(d.rows.begin(), d.rows.begin() + 3), (Bytes{252, 253, 254}));

  // A 16-bit sample becomes three bytes: bits 0-4, 10-14 and 5-9, widened.
  for (bool big : {false, true}) {
    const uint16_t v = 0x7C1F ^ 0x1234;
    const Bytes strip = big ? Bytes{uint8_t(v >> 8), uint8_t(v)} : Bytes{uint8_t(v), uint8_t(v >> 8)};
    Bytes f = testing_support::tiffFile(big, {{256, kShort, {1}}, {257, kShort, {1}}, {258, kShort, {16}}}, {strip});
    d = decode(f);
    ASSERT_EQ(d.result, ResultOk);
    EXPECT_EQ(+d.header.biBitCount, 24);
    auto widen = [](unsigned five) { return uint8_t(five << 3 | five >> 2); };
    EXPECT_EQ(Bytes(d.rows.begin(), d.rows.begin() + 3),
              (Bytes{widen(v & 31), widen(v >> 10 & 31), widen(v >> 5 & 31)}));
  }

  // Palette from a short map: entries past it are 0. 4-bit grey: 0, 17, ...
  d = decode(testing_support::tiffFile(
      true, {{256, kShort, {2}}, {257, kShort, {1}}, {258, kShort, {2}}, {262, kShort, {3}},
             {320, kShort, {0x1200, 0x3400, 0x5600, 0x7800, 0x9A00, 0xBC00}}},
      {{0x1B}}));
  ASSERT_EQ(d.result, ResultOk);
  EXPECT_EQ(d.colours, (Bytes{0x9A, 0x56, 0x12, 0, 0xBC, 0x78, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  d = decode(testing_support::tiffFile(false, {{256, kShort, {2}}, {257, kShort, {1}}, {258, kShort, {4}}}, {{0x1F}}));
  ASSERT_EQ(d.result, ResultOk);
  ASSERT_EQ(d.colours.size(), 64u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(d.colours[4 * i], 17 * i);

  // A second IFD is never read.
  Bytes two = greyStrip(1, 1, {0x42});
  two[two.size() - 4] = 8;
  d = decode(two);
  ASSERT_EQ(d.result, ResultOk);
  EXPECT_EQ(d.rows[0], 0x42);
}

struct ProgressLog {
  std::vector<std::pair<int, int>> calls;
};
int16_t logProgress(int16_t done, int16_t total, intptr_t user) {
  reinterpret_cast<ProgressLog*>(user)->calls.push_back({done, total});
  return 1;  // not heeded
}

TEST_F(TiffTags, ProgressByRowsOfStripsOrByTiles) {
  ProgressLog log;
  Bytes strips = testing_support::tiffFile(
      false, {{256, kShort, {100}}, {257, kShort, {10}}, {258, kShort, {8}}, {278, kShort, {4}}},
      {Bytes(400, 1), Bytes(400, 2), Bytes(200, 3)});
  Dib d = decode(strips, logProgress, reinterpret_cast<intptr_t>(&log));
  ASSERT_EQ(d.result, ResultOk);
  EXPECT_EQ(log.calls, (std::vector<std::pair<int, int>>{{0, 10}, {4, 10}, {8, 10}, {10, 10}}));
  EXPECT_EQ(d.rows[0], 3);
  EXPECT_EQ(d.rows[9 * 100], 1);

  log.calls.clear();
  Bytes left(64 * 64), right(64 * 64);
  for (size_t i = 0; i < left.size(); ++i) left[i] = uint8_t(i % 64), right[i] = uint8_t(100 + i % 64);
  Bytes tiles = testing_support::tiffFile(
      true, {{256, kShort, {100}}, {257, kShort, {64}}, {258, kShort, {8}}, {322, kShort, {64}},
             {323, kShort, {64}}, {324, kLong, {8, 8 + 4096}}, {325, kLong, {4096, 4096}}},
      {left, right});
  d = decode(tiles, logProgress, reinterpret_cast<intptr_t>(&log));
  ASSERT_EQ(d.result, ResultOk);
  EXPECT_EQ(log.calls, (std::vector<std::pair<int, int>>{{0, 100}, {64, 100}, {100, 100}}));
  for (uint32_t x = 0; x < 100; ++x) ASSERT_EQ(d.rows[x], x < 64 ? x : 100 + x - 64) << x;
}

TEST_F(TiffTags, CleanUnderAllocationAndLockFailures) {
  Bytes file = greyStrip(5, 3, testing_support::packLzwCodes({{256, 9}, {65, 9}, {66, 9}, {258, 9}, {257, 9}}), 5);
  uint16_t info = 0, bits = 0;
  testing_support::expectCleanUnderFailures(
      [&] {
        return m_.getPicture(reinterpret_cast<const char*>(file.data()), int32_t(file.size()), InputKindMemory,
                             &info, &bits, nullptr, 0);
      },
      [&] {
        testing_support::freeHandle(info);
        testing_support::freeHandle(bits);
      },
      {ResultNoMemory, ResultMemoryError});
}

// ---------------------------------------------------------------------------
// LZW: small streams with known bytes, and the fast decoder against the
// plain one.

class TiffLzw : public TiffModule {
 protected:
  // One strip of width x height bytes as GETPICTURE stores them, and in
  // `plain` what the plain decoder makes of the same bytes: the strip and
  // the rest of the file behind it, as the module reads on into them.
  Bytes decodeStrip(const Bytes& data, uint32_t width, uint32_t height, Bytes* plain = nullptr) {
    const Bytes file = greyStrip(width, height, data, 5);
    if (plain != nullptr) *plain = testing_support::plainTiffLzw(Bytes(file.begin() + 8, file.end()), width * height);
    const Dib d = decode(file);
    EXPECT_EQ(d.result, ResultOk);
    if (d.result != ResultOk) return {};
    const uint32_t stride = (width + 3) / 4 * 4;
    Bytes top;
    for (uint32_t y = 0; y < height; ++y) {
      const auto* row = d.rows.data() + (height - 1 - y) * stride;
      top.insert(top.end(), row, row + width);
    }
    return top;
  }
};

TEST_F(TiffLzw, KnownStreams) {
  using C = std::vector<testing_support::LzwCode>;
  std::vector<testing_support::LzwCode> growth = {{256, 9}, {1, 9}};
  for (int i = 0; i < 253; ++i) growth.push_back({uint16_t(i % 7), 9});
  growth.push_back({600, 10});  // above nextCode: one 0xFF
  growth.push_back({3, 10});
  growth.push_back({257, 10});
  Bytes afterGrowth(256, 0);
  for (int i = 0; i < 253; ++i) afterGrowth[1 + i] = uint8_t(i % 7);
  afterGrowth[0] = 1, afterGrowth[254] = 0xFF, afterGrowth[255] = 3;
  struct Case {
    const char* what;
    C codes;
    Bytes bytes;
  };
  const Case cases[] = {
      {"literals and a string", {{256, 9}, {65, 9}, {66, 9}, {258, 9}, {257, 9}}, {'A', 'B', 'A', 'B', 0, 0}},
      {"code equal to nextCode", {{256, 9}, {65, 9}, {258, 9}, {259, 9}, {257, 9}}, {'A', 'A', 'A', 'A', 'A', 'A'}},
      {"clear then end", {{256, 9}, {257, 9}, {65, 9}}, {0, 0, 0}},
      {"first code not a clear code", {{65, 9}, {66, 9}, {257, 9}}, {0, 0, 0}},
      {"second clear code read as a literal", {{256, 9}, {256, 9}, {256, 9}, {65, 9}, {257, 9}}, {0, 'A', 0, 0}},
      {"width grows at 511", growth, afterGrowth},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes data = testing_support::packLzwCodes(c.codes);
    EXPECT_EQ(testing_support::plainTiffLzw(data, c.bytes.size()), c.bytes);
    EXPECT_EQ(decodeStrip(data, uint32_t(c.bytes.size()), 1), c.bytes);
  }
}

// LZW strips made by libtiff from varied pictures, then damaged: bytes
// flipped, cut short, runs of random codes spliced in (forward links,
// chains that loop), decoded by both and compared byte for byte.
TEST_F(TiffLzw, FastRouteMatchesPlainDecoder) {
  testing_support::TempDir dir;
  std::vector<Bytes> strips;
  const uint32_t width = 173, height = 61;
  for (int kind = 0; kind < 4; ++kind) {
    const std::string path = dir.file("s.tif");
    TIFF* t = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, 1);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, height);
    Bytes picture = testing_support::randomBytes(width * height, 40 + kind);
    for (size_t i = 0; i < picture.size(); ++i)
      if (kind == 0) picture[i] = 9;                      // one long run: the longest strings
      else if (kind == 1) picture[i] = uint8_t(i / 50);   // long runs
      else if (kind == 2) picture[i] &= 3;                // few values: table fills, clear codes
    ASSERT_EQ(TIFFWriteEncodedStrip(t, 0, picture.data(), tmsize_t(picture.size())), tmsize_t(picture.size()));
    TIFFClose(t);
    t = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(t, nullptr);
    Bytes raw(TIFFRawStripSize(t, 0));
    TIFFReadRawStrip(t, 0, raw.data(), tmsize_t(raw.size()));
    TIFFClose(t);
    ASSERT_EQ(testing_support::plainTiffLzw(raw, picture.size()), picture) << "the plain decoder itself";
    strips.push_back(raw);
  }
  std::mt19937 random(5);
  std::vector<Bytes> damaged = strips;
  for (const Bytes& s : strips)
    for (int round = 0; round < 12; ++round) {
      Bytes d = s;
      const int flips = 1 + round % 4;
      for (int f = 0; f < flips; ++f) d[random() % d.size()] ^= uint8_t(1 + random() % 255);
      if (round % 3 == 1) d.resize(d.size() * (random() % 100) / 100);
      if (round % 3 == 2) {
        const Bytes codes = testing_support::randomBytes(40 + random() % 400, uint32_t(random()));
        d.insert(d.begin() + long(random() % d.size()), codes.begin(), codes.end());
      }
      damaged.push_back(d);
    }
  for (size_t i = 0; i < damaged.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "strip " << i);
    Bytes plain;
    const Bytes fast = decodeStrip(damaged[i], width, height, &plain);
    ASSERT_EQ(fast, plain);
  }
}

}  // namespace
