// makeq4 OUT.Q4 [--pairs-per-block N] [--extra] [--bands]
//
// Writes a sample XLD4 picture (640 x 400, 16 colours) made by the test
// encoder: a dithered gradient, rings, a checkerboard and stripes, so that
// runs, literals, long dictionary strings and wide codes all turn up. With
// --bands, flat bands instead: a file of about a kilobyte.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "xld4encoder.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: makeq4 OUT.Q4 [--pairs-per-block N] [--extra] [--bands]\n");
    return 2;
  }
  testing_support::Xld4Picture p;
  bool bands = false;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--bands") {
      bands = true;
    } else if (arg == "--extra") {
      p.extraBlock = true;
    } else if (arg == "--pairs-per-block" && i + 1 < argc) {
      p.pairsPerBlock = std::atoi(argv[++i]);
      if (p.pairsPerBlock < 1 || p.pairsPerBlock > 30000)
        return 2;
    } else {
      return 2;
    }
  }
  for (int e = 0; e < 16; ++e)
    p.palette[e] = {static_cast<uint8_t>(e), static_cast<uint8_t>((e * 5) % 16),
                    static_cast<uint8_t>(15 - e)};
  for (int y = 0; y < 400; ++y) {
    for (int x = 0; x < 640; ++x) {
      const double d = std::hypot(x - 220.0, y - 190.0);
      int v;
      if (bands)
        v = (y / 37 + (x / 160)) % 16;
      else if (d < 150)
        v = 1 + static_cast<int>(d / 25);
      else if (x > 420 && y < 160)
        v = ((x / 10 + y / 10) & 1) ? 15 : 8;
      else if (y > 320)
        v = (x + y) / 8 % 3 == 0 ? 12 : 13;
      else
        v = (x * 4 / 640 + ((x ^ y) & 1)) % 16;
      p.pixels[static_cast<size_t>(y) * 640 + x] = static_cast<uint8_t>(v);
    }
  }
  const testing_support::Bytes file = testing_support::encodeXld4(p);
  FILE* f = std::fopen(argv[1], "wb");
  if (f == nullptr || std::fwrite(file.data(), 1, file.size(), f) != file.size()) {
    std::perror(argv[1]);
    return 1;
  }
  std::fclose(f);
  std::printf("%s: %zu bytes\n", argv[1], file.size());
  return 0;
}
