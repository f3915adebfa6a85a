// Archive member names. Modules give them DOS style: a path ending in a
// backslash, then the file name, in the archive's code page (Shift-JIS for
// the old Japanese archives, where 0x5C can be the second byte of a
// double-byte character and is then no separator).
#pragma once

#include <string>

namespace dibhost {

// A name typed by the user, with '/' accepted for '\'. ('/' is never part of
// a Shift-JIS character.)
std::string dosName(const std::string& typed);

// The name as the platform layer maps it for the file system: separators
// become '/'.
std::string hostName(const std::string& dos);

// True when writing the member under a destination folder could land outside
// it: a ".." component, a name that starts at the root, or a drive prefix.
// Judged on the mapped name, as the file system will see it.
bool leavesDestination(const std::string& dos);

// The same judgement on a name already mapped for the file system, where
// every '/' separates.
bool mappedNameLeaves(const std::string& mapped);

// The name a member is written under, '/' between folders. Unless `raw`, a
// name that is valid Shift-JIS and not valid UTF-8 is converted to UTF-8
// whole (diskName()); no double-byte character is left in it then, so each
// of its backslashes is a separator. Every other name is mapped as the
// platform maps it (hostName()), which is where a module writes it.
struct DiskName {
  std::string mapped;
  bool converted = false;
};
DiskName memberDiskName(const std::string& dos, bool raw);

// A member name for a person to read: the platform's mapping, shown as
// UTF-8 (displayText()) and made printable.
std::string shownMemberName(const std::string& dos);

}  // namespace dibhost
