// GETPICTURE of the XLD4 filter over a memory image. Inputs whose length is
// a multiple of 3 are cancelled at the first progress call after the start;
// the blocks then come back as far as they were decoded.
#include <cstdint>

#include "pictures.h"

namespace {

GetPictureFunction getPicture;
bool cancelling = false;
int16_t lastDone = -1;

int16_t progress(int16_t done, int16_t total, intptr_t) {
  fuzzing::require(total == 400 && done >= 0 && done <= total && done >= lastDone,
                   "progress values");
  lastDone = done;
  return cancelling && done > 0 && done < total ? 1 : 0;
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
  cancelling = size % 3 == 0;
  lastDone = -1;
  uint16_t infoHandle = 0, bitsHandle = 0;
  const int16_t result =
      fuzzing::pictureOverMemory(getPicture, data, size, infoHandle, bitsHandle, progress, 0);
  if (result == ResultOk || result == ResultCancelled) {
    const BitmapInfoHeader header = fuzzing::infoHeader(infoHandle);
    fuzzing::require(header.biBitCount == 4 && header.biWidth == 640 && header.biHeight == 400,
                     "picture size");
    fuzzing::require(GlobalSize(infoHandle) == sizeof header + 64, "info block size");
    fuzzing::require(GlobalSize(bitsHandle) == 128004, "pixel block size");
    fuzzing::require(lastDone == 400, "final progress");
    fuzzing::freeBlocks(infoHandle, bitsHandle);
  } else {
    fuzzing::require(infoHandle == 0 && bitsHandle == 0, "no block after a failure");
  }
  fuzzing::require(PlatformLiveBlocks() == live, "no block left behind");
  return 0;
}
