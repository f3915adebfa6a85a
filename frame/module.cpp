#include "module.h"

#include <cstring>

#include "platform.h"

namespace frame {
namespace {

constexpr uint16_t kFirstString = 1024;

// Module-wide state: the instance handle, written once at start-up.
uint16_t gInstance = 0;
const ModuleInfo* gInfo = nullptr;
ModuleString gStrings[4];
ModuleResources gResources;

}  // namespace

ModuleStartup::ModuleStartup(const ModuleInfo& info) {
  gInfo = &info;
  const char* texts[4] = {info.interfaceId, info.version, info.filePattern, info.formatName};
  for (uint16_t i = 0; i < 4; ++i) gStrings[i] = ModuleString{uint16_t(kFirstString + i), texts[i]};
  gResources = ModuleResources{info.name, info.description, gStrings, 4};
  gInstance = RegisterModuleResources(&gResources);
  UnlockSegment(-1);  // every module is built with a local heap
}

ModuleStartup::~ModuleStartup() {
  UnregisterModuleResources(gInstance);
  gInstance = 0;
}

uint16_t instanceHandle() { return gInstance; }
const ModuleInfo& moduleInfo() { return *gInfo; }

int16_t exitModule() { return 1; }

int16_t getPluginInfo(int16_t index, char* buffer, int16_t bufferSize) {
  uint16_t number = static_cast<uint16_t>(kFirstString + index);
  if (buffer != nullptr && bufferSize != 0) return LoadString(gInstance, number, buffer, bufferSize);
  // The size query names the resource by the string number; string tables
  // are named by block, so this finds nothing and answers 0.
  uint32_t resource = FindResource(gInstance, number, ResourceTypeString);
  return resource == 0 ? 0 : static_cast<int16_t>(SizeofResource(gInstance, resource));
}

int compareBytes(const void* a, const void* b, size_t count) {
  auto* p = static_cast<const signed char*>(a);
  auto* q = static_cast<const signed char*>(b);
  for (size_t i = 0; i < count; ++i)
    if (p[i] != q[i]) return p[i] - q[i];
  return 0;
}

bool readHead(uintptr_t head, uint8_t* bytes, uint16_t count) {
  if (head <= kLargestFileHandle)
    return _lread(static_cast<int16_t>(head), bytes, count) == count;
  std::memcpy(bytes, reinterpret_cast<const void*>(head), count);
  return true;
}

int16_t isSupported(uintptr_t head, uint16_t count, bool (*test)(const uint8_t* bytes)) {
  uint8_t bytes[64];
  if (count > sizeof bytes || !readHead(head, bytes, count)) return 0;
  return test(bytes) ? 1 : 0;
}

}  // namespace frame
