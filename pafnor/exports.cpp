// Export table of Pafnor, the LHa extractor. The format calls are not built yet.
#include "module.h"

namespace {

const frame::ModuleInfo kInfo = {
    "Pafnor", "00AM", "Velkan - LHa extract library ver0.04 by dibfilters", "*.LZH", "LHa(lh0-6)", "Velkan - LHa extract library ver0.04beta",
};
const frame::ModuleStartup kStartup(kInfo);

}  // namespace

DIB_EXPORT int16_t WEP(int16_t) { return frame::exitModule(); }

DIB_EXPORT int16_t GETPLUGININFO(int16_t index, char* buffer, int16_t bufferSize) {
  return frame::getPluginInfo(index, buffer, bufferSize);
}

DIB_EXPORT int16_t ISSUPPORTED(const char*, uintptr_t) {
  return 0;  // the header scan is not built yet
}

DIB_EXPORT int16_t GETARCHIVEINFO(const char*, int32_t, uint16_t, uint16_t*) {
  return ResultNotImplemented;
}

DIB_EXPORT int16_t GETFILEINFO(const char*, int32_t, const char*, uint16_t, ArchiveFileInfo*) {
  return ResultNotImplemented;
}

DIB_EXPORT int16_t GETFILE(const char*, int32_t, void*, uint16_t, ProgressCallback, intptr_t) {
  return ResultNotImplemented;
}
