// GETPICTUREINFO of the MAG filter over a memory image.
#include <cstdint>

#include "pictures.h"

namespace {

GetPictureInfoFunction getPictureInfo;

// The format's own rules for the record.
void check(int16_t result, const PictureInfo& info) {
  if (result == ResultOk)
    fuzzing::require(info.bitsPerPixel == 4 || info.bitsPerPixel == 8, "bits per pixel");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  getPictureInfo = reinterpret_cast<GetPictureInfoFunction>(fuzzing::loadExport("GETPICTUREINFO"));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzzing::runPictureInfo(getPictureInfo, data, size, 0, {2, 32768}, check);
}
