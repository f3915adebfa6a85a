// GETPICTUREINFO of the GIF filter over a memory image.
#include <cstdint>

#include "pictures.h"

namespace {

GetPictureInfoFunction getPictureInfo;

// The format's own rules for the record.
void check(int16_t result, const PictureInfo& info) {
  if (result == ResultOk) {
    fuzzing::require(info.bitsPerPixel >= 1 && info.bitsPerPixel <= 8, "bits per pixel");
    fuzzing::require(
        info.width >= 0 && info.width <= 65535 && info.height >= 0 && info.height <= 65535,
        "screen size");
  } else {
    fuzzing::require(info.width == 0, "no screen after a failure");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  getPictureInfo = reinterpret_cast<GetPictureInfoFunction>(fuzzing::loadExport("GETPICTUREINFO"));
  PlatformSetAllocationLimit(64u << 20);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzzing::runPictureInfo(getPictureInfo, data, size, 0x5A, {2, UINT32_MAX}, check);
}
