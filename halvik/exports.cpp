// Export table of Halvik, the GIF filter.
#include "gif.h"
#include "module.h"

namespace {

const frame::ModuleInfo kInfo = {
    "Halvik", "00IN", "GIF to DIB filter ver0.03 by dibfilters",
    "*.GIF",  "GIF",  "GIF to DIB import filter",
};
const frame::ModuleStartup kStartup(kInfo);

// A cancelled picture hands back nothing, like any other failure.
const frame::ImageFormat<> kGif = {halvik::readPictureInfo, halvik::decodePicture,
                                   frame::OutputPolicy::FreeOnFailure};

bool signatureMatches(const uint8_t* head) {
  return frame::compareBytes(head, "GIF87a", 6) == 0 || frame::compareBytes(head, "GIF89a", 6) == 0;
}

}  // namespace

DIB_EXPORT int16_t WEP(int16_t) {
  return frame::exitModule();
}

DIB_EXPORT int16_t GETPLUGININFO(int16_t index, char* buffer, int16_t bufferSize) {
  return frame::getPluginInfo(index, buffer, bufferSize);
}

DIB_EXPORT int16_t ISSUPPORTED(const char*, uintptr_t head) {
  return frame::isSupported(head, 6, signatureMatches);
}

// The width and the text handle are cleared before anything else, so that
// they read 0 after any failure.
DIB_EXPORT int16_t GETPICTUREINFO(const char* source,
                                  int32_t position,
                                  uint16_t flags,
                                  PictureInfo* info) {
  info->width = 0;
  info->textHandle = 0;
  return frame::getPictureInfo(kGif, source, position, flags, info);
}

DIB_EXPORT int16_t GETPICTURE(const char* source,
                              int32_t position,
                              uint16_t flags,
                              uint16_t* infoHandle,
                              uint16_t* bitsHandle,
                              ProgressCallback progress,
                              intptr_t userData) {
  return frame::getPicture(kGif, source, position, flags, infoHandle, bitsHandle, progress,
                           userData);
}

DIB_EXPORT int16_t
GETPREVIEW(const char*, int32_t, uint16_t, uint16_t*, uint16_t*, ProgressCallback, intptr_t) {
  return ResultNotImplemented;
}
