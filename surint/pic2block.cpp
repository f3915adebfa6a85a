// What the three block decoders share: the table of known block names, the
// objects' platform blocks, and the frame of every decode (geometry, the
// move to the data, progress and the result).
#include <algorithm>
#include <cstring>
#include <new>

#include "pic2.h"
#include "platform.h"
#include "rawblock.h"
#include "sfblock.h"
#include "ssblock.h"

namespace surint {
namespace {

template <class T>
Pic2Block* newBlock(int16_t* result) {
  uint16_t h = GlobalAlloc(GmemFixed, sizeof(T));
  if (h == 0) {
    *result = ResultNoMemory;
    return nullptr;
  }
  void* p = GlobalLock(h);
  if (p == nullptr) {
    GlobalFree(h);
    *result = ResultMemoryError;
    return nullptr;
  }
  return new (p) T();
}

Pic2Block* newRawLittleEndian(int16_t* result) {
  Pic2Block* b = newBlock<RawBlock>(result);
  if (b != nullptr) static_cast<RawBlock*>(b)->bigEndian = false;
  return b;
}

Pic2Block* newRawBigEndian(int16_t* result) {
  Pic2Block* b = newBlock<RawBlock>(result);
  if (b != nullptr) static_cast<RawBlock*>(b)->bigEndian = true;
  return b;
}

// The known names; the first that matches makes the object.
struct KnownBlock {
  char name[5];
  Pic2Block* (*create)(int16_t* result);
};
constexpr KnownBlock kKnownBlocks[] = {
    {"P2BI", newRawLittleEndian},
    {"P2BM", newRawBigEndian},
    {"P2SF", newBlock<SfBlock>},
    {"P2SS", newBlock<SsBlock>},
};

}  // namespace

Pic2Block* createBlock(const uint8_t* name, int16_t* result) {
  *result = ResultOk;
  for (const KnownBlock& known : kKnownBlocks)
    if (std::memcmp(name, known.name, 4) == 0) return known.create(result);
  return nullptr;
}

void Pic2Block::destroy(uint16_t flags) {
  if (headHandle != 0) GlobalFree(headHandle);
  headHandle = 0;
  if (flags & kDestroyObject) {
    uint16_t h = GlobalHandle(this);
    this->~Pic2Block();
    GlobalUnlock(h);
    GlobalFree(h);
  }
}

int16_t Pic2Block::prepare(frame::BitStream& in, bool pairs, const frame::Progress& progress,
                           BlockGeometry* g) const {
  const int depth = picture->depth;
  if (depth != 8 && depth != 15 && depth != 24) return ResultUnknownFormat;
  const uint32_t width = static_cast<uint32_t>(picture->width);
  g->depth = depth;
  if (depth == 8) {
    g->unitSize = pairs ? 2 : 1;
    g->units = pairs ? (blockWidth + 1u) / 2 : blockWidth;
    g->stride = (width + 3) & ~3u;
  } else {
    g->unitSize = 3;
    g->units = blockWidth;
    g->stride = (3 * width + 3) & ~3u;
  }
  // A block row must fit the picture's row (an 8-bit row of odd width may
  // end in the padding): wider rows would run into their neighbours and,
  // at the bottom, out of the pixel block. Rows below the picture are not
  // decoded: nothing of them could be seen.
  if (g->units * g->unitSize > g->stride) return ResultBrokenData;
  g->blockRows = blockRows;
  g->rows = std::min<int32_t>(blockRows, picture->height);
  g->total = static_cast<int16_t>(std::max(g->rows - 1, 0));
  in.seek(static_cast<int32_t>(std::min<int64_t>(int64_t{blockPosition} + kBlockHeadSize, INT32_MAX)),
          0);
  progress.report(0, g->total);
  return ResultOk;
}

int16_t Pic2Block::finish(const BlockGeometry& g, int32_t rowsDone, const frame::Progress& progress) {
  progress.report(g.total, g.total);
  return rowsDone < g.rows ? ResultCancelled : ResultOk;
}

}  // namespace surint
