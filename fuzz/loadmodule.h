// What every fuzz target shares: the module loaded once, an allocation limit,
// and checks that abort with a message.
//
// The limit (1 MB) makes large headers fail at once with ResultNoMemory, so
// that the fuzzer spends its time on headers and streams rather than on
// filling large pixel blocks (a picture is decoded in time proportional to
// its area, whatever the input's length).
#pragma once

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "dibplugin.h"
#include "testhooks.h"

namespace fuzzing {

// Loads the module named by DIB_MODULE_PATH and resolves one export; aborts
// when either is missing, since a fuzz run without it would test nothing.
inline void* loadExport(const char* name) {
  PlatformSetAllocationLimit(1u << 20);
  static void* module = dlopen(DIB_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", DIB_MODULE_PATH, dlerror());
    std::abort();
  }
  void* symbol = dlsym(module, name);
  if (symbol == nullptr) {
    std::fprintf(stderr, "%s has no export %s\n", DIB_MODULE_PATH, name);
    std::abort();
  }
  return symbol;
}

// Aborts unless `condition` holds, naming what failed.
inline void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
  }
}

}  // namespace fuzzing
