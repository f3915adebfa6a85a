// Hooks for tests and fuzz drivers. Exported by the platform library but not
// part of the host interface in dibplugin.h.
#pragma once

#include <cstdint>

#include "platform.h"

extern "C" {

// Blocks allocated and not yet freed, over the whole process.
PLATFORM_API uint32_t PlatformLiveBlocks(void);

// Allocations (GlobalAlloc and GlobalReAlloc) and locks attempted so far.
PLATFORM_API uint32_t PlatformAllocationCount(void);
PLATFORM_API uint32_t PlatformLockCount(void);

// The n-th allocation (or lock) from now fails, counting from 1; 0 disarms.
// The failure happens once.
PLATFORM_API void PlatformFailAllocation(uint32_t n);
PLATFORM_API void PlatformFailLock(uint32_t n);

// Requests above this many bytes fail as if memory were exhausted.
PLATFORM_API void PlatformSetAllocationLimit(uint32_t bytes);
PLATFORM_API uint32_t PlatformAllocationLimit(void);

}  // extern "C"
