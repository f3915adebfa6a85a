// makepic OUT.pic [--type T] [--depth D] [--width W --height H]
//
// Writes a sample PIC picture made by the test encoder: colour bands, a
// disc, diagonal stripes and a checkerboard, so that long runs, cache hits,
// literals and chains of every direction all turn up. Depths 4 and 8 (and
// types 33 and 49) get a palette picture, the others direct colours.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "picencoder.h"

using testing_support::PicComponents;
using testing_support::PicImage;

namespace {

int usage() {
  std::fprintf(stderr, "usage: makepic OUT.pic [--type T] [--depth D] [--width W --height H]\n");
  return 2;
}

// A shape index 0 to 15 and a shade 0 to 255 at (x, y).
void shapeAt(int x, int y, int w, int h, int* shape, int* shade) {
  const double cx = w * 0.35, cy = h * 0.45, r = std::fmin(w, h) * 0.3;
  const double d = std::hypot(x - cx, y - cy);
  *shade = (x * 255) / std::max(w - 1, 1);
  if (d < r) {
    *shape = 1 + static_cast<int>(d / r * 5);
    *shade = 255 - static_cast<int>(d / r * 200);
  } else if (x > w * 0.6 && y < h * 0.4) {
    *shape = ((x / 6 + y / 6) & 1) ? 15 : 8;
  } else if (y > h * 0.7) {
    *shape = ((x + y) / 5 % 3 == 0) ? 12 : ((x - y + 4096) / 7 % 4 == 0 ? 13 : 7);
  } else {
    *shape = 9 + (y * 3 / std::max(h, 1));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2)
    return usage();
  PicImage p;
  int width = 256, height = 192;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc)
      return usage();
    const int v = std::atoi(argv[++i]);
    if (arg == "--type")
      p.type = static_cast<uint16_t>(v);
    else if (arg == "--depth")
      p.depth = static_cast<uint16_t>(v);
    else if (arg == "--width")
      width = v;
    else if (arg == "--height")
      height = v;
    else
      return usage();
  }
  if (width < 1 || width > 65535 || height < 1 || height > 32767)
    return usage();
  p.text = "/MM/XSS/:makepic sample";
  p.componentBits = 6;
  p.resize(static_cast<uint16_t>(width), static_cast<uint16_t>(height));
  const int colours = p.decodedDepth() == 4 ? 16 : 256;
  for (int i = 0; i < colours; ++i) {
    const int bits = (p.type == 15 || p.type == 31) ? p.componentBits : p.type == 49 ? 8 : 5;
    const int top = (1 << bits) - 1;
    p.palette.push_back(PicComponents{static_cast<uint8_t>(top * ((i * 7) % colours) / colours),
                                      static_cast<uint8_t>(top * i / colours),
                                      static_cast<uint8_t>(top * (colours - 1 - i) / colours)});
  }
  const int rows = p.rows(), cols = p.cellsPerRow();
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      int shape, shade;
      const int px = p.type33() ? 2 * x : x;
      shapeAt(px, y, width, rows, &shape, &shade);
      uint32_t v;
      if (p.type33()) {
        const int a = (shape * 16 + shade / 16) & 0xFF;
        v = static_cast<uint32_t>(a | ((a + 1) & 0xFF) << 8);
      } else if (p.indexed()) {
        v = static_cast<uint32_t>(colours == 16 ? shape : (shape * 16 + shade / 16) & 0xFF);
      } else {
        const uint8_t red = static_cast<uint8_t>(shape * 17);
        const uint8_t green = static_cast<uint8_t>(shade);
        const uint8_t blue = static_cast<uint8_t>(255 - shape * 13);
        v = testing_support::picColour(p, red, green, blue);
      }
      p.cell(x, y) = v;
    }
  }
  const testing_support::PicEncoded e = testing_support::encodePic(p);
  FILE* f = std::fopen(argv[1], "wb");
  if (f == nullptr || std::fwrite(e.file.data(), 1, e.file.size(), f) != e.file.size()) {
    std::perror(argv[1]);
    return 1;
  }
  std::fclose(f);
  std::printf("%s: %zu bytes, %d runs, %d hits, %d literals, %d chains\n", argv[1], e.file.size(),
              e.stats.runs, e.stats.hits, e.stats.literals, e.stats.chains);
  return 0;
}
