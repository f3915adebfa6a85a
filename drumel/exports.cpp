// Export table of Drumel, the ZIP extractor. The format calls are not built yet.
#include "module.h"

namespace {

const frame::ModuleInfo kInfo = {
    "Drumel", "00AM", "Drumel - ZIP extract library ver0.01 by dibfilters", "*.ZIP", "ZIP", "Drumel - ZIP extract library ver0.01",
};
const frame::ModuleStartup kStartup(kInfo);

bool signatureMatches(const uint8_t* head) {
  return frame::compareBytes(head, "PK\x01\x02", 4) == 0 ||
         frame::compareBytes(head, "PK\x03\x04", 4) == 0;
}

}  // namespace

DIB_EXPORT int16_t WEP(int16_t) { return frame::exitModule(); }

DIB_EXPORT int16_t GETPLUGININFO(int16_t index, char* buffer, int16_t bufferSize) {
  return frame::getPluginInfo(index, buffer, bufferSize);
}

DIB_EXPORT int16_t ISSUPPORTED(const char*, uintptr_t head) { return frame::isSupported(head, 4, signatureMatches); }

DIB_EXPORT int16_t GETARCHIVEINFO(const char*, int32_t, uint16_t, uint16_t*) {
  return ResultNotImplemented;
}

DIB_EXPORT int16_t GETFILEINFO(const char*, int32_t, const char*, uint16_t, ArchiveFileInfo*) {
  return ResultNotImplemented;
}

DIB_EXPORT int16_t GETFILE(const char*, int32_t, void*, uint16_t, ProgressCallback, intptr_t) {
  return ResultNotImplemented;
}
