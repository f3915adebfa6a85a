#include "member_names.h"

#include <vector>

#include "platform.h"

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
  if (mapped[0] == '/') return true;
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

}  // namespace dibhost
