// GETPICTURE of Kelvra (memory input) against libtiff's full decode, on a
// 4000 x 3000 RGB picture made here with libtiff's writer, LZW and
// uncompressed. The peer is the faster of TIFFReadRGBAImage and reading
// every strip with TIFFReadEncodedStrip into a picture buffer made for the
// run, as GETPICTURE makes its pixel block (the file is mapped). Prints the
// best time of several runs and the ratio ours / libtiff.
#include <tiffio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "dibplugin.h"
#include "files.h"
#include "modules.h"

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

bool write(const std::string& path, const Bytes& rgb, uint16_t compression) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  if (t == nullptr) return false;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kWidth);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, kHeight);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
  bool ok = true;
  for (uint32_t y = 0; y < kHeight; ++y)
    ok &= TIFFWriteScanline(t, const_cast<uint8_t*>(&rgb[size_t(y) * kWidth * 3]), y, 0) == 1;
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
  } cases[] = {{"LZW", COMPRESSION_LZW}, {"uncompressed", COMPRESSION_NONE}};
  int status = 0;
  for (const Case& c : cases) {
    const std::string path = dir.file(std::string(c.name) + ".tif");
    if (!write(path, rgb, c.compression)) return 1;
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
        7);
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
  }
  return status;
}
