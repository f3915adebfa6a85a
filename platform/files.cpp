// File calls over POSIX descriptors: a file handle is the descriptor. Paths
// arrive DOS style and are mapped before they reach the system.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "platform.h"

namespace {

constexpr uint16_t kFileError = 0xFFFF;

bool isShiftJisLead(unsigned char c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }

std::string mapPath(const char* path) {
  std::string out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(path); *p != 0; ++p) {
    if (isShiftJisLead(*p) && p[1] != 0) {
      out += static_cast<char>(*p);
      out += static_cast<char>(*++p);
    } else {
      out += *p == '\\' ? '/' : static_cast<char>(*p);
    }
  }
  return out;
}

// Descriptors above the 16-bit handle range cannot be handed out.
int16_t asHandle(int fd) {
  if (fd < 0) return -1;
  if (fd > INT16_MAX) {
    close(fd);
    return -1;
  }
  return static_cast<int16_t>(fd);
}

}  // namespace

extern "C" {

int PlatformMapPath(const char* dosPath, char* out, size_t size) {
  if (dosPath == nullptr || out == nullptr || size == 0) return 0;
  std::string mapped = mapPath(dosPath);
  if (mapped.size() >= size) {
    out[0] = 0;
    return 0;
  }
  mapped.copy(out, mapped.size());
  out[mapped.size()] = 0;
  return 1;
}

int16_t _lopen(const char* path, int16_t mode) {
  if (path == nullptr) return -1;
  int access = (mode & 3) == 1 ? O_WRONLY : (mode & 3) == 2 ? O_RDWR : O_RDONLY;
  return asHandle(open(mapPath(path).c_str(), access | O_CLOEXEC));
}

uint16_t _lread(int16_t file, void* buffer, uint16_t count) {
  size_t done = 0;
  while (done < count) {
    ssize_t n = read(file, static_cast<char*>(buffer) + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return done == 0 ? kFileError : static_cast<uint16_t>(done);
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<uint16_t>(done);
}

int32_t _llseek(int16_t file, int32_t offset, int16_t origin) {
  int whence = origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : SEEK_SET;
  off_t at = lseek(file, offset, whence);
  if (at < 0 || at > INT32_MAX) return -1;
  return static_cast<int32_t>(at);
}

int16_t _lclose(int16_t file) { return close(file) == 0 ? 0 : -1; }

int16_t _lcreat(const char* path, int16_t attributes) {
  if (path == nullptr) return -1;
  mode_t mode = (attributes & 1) ? 0444 : 0666;  // bit 0: read-only
  return asHandle(open(mapPath(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
}

static int32_t writeAll(int16_t file, const void* buffer, size_t count) {
  size_t done = 0;
  while (done < count) {
    ssize_t n = write(file, static_cast<const char*>(buffer) + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    done += static_cast<size_t>(n);
  }
  return static_cast<int32_t>(done);
}

uint16_t _lwrite(int16_t file, const void* buffer, uint16_t count) {
  int32_t n = writeAll(file, buffer, count);
  return n < 0 ? kFileError : static_cast<uint16_t>(n);
}

int32_t _hwrite(int16_t file, const void* buffer, int32_t count) {
  if (count < 0) return -1;
  return writeAll(file, buffer, static_cast<size_t>(count));
}

int PlatformEntryExists(const char* path) {
  struct stat st;
  return path != nullptr && stat(mapPath(path).c_str(), &st) == 0;
}

int PlatformMakeDirectory(const char* path) {
  return path != nullptr && mkdir(mapPath(path).c_str(), 0777) == 0 ? 0 : -1;
}

int PlatformDeleteFile(const char* path) {
  return path != nullptr && unlink(mapPath(path).c_str()) == 0 ? 0 : -1;
}

int PlatformLinkOnPath(const char* path, size_t from) {
  if (path == nullptr) return 0;
  // Mapping keeps every byte in place, so `from` counts in both forms.
  const std::string mapped = mapPath(path);
  auto isLink = [](const std::string& at) {
    struct stat st;
    return lstat(at.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  };
  for (size_t i = from; i < mapped.size(); ++i)
    if (mapped[i] == '/' && i > 0 && isLink(mapped.substr(0, i))) return 1;
  return !mapped.empty() && isLink(mapped) ? 1 : 0;
}

int PlatformSetFileTime(const char* path, int64_t secondsSince1970) {
  if (path == nullptr) return -1;
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(secondsSince1970);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  return utimensat(AT_FDCWD, mapPath(path).c_str(), times, 0) == 0 ? 0 : -1;
}

}  // extern "C"
