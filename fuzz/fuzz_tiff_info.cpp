// GETPICTUREINFO of the TIFF filter over a memory image.
#include <cstdint>

#include "pictures.h"

namespace {

GetPictureInfoFunction getPictureInfo;

// The format's own rules for the record; TIFF pictures carry no comment.
void check(int16_t result, const PictureInfo& info) {
  if (result == ResultOk)
    fuzzing::require(info.xDensity == 1 && info.yDensity == 1, "densities");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  getPictureInfo = reinterpret_cast<GetPictureInfoFunction>(fuzzing::loadExport("GETPICTUREINFO"));
  PlatformSetAllocationLimit(64u << 20);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzzing::runPictureInfo(getPictureInfo, data, size, 0x5A, {2, 0}, check);
}
