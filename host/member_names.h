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

}  // namespace dibhost
