// Drives every allocation-failure and lock-failure path of one call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>

namespace testing_support {

// Runs `call` once undisturbed to count the allocations (and locks) it makes,
// then once for each of them with exactly that one failing. After every run
// `cleanup` is called to free the call's declared outputs (it must free what
// the call handed back, and nothing else); the test fails unless the result
// is one of `allowed` (or ResultOk) and no platform block is left behind.
// `cleanup` also runs after the first, undisturbed call. Answers the number
// of disturbed runs.
size_t expectCleanUnderFailures(const std::function<int16_t()>& call,
                              const std::function<void()>& cleanup,
                              std::initializer_list<int16_t> allowed);

// Frees a handle if it is nonzero and sets it to 0.
void freeHandle(uint16_t& handle);

// A block held for as long as the object lives. Handles go round the whole
// 16-bit table, so any other value put in an output handle before a call
// may come back as a real block; this one cannot, and so tells a handle
// the call left untouched from one it filled.
class UntouchedHandle {
 public:
  UntouchedHandle();
  ~UntouchedHandle();
  UntouchedHandle(const UntouchedHandle&) = delete;
  UntouchedHandle& operator=(const UntouchedHandle&) = delete;
  uint16_t value() const { return handle_; }

 private:
  uint16_t handle_;
};

}  // namespace testing_support
