// makemag OUT.mag [--colors 16|256] [--width W --height H] [--double]
//
// Writes a colourful sample MAG picture made by the test encoder: gradient
// bands, discs, a checkerboard and stripes, so that every kind of copy turns
// up. --height counts the rows shown; with --double each stored line is shown
// twice, so H / 2 lines (rounded up) are stored.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "magencoder.h"

using testing_support::MagPicture;
using testing_support::Rgb;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: makemag OUT.mag [--colors 16|256] [--width W --height H] [--double]\n");
  return 2;
}

uint8_t channel(double v) {
  return static_cast<uint8_t>(std::lround(std::fmin(std::fmax(v, 0), 1) * 255));
}

// A colour wheel position t in [0, 1) at brightness v.
Rgb hue(double t, double v) {
  const double pi = 3.14159265358979;
  return Rgb{channel(v * (0.5 + 0.5 * std::cos(2 * pi * t))),
             channel(v * (0.5 + 0.5 * std::cos(2 * pi * (t - 1.0 / 3)))),
             channel(v * (0.5 + 0.5 * std::cos(2 * pi * (t - 2.0 / 3))))};
}

// Palette index of the pixel at (x, y) in a picture of w x h shown pixels.
int sample(int colours, int x, int y, int w, int h) {
  const double cx = w * 0.33, cy = h * 0.45, r = std::fmin(w, h) * 0.28;
  const double dx = x - cx, dy = y - cy;
  const double d = std::sqrt(dx * dx + dy * dy);
  const bool big = colours == 256;

  if (d < r) {  // a disc of rings
    int ring = static_cast<int>(d / r * 6);
    return big ? 16 + (ring * 40 + static_cast<int>(d) % 40) % 240 : 1 + ring;
  }
  const double ex = x - w * 0.72, ey = y - h * 0.62, er = std::fmin(w, h) * 0.18;
  if (ex * ex + ey * ey < er * er)
    return big ? 250 : 14;                                          // a flat disc
  if (x > w * 0.62 && x < w * 0.9 && y > h * 0.08 && y < h * 0.36)  // checkerboard
    return ((x / 8 + y / 8) & 1) ? (big ? 255 : 15) : 0;
  if (y > h * 0.82)  // diagonal stripes
    return ((x + y) / 6 % 3 == 0) ? (big ? 200 : 12) : 7;
  // Background: a gradient across, dithered between two bands at 16 colours.
  if (big)
    return 16 + (x * 239 / std::max(w - 1, 1) + y * 16 / std::max(h, 1)) % 240;
  int band = x * 8 / std::max(w, 1);
  int threshold = (x & 1) ^ (y & 1);
  return 8 + std::min(7, band + (threshold && (x * 16 / std::max(w, 1)) % 2));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argv[1][0] == '-')
    return usage();
  const std::string out = argv[1];
  int colours = 16, width = 640, height = 400;
  bool doubled = false;
  for (int i = 2; i < argc; ++i) {
    auto value = [&](int* v) {
      if (i + 1 >= argc)
        return false;
      char* end;
      long n = std::strtol(argv[++i], &end, 10);
      if (*end != 0 || n < 1 || n > 32000)
        return false;
      *v = static_cast<int>(n);
      return true;
    };
    if (std::strcmp(argv[i], "--colors") == 0) {
      if (!value(&colours) || (colours != 16 && colours != 256))
        return usage();
    } else if (std::strcmp(argv[i], "--width") == 0) {
      if (!value(&width))
        return usage();
    } else if (std::strcmp(argv[i], "--height") == 0) {
      if (!value(&height))
        return usage();
    } else if (std::strcmp(argv[i], "--double") == 0) {
      doubled = true;
    } else {
      return usage();
    }
  }

  MagPicture p;
  p.depth = colours == 256 ? 8 : 4;
  p.mode = doubled ? 1 : 0;
  p.comment = "makemag sample picture";
  const int lines = doubled ? (height + 1) / 2 : height;
  p.resize(width, lines);
  if (colours == 16) {
    p.palette.push_back(Rgb{0, 0, 0});
    for (int i = 1; i < 8; ++i)
      p.palette.push_back(hue(i / 7.0, 1.0));
    for (int i = 0; i < 8; ++i)
      p.palette.push_back(hue(0.55 + i / 40.0, 0.3 + i * 0.1));
    p.palette[15] = Rgb{255, 255, 255};
  } else {
    for (int i = 0; i < 16; ++i)
      p.palette.push_back(Rgb{uint8_t(i * 17), uint8_t(i * 17), uint8_t(i * 17)});
    for (int i = 16; i < 256; ++i)
      p.palette.push_back(hue((i - 16) / 240.0, 0.55 + 0.45 * ((i / 40) % 2)));
  }

  for (int n = 0; n < lines; ++n) {
    uint8_t* row = p.line(n);
    const int y = doubled ? 2 * n : n;
    for (int x = 0; x < p.width(); ++x) {
      int c = sample(colours, x, y, width, height) & (colours - 1);
      if (x >= width)
        c = 0;  // the widening to whole cells
      if (p.depth == 8)
        row[x] = static_cast<uint8_t>(c);
      else
        row[x / 2] = static_cast<uint8_t>(row[x / 2] | c << ((x & 1) ? 0 : 4));
    }
  }

  const testing_support::Bytes file = testing_support::encodeMag(p).file;
  std::FILE* f = std::fopen(out.c_str(), "wb");
  bool written = f != nullptr && std::fwrite(file.data(), 1, file.size(), f) == file.size();
  if (f != nullptr && std::fclose(f) != 0)
    written = false;
  if (!written) {
    std::fprintf(stderr, "makemag: cannot write %s\n", out.c_str());
    return 1;
  }
  return 0;
}
