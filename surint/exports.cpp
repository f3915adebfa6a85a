// Export table of Surint, the Pic2 filter. Its ordinals differ from the
// other filters' (include/dibplugin.h keeps the table).
#include "module.h"
#include "pic2.h"

namespace {

const frame::ModuleInfo kInfo = {
    "Surint", "00IN", "Pic2 to DIB filter ver0.04 by dibfilters", "*.P2", "Pic2(8,15,24bit)",
    "P2 to DIB import filter",
};
const frame::ModuleStartup kStartup(kInfo);

// GETPICTUREINFO reads through a plain stream, GETPICTURE through the bit
// reader. A cancelled decode hands back both blocks as far as decoded.
const frame::ImageFormat<frame::InputStream> kPic2Info = {surint::readPictureInfo, nullptr,
                                                          frame::OutputPolicy::KeepOnCancel};
const frame::ImageFormat<frame::BitStream> kPic2 = {nullptr, surint::decodePicture,
                                                    frame::OutputPolicy::KeepOnCancel};

bool signatureMatches(const uint8_t* head) { return frame::compareBytes(head, "P2DT", 4) == 0; }

}  // namespace

DIB_EXPORT int16_t WEP(int16_t) { return frame::exitModule(); }

DIB_EXPORT int16_t GETPLUGININFO(int16_t index, char* buffer, int16_t bufferSize) {
  return frame::getPluginInfo(index, buffer, bufferSize);
}

DIB_EXPORT int16_t ISSUPPORTED(const char*, uintptr_t head) {
  return frame::isSupported(head, 4, signatureMatches);
}

DIB_EXPORT int16_t GETPICTUREINFO(const char* source, int32_t position, uint16_t flags,
                                  PictureInfo* info) {
  return frame::getPictureInfo(kPic2Info, source, position, flags, info);
}

DIB_EXPORT int16_t GETPICTURE(const char* source, int32_t position, uint16_t flags,
                              uint16_t* infoHandle, uint16_t* bitsHandle,
                              ProgressCallback progress, intptr_t userData) {
  return frame::getPicture(kPic2, source, position, flags, infoHandle, bitsHandle, progress,
                           userData);
}

DIB_EXPORT int16_t GETPREVIEW(const char*, int32_t, uint16_t, uint16_t*, uint16_t*,
                              ProgressCallback, intptr_t) {
  return ResultNotImplemented;
}
