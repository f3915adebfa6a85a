// The old kernel and user calls that the modules use, rebuilt for a POSIX
// system. Everything a host also needs is declared in dibplugin.h; this header
// adds what only modules use: string resources, the message box, and the
// directory calls of the archive extractors.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dibplugin.h"

#if defined(DIBPLATFORM_BUILD)
#define PLATFORM_API __attribute__((visibility("default")))
#else
#define PLATFORM_API
#endif

extern "C" {

// A module's string table and description, registered at load time.
struct ModuleString {
  uint16_t number;
  const char* text;
};

struct ModuleResources {
  const char* moduleName;
  const char* description;
  const ModuleString* strings;
  size_t stringCount;
};

// Records a module and answers its instance handle (never 0).
PLATFORM_API uint16_t RegisterModuleResources(const ModuleResources* resources);
PLATFORM_API void UnregisterModuleResources(uint16_t instance);

// String number -> at most size - 1 characters and a zero; the count copied,
// 0 when there is no such string.
PLATFORM_API int16_t LoadString(uint16_t instance, uint16_t number, char* buffer, int16_t size);

enum { ResourceTypeString = 6 };
// String-table resources are named by block number (number / 16 + 1), as the
// old resource compiler stored them. 0 when absent.
PLATFORM_API uint32_t FindResource(uint16_t instance, uint32_t name, uint32_t type);
PLATFORM_API uint32_t SizeofResource(uint16_t instance, uint32_t resource);
PLATFORM_API int16_t UnlockSegment(int16_t segment);

PLATFORM_API int16_t MessageBox(uint16_t owner, const char* text, const char* caption,
                                uint16_t style);

// Directory calls of the archive extractors; paths are DOS style.
PLATFORM_API int PlatformEntryExists(const char* path);  // directories and files
PLATFORM_API int PlatformMakeDirectory(const char* path);  // 0 on success
PLATFORM_API int PlatformDeleteFile(const char* path);     // 0 on success
PLATFORM_API int PlatformSetFileTime(const char* path, int64_t secondsSince1970);  // 0 on success
// 1 when the path, or a prefix of it that ends at a separator lying at byte
// `from` or later, exists as a symbolic link (dangling or not); else 0. The
// part before `from` is not examined.
PLATFORM_API int PlatformLinkOnPath(const char* path, size_t from);

// Turns every backslash that is not the second byte of a Shift-JIS
// double-byte character into a slash. out receives at most size - 1 bytes
// and a zero; the result is false when the path did not fit.
PLATFORM_API int PlatformMapPath(const char* dosPath, char* out, size_t size);

inline void hmemcpy(void* destination, const void* source, uint32_t count) {
  __builtin_memcpy(destination, source, count);
}

}  // extern "C"
