// Ownership of the platform memory blocks that modules hand to the host.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dibplugin.h"

namespace dibhost {

// A block the host owns; freed when the object goes. receive() gives the
// address for a module's handle parameter (set to 0 before the call, so that
// whatever the module stores there, on success or not, is freed).
class OwnedBlock {
 public:
  OwnedBlock() = default;
  ~OwnedBlock() { reset(); }
  OwnedBlock(const OwnedBlock&) = delete;
  OwnedBlock& operator=(const OwnedBlock&) = delete;

  uint16_t* receive() {
    reset();
    return &handle_;
  }
  uint16_t handle() const { return handle_; }
  void reset() {
    if (handle_ != 0) GlobalFree(handle_);
    handle_ = 0;
  }

 private:
  uint16_t handle_ = 0;
};

// A block locked for reading while the object lives. data() is null when the
// handle is 0 or the lock failed.
class LockedBlock {
 public:
  explicit LockedBlock(uint16_t handle) : handle_(handle) {
    if (handle_ == 0) return;
    data_ = static_cast<const uint8_t*>(GlobalLock(handle_));
    size_ = data_ != nullptr ? GlobalSize(handle_) : 0;
  }
  ~LockedBlock() {
    if (data_ != nullptr) GlobalUnlock(handle_);
  }
  LockedBlock(const LockedBlock&) = delete;
  LockedBlock& operator=(const LockedBlock&) = delete;

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  uint16_t handle_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace dibhost
