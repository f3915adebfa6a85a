#include "pool.h"

#include <algorithm>
#include <cstring>

#include "platform.h"

namespace frame {
namespace {

// A header in a fixed block of its own, with a fixed data block of `size`
// bytes behind it, or a dead one when the data could not be had.
BlockPool* newHeader(uint32_t size) {
  uint16_t h = GlobalAlloc(GmemFixed, sizeof(BlockPool));
  if (h == 0) return nullptr;
  auto* header = static_cast<BlockPool*>(GlobalLock(h));
  if (header == nullptr) {
    GlobalFree(h);
    return nullptr;
  }
  header->blockHandle = GlobalAlloc(GmemFixed, size);
  header->nextFree = header->blockHandle == 0
                         ? nullptr
                         : static_cast<uint8_t*>(GlobalLock(header->blockHandle));
  header->bytesLeft = header->nextFree == nullptr ? -1 : static_cast<int32_t>(size);
  header->next = nullptr;
  return header;
}

void freeHeader(BlockPool* header) {
  uint16_t h = GlobalHandle(header);
  GlobalUnlock(h);
  GlobalFree(h);
}

void freeData(BlockPool* header) {
  if (header->blockHandle == 0) return;
  if (header->bytesLeft >= 0) GlobalUnlock(header->blockHandle);
  GlobalFree(header->blockHandle);
}

}  // namespace

BlockPool* BlockPool::create() { return newHeader(kBlockSize); }

void* BlockPool::allocate(uint32_t size) {
  // Sizes beyond what a block's signed count can hold cannot be served.
  if (size > 0x7FFFFFF0u) return nullptr;
  uint32_t rounded = (size + 3) & ~3u;
  BlockPool* last = this;
  for (BlockPool* b = this; b != nullptr; b = b->next) {
    if (b->bytesLeft >= static_cast<int32_t>(rounded)) {
      void* p = b->nextFree;
      b->nextFree += rounded;
      b->bytesLeft -= static_cast<int32_t>(rounded);
      return p;
    }
    last = b;
  }
  if (last->bytesLeft < 0) return nullptr;
  BlockPool* added = newHeader(std::max(rounded, kBlockSize));
  if (added == nullptr) return nullptr;
  last->next = added;
  if (added->bytesLeft < 0) return nullptr;
  void* p = added->nextFree;
  added->nextFree += rounded;
  added->bytesLeft -= static_cast<int32_t>(rounded);
  return p;
}

void* BlockPool::allocateZeroed(uint16_t count, uint16_t elementSize) {
  uint32_t size = static_cast<uint32_t>(count) * elementSize;
  void* p = allocate(size);
  if (p != nullptr) std::memset(p, 0, (size + 3) & ~3u);
  return p;
}

void BlockPool::release(BlockPool* pool, uint16_t flags) {
  if (pool == nullptr) return;
  freeData(pool);
  // Iterative walk of the rest of the chain: a long chain must not recurse.
  BlockPool* b = pool->next;
  while (b != nullptr) {
    BlockPool* following = b->next;
    freeData(b);
    freeHeader(b);
    b = following;
  }
  pool->next = nullptr;
  if (flags & kReleaseHeader) {
    freeHeader(pool);
    return;
  }
  // A header kept without its data block is dead: it serves nothing, and a
  // later release must not free the handle again (it may be someone else's).
  pool->blockHandle = 0;
  pool->bytesLeft = -1;
  pool->nextFree = nullptr;
}

}  // namespace frame
