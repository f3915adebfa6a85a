// What the image filters' fuzz targets share: the GETPICTUREINFO target's
// whole body, and for the GETPICTURE targets the call over the input, the
// header of the info block, and the hand-back of both blocks.
#pragma once

#include <cstdint>
#include <cstring>

#include "loadmodule.h"

namespace fuzzing {

// What a successful GETPICTUREINFO may hand back as its text block: none
// (maxLength 0), or one of minLength to maxLength bytes ending in 0, which
// `required` makes compulsory.
struct TextBlock {
  uint32_t minLength = 2, maxLength = 0;
  bool required = false;
};

// GETPICTUREINFO over the input as a memory image, the record first filled
// with `fill` bytes; `check(result, info)` then applies the format's own
// rules. The text block must be as `text` allows after a success and absent
// after a failure, and no block may be left behind.
template <class Check>
int runPictureInfo(GetPictureInfoFunction call, const uint8_t* data, size_t size, uint8_t fill,
                   TextBlock text, Check check) {
  if (size > INT32_MAX)
    return 0;
  const uint32_t live = PlatformLiveBlocks();
  PictureInfo info;
  std::memset(&info, fill, sizeof info);
  const int16_t result = call(reinterpret_cast<const char*>(data), static_cast<int32_t>(size),
                              InputKindMemory, &info);
  check(result, info);
  if (result != ResultOk || text.maxLength == 0) {
    require(info.textHandle == 0, "no text block");
  } else if (text.required || info.textHandle != 0) {
    require(info.textHandle != 0, "a text block on success");
    const uint32_t length = GlobalSize(info.textHandle);
    const char* block = static_cast<const char*>(GlobalLock(info.textHandle));
    require(block != nullptr && length >= text.minLength && length <= text.maxLength,
            "text block size");
    require(block[length - 1] == 0, "text terminated");
    GlobalUnlock(info.textHandle);
    require(GlobalFree(info.textHandle) == 0, "text block freed");
  }
  require(PlatformLiveBlocks() == live, "no block left behind");
  return 0;
}

// GETPICTURE (or GETPREVIEW) over the input as a memory image, both handles
// starting at 0.
inline int16_t pictureOverMemory(GetPictureFunction call, const uint8_t* data, size_t size,
                                 uint16_t& infoHandle, uint16_t& bitsHandle,
                                 ProgressCallback progress, intptr_t userData = 0) {
  infoHandle = bitsHandle = 0;
  return call(reinterpret_cast<const char*>(data), static_cast<int32_t>(size), InputKindMemory,
              &infoHandle, &bitsHandle, progress, userData);
}

// The header at the start of an info block.
inline BitmapInfoHeader infoHeader(uint16_t infoHandle) {
  BitmapInfoHeader header;
  const void* info = GlobalLock(infoHandle);
  require(info != nullptr, "info block");
  std::memcpy(&header, info, sizeof header);
  GlobalUnlock(infoHandle);
  return header;
}

// Bytes in one row of the pixel block.
inline uint64_t rowBytes(const BitmapInfoHeader& header) {
  return (static_cast<uint64_t>(header.biWidth) * header.biBitCount + 31) / 32 * 4;
}

// Both blocks of a finished call are the caller's to free.
inline void freeBlocks(uint16_t infoHandle, uint16_t bitsHandle) {
  require(GlobalFree(infoHandle) == 0 && GlobalFree(bitsHandle) == 0, "blocks freed");
}

}  // namespace fuzzing
