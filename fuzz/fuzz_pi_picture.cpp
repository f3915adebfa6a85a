// GETPICTURE of the Pi filter over a memory image. The last input byte, when
// odd, makes the progress callback cancel at its first chance, so that both
// the finished and the cancelled hand-over are checked.
#include <cstdint>

#include "pictures.h"

namespace {

GetPictureFunction getPicture;
bool cancel = false;
int calls = 0;

int16_t progress(int16_t done, int16_t total, intptr_t) {
  fuzzing::require(total > 0 && done >= 0 && done <= total, "progress values");
  // Every 16 rows; above 32,767 rows both numbers are halved.
  fuzzing::require(done == total || done % 8 == 0, "progress every 16 rows");
  ++calls;
  return cancel ? 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  getPicture = reinterpret_cast<GetPictureFunction>(fuzzing::loadExport("GETPICTURE"));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > INT32_MAX)
    return 0;
  cancel = size > 0 && (data[size - 1] & 1) != 0;
  calls = 0;
  const uint32_t live = PlatformLiveBlocks();
  uint16_t infoHandle = 0, bitsHandle = 0;
  const int16_t result =
      fuzzing::pictureOverMemory(getPicture, data, size, infoHandle, bitsHandle, progress, 0);
  if (result == ResultOk || result == ResultCancelled) {
    const BitmapInfoHeader header = fuzzing::infoHeader(infoHandle);
    const uint32_t colours = header.biBitCount == 8 ? 256 : 16;
    fuzzing::require(header.biBitCount == 4 || header.biBitCount == 8, "bit count");
    fuzzing::require(GlobalSize(infoHandle) == sizeof header + 4 * colours, "info block size");
    fuzzing::require(header.biWidth > 0 && header.biHeight > 0, "picture size");
    const uint64_t rowBytes = fuzzing::rowBytes(header);
    fuzzing::require(header.biSizeImage == rowBytes * header.biHeight, "image size");
    const uint64_t size = GlobalSize(bitsHandle);
    if (result == ResultOk) {
      fuzzing::require(size == rowBytes * header.biHeight + 4, "pixel block size");
    } else {
      // Two virtual lines more, doubled or not.
      fuzzing::require(size == rowBytes * (header.biHeight + 2) + 4 ||
                           size == rowBytes * (header.biHeight + 4) + 4,
                       "cancelled pixel block size");
      fuzzing::require(cancel, "cancelled without being asked");
    }
    fuzzing::require(calls >= 2, "progress at the start and the end");
    fuzzing::freeBlocks(infoHandle, bitsHandle);
  } else {
    fuzzing::require(bitsHandle == 0 && infoHandle == 0, "no block after a failure");
  }
  fuzzing::require(PlatformLiveBlocks() == live, "no block left behind");
  return 0;
}
