// GETPICTURE of Kelvra (memory input) against libtiff's full decode, on a
// 4000 x 3000 RGB picture made here with libtiff's writer: LZW (also with the
// horizontal predictor), Deflate, PackBits and uncompressed; and on a Group 4
// page of text-like lines. The
// peer is the faster of TIFFReadRGBAImage and reading
// every strip with TIFFReadEncodedStrip into a picture buffer made for the
// run, as GETPICTURE makes its pixel block (the file is mapped). Prints the
// best time of several runs and the ratio ours / libtiff.
//
// JPEG compression (6): the same picture encoded by cjpeg (quality 90, YCbCr
// 2 x 2) as one strip, its tables moved into the JPEG tags, against djpeg
// (-dct int, to PPM in /dev/null) on the equivalent JPEG file; djpeg's time
// includes starting the process (about a millisecond). JPEG compression 7:
// the uncompressed picture through tiffcp -c jpeg:90 in one strip, against
// djpeg on the cjpeg file (the same quality and subsampling).
#include <tiffio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "dibplugin.h"
#include "files.h"
#include "benchtable.h"
#include "modules.h"
#include "tiffbuilder.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kWidth = 4000, kHeight = 3000;

// Smooth colour fields with a little noise, like a scanned photograph.
Bytes photo() {
  Bytes rgb(size_t(kWidth) * kHeight * 3);
  uint32_t noise = 1;
  for (uint32_t y = 0; y < kHeight; ++y)
    for (uint32_t x = 0; x < kWidth; ++x) {
      noise = noise * 1103515245 + 12345;
      const uint32_t n = (noise >> 28) & 3;
      uint8_t* p = &rgb[(size_t(y) * kWidth + x) * 3];
      p[0] = uint8_t((x / 16 + y / 24) + n);
      p[1] = uint8_t((x / 31) ^ (y / 17));
      p[2] = uint8_t(128 + (x + y) / 64 + n);
    }
  return rgb;
}

bool write(const std::string& path, const Bytes& rgb, uint16_t compression, uint16_t predictor = 1) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  if (t == nullptr) return false;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kWidth);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, kHeight);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
  if (predictor != 1) TIFFSetField(t, TIFFTAG_PREDICTOR, predictor);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
  bool ok = true;
  for (uint32_t y = 0; y < kHeight; ++y)
    ok &= TIFFWriteScanline(t, const_cast<uint8_t*>(&rgb[size_t(y) * kWidth * 3]), y, 0) == 1;
  TIFFClose(t);
  return ok;
}

// A page of 2,500 x 3,500 pixels (about A4 at 300 dpi) of text-like
// lines, written as one Group 4 strip: rows of letter cells of a few
// strokes each, with margins and gaps between words and lines.
constexpr uint32_t kPageWidth = 2500, kPageHeight = 3500;

bool writeFaxPage(const std::string& path) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  if (t == nullptr) return false;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kPageWidth);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, kPageHeight);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, kPageHeight);
  Bytes row((kPageWidth + 7) / 8);
  bool ok = true;
  for (uint32_t y = 0; y < kPageHeight; ++y) {
    std::fill(row.begin(), row.end(), 0);
    const uint32_t line = y / 40, inLine = y % 40;
    if (y >= 150 && y < kPageHeight - 150 && inLine < 26)
      for (uint32_t x = 150; x < kPageWidth - 150; ++x) {
        const uint32_t cell = x / 20, inCell = x % 20;
        const uint32_t h = (cell * 2654435761u) ^ (line * 40503u);
        if ((h >> 7) % 7 == 0 || inCell >= 15) continue;
        const bool stem = inCell / 2 == (h & 7) || inCell / 2 == ((h >> 3) & 7);
        const bool bar = inLine / 2 == 1 + (h >> 11) % 12;
        if (stem || bar) row[x / 8] |= uint8_t(0x80 >> (x % 8));
      }
    ok &= TIFFWriteScanline(t, row.data(), y, 0) == 1;
  }
  TIFFClose(t);
  return ok;
}

template <class F>
double bestSeconds(F f, int runs) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

