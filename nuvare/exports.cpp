// Export table of Nuvare, the XLD4 filter.
#include "module.h"
#include "xld4.h"

namespace {

const frame::ModuleInfo kInfo = {
    "Nuvare", "00IN",       "XLD4 to DIB filter ver0.04 by dibfilters",
    "*.Q4",   "XLD4(4bit)", "Q4 to DIB import filter",
};
const frame::ModuleStartup kStartup(kInfo);

// GETPICTUREINFO applies the format test directly (nuvare::readPictureInfo);
// only GETPICTURE goes through the stream. A cancelled decode hands both
// blocks back as far as they were decoded.
int16_t noInfo(frame::InputStream&, PictureInfo*) {
  return ResultNotImplemented;
}
const frame::ImageFormat<> kXld4 = {noInfo, nuvare::decodePicture,
                                    frame::OutputPolicy::KeepOnCancel};

// A header of 22 bytes: byte 1 zero, byte 3 a 0/1 flag, "MAJYO" at 11.
bool signatureMatches(const uint8_t* head) {
  return nuvare::headerMatches(head);
}

}  // namespace

DIB_EXPORT int16_t WEP(int16_t) {
  return frame::exitModule();
}

DIB_EXPORT int16_t GETPLUGININFO(int16_t index, char* buffer, int16_t bufferSize) {
  return frame::getPluginInfo(index, buffer, bufferSize);
}

DIB_EXPORT int16_t ISSUPPORTED(const char*, uintptr_t head) {
  return frame::isSupported(head, 22, signatureMatches);
}

DIB_EXPORT int16_t GETPICTUREINFO(const char* source,
                                  int32_t position,
                                  uint16_t flags,
                                  PictureInfo* info) {
  return nuvare::readPictureInfo(source, position, flags, info);
}

DIB_EXPORT int16_t GETPICTURE(const char* source,
                              int32_t position,
                              uint16_t flags,
                              uint16_t* infoHandle,
                              uint16_t* bitsHandle,
                              ProgressCallback progress,
                              intptr_t userData) {
  return frame::getPicture(kXld4, source, position, flags, infoHandle, bitsHandle, progress,
                           userData);
}

DIB_EXPORT int16_t
GETPREVIEW(const char*, int32_t, uint16_t, uint16_t*, uint16_t*, ProgressCallback, intptr_t) {
  return ResultNotImplemented;
}
