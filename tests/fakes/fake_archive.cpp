// A stand-in archive extractor for the host's tests, built as drumel.so in a
// folder of its own. Its archives are simple enough to write by hand in a
// test:
//
//   "FAKEARC1", then members: name length (1 byte, 0 ends the list), the
//   full DOS name, size (LE32), the bytes.
//
// It answers the three archive calls by the host interface and writes
// whatever name it is given, so a test sees at once if the host lets a
// hostile name through. A member whose bytes begin with "INTERRUPT" raises
// SIGINT during its extraction, as if the user had pressed Ctrl-C.
#include <signal.h>

#include <cstring>
#include <string>
#include <vector>

#include "dibplugin.h"
#include "platform.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Entry {
  uint32_t position;  // of the name length byte
  std::string path, fileName;
  uint32_t size;
  uint32_t dataAt;
};

int16_t loadInput(const char* source, int32_t position, uint16_t flags,
                  std::vector<uint8_t>* bytes) {
  if ((flags & InputKindMask) == InputKindMemory) {
    bytes->assign(source, source + position);
    return ResultOk;
  }
  if ((flags & InputKindMask) != InputKindFile) return ResultNotImplemented;
  int16_t file = _lopen(source, 0);
  if (file < 0) return ResultReadError;
  uint8_t buffer[4096];
  for (uint16_t n; (n = _lread(file, buffer, sizeof buffer)) != 0 && n != 0xFFFF;)
    bytes->insert(bytes->end(), buffer, buffer + n);
  _lclose(file);
  return ResultOk;
}

bool readEntry(const std::vector<uint8_t>& b, uint32_t at, Entry* e) {
  if (at >= b.size() || b[at] == 0 || at + 1 + b[at] + 4 > b.size()) return false;
  std::string name(b.begin() + at + 1, b.begin() + at + 1 + b[at]);
  uint32_t sizeAt = at + 1 + b[at];
  e->position = at;
  e->size = b[sizeAt] | b[sizeAt + 1] << 8 | b[sizeAt + 2] << 16 | uint32_t{b[sizeAt + 3]} << 24;
  e->dataAt = sizeAt + 4;
  if (e->size > b.size() - e->dataAt) return false;
  size_t slash = name.rfind('\\');
  e->path = slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
  e->fileName = slash == std::string::npos ? name : name.substr(slash + 1);
  return true;
}

std::vector<Entry> entries(const std::vector<uint8_t>& b) {
  std::vector<Entry> list;
  if (b.size() < 8 || std::memcmp(b.data(), "FAKEARC1", 8) != 0) return list;
  Entry e;
  for (uint32_t at = 8; readEntry(b, at, &e); at = e.dataAt + e.size) list.push_back(e);
  return list;
}

void fill(const Entry& e, size_t index, ArchiveFileInfo* info) {
  std::memset(info, 0, sizeof *info);
  std::memcpy(info->method, "-fk0-", 6);
  info->position = e.position;
  info->compressedSize = e.size / 2;
  info->originalSize = e.size;
  info->timestamp = 788918400 + static_cast<int32_t>(index) * 60;  // 1995-01-01 00:00 UTC on
  std::strncpy(info->path, e.path.c_str(), sizeof info->path - 1);
  std::strncpy(info->fileName, e.fileName.c_str(), 194);
  // As the ZIP extractor does (this stand-in takes its stem): the whole
  // CRC-32 at offset 420, its low half in crc.
  uint32_t crc32 = 0xC0DE0000u + static_cast<uint32_t>(index);
  std::memcpy(reinterpret_cast<uint8_t*>(info) + 420, &crc32, 4);
  info->crc = static_cast<uint16_t>(crc32);
}

// Creates the folders of a DOS path, up to its last backslash.
void makeFolders(const std::string& path) {
  for (size_t at = path.find('\\'); at != std::string::npos; at = path.find('\\', at + 1)) {
    std::string prefix = path.substr(0, at);
    if (!prefix.empty() && !PlatformEntryExists(prefix.c_str()))
      PlatformMakeDirectory(prefix.c_str());
  }
}

bool cancelled(const uint8_t* data, uint32_t size, ProgressCallback progress, intptr_t userData) {
  if (progress != nullptr && progress(0, 100, userData) != 0) return true;
  if (size >= 9 && std::memcmp(data, "INTERRUPT", 9) == 0) raise(SIGINT);
  return progress != nullptr && progress(100, 100, userData) != 0;
}

}  // namespace

