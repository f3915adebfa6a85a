// Export table of Kelvra, the TIFF filter.
#include "module.h"
#include "tiff.h"

namespace {

const frame::ModuleInfo kInfo = {
    "Kelvra", "00IN", "TIFF to DIB filter ver0.03 by dibfilters", "*.TIF", "TIFF", "TIFF to DIB import filter",
};
const frame::ModuleStartup kStartup(kInfo);

// Every failure frees both output blocks; only the JPEG decoder cancels.
const frame::ImageFormat<> kTiff = {kelvra::readPictureInfo, kelvra::decodePicture,
                                    frame::OutputPolicy::FreeOnFailure};

bool signatureMatches(const uint8_t* head) {
  return frame::compareBytes(head, "MM\x00\x2A", 4) == 0 ||
         frame::compareBytes(head, "II\x2A\x00", 4) == 0;
}

}  // namespace

DIB_EXPORT int16_t WEP(int16_t) { return frame::exitModule(); }

DIB_EXPORT int16_t GETPLUGININFO(int16_t index, char* buffer, int16_t bufferSize) {
  return frame::getPluginInfo(index, buffer, bufferSize);
}

DIB_EXPORT int16_t ISSUPPORTED(const char*, uintptr_t head) { return frame::isSupported(head, 4, signatureMatches); }

DIB_EXPORT int16_t GETPICTUREINFO(const char* source, int32_t position, uint16_t flags, PictureInfo* info) {
  if ((flags & InputKindMask) <= InputKindMemory) info->textHandle = 0;
  return frame::getPictureInfo(kTiff, source, position, flags, info);
}

DIB_EXPORT int16_t GETPICTURE(const char* source, int32_t position, uint16_t flags, uint16_t* infoHandle,
                              uint16_t* bitsHandle, ProgressCallback progress, intptr_t userData) {
  return frame::getPicture(kTiff, source, position, flags, infoHandle, bitsHandle, progress, userData);
}

DIB_EXPORT int16_t GETPREVIEW(const char*, int32_t, uint16_t, uint16_t*, uint16_t*, ProgressCallback,
                              intptr_t) {
  return ResultNotImplemented;
}
