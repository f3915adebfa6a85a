// GETPICTURE of the MAG filter over a memory image.
#include <cstdint>

#include "pictures.h"

namespace {

GetPictureFunction getPicture;

// Asks to stop every time; the MAG filter decodes on regardless.
int16_t progress(int16_t done, int16_t total, intptr_t) {
  fuzzing::require(done >= 0 && done <= total && total == 4, "progress values");
  return 1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  getPicture = reinterpret_cast<GetPictureFunction>(fuzzing::loadExport("GETPICTURE"));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > INT32_MAX)
    return 0;
  const uint32_t live = PlatformLiveBlocks();
  uint16_t infoHandle = 0, bitsHandle = 0;
  const int16_t result =
      fuzzing::pictureOverMemory(getPicture, data, size, infoHandle, bitsHandle, progress, 0);
  if (result == ResultOk) {
    const BitmapInfoHeader header = fuzzing::infoHeader(infoHandle);
    const uint32_t colours = header.biBitCount == 8 ? 256 : 16;
    fuzzing::require(header.biBitCount == 4 || header.biBitCount == 8, "bit count");
    fuzzing::require(GlobalSize(infoHandle) == sizeof header + 4 * colours, "info block size");
    fuzzing::require(header.biWidth > 0 && header.biHeight > 0, "picture size");
    const uint64_t rowBytes = fuzzing::rowBytes(header);
    fuzzing::require(GlobalSize(bitsHandle) == rowBytes * header.biHeight + 4, "pixel block size");
    fuzzing::require(header.biSizeImage == GlobalSize(bitsHandle), "image size");
    fuzzing::freeBlocks(infoHandle, bitsHandle);
  } else {
    fuzzing::require(infoHandle == 0 && bitsHandle == 0, "no block after a failure");
  }
  fuzzing::require(PlatformLiveBlocks() == live, "no block left behind");
  return 0;
}
