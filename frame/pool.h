// BlockPool: the arena of one decode call. Requests are served first-fit
// along a chain of blocks of at least 64 KB, each rounded up to 4 bytes;
// nothing is given back until the whole pool is released. A block whose
// memory could not be obtained stays in the chain as a dead block
// (bytesLeft -1); when the last block is dead no new one is tried.
#pragma once

#include <cstdint>

namespace frame {

struct BlockPool {
  uint16_t blockHandle;
  int32_t bytesLeft;
  uint8_t* nextFree;
  BlockPool* next;

  static constexpr uint32_t kBlockSize = 65536;
  static constexpr uint16_t kReleaseHeader = 1;

  // Null only when the first header itself could not be allocated.
  static BlockPool* create();

  // Null when the request cannot be served. The memory is not cleared.
  void* allocate(uint32_t size);
  // count x elementSize bytes (product in 32 bits), the whole rounded size
  // cleared.
  void* allocateZeroed(uint16_t count, uint16_t elementSize);

  // Frees this header's data block and every block and header behind it;
  // this header too when bit 0 of flags is set; a header kept is left dead.
  // A null pool does nothing.
  static void release(BlockPool* pool, uint16_t flags);
  // The usual end of a call: everything, the first header included.
  static void releaseAll(BlockPool* pool) { release(pool, kReleaseHeader); }
};

}  // namespace frame
