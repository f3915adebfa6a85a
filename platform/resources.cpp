// String resources, start-up bookkeeping and the message box. Each module
// registers its string table when it is loaded and receives its instance
// handle; the string calls answer from the table of the instance they name.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform.h"

namespace {

constexpr uint16_t kMaxModules = 64;

struct Registry {
  std::mutex mutex;
  const ModuleResources* modules[kMaxModules] = {};
  MessageHandler handler = nullptr;
};

Registry& registry() {
  static Registry* instance = new Registry;
  return *instance;
}

// Instance handles are the slot number plus one.
const ModuleResources* lookup(Registry& r, uint16_t instance) {
  return instance >= 1 && instance <= kMaxModules ? r.modules[instance - 1] : nullptr;
}

const ModuleString* findString(const ModuleResources* m, uint16_t number) {
  if (m == nullptr) return nullptr;
  for (size_t i = 0; i < m->stringCount; ++i)
    if (m->strings[i].number == number) return &m->strings[i];
  return nullptr;
}

}  // namespace

extern "C" {

uint16_t RegisterModuleResources(const ModuleResources* resources) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.mutex);
  for (uint16_t i = 0; i < kMaxModules; ++i) {
    if (r.modules[i] == nullptr) {
      r.modules[i] = resources;
      return static_cast<uint16_t>(i + 1);
    }
  }
  return 0;
}

void UnregisterModuleResources(uint16_t instance) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.mutex);
  if (instance >= 1 && instance <= kMaxModules) r.modules[instance - 1] = nullptr;
}

int16_t LoadString(uint16_t instance, uint16_t number, char* buffer, int16_t size) {
  if (buffer == nullptr || size <= 0) return 0;
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.mutex);
  const ModuleString* s = findString(lookup(r, instance), number);
  size_t n = s == nullptr ? 0 : std::strlen(s->text);
  if (n > static_cast<size_t>(size - 1)) n = static_cast<size_t>(size - 1);
  if (n > 0) std::memcpy(buffer, s->text, n);
  buffer[n] = 0;
  return static_cast<int16_t>(n);
}

// A string-table block holds sixteen strings, each a length word and its
// characters in 16-bit units; the resource is known by its block number.
uint32_t FindResource(uint16_t instance, uint32_t name, uint32_t type) {
  if (type != ResourceTypeString || name == 0 || name > 0x1000) return 0;
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.mutex);
  const ModuleResources* m = lookup(r, instance);
  if (m == nullptr) return 0;
  for (size_t i = 0; i < m->stringCount; ++i)
    if (m->strings[i].number / 16u + 1u == name) return name;
  return 0;
}

uint32_t SizeofResource(uint16_t instance, uint32_t resource) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.mutex);
  const ModuleResources* m = lookup(r, instance);
  if (m == nullptr || resource == 0) return 0;
  uint32_t size = 0;
  for (uint32_t number = (resource - 1) * 16; number < resource * 16; ++number) {
    const ModuleString* s = findString(m, static_cast<uint16_t>(number));
    size += 2 + (s == nullptr ? 0 : 2 * static_cast<uint32_t>(std::strlen(s->text)));
  }
  return size;
}

int16_t UnlockSegment(int16_t) { return 0; }

void SetMessageHandler(MessageHandler handler) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.mutex);
  r.handler = handler;
}

int16_t MessageBox(uint16_t, const char* text, const char* caption, uint16_t style) {
  MessageHandler handler;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    handler = r.handler;
  }
  if (text == nullptr) text = "";
  if (caption == nullptr) caption = "";
  if (handler != nullptr)
    handler(text, caption, style);
  else
    std::fprintf(stderr, "%s: %s\n", caption, text);
  return 1;  // the OK button
}

}  // extern "C"
