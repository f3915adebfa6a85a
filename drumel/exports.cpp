// Export table of Drumel, the ZIP extractor.
#include "archive.h"
#include "module.h"
#include "zipreader.h"

namespace {

const frame::ModuleInfo kInfo = {
    "Drumel", "00AM", "Drumel - ZIP extract library ver0.01 by dibfilters",
    "*.ZIP",  "ZIP",  "Drumel - ZIP extract library ver0.01",
};
const frame::ModuleStartup kStartup(kInfo);

const frame::ArchiveFormat kZip = {drumel::walkMembers, drumel::openMember};

bool signatureMatches(const uint8_t* head) {
  return frame::compareBytes(head, "PK\x01\x02", 4) == 0 ||
         frame::compareBytes(head, "PK\x03\x04", 4) == 0;
}

}  // namespace

DIB_EXPORT int16_t WEP(int16_t) {
  return frame::exitModule();
}

DIB_EXPORT int16_t GETPLUGININFO(int16_t index, char* buffer, int16_t bufferSize) {
  return frame::getPluginInfo(index, buffer, bufferSize);
}

DIB_EXPORT int16_t ISSUPPORTED(const char*, uintptr_t head) {
  return frame::isSupported(head, 4, signatureMatches);
}

DIB_EXPORT int16_t GETARCHIVEINFO(const char* source,
                                  int32_t position,
                                  uint16_t flags,
                                  uint16_t* listHandle) {
  return frame::getArchiveInfo(kZip, source, position, flags, listHandle);
}

DIB_EXPORT int16_t GETFILEINFO(const char* source,
                               int32_t position,
                               const char* memberName,
                               uint16_t flags,
                               ArchiveFileInfo* info) {
  return frame::getFileInfo(kZip, source, position, memberName, flags, info);
}

DIB_EXPORT int16_t GETFILE(const char* source,
                           int32_t position,
                           void* destination,
                           uint16_t flags,
                           ProgressCallback progress,
                           intptr_t userData) {
  return frame::getFile(kZip, source, position, destination, flags, progress, userData);
}
