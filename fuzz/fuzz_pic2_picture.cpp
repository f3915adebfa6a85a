// GETPICTURE of the Pic2 filter over a memory image.
#include <cstdint>

#include "pictures.h"

namespace {

GetPictureFunction getPicture;
int calls;

// Asks to stop at the third call, so that cancelled decodes are fuzzed too.
int16_t progress(int16_t done, int16_t total, intptr_t) {
  fuzzing::require(done >= 0 && done <= total, "progress values");
  return ++calls == 3;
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
  calls = 0;
  const int16_t result =
      fuzzing::pictureOverMemory(getPicture, data, size, infoHandle, bitsHandle, progress, 0);
  if (result == ResultOk || result == ResultCancelled) {
    const BitmapInfoHeader header = fuzzing::infoHeader(infoHandle);
    fuzzing::require(header.biBitCount == 8 || header.biBitCount == 24, "bit count");
    const uint32_t colours = header.biBitCount == 8 && header.biClrUsed == 0 ? 256 : header.biClrUsed;
    fuzzing::require(GlobalSize(infoHandle) == sizeof header + 4 * colours, "info block size");
    fuzzing::require(header.biWidth > 0 && header.biHeight > 0, "picture size");
    const uint64_t rowBytes = fuzzing::rowBytes(header);
    fuzzing::require(GlobalSize(bitsHandle) == rowBytes * header.biHeight + 4, "pixel block size");
    fuzzing::require(header.biSizeImage == rowBytes * header.biHeight, "image size");
    fuzzing::freeBlocks(infoHandle, bitsHandle);
  } else {
    fuzzing::require(infoHandle == 0 && bitsHandle == 0, "no block after a failure");
  }
  fuzzing::require(PlatformLiveBlocks() == live, "no block left behind");
  return 0;
}
