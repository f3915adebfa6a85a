// Export table of Mosket, the JPEG/JFIF filter.
#include "module.h"
#include "picture.h"

namespace {

const frame::ModuleInfo kInfo = {
    "Mosket", "00IN", "JPEG to DIB filter ver0.05 by dibfilters", "*.JPG", "JPEG/JFIF (YVU/MONO)",
    "JPEG to DIB import filter",
};
const frame::ModuleStartup kStartup(kInfo);

const frame::ImageFormat<> kJpeg = {mosket::readPictureInfo, mosket::decodeFullPicture,
                                    frame::OutputPolicy::KeepAlways};
const frame::ImageFormat<> kJpegPreview = {mosket::readPictureInfo, mosket::decodePreview,
                                           frame::OutputPolicy::KeepAlways};

bool signatureMatches(const uint8_t* head) { return frame::compareBytes(head, "\xFF\xD8", 2) == 0; }

}  // namespace

DIB_EXPORT int16_t WEP(int16_t) { return frame::exitModule(); }

DIB_EXPORT int16_t GETPLUGININFO(int16_t index, char* buffer, int16_t bufferSize) {
  return frame::getPluginInfo(index, buffer, bufferSize);
}

DIB_EXPORT int16_t ISSUPPORTED(const char*, uintptr_t head) {
  return frame::isSupported(head, 2, signatureMatches);
}

DIB_EXPORT int16_t GETPICTUREINFO(const char* source, int32_t position, uint16_t flags,
                                  PictureInfo* info) {
  return frame::getPictureInfo(kJpeg, source, position, flags, info);
}

DIB_EXPORT int16_t GETPICTURE(const char* source, int32_t position, uint16_t flags,
                              uint16_t* infoHandle, uint16_t* bitsHandle,
                              ProgressCallback progress, intptr_t userData) {
  return frame::getPicture(kJpeg, source, position, flags, infoHandle, bitsHandle, progress,
                           userData);
}

DIB_EXPORT int16_t GETPREVIEW(const char* source, int32_t position, uint16_t flags,
                              uint16_t* infoHandle, uint16_t* bitsHandle,
                              ProgressCallback progress, intptr_t userData) {
  return frame::getPicture(kJpegPreview, source, position, flags, infoHandle, bitsHandle,
                           progress, userData);
}
