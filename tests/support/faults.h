// Drives every allocation-failure and lock-failure path of one call.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>

namespace testing_support {

// Runs `call` once undisturbed to count the allocations (and locks) it makes,
// then once for each of them with exactly that one failing. After every run
// `cleanup` is called to free the call's declared outputs (it must free what
// the call handed back, and nothing else); the test fails unless the result
// is one of `allowed` (or ResultOk) and no platform block is left behind.
// `cleanup` also runs after the first, undisturbed call.
void expectCleanUnderFailures(const std::function<int16_t()>& call,
                              const std::function<void()>& cleanup,
                              std::initializer_list<int16_t> allowed);

// Frees a handle if it is nonzero and sets it to 0.
void freeHandle(uint16_t& handle);

}  // namespace testing_support
