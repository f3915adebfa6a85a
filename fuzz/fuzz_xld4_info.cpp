// GETPICTUREINFO of the XLD4 filter over a memory image.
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
    fuzzing::require(info.width == 640 && info.height == 400 && info.bitsPerPixel == 4,
                     "picture size");
  } else {
    fuzzing::require(result == ResultUnknownFormat, "result");
  }
  fuzzing::require(info.textHandle == 0, "no text block");
  fuzzing::require(PlatformLiveBlocks() == live, "no block left behind");
  return 0;
}
