// Export table of Gobrel, the Pi filter.
#include "module.h"
#include "pi.h"

namespace {

const frame::ModuleInfo kInfo = {
    "Gobrel", "00IN", "Pi to DIB filter ver0.04 by dibfilters", "*.Pi", "Pi(4,8bit)", "Pi to DIB import filter",
};
const frame::ModuleStartup kStartup(kInfo);

// A cancelled picture is handed back as far as it was decoded.
const frame::ImageFormat<frame::BitStream> kPi = {gobrel::readPictureInfo, gobrel::decodePicture,
                                                  frame::OutputPolicy::KeepOnCancel};

bool signatureMatches(const uint8_t* head) {
  return frame::compareBytes(head, "Pi", 2) == 0;
}

}  // namespace

DIB_EXPORT int16_t WEP(int16_t) { return frame::exitModule(); }

DIB_EXPORT int16_t GETPLUGININFO(int16_t index, char* buffer, int16_t bufferSize) {
  return frame::getPluginInfo(index, buffer, bufferSize);
}

DIB_EXPORT int16_t ISSUPPORTED(const char*, uintptr_t head) { return frame::isSupported(head, 2, signatureMatches); }

DIB_EXPORT int16_t GETPICTUREINFO(const char* source, int32_t position, uint16_t flags,
                                  PictureInfo* info) {
  // Width and text handle read 0 after any failure, even one that comes
  // before the input is looked at.
  info->width = 0;
  info->textHandle = 0;
  return frame::getPictureInfo(kPi, source, position, flags, info);
}

DIB_EXPORT int16_t GETPICTURE(const char* source, int32_t position, uint16_t flags,
                              uint16_t* infoHandle, uint16_t* bitsHandle,
                              ProgressCallback progress, intptr_t userData) {
  return frame::getPicture(kPi, source, position, flags, infoHandle, bitsHandle, progress,
                           userData);
}

DIB_EXPORT int16_t GETPREVIEW(const char*, int32_t, uint16_t, uint16_t*, uint16_t*, ProgressCallback,
                              intptr_t) {
  return ResultNotImplemented;
}
