// XLD4 pictures ("*.Q4"): always 640 x 400 in 16 colours. A 16-byte header,
// a palette block, an optional extra block and pixel blocks; every block is
// unpacked in two stages, a dictionary coder whose entries are windows into
// its own output, then a run-length expansion with the escape byte 16.
#pragma once

#include <cstdint>

#include "imagefilter.h"

namespace nuvare {

constexpr uint32_t kBufferSize = 65000;
constexpr uint32_t kRootStart = 64981;      // the 18 root strings live here in `symbols`
constexpr uint32_t kLongestPacked = 64998;  // room for the two 0 bytes behind
constexpr uint32_t kEntries = 16000;
// `symbols` is this much larger than kBufferSize, so that a root string can
// be copied as a whole 16-byte piece like any other.
constexpr uint32_t kSymbolsSpare = 16;

// A dictionary entry of stage 1: a window into the stage 1 output.
struct XldEntry {
  uint16_t start;
  uint16_t length;
};

// The working buffers of one GETPICTURE call, fixed platform blocks.
struct XldBuffers {
  uint8_t* packed = nullptr;   // a block's packed bytes, then the stage 2 output
  uint8_t* symbols = nullptr;  // the stage 1 output and the roots (kBufferSize + kSymbolsSpare)
  XldEntry* entries = nullptr;  // kEntries of them
};

// Stage 1: `length` packed bytes (at most kLongestPacked, with two 0 bytes
// behind them) into `symbols`; the result is the count of symbols written.
uint32_t unpackStage1(const XldBuffers& buffers, uint32_t length);

// Stage 2: `count` symbols into `out` (kBufferSize bytes); symbols past
// `count` read as 0. The result is the count of bytes written.
uint32_t unpackStage2(const uint8_t* symbols, uint32_t count, uint8_t* out);

bool headerMatches(const uint8_t* head);

int16_t readPictureInfo(const char* source, int32_t position, uint16_t flags, PictureInfo* info);
int16_t decodePicture(frame::InputStream& in,
                      frame::PictureBlocks& out,
                      const frame::Progress& progress);

}  // namespace nuvare
