// Output megabytes per second of Nuvare's GETPICTURE on 640 x 400 pictures
// made by the test encoder (a detailed picture and a noisy one), the best of
// ten batches, against a plain copy of the same number of bytes in the same
// run, the limit no decoder passes.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "benchtable.h"
#include "modules.h"
#include "xld4encoder.h"

using namespace testing_support;

namespace {

double seconds(const std::chrono::steady_clock::time_point& start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  LoadedModule nuvare("nuvare");
  if (!nuvare.loaded()) {
    std::fprintf(stderr, "%s\n", nuvare.error().c_str());
    return 1;
  }
  Xld4Picture detailed, noisy;
  std::mt19937 random(1);
  for (int y = 0; y < 400; ++y)
    for (int x = 0; x < 640; ++x) {
      const double d = std::hypot(x - 250.0, y - 200.0);
      detailed.pixels[y * 640 + x] =
          static_cast<uint8_t>((static_cast<int>(d / 7) + ((x ^ y) & 1)) % 16);
      noisy.pixels[y * 640 + x] = static_cast<uint8_t>(random() % 16);
    }
  noisy.pairsPerBlock = 2000;
  std::printf("%-24s %10s %12s %12s %8s\n", "picture", "input KB", "decode MB/s", "copy MB/s",
              "ratio");
  for (auto [name, p] : {std::pair{"rings, 640 x 400", &detailed}, {"noise, 640 x 400", &noisy}}) {
    const Bytes file = encodeXld4(*p);
    const size_t out = 128004;
    // The best of ten batches of 30 decodes: on a shared machine the total
    // of all rounds would count every moment another job had the core.
    const int rounds = 30;
    double decode = 1e9;
    for (int batch = 0; batch < 10; ++batch) {
      auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < rounds; ++i) {
        uint16_t info = 0, bits = 0;
        if (nuvare.getPicture(reinterpret_cast<const char*>(file.data()),
                              static_cast<int32_t>(file.size()), InputKindMemory, &info, &bits,
                              nullptr, 0) != ResultOk)
          return 1;
        GlobalFree(info);
        GlobalFree(bits);
      }
      decode = std::min(decode, seconds(start));
    }
    std::vector<uint8_t> from(out, 1), to(out);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
      from[i] = static_cast<uint8_t>(i);
      std::memcpy(to.data(), from.data(), out);
    }
    const double copy = seconds(start);
    const double mb = static_cast<double>(out) * rounds / 1e6;
    std::printf("%-24s %10zu %12.1f %12.1f %8.3f   (%u)\n", name, file.size() / 1024, mb / decode,
                mb / copy, copy / decode, to[out / 2]);
    bench::printRow((std::string("XLD4 ") + name).c_str(), decode / rounds, 0, out, nullptr);
  }
  return 0;
}
