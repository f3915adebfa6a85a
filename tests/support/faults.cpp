#include "faults.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "testhooks.h"

namespace testing_support {

void freeHandle(uint16_t& handle) {
  if (handle != 0) {
    while (GlobalUnlock(handle)) {
    }
    EXPECT_EQ(GlobalFree(handle), 0) << "handle " << handle << " was not a live block";
  }
  handle = 0;
}

UntouchedHandle::UntouchedHandle() : handle_(GlobalAlloc(GmemMoveable, 1)) {
  EXPECT_NE(handle_, 0) << "no block for the untouched-handle value";
}

UntouchedHandle::~UntouchedHandle() {
  if (handle_ != 0)
    GlobalFree(handle_);
}

namespace {

void runInjected(bool locks, uint32_t n, const std::function<int16_t()>& call,
                 const std::function<void()>& cleanup, const std::vector<int16_t>& allowed) {
  uint32_t live = PlatformLiveBlocks();
  if (locks)
    PlatformFailLock(n);
  else
    PlatformFailAllocation(n);
  int16_t result = call();
  PlatformFailLock(0);
  PlatformFailAllocation(0);
  cleanup();
  const char* what = locks ? "lock" : "allocation";
  EXPECT_TRUE(result == 0 || std::find(allowed.begin(), allowed.end(), result) != allowed.end())
      << what << " " << n << " failing gave result " << result;
  EXPECT_EQ(PlatformLiveBlocks(), live) << what << " " << n << " failing left blocks behind";
}

}  // namespace

size_t expectCleanUnderFailures(const std::function<int16_t()>& call,
                                const std::function<void()>& cleanup,
                                std::initializer_list<int16_t> allowed) {
  std::vector<int16_t> codes(allowed);
  uint32_t live = PlatformLiveBlocks();
  uint32_t allocations = PlatformAllocationCount();
  uint32_t locks = PlatformLockCount();
  call();
  allocations = PlatformAllocationCount() - allocations;
  locks = PlatformLockCount() - locks;
  cleanup();
  EXPECT_EQ(PlatformLiveBlocks(), live) << "the undisturbed call left blocks behind";
  EXPECT_GT(allocations, 0u) << "the call allocated nothing";
  if (PlatformLiveBlocks() != live)
    return 0;
  for (uint32_t n = 1; n <= allocations; ++n) runInjected(false, n, call, cleanup, codes);
  for (uint32_t n = 1; n <= locks; ++n) runInjected(true, n, call, cleanup, codes);
  return size_t{allocations} + locks;
}

}  // namespace testing_support
