// Export table of Ribsto, the MAG filter.
#include "mag.h"
#include "module.h"

namespace {

const frame::ModuleInfo kInfo = {
    "Ribsto", "00IN", "MAG to DIB filter ver0.04 by dibfilters", "*.mag", "MAG(4,8bit)",
    "MAG to DIB import filter",
};
const frame::ModuleStartup kStartup(kInfo);

const frame::ImageFormat<> kMag = {ribsto::readPictureInfo, ribsto::decodePicture,
                                   frame::OutputPolicy::FreeOnFailure};

bool signatureMatches(const uint8_t* head) { return frame::compareBytes(head, "MAKI02  ", 8) == 0; }

}  // namespace

DIB_EXPORT int16_t WEP(int16_t) { return frame::exitModule(); }

DIB_EXPORT int16_t GETPLUGININFO(int16_t index, char* buffer, int16_t bufferSize) {
  return frame::getPluginInfo(index, buffer, bufferSize);
}

DIB_EXPORT int16_t ISSUPPORTED(const char*, uintptr_t head) {
  return frame::isSupported(head, 8, signatureMatches);
}

DIB_EXPORT int16_t GETPICTUREINFO(const char* source, int32_t position, uint16_t flags,
                                  PictureInfo* info) {
  return frame::getPictureInfo(kMag, source, position, flags, info);
}

DIB_EXPORT int16_t GETPICTURE(const char* source, int32_t position, uint16_t flags,
                              uint16_t* infoHandle, uint16_t* bitsHandle,
                              ProgressCallback progress, intptr_t userData) {
  return frame::getPicture(kMag, source, position, flags, infoHandle, bitsHandle, progress,
                           userData);
}

DIB_EXPORT int16_t GETPREVIEW(const char*, int32_t, uint16_t, uint16_t*, uint16_t*,
                              ProgressCallback, intptr_t) {
  return ResultNotImplemented;
}