// GETPICTURE over the file in memory, best of 7; a failure sets *status.
double kelvraSeconds(testing_support::LoadedModule& kelvra, const Bytes& file, int* status) {
  return bestSeconds(
      [&] {
        uint16_t info = 0, bits = 0;
        const int16_t r = kelvra.getPicture(reinterpret_cast<const char*>(file.data()), int32_t(file.size()),
                                            InputKindMemory, &info, &bits, nullptr, 0);
        if (r != ResultOk) *status = 1;
        GlobalFree(info);
        GlobalFree(bits);
      },
      7);
}

}  // namespace

int main() {
  testing_support::LoadedModule kelvra("kelvra");
  if (!kelvra.loaded()) {
    std::fprintf(stderr, "%s\n", kelvra.error().c_str());
    return 1;
  }
  TIFFSetWarningHandler(nullptr);
  testing_support::TempDir dir;
  const Bytes rgb = photo();
  struct Case {
    const char* name;
    uint16_t compression;
    uint16_t predictor = 1;
  } cases[] = {{"LZW", COMPRESSION_LZW},
               {"LZW with predictor", COMPRESSION_LZW, 2},
               {"Deflate", COMPRESSION_ADOBE_DEFLATE},
               {"PackBits", COMPRESSION_PACKBITS},
               {"uncompressed", COMPRESSION_NONE}};
  int status = 0;
  for (const Case& c : cases) {
    const std::string path = dir.file(std::string(c.name) + ".tif");
    if (!write(path, rgb, c.compression, c.predictor)) return 1;
    const Bytes file = testing_support::readFile(path);

    const double ours = kelvraSeconds(kelvra, file, &status);
    const double strips = bestSeconds(
        [&] {
          TIFF* t = TIFFOpen(path.c_str(), "r");
          const tmsize_t stripSize = TIFFStripSize(t);
          std::unique_ptr<uint8_t[]> picture(new uint8_t[size_t(stripSize) * TIFFNumberOfStrips(t)]);
          for (tstrip_t s = 0; s < TIFFNumberOfStrips(t); ++s)
            TIFFReadEncodedStrip(t, s, picture.get() + size_t(s) * stripSize, stripSize);
          TIFFClose(t);
        },
        7);
    const double rgba = bestSeconds(
        [&] {
          TIFF* t = TIFFOpen(path.c_str(), "r");
          std::unique_ptr<uint32_t[]> raster(new uint32_t[size_t(kWidth) * kHeight]);
          TIFFReadRGBAImage(t, kWidth, kHeight, raster.get(), 0);
          TIFFClose(t);
        },
        3);
    const double peer = std::min(strips, rgba);
    std::printf("%-13s %zu bytes: kelvra %.1f ms, libtiff %.1f ms (%s; strips %.1f, RGBA %.1f), ratio %.2f\n",
                c.name, file.size(), ours * 1e3, peer * 1e3, strips <= rgba ? "strips" : "RGBA", strips * 1e3,
                rgba * 1e3, ours / peer);
    bench::printRow((std::string("TIFF ") + c.name).c_str(), ours, peer, 3.0 * kWidth * kHeight, "libtiff");
  }

  // Group 4 against libtiff reading the strip into memory.
  {
    const std::string path = dir.file("page.tif");
    if (!writeFaxPage(path)) return 1;
    const Bytes file = testing_support::readFile(path);
    const double ours = bestSeconds(
        [&] {
          uint16_t info = 0, bits = 0;
          const int16_t r = kelvra.getPicture(reinterpret_cast<const char*>(file.data()), int32_t(file.size()),
                                              InputKindMemory, &info, &bits, nullptr, 0);
          if (r != ResultOk) status = 1;
          GlobalFree(info);
          GlobalFree(bits);
        },
        9);
    const double libtiff = bestSeconds(
        [&] {
          TIFF* t = TIFFOpen(path.c_str(), "r");
          const tmsize_t stripSize = TIFFStripSize(t);
          std::unique_ptr<uint8_t[]> picture(new uint8_t[size_t(stripSize) * TIFFNumberOfStrips(t)]);
          for (tstrip_t s = 0; s < TIFFNumberOfStrips(t); ++s)
            TIFFReadEncodedStrip(t, s, picture.get() + size_t(s) * stripSize, stripSize);
          TIFFClose(t);
        },
        9);
    std::printf("Group 4 page  %zu bytes: kelvra %.1f ms, libtiff %.1f ms (strips), ratio %.2f\n", file.size(),
                ours * 1e3, libtiff * 1e3, ours / libtiff);
    bench::printRow("TIFF Group 4 page", ours, libtiff, 2500.0 * 3500 / 8, "libtiff");
  }

  // Compression 6 against djpeg.
  const std::string ppm = dir.file("photo.ppm"), jpg = dir.file("photo.jpg");
  {
    std::FILE* f = std::fopen(ppm.c_str(), "wb");
    std::fprintf(f, "P6\n%u %u\n255\n", kWidth, kHeight);
    std::fwrite(rgb.data(), 1, rgb.size(), f);
    std::fclose(f);
  }
  if (std::system(("cjpeg -baseline -quality 90 -sample 2x2 -outfile " + jpg + " " + ppm).c_str()) != 0) {
    std::printf("JPEG          skipped: cjpeg not available\n");
    return status;
  }
  testing_support::JpegParts parts;
  if (!testing_support::splitJpeg(testing_support::readFile(jpg), &parts) || parts.components.size() != 3) return 1;
  // Blobs from offset 8: the strip, then each component's three tables.
  std::vector<Bytes> blobs = {parts.entropy};
  std::vector<uint32_t> tableOffsets[3];
  uint32_t at = 8 + uint32_t(parts.entropy.size());
  for (const auto& comp : parts.components) {
    const Bytes* t[3] = {&parts.quant[comp.quant], &parts.dc[comp.dc], &parts.ac[comp.ac]};
    for (int k = 0; k < 3; ++k) {
      tableOffsets[k].push_back(at);
      blobs.push_back(*t[k]);
      at += uint32_t(t[k]->size());
    }
  }
  const Bytes file = testing_support::tiffFile(
      false,
      {{256, 4, {kWidth}}, {257, 4, {kHeight}}, {258, 3, {8, 8, 8}}, {259, 3, {6}}, {262, 3, {6}},
       {273, 4, {8}}, {277, 3, {3}}, {278, 4, {kHeight}}, {279, 4, {uint32_t(parts.entropy.size())}},
       {512, 3, {1}}, {519, 4, tableOffsets[0]}, {520, 4, tableOffsets[1]}, {521, 4, tableOffsets[2]},
       {530, 3, {parts.components[0].h, parts.components[0].v}}},
      blobs);
  const double ours = kelvraSeconds(kelvra, file, &status);
  const std::string command = "djpeg -dct int -ppm -outfile /dev/null " + jpg;
  const double djpeg = bestSeconds([&] { status |= std::system(command.c_str()) != 0; }, 5);
  std::printf("JPEG YCbCr 2x2 %zu bytes: kelvra %.1f ms, djpeg %.1f ms, ratio %.2f\n", file.size(), ours * 1e3,
              djpeg * 1e3, ours / djpeg);
  bench::printRow("TIFF JPEG YCbCr 2x2", ours, djpeg, 3.0 * kWidth * kHeight, "djpeg");

  const std::string jpeg7 = dir.file("jpeg7.tif");
  if (std::system(("tiffcp -c jpeg:90 -r 3008 " + dir.file("uncompressed.tif") + " " + jpeg7).c_str()) != 0) {
    std::printf("JPEG (7)      skipped: tiffcp could not write it\n");
    return status;
  }
  const Bytes file7 = testing_support::readFile(jpeg7);
  const double ours7 = kelvraSeconds(kelvra, file7, &status);
  std::printf("JPEG (7) YCbCr 2x2 %zu bytes: kelvra %.1f ms, djpeg %.1f ms, ratio %.2f\n", file7.size(),
              ours7 * 1e3, djpeg * 1e3, ours7 / djpeg);
  bench::printRow("TIFF JPEG (7) YCbCr 2x2", ours7, djpeg, 3.0 * kWidth * kHeight, "djpeg");
  return status;
}
