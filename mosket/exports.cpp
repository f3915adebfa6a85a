// Export table of Mosket, the JPEG/JFIF filter. The format calls are not built yet.
#include "module.h"

namespace {

const frame::ModuleInfo kInfo = {
    "Mosket", "00IN", "JPEG to DIB filter ver0.05 by dibfilters", "*.JPG", "JPEG/JFIF (YVU/MONO)", "JPEG to DIB import filter",
};
const frame::ModuleStartup kStartup(kInfo);

bool signatureMatches(const uint8_t* head) {
  return frame::compareBytes(head, "\xFF\xD8", 2) == 0;
}

}  // namespace

DIB_EXPORT int16_t WEP(int16_t) { return frame::exitModule(); }

DIB_EXPORT int16_t GETPLUGININFO(int16_t index, char* buffer, int16_t bufferSize) {
  return frame::getPluginInfo(index, buffer, bufferSize);
}

DIB_EXPORT int16_t ISSUPPORTED(const char*, uintptr_t head) { return frame::isSupported(head, 2, signatureMatches); }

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