EXPORT int16_t WEP(int16_t) { return 1; }

EXPORT int16_t GETPLUGININFO(int16_t index, char* buffer, int16_t size) {
  const char* texts[] = {"00AM", "Fake archive 1.0", "*.fak", "FAKEARC"};
  if (index < 0 || index > 3 || buffer == nullptr || size <= 0) return 0;
  std::strncpy(buffer, texts[index], static_cast<size_t>(size) - 1);
  buffer[size - 1] = 0;
  return static_cast<int16_t>(std::strlen(buffer));
}

EXPORT int16_t ISSUPPORTED(const char*, uintptr_t head) {
  return head > 0xFFFF && std::memcmp(reinterpret_cast<const void*>(head), "FAKEARC1", 8) == 0;
}

EXPORT int16_t GETARCHIVEINFO(const char* source, int32_t position, uint16_t flags,
                              uint16_t* listHandle) {
  std::vector<uint8_t> bytes;
  int16_t result = loadInput(source, position, flags, &bytes);
  if (result != ResultOk) return result;
  std::vector<Entry> list = entries(bytes);
  *listHandle = 0;
  if (list.empty()) return ResultOk;
  uint16_t h = GlobalAlloc(GmemMoveable, static_cast<uint32_t>(list.size() * 426 + 8));
  auto* p = static_cast<uint8_t*>(GlobalLock(h));
  for (size_t i = 0; i < list.size(); ++i) {
    ArchiveFileInfo info;
    fill(list[i], i, &info);
    std::memcpy(p + i * 426, &info, 426);
  }
  p[list.size() * 426] = 0;
  GlobalUnlock(h);
  *listHandle = h;
  return ResultOk;
}

EXPORT int16_t GETFILEINFO(const char* source, int32_t position, const char* memberName,
                           uint16_t flags, ArchiveFileInfo* info) {
  std::vector<uint8_t> bytes;
  int16_t result = loadInput(source, position, flags, &bytes);
  if (result != ResultOk) return result;
  info->method[0] = 0;
  std::string wanted = memberName[0] == '\\' ? memberName + 1 : memberName;
  std::vector<Entry> list = entries(bytes);
  for (size_t i = 0; i < list.size(); ++i) {
    std::string path =
        !list[i].path.empty() && list[i].path[0] == '\\' ? list[i].path.substr(1) : list[i].path;
    if (path + list[i].fileName == wanted) {
      fill(list[i], i, info);
      break;
    }
  }
  return ResultOk;
}

EXPORT int16_t GETFILE(const char* source, int32_t position, void* destination, uint16_t flags,
                       ProgressCallback progress, intptr_t userData) {
  std::vector<uint8_t> bytes;
  int16_t result = loadInput(source, 0, flags, &bytes);
  if (result != ResultOk) return result;
  Entry e;
  if (!readEntry(bytes, static_cast<uint32_t>(position), &e)) return ResultBrokenData;
  const uint8_t* data = bytes.data() + e.dataAt;

  if ((flags & ArchiveOutputMask) == ArchiveOutputMemory) {
    uint16_t h = GlobalAlloc(GmemMoveable | GmemZeroInit, e.size);
    if (h == 0) return ResultNoMemory;
    std::memcpy(GlobalLock(h), data, e.size);
    GlobalUnlock(h);
    if (cancelled(data, e.size, progress, userData)) {
      GlobalFree(h);
      *static_cast<uint16_t*>(destination) = 0;
      return ResultCancelled;
    }
    *static_cast<uint16_t*>(destination) = h;
    return ResultOk;
  }
  if ((flags & ArchiveOutputMask) != ArchiveOutputDirectory) return ResultNotImplemented;

  std::string out = destination != nullptr ? static_cast<const char*>(destination) : "";
  if (!out.empty() && out.back() != '\\') out += '\\';
  out += e.fileName;
  makeFolders(out);
  int16_t file = _lcreat(out.c_str(), 0);
  if (file < 0) return ResultWriteError;
  _hwrite(file, data, static_cast<int32_t>(e.size));
  _lclose(file);
  if (cancelled(data, e.size, progress, userData)) {
    PlatformDeleteFile(out.c_str());
    return ResultCancelled;
  }
  return ResultOk;
}
