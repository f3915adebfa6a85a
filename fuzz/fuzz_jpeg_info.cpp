// GETPICTUREINFO of the JPEG filter over a memory image.
#include <cstdint>
#include <cstring>

#include "loadmodule.h"

namespace {
GetPictureInfoFunction getPictureInfo;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  getPictureInfo = reinterpret_cast<GetPictureInfoFunction>(fuzzing::loadExport("GETPICTUREINFO"));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > INT32_MAX)
    return 0;
  const uint32_t live = PlatformLiveBlocks();
  PictureInfo info;
  std::memset(&info, 0, sizeof info);
  const int16_t result = getPictureInfo(reinterpret_cast<const char*>(data),
                                        static_cast<int32_t>(size), InputKindMemory, &info);
  if (result == ResultOk) {
    fuzzing::require(info.bitsPerPixel == 8 || info.bitsPerPixel == 24, "bits per pixel");
    if (info.textHandle != 0) {
      const uint32_t length = GlobalSize(info.textHandle);
      const char* text = static_cast<const char*>(GlobalLock(info.textHandle));
      fuzzing::require(text != nullptr && length >= 2 && length <= 65537, "text block size");
      fuzzing::require(text[length - 1] == 0, "text terminated");
      GlobalUnlock(info.textHandle);
      fuzzing::require(GlobalFree(info.textHandle) == 0, "text block freed");
    }
  } else {
    fuzzing::require(info.textHandle == 0, "no text block after a failure");
  }
  fuzzing::require(PlatformLiveBlocks() == live, "no block left behind");
  return 0;
}
