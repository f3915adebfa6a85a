// GETPICTUREINFO of the TIFF filter over a memory image.
#include <cstdint>
#include <cstring>

#include "loadmodule.h"

namespace {
GetPictureInfoFunction getPictureInfo;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  getPictureInfo = reinterpret_cast<GetPictureInfoFunction>(fuzzing::loadExport("GETPICTUREINFO"));
  PlatformSetAllocationLimit(64u << 20);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > INT32_MAX)
    return 0;
  const uint32_t live = PlatformLiveBlocks();
  PictureInfo info;
  std::memset(&info, 0x5A, sizeof info);
  const int16_t result = getPictureInfo(reinterpret_cast<const char*>(data),
                                        static_cast<int32_t>(size), InputKindMemory, &info);
  if (result == ResultOk) {
    fuzzing::require(info.textHandle == 0, "no comment");
    fuzzing::require(info.xDensity == 1 && info.yDensity == 1, "densities");
  } else {
    fuzzing::require(info.textHandle == 0, "no text block after a failure");
  }
  fuzzing::require(PlatformLiveBlocks() == live, "no block left behind");
  return 0;
}
