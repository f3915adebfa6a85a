// Export table of Nuvare, the XLD4 filter. The format calls are not built yet.
#include "module.h"

namespace {

const frame::ModuleInfo kInfo = {
    "Nuvare", "00IN", "XLD4 to DIB filter ver0.04 by dibfilters", "*.Q4", "XLD4(4bit)", "Q4 to DIB import filter",
};
const frame::ModuleStartup kStartup(kInfo);

bool signatureMatches(const uint8_t* head) {
  // A header of 22 bytes: byte 1 zero, byte 3 a 0/1 flag, "MAJYO" at 11.
  return head[1] == 0 && head[3] <= 1 && frame::compareBytes(head + 11, "MAJYO", 5) == 0;
}

}  // namespace

DIB_EXPORT int16_t WEP(int16_t) { return frame::exitModule(); }

DIB_EXPORT int16_t GETPLUGININFO(int16_t index, char* buffer, int16_t bufferSize) {
  return frame::getPluginInfo(index, buffer, bufferSize);
}

DIB_EXPORT int16_t ISSUPPORTED(const char*, uintptr_t head) { return frame::isSupported(head, 22, signatureMatches); }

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
