// What every module carries: its information strings, start-up and exit, the
// size-limited string query of GETPLUGININFO and the signature test of
// ISSUPPORTED.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dibplugin.h"

#define DIB_EXPORT extern "C" __attribute__((visibility("default")))

namespace frame {

// The four strings (numbers 1024 to 1027) and the module description.
struct ModuleInfo {
  const char* name;           // the module's own name, e.g. "Ribsto"
  const char* interfaceId;    // 1024: "00IN" image filter, "00AM" archive extractor
  const char* version;        // 1025: name, version and author credit
  const char* filePattern;    // 1026: e.g. "*.mag"
  const char* formatName;     // 1027: shown to the user
  const char* description;    // the module header's description text
};

// One instance in each module: registers the strings when the library is
// loaded and records the instance handle; forgets them when it is unloaded.
class ModuleStartup {
 public:
  explicit ModuleStartup(const ModuleInfo& info);
  ~ModuleStartup();
  ModuleStartup(const ModuleStartup&) = delete;
  ModuleStartup& operator=(const ModuleStartup&) = delete;
};

uint16_t instanceHandle();
const ModuleInfo& moduleInfo();

int16_t exitModule();
int16_t getPluginInfo(int16_t index, char* buffer, int16_t bufferSize);

// Byte-string comparison of every signature test: the difference of the
// first differing pair taken as signed bytes, or 0.
int compareBytes(const void* a, const void* b, size_t count);

// The first `count` bytes of ISSUPPORTED's head: read from the open file
// handle (leaving it `count` bytes further on) or copied from the buffer.
// False when the handle gave fewer bytes.
bool readHead(uintptr_t head, uint8_t* bytes, uint16_t count);

// ISSUPPORTED for a module whose test looks at the first `count` bytes.
int16_t isSupported(uintptr_t head, uint16_t count, bool (*test)(const uint8_t* bytes));

inline constexpr uintptr_t kLargestFileHandle = 0xFFFF;

}  // namespace frame
