// Reading a ZIP archive: the central directory, its entries, the local
// headers, and what the module keeps of each in an ArchiveFileInfo.
//
// Central entry ("PK" 1 2) and local header ("PK" 3 4), little-endian:
//
//   central: made(2) needed(2) flags(2) method(2) time(2) date(2) crc(4)
//            compressed(4) original(4) nameLength(2) extraLength(2)
//            commentLength(2) disk(2) internal(2) external(4) offset(4)
//   local:   needed(2) flags(2) method(2) time(2) date(2) crc(4)
//            compressed(4) original(4) nameLength(2) extraLength(2)
//
// then the name and the extra field (and in a central entry the comment).
// The directory ends with the end record ("PK" 5 6): disk(2) cdDisk(2)
// entriesHere(2) entries(2) cdSize(4) cdOffset(4) commentLength(2).
#pragma once

#include <cstdint>

#include "archive.h"

namespace drumel {

// The module's own fields inside the record: the general-purpose flags at
// offset 418 and the full CRC-32 at 420, over the tail of fileName, which
// therefore holds at most 194 characters.
inline constexpr size_t kZipFlagsOffset = 418;
inline constexpr size_t kZipCrcOffset = 420;
inline constexpr size_t kFileNameLimit = kZipFlagsOffset - offsetof(ArchiveFileInfo, fileName) - 1;
inline constexpr size_t kPathLimit = sizeof(ArchiveFileInfo::path) - 1;

uint16_t zipFlags(const ArchiveFileInfo& record);
uint32_t zipCrc32(const ArchiveFileInfo& record);

// GETARCHIVEINFO and GETFILEINFO: the central directory's entries in order.
// ResultBrokenData when there is no central directory; an entry that cannot
// be read ends the walk with ResultOk.
int16_t walkMembers(frame::InputStream& in, frame::MemberWalk& walk);

// GETFILE: the local header at the stream's position, and its decoder.
int16_t openMember(frame::InputStream& in, ArchiveFileInfo* record, frame::MemberDecoder** decoder);

}  // namespace drumel
