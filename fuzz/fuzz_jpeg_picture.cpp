// GETPICTURE and GETPREVIEW of the JPEG filter over a memory image, both on
// every input. The output blocks, once made, are the caller's whatever the
// result; they must have the sizes their header gives.
#include <cstdint>

#include "pictures.h"

namespace {

GetPictureFunction getPicture, getPreview;

int16_t lastDone = -1;
int16_t calls = 0;

// Asks to stop at the third call, so that cancellation is driven too.
int16_t progress(int16_t done, int16_t total, intptr_t) {
  fuzzing::require(done >= 0 && done <= total && total > 0, "progress values");
  fuzzing::require(done >= lastDone, "progress goes forward");
  lastDone = done;
  return ++calls == 3 ? 1 : 0;
}

void check(GetPictureFunction call, const uint8_t* data, size_t size, bool withProgress) {
  uint16_t infoHandle = 0, bitsHandle = 0;
  lastDone = -1;
  calls = 0;
  const int16_t result = fuzzing::pictureOverMemory(call, data, size, infoHandle, bitsHandle,
                                                     withProgress ? progress : nullptr);
  fuzzing::require(result >= 0 && result <= ResultEndOfData && result != 7 && result != 9, "result code");
  if (result == ResultOk) fuzzing::require(infoHandle != 0 && bitsHandle != 0, "both blocks on success");
  if (bitsHandle != 0) fuzzing::require(infoHandle != 0, "pixel block without an info block");
  if (infoHandle != 0) {
    const BitmapInfoHeader header = fuzzing::infoHeader(infoHandle);
    fuzzing::require(header.biBitCount == 8 || header.biBitCount == 24, "bit count");
    fuzzing::require(GlobalSize(infoHandle) == sizeof header + (header.biBitCount == 8 ? 1024u : 0u),
                     "info block size");
    fuzzing::require(header.biWidth > 0 && header.biHeight > 0, "picture size");
    const uint64_t rowBytes = fuzzing::rowBytes(header);
    fuzzing::require(header.biSizeImage == rowBytes * header.biHeight, "image size");
    if (bitsHandle != 0)
      fuzzing::require(GlobalSize(bitsHandle) == header.biSizeImage + 4, "pixel block size");
    fuzzing::require(GlobalFree(infoHandle) == 0, "info block freed");
  }
  if (bitsHandle != 0) fuzzing::require(GlobalFree(bitsHandle) == 0, "pixel block freed");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  getPicture = reinterpret_cast<GetPictureFunction>(fuzzing::loadExport("GETPICTURE"));
  getPreview = reinterpret_cast<GetPictureFunction>(fuzzing::loadExport("GETPREVIEW"));
  SetMessageHandler([](const char*, const char*, uint16_t) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > INT32_MAX)
    return 0;
  const uint32_t live = PlatformLiveBlocks();
  const bool withProgress = size > 0 && (data[size - 1] & 1) != 0;
  check(getPicture, data, size, withProgress);
  check(getPreview, data, size, withProgress);
  fuzzing::require(PlatformLiveBlocks() == live, "no block left behind");
  return 0;
}
