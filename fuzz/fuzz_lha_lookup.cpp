// GETFILEINFO of the LHA extractor over a memory image. The name looked for
// is the level-0/1 name of a header at the start of the input, when there
// is one, with a leading backslash; when the middle byte of the input is odd
// it is put in upper case and looked for without regard to case.
#include <cstdint>
#include <cstring>
#include <string>

#include "loadmodule.h"

namespace {
GetFileInfoFunction getFileInfo;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  getFileInfo = reinterpret_cast<GetFileInfoFunction>(fuzzing::loadExport("GETFILEINFO"));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > INT32_MAX) return 0;
  std::string name = "\\";
  if (size >= 22 && data[2] == '-' && data[20] < 2) {
    const size_t length = std::min<size_t>(data[21], size - 22);
    for (size_t i = 0; i < length && data[22 + i] != 0; ++i)
      name += data[22 + i] <= 0x20 ? '_' : static_cast<char>(data[22 + i]);
  }
  uint16_t flags = InputKindMemory;
  if (size > 0 && (data[size / 2] & 1)) {
    flags |= ArchiveIgnoreCase;
    for (char& c : name)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  const uint32_t live = PlatformLiveBlocks();
  ArchiveFileInfo info;
  std::memset(&info, 0xA5, sizeof info);
  const int16_t result = getFileInfo(reinterpret_cast<const char*>(data),
                                     static_cast<int32_t>(size), name.c_str(), flags, &info);
  fuzzing::require(result == ResultOk || result == ResultUnknownFormat, "lookup result");
  // A header taken where the header search gave up carries whatever method
  // bytes stand there, 0xA5 among them: then the same call over a record
  // filled otherwise tells whether the first byte was written.
  if (static_cast<uint8_t>(info.method[0]) == 0xA5) {
    ArchiveFileInfo again;
    std::memset(&again, 0x5A, sizeof again);
    getFileInfo(reinterpret_cast<const char*>(data), static_cast<int32_t>(size), name.c_str(),
                flags, &again);
    fuzzing::require(static_cast<uint8_t>(again.method[0]) == 0xA5, "record's first byte written");
  }
  if (info.method[0] != 0) {
    fuzzing::require(result == ResultOk, "found with ResultOk");
    fuzzing::require(strnlen(info.path, sizeof info.path) < sizeof info.path, "path terminated");
    fuzzing::require(strnlen(info.fileName, sizeof info.fileName) < sizeof info.fileName,
                     "name terminated");
  }
  fuzzing::require(PlatformLiveBlocks() == live, "no block left behind");
  return 0;
}
