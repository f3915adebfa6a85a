#include "thumbnail.h"

#include <cstring>
#include <string>

namespace dibhost {
namespace {

struct Rgb {
  uint8_t red, green, blue;
};

Rgb pixel(const Dib& dib, const uint8_t* row, int32_t x) {
  if (dib.bitCount == 24) {
    const uint8_t* p = row + static_cast<size_t>(x) * 3;
    return Rgb{p[2], p[1], p[0]};
  }
  const unsigned bits = dib.bitCount;
  const size_t bit = static_cast<size_t>(x) * bits;
  const unsigned index = (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
  // Indices past the colour table are black, as in the PNG writer.
  if (index >= dib.colourCount) return Rgb{0, 0, 0};
  const RgbQuad& q = dib.colours[index];
  return Rgb{q.rgbRed, q.rgbGreen, q.rgbBlue};
}

}  // namespace

void thumbnailSize(int32_t width, int32_t height, int32_t longest, int32_t* outWidth,
                   int32_t* outHeight) {
  *outWidth = width;
  *outHeight = height;
  const int64_t side = width > height ? width : height;
  if (side <= longest) return;
  auto scaled = [&](int64_t n) {
    int64_t v = (n * longest + side / 2) / side;
    return static_cast<int32_t>(v < 1 ? 1 : v);
  };
  *outWidth = scaled(width);
  *outHeight = scaled(height);
}

void makeThumbnail(const Dib& picture, int32_t longest, Thumbnail* thumbnail) {
  int32_t width, height;
  thumbnailSize(picture.width, picture.height, longest, &width, &height);
  const size_t rowBytes = (static_cast<size_t>(width) * 3 + 3) / 4 * 4;

  BitmapInfoHeader header;
  std::memset(&header, 0, sizeof header);
  header.biSize = sizeof header;
  header.biWidth = width;
  header.biHeight = height;
  header.biPlanes = 1;
  header.biBitCount = 24;
  header.biSizeImage = static_cast<uint32_t>(rowBytes * static_cast<size_t>(height));
  thumbnail->info.assign(reinterpret_cast<const uint8_t*>(&header),
                         reinterpret_cast<const uint8_t*>(&header) + sizeof header);
  thumbnail->bits.assign(rowBytes * static_cast<size_t>(height), 0);

  // Thumbnail column c takes the picture's columns from start(c) up to
  // start(c + 1): those x with floor(x * width / picture.width) == c.
  const int64_t pw = picture.width;
  auto start = [&](int64_t c) { return static_cast<int32_t>((c * pw + width - 1) / width); };
  std::vector<uint64_t> sums(static_cast<size_t>(width) * 3, 0);
  uint32_t rows = 0;
  for (int32_t y = 0; y < picture.height; ++y) {
    const uint8_t* row = picture.row(y);
    for (int32_t c = 0; c < width; ++c) {
      uint64_t* s = &sums[static_cast<size_t>(c) * 3];
      for (int32_t x = start(c), end = start(c + 1); x < end; ++x) {
        Rgb p = pixel(picture, row, x);
        s[0] += p.red;
        s[1] += p.green;
        s[2] += p.blue;
      }
    }
    ++rows;
    const int32_t band = static_cast<int32_t>(int64_t{y} * height / picture.height);
    const bool last = y + 1 == picture.height ||
                      static_cast<int32_t>(int64_t{y + 1} * height / picture.height) != band;
    if (!last) continue;
    // Bottom-up rows, blue first.
    uint8_t* out = thumbnail->bits.data() + static_cast<size_t>(height - 1 - band) * rowBytes;
    for (size_t x = 0; x < static_cast<size_t>(width); ++x) {
      const uint64_t count = uint64_t(start(int64_t(x) + 1) - start(int64_t(x))) * rows;
      for (int c = 0; c < 3; ++c) {
        uint64_t mean = count == 0 ? 0 : (sums[x * 3 + c] + count / 2) / count;
        out[x * 3 + (2 - c)] = static_cast<uint8_t>(mean);
      }
    }
    std::fill(sums.begin(), sums.end(), 0);
    rows = 0;
  }
  std::string why;
  describeDib(thumbnail->info.data(), thumbnail->info.size(), thumbnail->bits.data(),
              thumbnail->bits.size(), &thumbnail->dib, &why);
}

}  // namespace dibhost
