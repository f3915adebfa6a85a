#include "archive.h"

#include <cstring>

#include "blocks.h"
#include "member_names.h"

namespace dibhost {
namespace {

constexpr size_t kRecordSize = sizeof(ArchiveFileInfo);
// The ZIP module's own fields overlap the end of fileName.
constexpr size_t kZipFlagOffset = 418;
constexpr size_t kZipCrcOffset = 420;
constexpr size_t kZipNameLimit = kZipFlagOffset - offsetof(ArchiveFileInfo, fileName);

// GETFILE flag words: the archive is a file; the member goes to memory or
// into a folder.
constexpr uint16_t kFileToMemory = uint16_t{ArchiveOutputMemory} | uint16_t{InputKindFile};
constexpr uint16_t kFileToFolder = uint16_t{ArchiveOutputDirectory} | uint16_t{InputKindFile};

std::string field(const char* text, size_t limit) {
  return std::string(text, strnlen(text, limit));
}

uint32_t readLE32(const uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

bool sameName(const std::string& a, const std::string& b) {
  auto strip = [](const std::string& s) { return !s.empty() && s[0] == '\\' ? s.substr(1) : s; };
  return strip(a) == strip(b);
}

}  // namespace

Member memberFromRecord(const ArchiveFileInfo& record, bool recordsCrc32) {
  Member m;
  m.method = field(record.method, sizeof record.method);
  m.path = field(record.path, sizeof record.path);
  m.fileName = field(record.fileName, recordsCrc32 ? kZipNameLimit : sizeof record.fileName);
  m.position = record.position;
  m.compressedSize = record.compressedSize;
  m.originalSize = record.originalSize;
  m.timestamp = record.timestamp;
  m.headerLevel = record.headerLevel;
  if (recordsCrc32) {
    m.crc = readLE32(reinterpret_cast<const uint8_t*>(&record) + kZipCrcOffset);
    m.crcIs32Bit = true;
  } else {
    m.crc = record.crc;
  }
  return m;
}

int16_t listMembers(const Module& module, const char* source, int32_t position, uint16_t inputKind,
                    std::vector<Member>* members) {
  members->clear();
  if (module.getArchiveInfo == nullptr) return ResultNotImplemented;
  OwnedBlock list;
  int16_t result = module.getArchiveInfo(source, position, inputKind, list.receive());
  if (list.handle() == 0) return result;
  LockedBlock view(list.handle());
  if (view.data() == nullptr) return result != ResultOk ? result : int16_t{ResultMemoryError};
  // Records back to back until one whose method starts with 0, or the end
  // of the block, whichever comes first.
  for (size_t at = 0; at + kRecordSize <= view.size() && view.data()[at] != 0; at += kRecordSize) {
    ArchiveFileInfo record;
    std::memcpy(&record, view.data() + at, kRecordSize);
    members->push_back(memberFromRecord(record, module.recordsCrc32));
  }
  return result;
}

int16_t findMember(const Module& module, const std::string& archive, const std::string& name,
                   Member* member, bool* found) {
  *found = false;
  const std::string wanted = dosName(name);
  // Whether GETFILEINFO found the member is told by the record, not by the
  // result: the LHA extractor answers "unknown format" for a missing name.
  if (module.getFileInfo != nullptr) {
    ArchiveFileInfo record;
    std::memset(&record, 0, sizeof record);
    module.getFileInfo(archive.c_str(), 0, wanted.c_str(), InputKindFile, &record);
    if (record.method[0] != 0) {
      *member = memberFromRecord(record, module.recordsCrc32);
      *found = true;
      return ResultOk;
    }
  }
  std::vector<Member> members;
  int16_t result = listMembers(module, archive.c_str(), 0, InputKindFile, &members);
  for (const Member& m : members) {
    if (sameName(m.fullName(), wanted)) {
      *member = m;
      *found = true;
      return ResultOk;
    }
  }
  return result;
}

int16_t extractToMemory(const Module& module, const std::string& archive, const Member& member,
                        Progress& progress, std::vector<uint8_t>* bytes) {
  bytes->clear();
  if (module.getFile == nullptr) return ResultNotImplemented;
  OwnedBlock block;
  progress.start(member.fileName);
  int16_t result =
      module.getFile(archive.c_str(), static_cast<int32_t>(member.position), block.receive(),
                     kFileToMemory, Progress::callback, progress.userData());
  progress.finish();
  if (result != ResultOk) return result;
  if (interrupted()) return ResultCancelled;
  if (block.handle() == 0) return member.originalSize == 0 ? ResultOk : ResultBrokenData;
  LockedBlock view(block.handle());
  if (view.data() == nullptr) return ResultMemoryError;
  size_t length = member.originalSize < view.size() ? member.originalSize : view.size();
  bytes->assign(view.data(), view.data() + length);
  return ResultOk;
}

int16_t extractToFolder(const Module& module, const std::string& archive, const Member& member,
                        const std::string& destination, Progress& progress) {
  if (module.getFile == nullptr) return ResultNotImplemented;
  std::string folder = destination;  // GETFILE takes a writable pointer
  progress.start(member.fileName);
  int16_t result =
      module.getFile(archive.c_str(), static_cast<int32_t>(member.position), folder.data(),
                     kFileToFolder, Progress::callback, progress.userData());
  progress.finish();
  return result;
}

}  // namespace dibhost
