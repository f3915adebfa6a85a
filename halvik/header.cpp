#include "gif.h"

#include "module.h"

namespace halvik {

int16_t readGifHeader(GifState& gif, frame::InputStream& in) {
  uint8_t signature[6];
  in.read(signature, 6);
  if (in.status != 0)
    return ResultReadError;
  if (frame::compareBytes(signature, "GIF87a", 6) != 0 &&
      frame::compareBytes(signature, "GIF89a", 6) != 0)
    return ResultUnknownFormat;

  gif.screenWidth = in.readWordLE();
  gif.screenHeight = in.readWordLE();
  const uint8_t packed = in.readByte();
  gif.depth = static_cast<int16_t>(((packed >> 4) & 7) + 1);
  gif.globalColors = 0;
  if (packed & 0x80) {
    const int n = packed & 7;
    gif.globalColors = static_cast<int16_t>(2 << n);
    if (n + 1 > gif.depth)
      gif.depth = static_cast<int16_t>(n + 1);
  }
  gif.background = in.readByte();
  if (!(packed & 0x80))
    gif.background = 0;
  in.readByte();  // aspect
  for (int i = 0; i < gif.globalColors; ++i) {
    in.read(gif.colors[i], 3);
    gif.colors[i][3] = 0;
  }
  return ResultOk;
}

void skipSubBlocks(frame::InputStream& in) {
  for (uint8_t length = in.readByte(); length != 0; length = in.readByte())
    in.seek(length, 1);
}

}  // namespace halvik
