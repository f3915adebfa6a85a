// Kelvra, the TIFF filter: pictures written by libtiff at test time and read
// back by libtiff are the reference for every layout the filter decodes;
// small hand-made files cover the tag rules, the refusals and damage.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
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
  const bool packed = l.samples == 1 && l.bits == 16 && l.photometric == PHOTOMETRIC_RGB;
  const uint16_t outBits = colour || packed ? 24 : l.bits == 16 ? 8 : l.bits;
  const uint32_t stride = (l.width * outBits + 31) / 32 * 4;
  d.result = ResultOk;
  d.header.biBitCount = outBits;
  d.rows.assign(stride * l.height, 0);
  // 16-bit samples: libtiff hands them over in the machine's (little-endian)
  // order; the filter keeps their most significant byte.
  auto sample = [&](uint32_t x, uint32_t y, uint32_t s) -> uint32_t {
    const Bytes& row = rows[(l.planar == 1 ? 0 : s) * l.height + y];
    const uint32_t i = l.planar == 1 ? x * l.samples + s : x;
    return l.bits == 16 ? row[2 * i + 1] : row[i];
  };
  for (uint32_t y = 0; y < l.height; ++y) {
    uint8_t* out = d.rows.data() + (l.height - 1 - y) * stride;
    if (!colour && l.bits == 16 && !packed) {
      for (uint32_t x = 0; x < l.width; ++x) out[x] = rows[y][2 * x + 1];
    } else if (packed) {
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
        if (l.photometric == PHOTOMETRIC_SEPARATED) {
          const uint32_t k = l.samples >= 4 ? sample(x, y, 3) : 0;
          r = (255 - r) * (255 - k) / 255, g = (255 - g) * (255 - k) / 255, b = (255 - b) * (255 - k) / 255;
        }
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

constexpr uint16_t kNone = COMPRESSION_NONE, kLzw = COMPRESSION_LZW, kPackBits = COMPRESSION_PACKBITS,
                   kZip = COMPRESSION_ADOBE_DEFLATE, kOldZip = COMPRESSION_DEFLATE;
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
    {"RgbChunkyNarrow", 5, 9, 3, 8, kRgb, 1, kNone, 4, 0, 0, 0, 0, false},
    {"RgbChunkyLzwOneLargeStrip", 300, 200, 3, 8, kRgb, 1, kLzw, 200, 0, 0, 0, 0, false},
    {"RgbChunkyLzwBig", 97, 41, 3, 8, kRgb, 1, kLzw, 41, 0, 0, 0, 0, true},
    {"RgbChunkyLzwPredictor", 250, 60, 3, 8, kRgb, 1, kLzw, 7, 0, 0, 0, 2, false},
    {"RgbPlanar", 55, 27, 3, 8, kRgb, 2, kNone, 9, 0, 0, 0, 0, true},
    {"RgbPlanarLzwPredictor", 55, 27, 3, 8, kRgb, 2, kLzw, 4, 0, 0, 0, 2, false},
    {"Rgba", 38, 20, 4, 8, kRgb, 1, kLzw, 6, 0, 0, 0, 2, false},
    {"RgbaPlanar", 38, 20, 4, 8, kRgb, 2, kNone, 20, 0, 0, 0, 0, true},
    {"Cmyk", 44, 18, 4, 8, kCmyk, 1, kNone, 5, 0, 0, 0, 0, false},
    {"CmykPlanarLzw", 44, 18, 4, 8, kCmyk, 2, kLzw, 5, 0, 0, 0, 0, true},
    {"TilesRgbPartial", 100, 70, 3, 8, kRgb, 1, kLzw, 0, 64, 32, 0, 2, false},
    {"TilesRgbPartialPlain", 100, 70, 3, 8, kRgb, 1, kNone, 0, 64, 32, 0, 0, true},
    {"TilesPlanarBig", 70, 50, 3, 8, kRgb, 2, kNone, 0, 32, 16, 0, 0, true},
    {"TilesGrey1", 81, 40, 1, 1, kWhite, 1, kNone, 0, 32, 16, 0, 0, false},
    {"TilesGrey8LzwPredictor", 90, 35, 1, 8, kBlack, 1, kLzw, 0, 16, 16, 0, 2, true},
    {"TilesPalette4", 50, 20, 1, 4, kPalette, 1, kLzw, 0, 32, 16, 0, 0, false},
    // PackBits and Deflate, each in strips and tiles, chunky and planar,
    // both byte orders and fill order 2.
    {"PackBitsGrey1", 61, 23, 1, 1, kWhite, 1, kPackBits, 5, 0, 0, 0, 0, false},
    {"PackBitsGrey8FillOrder2Big", 31, 29, 1, 8, kBlack, 1, kPackBits, 4, 0, 0, 2, 0, true},
    {"PackBitsRgbChunky", 97, 41, 3, 8, kRgb, 1, kPackBits, 10, 0, 0, 0, 0, false},
    {"PackBitsRgbPlanarBig", 55, 27, 3, 8, kRgb, 2, kPackBits, 9, 0, 0, 0, 0, true},
    {"PackBitsTilesPalette4", 50, 20, 1, 4, kPalette, 1, kPackBits, 0, 32, 16, 0, 0, false},
    {"PackBitsTilesRgbPlanar", 70, 50, 3, 8, kRgb, 2, kPackBits, 0, 32, 16, 0, 0, true},
    {"DeflateGrey4White", 50, 21, 1, 4, kWhite, 1, kZip, 6, 0, 0, 0, 0, false},
    {"DeflateOldCodeGrey8Big", 131, 40, 1, 8, kBlack, 1, kOldZip, 9, 0, 0, 0, 2, true},
    {"DeflateGrey1FillOrder2", 45, 12, 1, 1, kBlack, 1, kZip, 3, 0, 0, 2, 0, false},
    {"DeflateRgbChunkyPredictor", 250, 60, 3, 8, kRgb, 1, kZip, 7, 0, 0, 0, 2, false},
    {"DeflateRgbOneLargeStripBig", 300, 200, 3, 8, kRgb, 1, kZip, 200, 0, 0, 0, 0, true},
    // Rows of 22 pixels: sixteen, four and two at a time into the picture.
    {"DeflateRgbChunkyWidth22", 22, 13, 3, 8, kRgb, 1, kZip, 5, 0, 0, 0, 0, false},
    {"DeflateRgbPlanarPredictor", 55, 27, 3, 8, kRgb, 2, kZip, 4, 0, 0, 0, 2, false},
    {"DeflateTilesRgbPartial", 100, 70, 3, 8, kRgb, 1, kZip, 0, 64, 32, 0, 2, true},
    {"DeflateTilesPlanarFillOrder2", 70, 50, 3, 8, kRgb, 2, kZip, 0, 32, 16, 2, 0, false},
    // 16 bits a sample: the most significant byte; predictor 2 at 16 bits.
    {"Grey16White", 21, 9, 1, 16, kWhite, 1, kZip, 4, 0, 0, 0, 0, true},
    {"Grey16Predictor", 40, 9, 1, 16, kBlack, 1, kLzw, 4, 0, 0, 0, 2, false},
    {"Grey16PredictorBig", 40, 9, 1, 16, kBlack, 1, kZip, 4, 0, 0, 0, 2, true},
    {"Rgb16Chunky", 33, 17, 3, 16, kRgb, 1, kNone, 5, 0, 0, 0, 0, false},
    {"Rgb16ChunkyPredictorBig", 33, 17, 3, 16, kRgb, 1, kLzw, 5, 0, 0, 0, 2, true},
    {"Rgb16PlanarTiles", 40, 20, 3, 16, kRgb, 2, kPackBits, 0, 16, 16, 0, 0, false},
    {"Rgba16", 20, 10, 4, 16, kRgb, 1, kZip, 10, 0, 0, 0, 2, true},
    {"Packed555", 21, 9, 1, 16, kRgb, 1, kNone, 4, 0, 0, 0, 0, true},
    // CMYK with K.
    {"Cmyk16", 20, 10, 4, 16, kCmyk, 1, kZip, 3, 0, 0, 0, 0, false},
    {"CmykPlanar16Big", 20, 10, 4, 16, kCmyk, 2, kNone, 3, 0, 0, 0, 0, true},
    {"CmykTilesPackBits", 40, 40, 4, 8, kCmyk, 1, kPackBits, 0, 16, 16, 0, 0, false},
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
    if (n < used) {
      ASSERT_EQ(a[n] & lastMask, b[n] & lastMask) << "bitmap row " << y;
    }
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
      {"LZMA", greyStrip(4, 3, strip, 34925), ResultOk, ResultUnknownFormat},
      {"Zstandard", greyStrip(4, 3, strip, 50000), ResultOk, ResultUnknownFormat},
      {"WebP", greyStrip(4, 3, strip, 50001), ResultOk, ResultUnknownFormat},
      {"LogLuv", greyStrip(4, 3, strip, 34676), ResultOk, ResultUnknownFormat},
      {"CCITT", greyStrip(4, 3, strip, 2), ResultOk, ResultUnknownFormat},
      {"signed samples", greyStrip(4, 3, strip, 1, {{339, kShort, {2}}}), ResultOk, ResultUnknownFormat},
      {"floating-point samples", greyStrip(4, 3, strip, 1, {{339, kShort, {3}}}), ResultOk, ResultUnknownFormat},
      {"0 x 0", testing_support::tiffFile(false, {{256, kShort, {0}}, {257, kShort, {0}}, {258, kShort, {8}}}, {strip}),
       ResultOk, ResultBrokenData},
      {"no rows", greyStrip(4, 0, strip), ResultOk, ResultBrokenData},
      {"inks other than CMYK",
       testing_support::tiffFile(false, {{256, kShort, {1}}, {257, kShort, {1}}, {258, kShort, {8, 8, 8, 8}},
                                         {262, kShort, {5}}, {332, kShort, {2}}}, {strip}),
       ResultOk, ResultUnknownFormat},
      {"YCbCr subsampling 3",
       testing_support::tiffFile(false, {{256, kShort, {1}}, {257, kShort, {1}}, {258, kShort, {8, 8, 8}},
                                         {262, kShort, {6}}, {530, kShort, {3, 1}}}, {strip}),
       ResultOk, ResultBrokenData},
      {"16-bit palette",
       testing_support::tiffFile(false, {{256, kShort, {2}}, {257, kShort, {1}}, {258, kShort, {16}},
                                         {262, kShort, {3}}}, {strip}),
       ResultOk, ResultUnknownFormat},
      {"JPEG without JPEG tags", greyStrip(4, 3, strip, 6), ResultOk, ResultBrokenData},
      {"new JPEG whose strip is no JPEG stream", greyStrip(4, 3, strip, 7), ResultOk, ResultUnknownFormat},
      {"new JPEG of a palette picture", greyStrip(4, 3, strip, 7, {{262, kShort, {3}}}), ResultOk,
       ResultUnknownFormat},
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
      {"RGB of 12-bit samples",
       testing_support::tiffFile(false, {{256, kShort, {2}}, {257, kShort, {1}}, {258, kShort, {12, 12, 12}},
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
  // CMYK (0, 0, 0, 255) is black: each of red, green and blue is
  // (255 - ink) x (255 - K) / 255. A strip that ends early ends its
  // segment, and chunky colour data goes on.
  Bytes cmyk = testing_support::tiffFile(
      false, {{256, kShort, {2}}, {257, kShort, {2}}, {258, kShort, {8, 8, 8, 8}}, {262, kShort, {5}}},
      {{0, 0, 0, 255, 10, 20, 30, 0, 1, 2, 3}});
  Dib d = decode(cmyk);
  ASSERT_EQ(d.result, ResultOk);
  // Bottom row first (never written: the data ended in its first pixel,
  // which is kept), then the top row.
  EXPECT_EQ(Bytes(d.rows.begin() + 8, d.rows.begin() + 14), (Bytes{0, 0, 0, 225, 235, 245}));
  EXPECT_EQ(Bytes(d.rows.begin(), d.rows.begin() + 3), (Bytes{252, 253, 254}));

  // One 16-bit sample of an RGB picture becomes three bytes: bits 0-4, 10-14
  // and 5-9, widened; of a grey picture, its most significant byte.
  for (bool big : {false, true}) {
    const uint16_t v = 0x7C1F ^ 0x1234;
    const Bytes strip = big ? Bytes{uint8_t(v >> 8), uint8_t(v)} : Bytes{uint8_t(v), uint8_t(v >> 8)};
    d = decode(testing_support::tiffFile(big, {{256, kShort, {1}}, {257, kShort, {1}}, {258, kShort, {16}}}, {strip}));
    ASSERT_EQ(d.result, ResultOk);
    EXPECT_EQ(+d.header.biBitCount, 8);
    EXPECT_EQ(d.rows[0], v >> 8);
    Bytes f = testing_support::tiffFile(
        big, {{256, kShort, {1}}, {257, kShort, {1}}, {258, kShort, {16}}, {262, kShort, {2}}}, {strip});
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
  // Palette without any map: grey, black is zero, as libtiff reads it.
  for (uint16_t bits : {2, 8}) {
    d = decode(testing_support::tiffFile(
        false, {{256, kShort, {2}}, {257, kShort, {1}}, {258, kShort, {bits}}, {262, kShort, {3}}}, {{0x1B, 0x43}}));
    ASSERT_EQ(d.result, ResultOk);
    ASSERT_EQ(d.colours.size(), 4u << bits);
    EXPECT_EQ(d.colours[4 * 1], 255 / ((1 << bits) - 1)) << bits << " bits";
    EXPECT_EQ(d.colours[4 * ((1 << bits) - 1) + 2], 255) << bits << " bits";
  }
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

// Damaged data of the segment codecs: every segment that cannot be decoded
// whole is broken data, never a picture reported as fine.
Bytes zlibStored(const Bytes& data, bool goodCheck = true) {
  uint32_t a = 1, b = 0;
  for (uint8_t v : data) a = (a + v) % 65521, b = (b + a) % 65521;
  const uint32_t adler = (b << 16 | a) ^ (goodCheck ? 0 : 1);
  Bytes z = {0x78, 0x01, 0x01, uint8_t(data.size()), uint8_t(data.size() >> 8), uint8_t(~data.size()),
             uint8_t(~data.size() >> 8)};
  z.insert(z.end(), data.begin(), data.end());
  for (int k = 3; k >= 0; --k) z.push_back(uint8_t(adler >> (8 * k)));
  return z;
}

Bytes compatLzw(const std::vector<uint16_t>& codes) {
  Bytes out;
  uint32_t acc = 0, n = 0;
  for (uint16_t c : codes) {
    acc |= uint32_t(c) << n;
    for (n += 9; n >= 8; n -= 8, acc >>= 8) out.push_back(uint8_t(acc));
  }
  if (n > 0) out.push_back(uint8_t(acc));
  return out;
}

TEST_F(TiffTags, SegmentCodecsOnGoodAndDamagedData) {
  const Bytes decoded = {10, 20, 30, 40, 40, 40};
  struct Case {
    const char* what;
    uint16_t compression;
    Bytes strip;
    int16_t result;
    Bytes pixels;
  } cases[] = {
      {"PackBits", 32773, {0x02, 10, 20, 30, 0xFE, 40, 0x80}, ResultOk, decoded},
      {"PackBits ending early", 32773, {0x05, 10, 20}, ResultBrokenData, {}},
      {"Deflate", 8, zlibStored(decoded), ResultOk, decoded},
      {"Deflate, more data than the strip", 32946, zlibStored({10, 20, 30, 40, 40, 40, 7, 7}), ResultOk, decoded},
      {"Deflate ending early", 8, zlibStored({10, 20, 30}), ResultBrokenData, {}},
      {"Deflate with a wrong check value", 8, zlibStored(decoded, false), ResultBrokenData, {}},
      {"Deflate with a bad header", 8, {0x78, 0x00, 0x01, 0x06, 0x00, 0xF9, 0xFF, 1, 2, 3, 4, 5, 6}, ResultBrokenData,
       {}},
      // A match of 6 at distance 1 as the first symbol, with the check value
      // of six zeros: a zlib stream never reaches before its start.
      {"Deflate reaching before its start", 8, {0x78, 0x01, 0x83, 0x00, 0x00, 0x00, 0x06, 0x00, 0x01},
       ResultBrokenData, {}},
      {"pre-standard LZW", 5, compatLzw({256, 10, 20, 30, 40, 258, 257}), ResultOk, {10, 20, 30, 40, 10, 20}},
      {"pre-standard LZW with an undefined code", 5, compatLzw({256, 10, 20, 300, 257}), ResultBrokenData, {}},
      {"pre-standard LZW ending early", 5, compatLzw({256, 10, 20, 257}), ResultBrokenData, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Dib d = decode(greyStrip(6, 1, c.strip, c.compression));
    ASSERT_EQ(d.result, c.result);
    if (c.result == ResultOk) {
      EXPECT_EQ(Bytes(d.rows.begin(), d.rows.begin() + 6), c.pixels);
    }
  }
}

// A Predictor tag beside data that has no predictor (uncompressed, PackBits)
// is not read: the samples stand as stored, as libtiff reads them.
TEST_F(TiffTags, PredictorTagBesideUncompressedDataIsNotRead) {
  const Bytes samples = {10, 20, 30, 40, 40, 40};
  const Dib plain = decode(greyStrip(6, 1, samples, 1, {{317, kShort, {2}}}));
  ASSERT_EQ(plain.result, ResultOk);
  EXPECT_EQ(Bytes(plain.rows.begin(), plain.rows.begin() + 6), samples);
  const Dib packed = decode(greyStrip(6, 1, {0x05, 10, 20, 30, 40, 40, 40}, 32773, {{317, kShort, {2}}}));
  ASSERT_EQ(packed.result, ResultOk);
  EXPECT_EQ(Bytes(packed.rows.begin(), packed.rows.begin() + 6), samples);
}

// A picture of one strip (of any compression but JPEG 6, which has its own)
// reports its rows, and stops when asked.
int16_t stopAtFirst(int16_t, int16_t, intptr_t user) {
  ++*reinterpret_cast<int*>(user);
  return 1;
}

TEST_F(TiffTags, OneSegmentReportsRowsAndCancels) {
  const Bytes file = greyStrip(10, 40, Bytes(400, 9));
  ProgressLog log;
  auto record = [](int16_t done, int16_t total, intptr_t user) -> int16_t {
    reinterpret_cast<ProgressLog*>(user)->calls.push_back({done, total});
    return 0;
  };
  Dib d = decode(file, record, reinterpret_cast<intptr_t>(&log));
  ASSERT_EQ(d.result, ResultOk);
  EXPECT_EQ(log.calls, (std::vector<std::pair<int, int>>{{0, 40}, {16, 40}, {32, 40}, {40, 40}}));
  int calls = 0;
  EXPECT_EQ(decode(file, stopAtFirst, reinterpret_cast<intptr_t>(&calls)).result, ResultCancelled);
  EXPECT_EQ(calls, 1);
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
  struct Strip {
    uint32_t width, height;
    Bytes data;
  };
  std::vector<Strip> strips;
  // Small strips of every kind, and strips of more than the decoder's
  // 128 KB window of recent output, so that it moves on while entries still
  // point back into what it drops.
  struct Geometry {
    uint32_t width, height;
    int kind;
  };
  const Geometry geometries[] = {{173, 61, 0}, {173, 61, 1}, {173, 61, 2}, {173, 61, 3},
                                 {600, 400, 1}, {600, 400, 2}, {600, 400, 3}, {600, 400, 4}};
  for (const Geometry& g : geometries) {
    const uint32_t width = g.width, height = g.height;
    const int kind = g.kind;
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
      // Noise, a run of 140 KB (few entries, no clear code) and the noise
      // again: strings from entries whose bytes the window has dropped.
      else if (kind == 4 && i >= 1000) picture[i] = i < 141000 ? 0 : picture[(i - 141000) % 1000];
    ASSERT_EQ(TIFFWriteEncodedStrip(t, 0, picture.data(), tmsize_t(picture.size())), tmsize_t(picture.size()));
    TIFFClose(t);
    t = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(t, nullptr);
    Bytes raw(TIFFRawStripSize(t, 0));
    TIFFReadRawStrip(t, 0, raw.data(), tmsize_t(raw.size()));
    TIFFClose(t);
    ASSERT_EQ(testing_support::plainTiffLzw(raw, picture.size()), picture) << "the plain decoder itself";
    strips.push_back({width, height, raw});
  }
  std::mt19937 random(5);
  std::vector<Strip> damaged = strips;
  for (const Strip& s : strips)
    for (int round = 0; round < (s.width > 173 ? 3 : 12); ++round) {
      Bytes d = s.data;
      const int flips = 1 + round % 4;
      for (int f = 0; f < flips; ++f) d[random() % d.size()] ^= uint8_t(1 + random() % 255);
      if (round % 3 == 1) d.resize(d.size() * (random() % 100) / 100);
      if (round % 3 == 2) {
        const Bytes codes = testing_support::randomBytes(40 + random() % 400, uint32_t(random()));
        d.insert(d.begin() + long(random() % d.size()), codes.begin(), codes.end());
      }
      damaged.push_back({s.width, s.height, d});
    }
  for (size_t i = 0; i < damaged.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "strip " << i);
    Bytes plain;
    const Bytes fast = decodeStrip(damaged[i].data, damaged[i].width, damaged[i].height, &plain);
    ASSERT_EQ(fast, plain);
  }
}


// ---------------------------------------------------------------------------
// JPEG compression (6): the tables in tags 519-521, bare entropy-coded data
// in each strip or tile. Fixtures are either cjpeg streams taken apart
// (checked against djpeg on the same streams, and against libtiff's reading
// of the file where it reads it) or hand-made flat pictures whose bytes are
// known exactly.
//
// The djpeg tolerance is that of the JPEG filter's own tests, for the same
// reasons: our transform keeps one extra bit between its passes where
// libjpeg keeps two and our chroma centre is 127.5, so per channel at most 1
// for grey, 3 for colour without subsampling and 8 with 2 x 2 subsampling
// (the upsampling's rounding and the 1.772 chroma gain add up at sharp
// chroma edges), and a PSNR of at least 58 dB (grey) or 45 dB (colour).
// Without subsampling this picture's sharper chroma edges reach 4 where
// the JPEG filter's reach 3.

bool haveJpegTools() {
  static const bool have = std::system("command -v cjpeg >/dev/null 2>&1 && command -v djpeg >/dev/null 2>&1") == 0;
  return have;
}

int shell(const std::string& command) { return std::system((command + " 2>/dev/null").c_str()); }

// A picture top-down, 1 (grey) or 3 (red, green, blue) bytes a pixel.
struct Image {
  uint32_t width = 0, height = 0, channels = 0;
  Bytes pixels;
};

Image readPnm(const std::string& path) {
  const Bytes b = testing_support::readFile(path);
  Image im;
  size_t i = 0;
  auto field = [&] {
    while (i < b.size() && std::isspace(b[i])) ++i;
    std::string f;
    while (i < b.size() && !std::isspace(b[i])) f += static_cast<char>(b[i++]);
    return f;
  };
  const std::string magic = field();
  if (magic != "P5" && magic != "P6") return im;
  im.channels = magic == "P6" ? 3 : 1;
  im.width = std::stoul(field());
  im.height = std::stoul(field());
  field();
  ++i;
  im.pixels.assign(b.begin() + long(i), b.end());
  return im;
}

// Channel ch of pixel (x, y) of the pictures encoded: smooth, noisy and edged
// so that every coefficient position is used.
uint8_t jpegSample(uint32_t x, uint32_t y, uint32_t ch) {
  const uint32_t noise = (x * 2654435761u ^ y * 40503u ^ ch * 977u) >> 27;
  const int edge = (x / 7 + y / 5) % 3 == 0 ? 50 : 0;
  double v = 0;
  switch (ch) {
    case 0: v = 128 + 100 * std::sin(x / 9.0) * std::cos(y / 7.0) + edge; break;
    case 1: v = 128 + 90 * std::sin((x + y) / 13.0); break;
    default: v = 128 + 80 * std::cos(x / 5.0 - y / 11.0) - edge; break;
  }
  return static_cast<uint8_t>(std::clamp(static_cast<int>(v) + static_cast<int>(noise) - 15, 0, 255));
}

constexpr uint16_t kJpegTiffTags[] = {519, 520, 521};

// The fields of a compression-6 picture whose segments are `segments` and
// whose tables are those of `tables`, each component i naming its own
// entries (components sharing a table get the same offset). The blobs are
// stored from offset 8 in the order segments, tables.
Bytes jpegTiffFile(bool big, uint32_t width, uint32_t height, uint16_t photometric, uint32_t rowsPerStrip,
                   uint32_t tileWidth, uint32_t tileLength, const testing_support::JpegParts& tables,
                   const std::vector<Bytes>& segments, std::vector<TiffField> more = {}) {
  std::vector<Bytes> blobs = segments;
  std::vector<uint32_t> offsets, counts;
  uint32_t at = 8;
  for (const Bytes& b : segments) offsets.push_back(at), counts.push_back(uint32_t(b.size())), at += uint32_t(b.size());
  std::vector<uint32_t> tableOffsets[3];
  for (const auto& c : tables.components) {
    const Bytes* t[3] = {&tables.quant[c.quant], &tables.dc[c.dc], &tables.ac[c.ac]};
    for (int k = 0; k < 3; ++k) {
      tableOffsets[k].push_back(at);
      blobs.push_back(*t[k]);
      at += uint32_t(t[k]->size());
    }
  }
  const uint32_t samples = uint32_t(tables.components.size());
  std::vector<TiffField> f = {{256, kLong, {width}},
                              {257, kLong, {height}},
                              {258, kShort, std::vector<uint32_t>(samples, 8)},
                              {259, kShort, {6}},
                              {262, kShort, {photometric}},
                              {277, kShort, {samples}}};
  if (tileWidth == 0) {
    f.push_back({273, kLong, offsets});
    f.push_back({278, kLong, {rowsPerStrip}});
    f.push_back({279, kLong, counts});
  }
  f.push_back({284, kShort, {1}});
  if (tileWidth != 0) {
    f.push_back({322, kLong, {tileWidth}});
    f.push_back({323, kLong, {tileLength}});
    f.push_back({324, kLong, offsets});
    f.push_back({325, kLong, counts});
  }
  f.push_back({512, kShort, {1}});
  if (tables.restartInterval != 0) f.push_back({515, kShort, {tables.restartInterval}});
  for (int k = 0; k < 3; ++k) f.push_back({kJpegTiffTags[k], kLong, tableOffsets[k]});
  if (photometric == 6)
    f.push_back({530, kShort, {tables.components[0].h, tables.components[0].v}});
  f.insert(f.end(), more.begin(), more.end());
  std::stable_sort(f.begin(), f.end(), [](const TiffField& a, const TiffField& b) { return a.tag < b.tag; });
  return testing_support::tiffFile(big, f, blobs);
}

struct JpegCase {
  const char* name;
  uint32_t width, height;
  bool grey;
  const char* cjpeg;  // sampling and restart options
  uint32_t rowsPerStrip;           // strips (0: one strip) ...
  uint32_t tileWidth, tileLength;  // ... or tiles
  bool big;
  int tolerance;  // largest difference per channel from djpeg
  // Debian's libtiff reads the file as we and djpeg do. For restart
  // intervals, tiles and some multi-strip grey files its picture is 10-22 dB
  // from djpeg's decoding of the very streams, so those are checked
  // against djpeg only.
  bool libtiffReads;
};

const JpegCase kJpegCases[] = {
    {"GreyStrip", 61, 37, true, "", 0, 0, 0, false, 1, true},
    {"GreyStrips", 61, 37, true, "", 8, 0, 0, true, 1, false},
    {"GreyStripsRestarts", 90, 50, true, "-restart 1", 16, 0, 0, true, 1, false},
    {"YCbCr22Strip", 67, 41, false, "-sample 2x2", 0, 0, 0, false, 8, true},
    {"YCbCr22StripsLastShort", 70, 45, false, "-sample 2x2", 16, 0, 0, false, 8, true},
    {"YCbCr22RestartEveryMcu", 70, 40, false, "-sample 2x2 -restart 1B", 32, 0, 0, true, 8, false},
    {"YCbCr11Strips", 50, 30, false, "-sample 1x1 -quality 95", 8, 0, 0, false, 4, true},
    {"YCbCr11Tiles", 100, 70, false, "-sample 1x1", 0, 64, 64, false, 4, false},
    {"YCbCr11RestartTiles", 100, 70, false, "-sample 1x1 -restart 3B", 0, 64, 64, false, 4, false},
    {"YCbCr22Tiles", 100, 40, false, "-sample 2x2", 0, 32, 16, true, 8, false},
    {"GreyTilesRestarts", 100, 20, true, "-restart 2B", 0, 48, 16, false, 1, false},
    {"GreyTiles", 100, 20, true, "", 0, 48, 16, true, 1, false},
};

struct JpegFixture {
  Bytes file;
  Image reference;  // djpeg's decoding of the segments, cut to the picture
};

// Encodes each segment of the picture with cjpeg (rows and columns past the
// picture continue the pattern) and decodes it with djpeg.
JpegFixture makeJpegFixture(const testing_support::TempDir& dir, const JpegCase& c) {
  JpegFixture fx;
  const uint32_t segW = c.tileWidth != 0 ? c.tileWidth : c.width;
  const uint32_t segH = c.tileWidth != 0 ? c.tileLength : c.rowsPerStrip != 0 ? c.rowsPerStrip : c.height;
  const uint32_t channels = c.grey ? 1 : 3;
  fx.reference = Image{c.width, c.height, channels, Bytes(size_t(c.width) * c.height * channels)};
  std::vector<Bytes> segments;
  testing_support::JpegParts tables;
  for (uint32_t y0 = 0; y0 < c.height; y0 += segH)
    for (uint32_t x0 = 0; x0 < c.width; x0 += segW) {
      const std::string in = dir.file(c.grey ? "s.pgm" : "s.ppm"), jpg = dir.file("s.jpg"), out = dir.file("r.pnm");
      {
        std::FILE* f = std::fopen(in.c_str(), "wb");
        std::fprintf(f, "%s\n%u %u\n255\n", c.grey ? "P5" : "P6", segW, segH);
        for (uint32_t y = 0; y < segH; ++y)
          for (uint32_t x = 0; x < segW; ++x)
            for (uint32_t ch = 0; ch < channels; ++ch) std::fputc(jpegSample(x0 + x, y0 + y, ch), f);
        std::fclose(f);
      }
      const std::string options = std::string("-baseline -quality 90 ") + (c.grey ? "-grayscale " : "") + c.cjpeg;
      if (shell("cjpeg " + options + " -outfile " + jpg + " " + in) != 0) return {};
      if (shell("djpeg -dct int -pnm -outfile " + out + " " + jpg) != 0) return {};
      testing_support::JpegParts parts;
      if (!testing_support::splitJpeg(testing_support::readFile(jpg), &parts)) return {};
      if (segments.empty()) tables = parts;
      segments.push_back(parts.entropy);
      const Image r = readPnm(out);
      if (r.width != segW || r.height != segH || r.channels != channels) return {};
      for (uint32_t y = 0; y < segH && y0 + y < c.height; ++y)
        for (uint32_t x = 0; x < segW && x0 + x < c.width; ++x)
          for (uint32_t ch = 0; ch < channels; ++ch)
            fx.reference.pixels[((y0 + y) * c.width + x0 + x) * channels + ch] = r.pixels[(y * segW + x) * channels + ch];
    }
  fx.file = jpegTiffFile(c.big, c.width, c.height, c.grey ? 1 : 6, c.tileWidth != 0 ? 0 : segH, c.tileWidth,
                         c.tileLength, tables, segments);
  return fx;
}

// The bitmap as a top-down picture (grey, or red green blue).
Image topDown(const Dib& d) {
  Image im;
  im.width = uint32_t(d.header.biWidth);
  im.height = uint32_t(d.header.biHeight);
  im.channels = d.header.biBitCount == 8 ? 1 : 3;
  const uint32_t stride = (im.width * d.header.biBitCount + 31) / 32 * 4;
  for (uint32_t y = 0; y < im.height; ++y) {
    const uint8_t* row = d.rows.data() + size_t(im.height - 1 - y) * stride;
    for (uint32_t x = 0; x < im.width; ++x)
      for (uint32_t ch = 0; ch < im.channels; ++ch)
        im.pixels.push_back(row[x * im.channels + (im.channels == 3 ? 2 - ch : 0)]);
  }
  return im;
}

struct Difference {
  int maximum = 0;
  double psnr = 99;
};

Difference compare(const Bytes& a, const Bytes& b) {
  Difference d;
  double squares = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const int e = std::abs(a[i] - b[i]);
    d.maximum = std::max(d.maximum, e);
    squares += e * e;
  }
  if (squares > 0) d.psnr = 10 * std::log10(255.0 * 255.0 * double(a.size()) / squares);
  return d;
}

class TiffJpeg : public TiffModule, public testing::WithParamInterface<JpegCase> {};

TEST_P(TiffJpeg, DecodesCloseToDjpegAndLibtiff) {
  if (!haveJpegTools()) GTEST_SKIP() << "cjpeg/djpeg (libjpeg-turbo-progs) not installed";
  const JpegCase& c = GetParam();
  testing_support::TempDir dir;
  const JpegFixture fx = makeJpegFixture(dir, c);
  ASSERT_FALSE(fx.file.empty());
  const Dib d = decode(fx.file);
  ASSERT_EQ(d.result, ResultOk);
  ASSERT_EQ(+d.header.biBitCount, c.grey ? 8 : 24);
  if (c.grey) {
    ASSERT_EQ(d.colours.size(), 1024u);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(d.colours[4 * i + 1], i);
  }
  const Image got = topDown(d);
  ASSERT_EQ(got.pixels.size(), fx.reference.pixels.size());
  const Difference diff = compare(got.pixels, fx.reference.pixels);
  EXPECT_LE(diff.maximum, c.tolerance);
  EXPECT_GE(diff.psnr, c.grey ? 58.0 : 45.0);
  PictureInfo pi;
  ASSERT_EQ(info(fx.file, &pi), ResultOk);
  EXPECT_EQ(pi.bitsPerPixel, c.grey ? 8 : 24);

  // libtiff reads compression 6 through libjpeg; with 2 x 2 subsampling it
  // replicates chroma and converts on its own, so it is held to a PSNR of
  // 29 dB there (the pictures measure 30-31), grey and unsubsampled colour
  // also to the per-channel tolerance + 2.
  if (!c.libtiffReads) return;
  const std::string path = dir.file("picture.tif");
  testing_support::writeFile(path, fx.file);
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (t == nullptr) return;
  std::vector<uint32_t> raster(size_t(c.width) * c.height);
  const bool read = TIFFReadRGBAImageOriented(t, c.width, c.height, raster.data(), ORIENTATION_TOPLEFT, 0) == 1;
  TIFFClose(t);
  if (!read) return;
  Bytes lib;
  for (uint32_t v : raster) {
    if (c.grey) {
      lib.push_back(uint8_t(TIFFGetR(v)));
    } else {
      lib.push_back(uint8_t(TIFFGetR(v)));
      lib.push_back(uint8_t(TIFFGetG(v)));
      lib.push_back(uint8_t(TIFFGetB(v)));
    }
  }
  const Difference fromLibtiff = compare(got.pixels, lib);
  RecordProperty("libtiff_psnr", std::to_string(fromLibtiff.psnr));
  const bool subsampled = std::string(c.cjpeg).find("2x2") != std::string::npos;
  EXPECT_GE(fromLibtiff.psnr, c.grey ? 58.0 : subsampled ? 29.0 : 40.0);
  if (!subsampled) {
    EXPECT_LE(fromLibtiff.maximum, c.tolerance + 2);
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, TiffJpeg, testing::ValuesIn(kJpegCases),
                         [](const testing::TestParamInfo<JpegCase>& i) { return std::string(i.param.name); });

// A one-strip JPEG TIFF whose file ends inside the strip's data: the rows
// the data covered are those of the whole file, the MCUs after the end stay
// 0 (the data ending is not reported for JPEG strips).
TEST_F(TiffModule, JpegStripCutShortKeepsWhatItRead) {
  if (!haveJpegTools()) GTEST_SKIP() << "cjpeg/djpeg (libjpeg-turbo-progs) not installed";
  testing_support::TempDir dir;
  const JpegCase c = {"GreyStrip", 61, 37, true, "", 0, 0, 0, false, 1, true};
  const JpegFixture fx = makeJpegFixture(dir, c);
  ASSERT_FALSE(fx.file.empty());
  const Image whole = topDown(decode(fx.file));
  // The strip's data moved to the end of the file: its offset is the one
  // value of tag 273, kept in the IFD entry itself.
  const auto get32 = [&](size_t at) {
    return uint32_t(fx.file[at] | fx.file[at + 1] << 8 | fx.file[at + 2] << 16 | uint32_t(fx.file[at + 3]) << 24);
  };
  const uint32_t ifd = get32(4), stripAt = 8;
  size_t entry = 0;
  for (uint32_t i = 0; i < uint32_t(fx.file[ifd] | fx.file[ifd + 1] << 8); ++i)
    if ((fx.file[ifd + 2 + 12 * i] | fx.file[ifd + 3 + 12 * i] << 8) == 273) entry = ifd + 2 + 12 * i;
  ASSERT_NE(entry, 0u);
  const size_t stripLength = ifd - stripAt;
  int lastShown = 0;
  for (size_t keep = stripLength / 8; keep < stripLength; keep += stripLength / 8) {
    SCOPED_TRACE(testing::Message() << keep << " of " << stripLength << " bytes");
    Bytes file = fx.file;
    const uint32_t moved = uint32_t(file.size());
    for (int k = 0; k < 4; ++k) file[entry + 8 + k] = uint8_t(moved >> (8 * k));
    file.insert(file.end(), fx.file.begin() + stripAt, fx.file.begin() + stripAt + long(keep));
    const Dib d = decode(file);
    ASSERT_EQ(d.result, ResultOk);
    const Image got = topDown(d);
    ASSERT_EQ(got.pixels.size(), whole.pixels.size());
    // MCUs of 8 x 8 in raster order: a leading run equal to the whole
    // file's, then zeros.
    int shown = 0;
    bool ended = false;
    for (uint32_t my = 0; my < (c.height + 7) / 8; ++my)
      for (uint32_t mx = 0; mx < (c.width + 7) / 8; ++mx) {
        bool same = true, zero = true;
        for (uint32_t y = 8 * my; y < std::min(8 * my + 8, c.height); ++y)
          for (uint32_t x = 8 * mx; x < std::min(8 * mx + 8, c.width); ++x) {
            const uint8_t v = got.pixels[y * c.width + x];
            same = same && v == whole.pixels[y * c.width + x];
            zero = zero && v == 0;
          }
        if (!ended && same && !zero) {
          ++shown;
        } else {
          ended = true;
          EXPECT_TRUE(zero) << "MCU " << mx << ", " << my;
        }
      }
    EXPECT_GT(shown, lastShown);
    lastShown = shown;
  }
}

// Hand-made flat pictures: quantisation factors of 8, a DC table of the 12
// categories with 4-bit codes and an AC table whose one code (0) is the end
// of block, so that a block of DC difference d is flat at 128 + d.
testing_support::JpegParts flatTables(uint32_t components, uint8_t h = 1, uint8_t v = 1) {
  testing_support::JpegParts p;
  p.quant[0] = Bytes(64, 8);
  Bytes dc(16, 0);
  dc[3] = 12;
  for (int s = 0; s < 12; ++s) dc.push_back(uint8_t(s));
  p.dc[0] = dc;
  Bytes ac(16, 0);
  ac[0] = 1;
  ac.push_back(0);
  p.ac[0] = ac;
  for (uint32_t i = 0; i < components; ++i) p.components.push_back({i == 0 ? h : uint8_t(1), i == 0 ? v : uint8_t(1), 0, 0, 0});
  return p;
}

// Entropy-coded data of `mcus` MCUs in which block b of each MCU belongs to
// component blocks[b] and every block of component i is flat at values[i].
Bytes flatEntropy(const std::vector<int>& values, const std::vector<int>& blocks, uint32_t mcus) {
  Bytes out;
  uint32_t acc = 0;
  int bits = 0;
  auto put = [&](uint32_t code, int width) {
    for (int i = width - 1; i >= 0; --i) {
      acc = acc << 1 | (code >> i & 1);
      if (++bits == 8) {
        out.push_back(uint8_t(acc));
        if ((acc & 0xFF) == 0xFF) out.push_back(0);
        acc = 0;
        bits = 0;
      }
    }
  };
  std::vector<int> last(values.size(), 0);
  for (uint32_t m = 0; m < mcus; ++m)
    for (int c : blocks) {
      const int d = values[c] - 128 - last[c];
      last[c] = values[c] - 128;
      int size = 0;
      while ((d < 0 ? -d : d) >> size) ++size;
      put(uint32_t(size), 4);
      if (size != 0) put(uint32_t(d < 0 ? d + (1 << size) - 1 : d), size);
      put(0, 1);  // end of block
    }
  while (bits != 0) put(1, 1);
  return out;
}

inline uint8_t clampByte(int v) { return uint8_t(std::clamp(v, 0, 255)); }

TEST_F(TiffModule, JpegConversionsByPhotometric) {
  // The YCbCr tables as described: x = 2 i - 255.
  auto blue = [](int cb) { return (58065 * (2 * cb - 255) + 32768) >> 16; };
  auto red = [](int cr) { return (45941 * (2 * cr - 255) + 32768) >> 16; };
  auto green = [](int cb, int cr) { return (-11277 * (2 * cb - 255) + 32768 + -23401 * (2 * cr - 255)) >> 16; };
  struct Case {
    uint16_t photometric;
    std::vector<int> samples;
    std::vector<uint8_t> pixel;  // bytes of the bitmap
  };
  const int k6 = (100 + 60) >> 1;
  const Case cases[] = {
      {1, {77}, {77}},
      {2, {10, 20, 30}, {30, 20, 10}},
      {5, {10, 20, 30}, {225, 235, 245}},
      {5, {0, 0, 0, 255}, {170, 170, 170}},
      {5, {30, 90, 240, 120}, {uint8_t(255 - 200), uint8_t(255 - 100), uint8_t(255 - 60)}},
      {6, {100, 50, 200}, {clampByte(100 + blue(50)), clampByte(100 + green(50, 200)), clampByte(100 + red(200))}},
      {6, {250, 20, 240}, {clampByte(250 + blue(20)), clampByte(250 + green(20, 240)), clampByte(250 + red(240))}},
      {6, {100, 50, 200, 60}, {clampByte(k6 + blue(50)), clampByte(k6 + green(50, 200)), clampByte(k6 + red(200))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "photometric " << c.photometric << ", " << c.samples.size() << " samples");
    const uint32_t n = uint32_t(c.samples.size());
    std::vector<int> blocks;
    for (uint32_t i = 0; i < n; ++i) blocks.push_back(int(i));
    const Bytes file = jpegTiffFile(false, 13, 11, c.photometric, 11, 0, 0, flatTables(n),
                                    {flatEntropy(c.samples, blocks, 4)});
    const Dib d = decode(file);
    ASSERT_EQ(d.result, ResultOk);
    const uint32_t p = n == 1 ? 1 : 3, stride = (13 * p + 3) / 4 * 4;
    for (uint32_t y = 0; y < 11; ++y) {
      for (uint32_t x = 0; x < 13; ++x)
        ASSERT_EQ(Bytes(d.rows.begin() + y * stride + x * p, d.rows.begin() + y * stride + (x + 1) * p), Bytes(c.pixel))
            << x << ", " << y;
      for (uint32_t x = 13 * p; x < stride; ++x) ASSERT_EQ(d.rows[y * stride + x], 0) << "padding";
    }
  }
}

// Segments of several 8 x 8 blocks in tiles or strips: each segment writes
// only its rectangle of the picture, clipped at the right and bottom edges.
TEST_F(TiffModule, JpegSegmentsWriteOnlyTheirRectangle) {
  struct Case {
    const char* name;
    uint16_t photometric;
    uint32_t width, height, tileWidth, tileLength, rowsPerStrip;
    uint8_t h, v;  // luma sampling (photometric 6)
  };
  const Case cases[] = {
      {"grey 64x64 tiles, 36 columns of the right one", 1, 100, 60, 64, 64, 0, 1, 1},
      {"RGB 16x16 tiles", 2, 50, 21, 16, 16, 0, 1, 1},
      {"YCbCr 2x2 tiles", 6, 45, 30, 32, 16, 0, 2, 2},
      {"YCbCr 2x1 strips, the last one short", 6, 37, 29, 0, 0, 8, 2, 1},
      {"grey strips, the last one short", 1, 21, 20, 0, 0, 16, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t n = c.photometric == 1 ? 1 : 3, p = n == 1 ? 1 : 3;
    const uint32_t segW = c.tileWidth != 0 ? c.tileWidth : c.width;
    const uint32_t segH = c.tileWidth != 0 ? c.tileLength : c.rowsPerStrip;
    std::vector<int> blocks;
    for (int b = 0; b < c.h * c.v; ++b) blocks.push_back(0);
    for (uint32_t i = 1; i < n; ++i) blocks.push_back(int(i));
    const uint32_t mcus = ((segW + 8 * c.h - 1) / (8 * c.h)) * ((segH + 8 * c.v - 1) / (8 * c.v));
    std::vector<Bytes> segments;
    std::vector<uint8_t> values;  // the first sample of each segment
    for (uint32_t y = 0; y < c.height; y += segH)
      for (uint32_t x = 0; x < c.width; x += segW) {
        const int value = 20 + 13 * int(segments.size());
        values.push_back(uint8_t(value));
        // RGB: red = value, green = blue = 128; YCbCr: neutral chroma.
        std::vector<int> samples(n, 128);
        samples[0] = value;
        segments.push_back(flatEntropy(samples, blocks, mcus));
      }
    testing_support::JpegParts tables = flatTables(n, c.h, c.v);
    const Bytes file = jpegTiffFile(true, c.width, c.height, c.photometric, c.rowsPerStrip, c.tileWidth,
                                    c.tileLength, tables, segments);
    const Dib d = decode(file);
    ASSERT_EQ(d.result, ResultOk);
    const uint32_t stride = (c.width * p + 3) / 4 * 4;
    const uint32_t across = (c.width + segW - 1) / segW;
    ASSERT_EQ(d.rows.size(), size_t(stride) * c.height);
    for (uint32_t y = 0; y < c.height; ++y) {
      const uint8_t* row = d.rows.data() + size_t(c.height - 1 - y) * stride;
      for (uint32_t x = 0; x < c.width; ++x) {
        const uint8_t v = values[(y / segH) * across + x / segW];
        // Neutral chroma (128 is just above the centre 127.5) moves each
        // channel by at most 1.
        const int r = row[x * p + (p == 3 ? 2 : 0)];
        ASSERT_LE(std::abs(r - v), c.photometric == 6 ? 1 : 0) << x << ", " << y;
        if (c.photometric == 2) {
          ASSERT_EQ(row[x * p], 128);
        }
      }
      for (uint32_t x = c.width * p; x < stride; ++x) ASSERT_EQ(row[x], 0) << "padding of row " << y;
    }
  }
}

struct CancelAt {
  std::vector<std::pair<int, int>> calls;
  int cancelAt = -1;  // the call answered with nonzero
};
int16_t logAndCancel(int16_t done, int16_t total, intptr_t user) {
  auto* log = reinterpret_cast<CancelAt*>(user);
  log->calls.push_back({done, total});
  return int(log->calls.size()) - 1 == log->cancelAt ? 1 : 0;
}

TEST_F(TiffModule, JpegProgressAndCancel) {
  using Calls = std::vector<std::pair<int, int>>;
  // One strip of 3 MCU rows hands the callback to the JPEG decoder.
  const Bytes one = jpegTiffFile(false, 10, 24, 1, 24, 0, 0, flatTables(1), {flatEntropy({90}, {0}, 6)});
  CancelAt log;
  Dib d = decode(one, logAndCancel, reinterpret_cast<intptr_t>(&log));
  ASSERT_EQ(d.result, ResultOk);
  EXPECT_EQ(log.calls, (Calls{{0, 3}, {0, 3}, {1, 3}, {2, 3}, {3, 3}}));
  for (int at : {1, 2, 3}) {
    log = CancelAt{{}, at};
    d = decode(one, logAndCancel, reinterpret_cast<intptr_t>(&log));
    EXPECT_EQ(d.result, ResultCancelled) << "cancelled at call " << at;
  }
  // A strip far taller than the picture (RowsPerStrip 2^32 - 1, or a
  // damaged 65,000) is decoded only as far as the picture's rows need, so
  // the progress stops there too; the rows are those of a strip of 24.
  for (uint32_t rowsPerStrip : {0xFFFFFFFFu, 65000u}) {
    const Bytes tall = jpegTiffFile(false, 10, 24, 1, rowsPerStrip, 0, 0, flatTables(1), {flatEntropy({90}, {0}, 6)});
    log = CancelAt{};
    d = decode(tall, logAndCancel, reinterpret_cast<intptr_t>(&log));
    ASSERT_EQ(d.result, ResultOk) << rowsPerStrip;
    ASSERT_EQ(log.calls.size(), 6u);  // (0, n), (0, n) ... (3, n), (n, n)
    EXPECT_EQ(log.calls[4].first, 3);
    EXPECT_EQ(log.calls.back().first, log.calls.back().second);
    EXPECT_EQ(d.rows, decode(one).rows);
  }
  // Several strips: progress by rows of strips; the answers are not heeded.
  const Bytes three = jpegTiffFile(false, 10, 20, 1, 8, 0, 0, flatTables(1),
                                   {flatEntropy({90}, {0}, 2), flatEntropy({91}, {0}, 2), flatEntropy({92}, {0}, 2)});
  log = CancelAt{{}, 0};
  d = decode(three, logAndCancel, reinterpret_cast<intptr_t>(&log));
  ASSERT_EQ(d.result, ResultOk);
  EXPECT_EQ(log.calls, (Calls{{0, 20}, {8, 20}, {16, 20}, {20, 20}}));
  EXPECT_EQ(d.rows[0], 92);
}

// Refusals, damaged tables and damaged data of compression 6.
TEST_F(TiffModule, JpegRefusalsAndDamage) {
  const testing_support::JpegParts grey = flatTables(1), colour = flatTables(3, 2, 2);
  const Bytes greyData = flatEntropy({90}, {0}, 4);
  const Bytes colourData = flatEntropy({90, 100, 110}, {0, 0, 0, 0, 1, 2}, 2);
  auto greyFile = [&](std::vector<TiffField> more, const testing_support::JpegParts& t) {
    return jpegTiffFile(false, 16, 16, 1, 16, 0, 0, t, {greyData}, more);
  };
  auto colourFile = [&](std::vector<TiffField> more, const testing_support::JpegParts& t, uint16_t photometric = 6) {
    return jpegTiffFile(false, 32, 16, photometric, 16, 0, 0, t, {colourData}, more);
  };
  // The JPEG tags taken out of a file (tag numbers 512-530 renamed 600+).
  auto withoutJpegTags = [](Bytes file) {
    const uint32_t ifd = file[4] | file[5] << 8 | file[6] << 16 | uint32_t(file[7]) << 24;
    const uint32_t entries = file[ifd] | file[ifd + 1] << 8;
    for (uint32_t e = 0; e < entries; ++e) {
      uint8_t* tag = &file[ifd + 2 + 12 * e];
      const uint32_t t = tag[0] | tag[1] << 8;
      if (t >= 512 && t <= 521) tag[1] = 0x03;  // 0x3xx: unknown tags
    }
    return file;
  };
  testing_support::JpegParts badCount = grey;
  badCount.dc[0][0] = 200;  // counts summing to 312
  badCount.dc[0][1] = 100;
  testing_support::JpegParts fourTables = colour, fiveTables = colour;
  fourTables.components.push_back({1, 1, 0, 0, 0});
  for (int i = 0; i < 2; ++i) fiveTables.components.push_back({1, 1, 0, 0, 0});
  struct Case {
    const char* name;
    Bytes file;
    int16_t result;
  };
  const Case cases[] = {
      {"grey as made", greyFile({}, grey), ResultOk},
      {"compression 6 without JPEG tags", withoutJpegTags(greyFile({}, grey)), ResultBrokenData},
      {"JPEGProc 14 (lossless)", greyFile({{512, kShort, {14}}}, grey), ResultUnknownFormat},
      {"more than 256 Huffman symbols", greyFile({}, badCount), ResultBrokenData},
      {"palette", greyFile({{262, kShort, {3}}}, grey), ResultUnknownFormat},
      {"white is zero", greyFile({{262, kShort, {0}}}, grey), ResultUnknownFormat},
      {"RGB with 4 samples", colourFile({}, fourTables, 2), ResultUnknownFormat},
      {"YCbCr with 4 samples", colourFile({}, fourTables), ResultOk},
      {"five tables for five samples", colourFile({{262, kShort, {5}}}, fiveTables), ResultBrokenData},
      {"subsampling 5, 1", colourFile({{530, kShort, {5, 1}}}, colour), ResultBrokenData},
      {"subsampling of one value", colourFile({{530, kShort, {2}}}, colour), ResultBrokenData},
      {"4 bits a sample", greyFile({{258, kShort, {4}}}, grey), ResultUnknownFormat},
      {"planar", colourFile({{284, kShort, {2}}}, colour), ResultUnknownFormat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode(c.file).result, c.result);
  }
  // Fewer tables than components in each of the three tags.
  for (uint16_t tag : kJpegTiffTags) {
    SCOPED_TRACE(tag);
    Bytes file = colourFile({}, colour);
    const uint32_t ifd = file[4] | file[5] << 8 | file[6] << 16 | uint32_t(file[7]) << 24;
    const uint32_t entries = file[ifd] | file[ifd + 1] << 8;
    for (uint32_t e = 0; e < entries; ++e) {
      uint8_t* entry = &file[ifd + 2 + 12 * e];
      if ((entry[0] | entry[1] << 8) == tag) entry[4] = 2;  // count 3 -> 2
    }
    EXPECT_EQ(decode(file).result, ResultBrokenData);
  }
  // Tables outside the data, a segment outside the data.
  {
    Bytes file = greyFile({}, grey);
    const uint32_t ifd = file[4] | file[5] << 8 | file[6] << 16 | uint32_t(file[7]) << 24;
    const uint32_t entries = file[ifd] | file[ifd + 1] << 8;
    for (uint16_t tag : {519, 520, 521, 273})
      for (uint32_t e = 0; e < entries; ++e) {
        Bytes damaged = file;
        uint8_t* entry = &damaged[ifd + 2 + 12 * e];
        if ((entry[0] | entry[1] << 8) != tag) continue;
        entry[10] = 0x7F;  // offset + 0x7F0000
        EXPECT_EQ(decode(damaged).result, ResultBrokenData) << "tag " << tag;
      }
  }
  // Entropy-coded data cut short, or garbage: zero bits past the end, bad
  // codes dropped without a message; the picture is made.
  Bytes noise(colourData.size());
  std::mt19937 random(5);
  for (uint8_t& b : noise) b = uint8_t(random());
  const Bytes garbled = jpegTiffFile(false, 32, 16, 6, 16, 0, 0, colour, {noise});
  const Bytes truncated = jpegTiffFile(false, 32, 16, 6, 16, 0, 0, colour, {Bytes(colourData.begin(), colourData.begin() + 3)});
  EXPECT_EQ(decode(garbled).result, ResultOk);
  EXPECT_EQ(decode(truncated).result, ResultOk);
  // Compression 7 stays refused.
  Bytes seven = greyFile({{259, kShort, {7}}}, grey);
  EXPECT_EQ(decode(seven).result, ResultUnknownFormat);
}

TEST_F(TiffModule, JpegCleanUnderAllocationFailures) {
  const Bytes file = jpegTiffFile(false, 40, 20, 6, 8, 0, 0, flatTables(3, 2, 2),
                                  {flatEntropy({90, 100, 110}, {0, 0, 0, 0, 1, 2}, 3),
                                   flatEntropy({90, 100, 110}, {0, 0, 0, 0, 1, 2}, 3),
                                   flatEntropy({90, 100, 110}, {0, 0, 0, 0, 1, 2}, 3)});
  ASSERT_EQ(decode(file).result, ResultOk);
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

// Two threads meeting the module's colour tables for the first time at once
// decode the same picture.
TEST_F(TiffModule, JpegColourTablesFromTwoThreads) {
  const Bytes file = jpegTiffFile(false, 24, 16, 6, 16, 0, 0, flatTables(3, 2, 2),
                                  {flatEntropy({90, 60, 200}, {0, 0, 0, 0, 1, 2}, 2)});
  Dib a, b;
  std::thread other([&] { a = decode(file); });
  b = decode(file);
  other.join();
  ASSERT_EQ(a.result, ResultOk);
  EXPECT_EQ(a.rows, b.rows);
}

// The bitmap as top-down red, green, blue.
Bytes rgbOf(const Dib& d) {
  const uint32_t w = static_cast<uint32_t>(d.header.biWidth), h = static_cast<uint32_t>(d.header.biHeight);
  const uint32_t bits = d.header.biBitCount, stride = (w * bits + 31) / 32 * 4;
  Bytes out;
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* row = d.rows.data() + (h - 1 - y) * stride;
    for (uint32_t x = 0; x < w; ++x) {
      if (bits == 24) {
        out.insert(out.end(), {row[3 * x + 2], row[3 * x + 1], row[3 * x]});
        continue;
      }
      const uint32_t index = row[x * bits / 8] >> (8 - bits - (x * bits) % 8) & ((1u << bits) - 1);
      const uint8_t* c = d.colours.data() + 4 * index;
      out.insert(out.end(), {c[2], c[1], c[0]});
    }
  }
  return out;
}

// The largest difference of any channel of the bitmap from what
// TIFFReadRGBAImage reads from the file at `path`; -1 when libtiff cannot
// read it or the sizes differ.
int differenceFromLibtiff(const Dib& got, const std::string& path) {
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (t == nullptr) return -1;
  uint32_t w = 0, h = 0;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
  std::vector<uint32_t> raster(size_t{w} * h);
  const bool read = TIFFReadRGBAImageOriented(t, w, h, raster.data(), ORIENTATION_TOPLEFT, 0) == 1;
  TIFFClose(t);
  if (!read || got.header.biWidth != int32_t(w) || got.header.biHeight != int32_t(h)) return -1;
  const Bytes rgb = rgbOf(got);
  int worst = 0;
  for (size_t i = 0; i < raster.size(); ++i)
    for (int ch = 0; ch < 3; ++ch)
      worst = std::max(worst, std::abs(int(rgb[3 * i + ch]) - int(raster[i] >> (8 * ch) & 0xFF)));
  return worst;
}

// ---------------------------------------------------------------------------
// YCbCr that is not JPEG-compressed: written by libtiff (the samples as the
// format stores them, blocks of h x v lumas and two chromas when chunky),
// checked against TIFFReadRGBAImage: the filter converts in libtiff's
// arithmetic, so every pixel is the same.

enum class Reference { Default, Custom, Degenerate };

struct YccCase {
  const char* name;
  uint32_t width, height;
  uint16_t h, v;  // 0, 0: no YCbCrSubsampling tag, the data 2 x 2 as the default says
  uint16_t planar, compression;
  uint32_t rowsPerStrip, tile;  // tile: tile width and length, 0 for strips
  Reference reference;
  bool bigEndian;
};

uint8_t yccSample(uint32_t x, uint32_t y, int c) {
  switch (c) {
    case 0: return static_cast<uint8_t>(16 + (x * 7 + y * 5) % 220);
    case 1: return static_cast<uint8_t>(128 + int((x * 3 + y) % 90) - 45);
    default: return static_cast<uint8_t>(128 + int((y * 4 + x) % 100) - 50);
  }
}

Bytes writeYCbCr(const YccCase& c, const std::string& path) {
  TIFF* t = TIFFOpen(path.c_str(), c.bigEndian ? "wb" : "wl");
  if (t == nullptr) return {};
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, c.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, c.height);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, c.planar);
  TIFFSetField(t, TIFFTAG_COMPRESSION, c.compression);
  if (c.h != 0) TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, c.h, c.v);
  const uint16_t h = c.h != 0 ? c.h : 2, v = c.v != 0 ? c.v : 2;
  if (c.reference == Reference::Custom) {
    float reference[6] = {16, 235, 128, 240, 128, 240};
    float coefficients[3] = {0.2126f, 0.7152f, 0.0722f};
    TIFFSetField(t, TIFFTAG_REFERENCEBLACKWHITE, reference);
    TIFFSetField(t, TIFFTAG_YCBCRCOEFFICIENTS, coefficients);
  } else if (c.reference == Reference::Degenerate) {
    // Black and white codes (nearly) alike, and not whole: the scaled codes
    // run far past any colour and are held.
    float reference[6] = {0.5f, 0.5f, 127.6f, 127.7f, 0.97f, 0.975f};
    TIFFSetField(t, TIFFTAG_REFERENCEBLACKWHITE, reference);
  }
  const uint32_t segW = c.tile ? c.tile : c.width, segH = c.tile ? c.tile : c.rowsPerStrip;
  if (c.tile) {
    TIFFSetField(t, TIFFTAG_TILEWIDTH, c.tile);
    TIFFSetField(t, TIFFTAG_TILELENGTH, c.tile);
  } else {
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, c.rowsPerStrip);
  }
  bool ok = true;
  uint32_t index = 0;
  for (uint32_t p = 0; p < (c.planar == 1 ? 1u : 3u); ++p)
    for (uint32_t y0 = 0; y0 < c.height; y0 += segH)
      for (uint32_t x0 = 0; x0 < c.width; x0 += segW) {
        const uint32_t rows = c.tile ? segH : std::min(segH, c.height - y0);
        Bytes data;
        if (c.planar != 1) {
          for (uint32_t y = y0; y < y0 + rows; ++y)
            for (uint32_t x = x0; x < x0 + segW; ++x) data.push_back(yccSample(x, y, int(p)));
        } else {
          for (uint32_t by = y0; by < y0 + rows; by += v)
            for (uint32_t bx = x0; bx < x0 + segW; bx += h) {
              for (uint32_t j = 0; j < v; ++j)
                for (uint32_t i = 0; i < h; ++i) data.push_back(yccSample(bx + i, by + j, 0));
              data.push_back(yccSample(bx, by, 1));
              data.push_back(yccSample(bx, by, 2));
            }
        }
        ok &= (c.tile ? TIFFWriteRawTile(t, index++, data.data(), tmsize_t(data.size()))
                      : TIFFWriteEncodedStrip(t, index++, data.data(), tmsize_t(data.size()))) > 0;
      }
  TIFFClose(t);
  return ok ? testing_support::readFile(path) : Bytes{};
}

const YccCase kYccCases[] = {
    {"Ycc11Chunky", 37, 21, 1, 1, 1, COMPRESSION_NONE, 8, 0, Reference::Default, false},
    {"Ycc22Strips", 37, 21, 2, 2, 1, COMPRESSION_NONE, 6, 0, Reference::Default, true},
    {"Ycc21Deflate", 38, 20, 2, 1, 1, COMPRESSION_ADOBE_DEFLATE, 5, 0, Reference::Custom, false},
    {"Ycc42Strips", 41, 18, 4, 2, 1, COMPRESSION_NONE, 4, 0, Reference::Default, false},
    {"Ycc22Tiles", 50, 40, 2, 2, 1, COMPRESSION_NONE, 0, 16, Reference::Default, false},
    {"Ycc11PlanarLzw", 30, 17, 1, 1, 2, COMPRESSION_LZW, 5, 0, Reference::Custom, true},
    {"YccWithoutSubsamplingTag", 37, 21, 0, 0, 1, COMPRESSION_NONE, 6, 0, Reference::Default, false},
    {"Ycc11DegenerateReference", 23, 9, 1, 1, 1, COMPRESSION_NONE, 9, 0, Reference::Degenerate, false},
};

class TiffYCbCr : public TiffModule, public testing::WithParamInterface<YccCase> {};

TEST_P(TiffYCbCr, ConvertsAsLibtiffDoes) {
  const YccCase& c = GetParam();
  testing_support::TempDir dir;
  const std::string path = dir.file("ycc.tif");
  const Bytes file = writeYCbCr(c, path);
  ASSERT_FALSE(file.empty());
  const Dib got = decode(file);
  ASSERT_EQ(got.result, ResultOk);
  const int worst = differenceFromLibtiff(got, path);
  EXPECT_EQ(worst, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, TiffYCbCr, testing::ValuesIn(kYccCases),
                         [](const testing::TestParamInfo<YccCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// JPEG compression 7 (a whole JPEG stream a segment, the tables in
// JPEGTables), written by tiffcp from uncompressed pictures, against
// TIFFReadRGBAImage: within the JPEG filter's tolerances (libjpeg's
// transform and upsampling are not ours).

struct NewJpegCase {
  const char* name;
  Layout source;     // the uncompressed picture tiffcp starts from
  const char* args;  // tiffcp's options
  int tolerance;
};

const NewJpegCase kNewJpegCases[] = {
    {"YCbCr22Strips", {"", 100, 70, 3, 8, kRgb, 1, kNone, 70, 0, 0, 0, 0, false}, "-c jpeg -r 16", 8},
    {"YCbCr22TilesBig", {"", 100, 70, 3, 8, kRgb, 1, kNone, 70, 0, 0, 0, 0, true}, "-c jpeg -t -w 32 -l 32", 8},
    {"RgbStrips", {"", 61, 45, 3, 8, kRgb, 1, kNone, 45, 0, 0, 0, 0, false}, "-c jpeg:r -r 8", 3},
    {"GreyTiles", {"", 70, 50, 1, 8, kBlack, 1, kNone, 50, 0, 0, 0, 0, false}, "-c jpeg -t -w 16 -l 16", 1},
};

class TiffNewJpeg : public TiffModule, public testing::WithParamInterface<NewJpegCase> {};

TEST_P(TiffNewJpeg, DecodesCloseToLibtiff) {
  const NewJpegCase& c = GetParam();
  testing_support::TempDir dir;
  ASSERT_FALSE(writeWithLibtiff(c.source, dir.file("plain.tif")).empty());
  const std::string command = std::string("tiffcp ") + c.args + " '" + dir.file("plain.tif") + "' '" +
                              dir.file("jpeg.tif") + "' 2>/dev/null";
  if (std::system(command.c_str()) != 0) GTEST_SKIP() << "tiffcp could not write JPEG";
  const std::string path = dir.file("jpeg.tif");
  const Dib got = decode(testing_support::readFile(path));
  ASSERT_EQ(got.result, ResultOk);
  const int worst = differenceFromLibtiff(got, path);
  EXPECT_GE(worst, 0);
  EXPECT_LE(worst, c.tolerance);
}

INSTANTIATE_TEST_SUITE_P(Cases, TiffNewJpeg, testing::ValuesIn(kNewJpegCases),
                         [](const testing::TestParamInfo<NewJpegCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Real files from libtiff's test folder (and one from SDL_image's), when the
// conformance corpus is present: each either decodes as TIFFReadRGBAImage
// reads it (exactly, or within `tolerance` per channel for JPEG data) or is
// refused as stated.

struct RealFile {
  const char* name;
  int16_t picture;  // the result of GETPICTURE
  int tolerance;    // per channel, against libtiff's RGBA reading; -1: not compared
  const char* what;
};
const RealFile kRealFiles[] = {
    {"libtiff_32bpp-None.tiff", ResultOk, 0, "RGB with associated alpha: the alpha is dropped"},
    {"libtiff_32bpp-None-jpeg.tiff", ResultOk, 0, "PackBits RGB"},
    {"libtiff_custom_dir_EXIF_GPS.tiff", ResultOk, 0, "EXIF and GPS directories beside the picture"},
    {"libtiff_deflate-last-strip-extra-data.tiff", ResultOk, 0, "Deflate, data after the last strip's stream"},
    {"libtiff_lzw-single-strip.tiff", ResultOk, 0, "LZW in one strip"},
    {"libtiff_minisblack-1c-16b.tiff", ResultOk, 0, "16-bit grey"},
    {"libtiff_minisblack-1c-8b.tiff", ResultOk, 0, "8-bit grey"},
    {"libtiff_miniswhite-1c-1b.tiff", ResultOk, 0, "1-bit, white is zero"},
    {"libtiff_palette-1c-1b.tiff", ResultOk, 0, "palette"},
    {"libtiff_palette-1c-4b.tiff", ResultOk, 0, "palette"},
    {"libtiff_palette-1c-8b.tiff", ResultOk, 0, "palette"},
    {"libtiff_quad-lzw-compat.tiff", ResultOk, 0, "the pre-standard LZW code order"},
    // libtiff rounds v x 255 / 65535 where the filter keeps v >> 8.
    {"libtiff_rgb-3c-16b.tiff", ResultOk, 1, "16-bit RGB"},
    {"libtiff_rgb-3c-8b.tiff", ResultOk, 0, "8-bit RGB"},
    {"libtiff_test_ifd_loop_subifd.tif", ResultOk, 0, "IFDs in a loop: only the first is read"},
    {"libtiff_test_ifd_loop_to_first.tif", ResultOk, 0, "IFDs in a loop: only the first is read"},
    {"libtiff_test_ifd_loop_to_self.tif", ResultOk, 0, "IFDs in a loop: only the first is read"},
    {"libtiff_test_two_ifds.tif", ResultOk, 0, "two pages: the first"},
    {"libtiff_tiff_with_subifd_chain.tif", ResultOk, 0, "sub-IFDs: the first picture"},
    {"sdlimage_sample.tif", ResultOk, 0, "RGB"},
    {"libtiff_quad-tile.jpg.tiff", ResultOk, 8, "JPEG (7) in tiles, tables in JPEGTables, 2 x 2 YCbCr"},
    // Old-style JPEG from the JPEG tags (no interchange stream): decoded as
    // before, not as libtiff reads it (at most 30 apart, 27 dB).
    {"libtiff_ojpeg_zackthecat_subsamp22_single_strip.tiff", ResultOk, -1, "old-style JPEG, tags only"},
    {"libtiff_ojpeg_single_strip_no_rowsperstrip.tiff", ResultOk, -1, "old-style JPEG, tags only"},
    // Headers in JPEGInterchangeFormat, the scan in the strips, each strip
    // a restart interval without restart markers. 2 x 1 chroma upsampled
    // otherwise than libjpeg does: up to 15 apart at chroma edges (45 dB).
    {"libtiff_ojpeg_chewey_subsamp21_multi_strip.tiff", ResultOk, 16, "old-style JPEG, interchange headers"},
    {"libtiff_logluv-3c-16b.tiff", ResultUnknownFormat, 0, "LogLuv compression: refused"},
    {"libtiff_webp_lossless_rgba_alpha_fully_opaque.tif", ResultUnknownFormat, 0, "WebP compression: refused"},
    {"libtiff_test_float64_predictor2_be_lzw.tif", ResultUnknownFormat, 0, "floating-point samples: refused"},
    {"libtiff_test_float64_predictor2_le_lzw.tif", ResultUnknownFormat, 0, "floating-point samples: refused"},
    {"libtiff_minisblack-2c-8b-alpha.tiff", ResultUnknownFormat, 0, "grey with an alpha sample: refused"},
    {"libtiff_testfax4.tiff", ResultOk, 0, "CCITT Group 4 page"},
    // libtiff renders the first blank ("Premature EOL") and refuses the
    // second; the fax tests hold their rows.
    {"libtiff_testfax3_bug54_1dnoEOL.tif", ResultOk, -1, "CCITT Group 3 without EOLs"},
    {"libtiff_testfax3_bug_513.tiff", ResultOk, -1, "CCITT Group 3, single-pixel runs"},
};

TEST_F(TiffModule, RealFilesDecodeAsLibtiffReadsThemOrAreRefused) {
  const std::string dir = testing_support::conformanceDir();
  if (dir.empty()) GTEST_SKIP() << "no conformance corpus";
  for (const RealFile& f : kRealFiles) {
    SCOPED_TRACE(std::string(f.name) + ": " + f.what);
    const std::string path = dir + "/thirdparty/tiff/" + f.name;
    if (!testing_support::fileExists(path)) continue;
    const Dib got = decode(testing_support::readFile(path));
    ASSERT_EQ(got.result, f.picture);
    if (f.picture != ResultOk || f.tolerance < 0) continue;
    const int worst = differenceFromLibtiff(got, path);
    EXPECT_GE(worst, 0);
    EXPECT_LE(worst, f.tolerance);
  }
}

}  // namespace
