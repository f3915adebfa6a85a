// makep2 OUT.p2 [--block P2BI|P2BM|P2SF|P2SS] [--depth 8|15|24] [--width W --height H]
//          [--comment TEXT]
//
// Writes a sample Pic2 picture made by the test encoders: a colour gradient
// with two discs, a checkerboard and diagonal stripes, so that runs, chains,
// cache hits and literals all turn up.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "files.h"
#include "pic2encoder.h"

using namespace testing_support;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: makep2 OUT.p2 [--block P2BI|P2BM|P2SF|P2SS] [--depth 8|15|24]"
               " [--width W --height H] [--comment TEXT]\n");
  return 2;
}

// The sample's colour at (x, y) as red, green, blue, and a palette index.
Pic2Colour colourAt(int x, int y, int w, int h, int* index) {
  const double dx = x - w * 0.3, dy = y - h * 0.45, r = std::fmin(w, h) * 0.25;
  const double ex = x - w * 0.72, ey = y - h * 0.65, er = std::fmin(w, h) * 0.18;
  if (dx * dx + dy * dy < r * r) {
    const int ring = static_cast<int>(std::sqrt(dx * dx + dy * dy) / r * 5);
    *index = 200 + ring;
    return Pic2Colour{static_cast<uint8_t>(255 - ring * 40), static_cast<uint8_t>(ring * 50), 40};
  }
  if (ex * ex + ey * ey < er * er) {
    *index = 210;
    return Pic2Colour{250, 220, 30};
  }
  if (x > w * 0.6 && x < w * 0.9 && y > h * 0.1 && y < h * 0.35) {
    const bool dark = ((x / 8 + y / 8) & 1) != 0;
    *index = dark ? 211 : 212;
    return dark ? Pic2Colour{20, 20, 20} : Pic2Colour{235, 235, 235};
  }
  if (y > h * 0.85) {
    const bool on = (x + y) / 6 % 3 == 0;
    *index = on ? 213 : 214;
    return on ? Pic2Colour{30, 60, 200} : Pic2Colour{200, 200, 210};
  }
  const int band = x * 199 / std::max(w - 1, 1);
  *index = band;
  return Pic2Colour{static_cast<uint8_t>(band), static_cast<uint8_t>(100 + y * 100 / std::max(h, 1)),
                    static_cast<uint8_t>(255 - band)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argv[1][0] == '-') return usage();
  std::string block = "P2SF", comment = "makep2 sample";
  int depth = 24, width = 320, height = 200;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    const char* v = argv[++i];
    if (a == "--block") {
      block = v;
    } else if (a == "--comment") {
      comment = v;
    } else if (a == "--depth" || a == "--width" || a == "--height") {
      char* end;
      const long n = std::strtol(v, &end, 10);
      if (*end != 0 || n < 1 || n > 4096) return usage();
      (a == "--depth" ? depth : a == "--width" ? width : height) = static_cast<int>(n);
    } else {
      return usage();
    }
  }
  if ((depth != 8 && depth != 15 && depth != 24) ||
      (block != "P2BI" && block != "P2BM" && block != "P2SF" && block != "P2SS"))
    return usage();

  const bool raw = block == "P2BI" || block == "P2BM";
  const bool pairs = depth == 8 && !raw;
  Pic2Units units(depth, pairs ? (width + 1) / 2 : width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      int index;
      Pic2Colour c = colourAt(x, y, width, height, &index);
      if (depth == 15) c = Pic2Colour{static_cast<uint8_t>(c.red & 0xF8), static_cast<uint8_t>(c.green & 0xF8),
                                      static_cast<uint8_t>(c.blue & 0xF8)};
      const uint32_t colour = c.blue | c.green << 8 | c.red << 16;
      if (depth != 8) {
        units.at(y, x) = colour;
      } else if (pairs) {
        units.at(y, x / 2) |= static_cast<uint32_t>(index) << (x % 2 * 8);
      } else {
        units.at(y, x) = static_cast<uint32_t>(index);
      }
    }
  }
  Pic2File file;
  file.depth = static_cast<uint16_t>(depth);
  file.width = static_cast<uint16_t>(width);
  file.height = static_cast<uint16_t>(height);
  file.comment = comment;
  if (depth == 8) {
    file.palette.emplace(256);
    for (int i = 0; i < 200; ++i)
      (*file.palette)[i] = Pic2Colour{static_cast<uint8_t>(i), 150, static_cast<uint8_t>(255 - i)};
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        int index;
        const Pic2Colour c = colourAt(x, y, width, height, &index);
        if (index >= 200) (*file.palette)[index] = c;
      }
  }
  Bytes data = block == "P2SF" ? encodePic2Sf(units)
               : block == "P2SS" ? encodePic2Ss(units)
                                 : encodePic2Raw(units, block == "P2BM");
  file.blocks.push_back(Pic2Chunk{block, static_cast<uint16_t>(width), static_cast<uint16_t>(height), data});
  writeFile(argv[1], assemblePic2(file));
  return 0;
}
