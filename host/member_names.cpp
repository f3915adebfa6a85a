#include "member_names.h"

#include <vector>

#include "platform.h"
#include "status.h"
#include "text.h"

namespace dibhost {

std::string dosName(const std::string& typed) {
  std::string out = typed;
  for (char& c : out)
    if (c == '/') c = '\\';
  return out;
}

std::string hostName(const std::string& dos) {
  // Mapping never makes a name longer.
  std::vector<char> out(dos.size() + 1);
  if (!PlatformMapPath(dos.c_str(), out.data(), out.size())) return std::string();
  return std::string(out.data());
}

bool leavesDestination(const std::string& dos) {
  if (dos.find('\0') != std::string::npos) return true;
  std::string mapped = hostName(dos);
  if (mapped.empty()) return !dos.empty();
  return mappedNameLeaves(mapped);
}

bool mappedNameLeaves(const std::string& mapped) {
  if (mapped.find('\0') != std::string::npos) return true;
  if (!mapped.empty() && mapped[0] == '/') return true;
  // "C:" first: the DOS name starts at the root of a drive.
  if (mapped.size() >= 2 && mapped[1] == ':') return true;
  size_t start = 0;
  for (;;) {
    size_t end = mapped.find('/', start);
    std::string component = mapped.substr(start, end == std::string::npos ? end : end - start);
    if (component == "..") return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

DiskName memberDiskName(const std::string& dos, bool raw) {
  DiskName name;
  if (!raw && !isUtf8(dos) && convertShiftJis(dos, name.mapped)) {
    for (char& c : name.mapped)
      if (c == '\\') c = '/';
    name.converted = true;
    return name;
  }
  name.mapped = hostName(dos);
  if (name.mapped.empty()) name.mapped = dos;
  return name;
}

std::string shownMemberName(const std::string& dos) {
  // The mapping leaves Shift-JIS pairs whole and only turns separators into
  // '/', so converting after it gives what converting the whole name would.
  std::string mapped = hostName(dos);
  return printable(displayText(mapped.empty() ? dos : mapped));
}

}  // namespace dibhost
