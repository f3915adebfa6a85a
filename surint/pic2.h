// Pic2 ("P2DT") pictures: a 124-byte header, an optional palette, free text,
// then a chain of named blocks. The pixels are in the first block whose name
// is known: "P2BI"/"P2BM" raw rows, "P2SF" runs and chains read bit by bit,
// "P2SS" the same kind of model driven by a binary arithmetic decoder.
// Every number of the format is big-endian.
#pragma once

#include <cstdint>

#include "imagefilter.h"
#include "stream.h"

namespace surint {

constexpr uint32_t kHeaderSize = 124;
constexpr uint32_t kBlockHeadSize = 26;

class Pic2Block;

// The working record of one GETPICTURE call; frees what it holds when it
// goes (the block objects, the header and the palette).
struct Pic2Picture {
  uint16_t headerHandle = 0;
  uint16_t paletteCount = 0;  // entries; 0 without a palette
  uint16_t paletteTag = 0;    // the byte before the count; unused
  uint16_t paletteHandle = 0;
  Pic2Block* blocks = nullptr;  // the first known block; only it is decoded
  int16_t blockCount = 0;
  int16_t width = 0, height = 0, depth = 0;
  uint16_t densities = 0;  // horizontal in the low byte, vertical in the high byte
  int32_t dataStart = 0;   // file kind: the picture's offset in the file; memory: 0

  Pic2Picture() = default;
  ~Pic2Picture();
  Pic2Picture(const Pic2Picture&) = delete;
  Pic2Picture& operator=(const Pic2Picture&) = delete;
};

// Where a block decoder puts its rows and how many of them it decodes.
struct BlockGeometry {
  int depth;          // 8, 15 or 24
  uint32_t unitSize;  // bytes of one unit in the pixel block
  uint32_t units;     // units per block row
  uint32_t stride;    // S, the pixel block's row stride
  int32_t blockRows;  // rows the block's data describes
  int32_t rows;       // rows decoded: those of the block that lie in the picture
  int16_t total;      // T, the progress total

  // First byte of row k (0 = top): rows are stored bottom-up.
  uint8_t* row(uint8_t* bits, int32_t height, int32_t k) const {
    return bits + static_cast<uint32_t>(height - 1 - k) * stride;
  }
};

// One known block of the chain, in a fixed platform block of its own. The
// derived classes decode the block's data into the pixel block.
class Pic2Block {
 public:
  static constexpr uint16_t kDestroyObject = 1;

  // Frees the head block, and the object itself when bit 0 is set.
  virtual void destroy(uint16_t flags);
  // ResultOk, ResultCancelled, ResultUnknownFormat (depth), ResultBrokenData
  // (a block wider than the picture's rows) or ResultNoMemory.
  virtual int16_t decode(frame::BitStream& in, uint8_t* bits, const frame::Progress& progress) = 0;

  Pic2Block* next = nullptr;
  uint16_t headHandle = 0;  // the block's 26 head bytes
  Pic2Picture* picture = nullptr;
  int32_t blockPosition = 0;
  uint16_t blockWidth = 0;  // pixels per row in the block data
  uint16_t blockRows = 0;

 protected:
  Pic2Block() = default;
  virtual ~Pic2Block() = default;

  // The steps every decoder starts with: the depth, the geometry, the move
  // to the block data and the first progress call. `pairs`: at depth 8 a
  // unit is two pixels.
  int16_t prepare(frame::BitStream& in, bool pairs, const frame::Progress& progress,
                  BlockGeometry* geometry) const;
  // The last progress call and the result after `rowsDone` rows.
  static int16_t finish(const BlockGeometry& geometry, int32_t rowsDone,
                        const frame::Progress& progress);
};

// The object for a known block name in a fixed platform block, or null
// (with *result set) when the name is unknown or memory is short.
Pic2Block* createBlock(const uint8_t* name, int16_t* result);

uint16_t readWordAt(const uint8_t* p);
uint32_t readLongAt(const uint8_t* p);

int16_t readPic2Structure(Pic2Picture& picture, frame::BitStream& in);
int16_t readPictureInfo(frame::InputStream& in, PictureInfo* info);
int16_t decodePicture(frame::BitStream& in, frame::PictureBlocks& out,
                      const frame::Progress& progress);

}  // namespace surint
