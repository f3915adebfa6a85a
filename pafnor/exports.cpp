// Export table of Pafnor, the LHa extractor.
#include "archive.h"
#include "header.h"
#include "module.h"

namespace {

const frame::ModuleInfo kInfo = {
    "Pafnor", "00AM", "Velkan - LHa extract library ver0.04 by dibfilters", "*.LZH", "LHa(lh0-6)", "Velkan - LHa extract library ver0.04beta",
};
const frame::ModuleStartup kStartup(kInfo);

const frame::ArchiveFormat kLha = {pafnor::walkMembers, pafnor::openMember};

// The scan reads through a stream: from an open handle (its position is
// left where the stream's reading ended) or over the 2,048 bytes a caller's
// buffer holds.
int16_t scan(uintptr_t head) {
  int16_t result;
  frame::InputStream* in =
      head <= 0xFFFF
          ? frame::InputStream::createOverFile<frame::InputStream>(static_cast<int16_t>(head), &result)
          : frame::InputStream::createOverMemory<frame::InputStream>(
                reinterpret_cast<const uint8_t*>(head), 2048, &result);
  if (in == nullptr) return 0;
  const bool found = pafnor::scanForHeader(*in);
  in->destroy();
  return found ? 1 : 0;
}

}  // namespace

DIB_EXPORT int16_t WEP(int16_t) { return frame::exitModule(); }

DIB_EXPORT int16_t GETPLUGININFO(int16_t index, char* buffer, int16_t bufferSize) {
  return frame::getPluginInfo(index, buffer, bufferSize);
}

DIB_EXPORT int16_t ISSUPPORTED(const char*, uintptr_t head) { return scan(head); }

DIB_EXPORT int16_t GETARCHIVEINFO(const char* source, int32_t position, uint16_t flags,
                                  uint16_t* listHandle) {
  return frame::getArchiveInfo(kLha, source, position, flags, listHandle);
}

DIB_EXPORT int16_t GETFILEINFO(const char* source, int32_t position, const char* memberName,
                               uint16_t flags, ArchiveFileInfo* info) {
  return frame::getFileInfo(kLha, source, position, memberName, flags, info);
}

DIB_EXPORT int16_t GETFILE(const char* source, int32_t position, void* destination,
                           uint16_t flags, ProgressCallback progress, intptr_t userData) {
  return frame::getFile(kLha, source, position, destination, flags, progress, userData);
}
