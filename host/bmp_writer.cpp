#include <cstdint>
#include <cstdio>

#include "writers.h"

namespace dibhost {
namespace {

void putLE16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void putLE32(uint8_t* p, uint32_t v) {
  putLE16(p, v);
  putLE16(p + 2, v >> 16);
}

constexpr size_t kFileHeaderSize = 14;

}  // namespace

bool writeBmp(const std::string& path, const Dib& dib, std::string* error) {
  uint64_t total = kFileHeaderSize + uint64_t{dib.infoSize} + dib.bitsSize;
  if (total > UINT32_MAX) {
    *error = "the picture is too large for a BMP file";
    return false;
  }
  // BITMAPFILEHEADER: "BM", file size, two reserved words, offset of the
  // pixels.
  uint8_t header[kFileHeaderSize] = {'B', 'M'};
  putLE32(header + 2, static_cast<uint32_t>(total));
  putLE32(header + 10, static_cast<uint32_t>(kFileHeaderSize + dib.infoSize));

  OutputFile out(path);
  bool written = out.file() != nullptr &&
                 std::fwrite(header, 1, sizeof header, out.file()) == sizeof header &&
                 std::fwrite(dib.infoBytes, 1, dib.infoSize, out.file()) == dib.infoSize &&
                 std::fwrite(dib.bitsBytes, 1, dib.bitsSize, out.file()) == dib.bitsSize;
  return out.close(written, error);
}

}  // namespace dibhost
