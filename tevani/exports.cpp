// Export table of Tevani, the PIC filter. The format calls are not built yet.
#include "module.h"

namespace {

const frame::ModuleInfo kInfo = {
    "Tevani", "00IN", "Pic to DIB filter ver0.04 by dibfilters", "*.pic", "PIC(8-24bit)", "PIC to DIB import filter",
};
const frame::ModuleStartup kStartup(kInfo);

bool signatureMatches(const uint8_t* head) {
  return frame::compareBytes(head, "PIC", 3) == 0;
}

}  // namespace

DIB_EXPORT int16_t WEP(int16_t) { return frame::exitModule(); }

DIB_EXPORT int16_t GETPLUGININFO(int16_t index, char* buffer, int16_t bufferSize) {
  return frame::getPluginInfo(index, buffer, bufferSize);
}

DIB_EXPORT int16_t ISSUPPORTED(const char*, uintptr_t head) { return frame::isSupported(head, 3, signatureMatches); }

DIB_EXPORT int16_t GETPICTUREINFO(const char*, int32_t, uint16_t, PictureInfo*) {
  return ResultNotImplemented;
}

DIB_EXPORT int16_t GETPICTURE(const char*, int32_t, uint16_t, uint16_t*, uint16_t*, ProgressCallback,
                              intptr_t) {
  return ResultNotImplemented;
}

DIB_EXPORT int16_t GETPREVIEW(const char*, int32_t, uint16_t, uint16_t*, uint16_t*, ProgressCallback,
                              intptr_t) {
  return ResultNotImplemented;
}
