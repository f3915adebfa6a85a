// makepi OUT.pi [--colors 16|256] [--width W --height H] [--content photo|lineart]
//               [--double] [--comment TEXT]
//
// Writes a sample Pi picture made by the test encoder: photo-like content
// (smooth shading with noise, few repeats) or line art (flat shapes, outlines,
// hatching and lettering). --double stores every second row only and marks
// the picture 2:1, so that viewers show each stored row twice.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "piencoder.h"

int main(int argc, char** argv) {
  if (argc < 2 || argv[1][0] == '-') {
    std::fprintf(stderr,
                 "usage: makepi OUT.pi [--colors 16|256] [--width W --height H]"
                 " [--content photo|lineart] [--double] [--comment TEXT]\n");
    return 2;
  }
  int colours = 16, width = 640, height = 400;
  bool doubled = false;
  std::string content = "lineart", comment = "made by makepi";
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--colors" && hasValue)
      colours = std::atoi(argv[++i]);
    else if (a == "--width" && hasValue)
      width = std::atoi(argv[++i]);
    else if (a == "--height" && hasValue)
      height = std::atoi(argv[++i]);
    else if (a == "--content" && hasValue)
      content = argv[++i];
    else if (a == "--comment" && hasValue)
      comment = argv[++i];
    else if (a == "--double")
      doubled = true;
    else {
      std::fprintf(stderr, "makepi: bad argument %s\n", a.c_str());
      return 2;
    }
  }
  if ((colours != 16 && colours != 256) || width < 1 || width > 65535 || height < 1 ||
      height > 65535 || (content != "photo" && content != "lineart")) {
    std::fprintf(stderr, "makepi: bad values\n");
    return 2;
  }
  const int stored = doubled ? (height + 1) / 2 : height;
  testing_support::PiPicture p =
      testing_support::piSamplePicture(content, colours == 256 ? 8 : 4, width, stored);
  p.comment = comment;
  p.xAspect = doubled ? 2 : 1;
  p.yAspect = 1;
  const testing_support::Bytes file = testing_support::encodePi(p).file;
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  return out ? 0 : 1;
}
