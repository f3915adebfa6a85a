// Small pictures for the index: scaled down by averaging, 24-bit RGB.
#pragma once

#include <cstdint>
#include <vector>

#include "picture.h"

namespace dibhost {

// A bottom-up 24-bit picture and its header, with a Dib over them for the
// writers. Not copied, so that the Dib keeps pointing at its own blocks.
struct Thumbnail {
  std::vector<uint8_t> info, bits;
  Dib dib;

  Thumbnail() = default;
  Thumbnail(const Thumbnail&) = delete;
  Thumbnail& operator=(const Thumbnail&) = delete;
};

// The size that fits `picture` into `longest` pixels on its longer side,
// keeping its shape and never enlarging it; each side at least 1.
void thumbnailSize(int32_t width, int32_t height, int32_t longest, int32_t* outWidth,
                   int32_t* outHeight);

// Each thumbnail pixel is the mean of the picture's pixels that fall on it
// (every source pixel counts for exactly one of them), so that fine
// patterns turn into their average colour rather than into noise.
void makeThumbnail(const Dib& picture, int32_t longest, Thumbnail* thumbnail);

}  // namespace dibhost
