// Export table of Tevani, the PIC filter.
#include "module.h"
#include "pic.h"

namespace {

const frame::ModuleInfo kInfo = {
    "Tevani", "00IN",         "Pic to DIB filter ver0.04 by dibfilters",
    "*.pic",  "PIC(8-24bit)", "PIC to DIB import filter",
};
// Built from kInfo, so it must stay below it: objects in one source file are initialised in order
// of definition.
const frame::ModuleStartup kStartup(kInfo);

const frame::ImageFormat<frame::BitStream> kPic = {tevani::readPictureInfo, tevani::decodePicture,
                                                   frame::OutputPolicy::FreeOnFailure};

// Reads three bytes at `head` with no length check, so the caller must supply at least that many.
bool signatureMatches(const uint8_t* head) {
  return frame::compareBytes(head, "PIC", 3) == 0;
}

}  // namespace

DIB_EXPORT int16_t WEP(int16_t) {
  return frame::exitModule();
}

DIB_EXPORT int16_t GETPLUGININFO(int16_t index, char* buffer, int16_t bufferSize) {
  return frame::getPluginInfo(index, buffer, bufferSize);
}

// The file name is ignored and only the leading bytes count. The 3 must stay equal to the length
// signatureMatches compares.
DIB_EXPORT int16_t ISSUPPORTED(const char*, uintptr_t head) {
  return frame::isSupported(head, 3, signatureMatches);
}

DIB_EXPORT int16_t GETPICTUREINFO(const char* source,
                                  int32_t position,
                                  uint16_t flags,
                                  PictureInfo* info) {
  return frame::getPictureInfo(kPic, source, position, flags, info);
}

// Pixel decoding reports progress at the start, after every 16th row and at the end, even when
// cancelled. Heights above 32767 are scaled: row 16 of 65534 is reported as 8 of 32767.
DIB_EXPORT int16_t GETPICTURE(const char* source,
                              int32_t position,
                              uint16_t flags,
                              uint16_t* infoHandle,
                              uint16_t* bitsHandle,
                              ProgressCallback progress,
                              intptr_t userData) {
  return frame::getPicture(kPic, source, position, flags, infoHandle, bitsHandle, progress,
                           userData);
}

// Leaves both handle outputs untouched.
DIB_EXPORT int16_t
GETPREVIEW(const char*, int32_t, uint16_t, uint16_t*, uint16_t*, ProgressCallback, intptr_t) {
  return ResultNotImplemented;
}
