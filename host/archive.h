// The archive extractor calls: listing, finding one member, extracting one
// member to memory or into a folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "modules.h"
#include "progress.h"

namespace dibhost {

// One member, read out of its ArchiveFileInfo record.
struct Member {
  std::string method;     // 5 characters, e.g. "-lh5-"
  std::string path;       // DOS style: empty or ending in '\'
  std::string fileName;   // last component
  uint32_t position = 0;  // what GETFILE takes to find the member
  uint32_t compressedSize = 0;
  uint32_t originalSize = 0;
  int32_t timestamp = 0;  // seconds since 1970 UTC, -1 unknown
  uint8_t headerLevel = 0;
  uint32_t crc = 0;
  bool crcIs32Bit = false;  // else the 16-bit crc field

  std::string fullName() const { return path + fileName; }
  // A folder entry: no file name, or LHA's directory method.
  bool isDirectory() const { return fileName.empty() || method == "-lhd-"; }
};

Member memberFromRecord(const ArchiveFileInfo& record, bool recordsCrc32);

// GETARCHIVEINFO. The members listed before a failure are kept in *members
// and the module's result is returned; the list block is always freed.
int16_t listMembers(const Module& module, const char* source, int32_t position, uint16_t inputKind,
                    std::vector<Member>* members);

// Finds a member of an archive file by its full name (typed with '/' or
// '\'): GETFILEINFO first, then the list, for names longer than GETFILEINFO
// compares. *found tells whether it was there.
int16_t findMember(const Module& module, const std::string& archive, const std::string& name,
                   Member* member, bool* found);

// GETFILE into a memory block; its first originalSize bytes are copied into
// *bytes and the block freed.
int16_t extractToMemory(const Module& module, const std::string& archive, const Member& member,
                        Progress& progress, std::vector<uint8_t>* bytes);

// GETFILE into a folder; `destination` is the folder the module writes the
// bare file name into.
int16_t extractToFolder(const Module& module, const std::string& archive, const Member& member,
                        const std::string& destination, Progress& progress);

}  // namespace dibhost
