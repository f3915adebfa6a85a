// The Pic2 header, palette, comment text and block chain, and the two
// picture calls built on them.
#include <algorithm>
#include <cstring>

#include "module.h"
#include "pic2.h"
#include "platform.h"

namespace surint {
namespace {

// Header fields the module reads; the other bytes are ignored.
constexpr uint32_t kFlagsAt = 98;       // bit 0: a palette follows the header
constexpr uint32_t kFirstBlockAt = 106; // from the start of the data
constexpr uint32_t kDepthAt = 110;
constexpr uint32_t kVerticalDensityAt = 112;
constexpr uint32_t kHorizontalDensityAt = 114;
constexpr uint32_t kWidthAt = 116;
constexpr uint32_t kHeightAt = 118;

// The longest comment GETPICTUREINFO hands back; the read count is 16-bit.
constexpr int64_t kLongestText = 65535;

// A movable platform block, locked while the object holds it.
class LockedBlock {
 public:
  LockedBlock() = default;
  ~LockedBlock() { free(); }
  LockedBlock(const LockedBlock&) = delete;
  LockedBlock& operator=(const LockedBlock&) = delete;

  int16_t create(uint16_t flags, uint32_t size) {
    handle_ = GlobalAlloc(flags | GmemMoveable, size);
    if (handle_ == 0) return ResultNoMemory;
    bytes_ = static_cast<uint8_t*>(GlobalLock(handle_));
    if (bytes_ == nullptr) {
      GlobalFree(handle_);
      handle_ = 0;
      return ResultMemoryError;
    }
    return ResultOk;
  }
  uint8_t* bytes() const { return bytes_; }
  // Unlocks the block and hands its handle over.
  uint16_t release() {
    uint16_t h = handle_;
    if (h != 0) GlobalUnlock(h);
    handle_ = 0;
    bytes_ = nullptr;
    return h;
  }
  void free() {
    uint16_t h = release();
    if (h != 0) GlobalFree(h);
  }

 private:
  uint16_t handle_ = 0;
  uint8_t* bytes_ = nullptr;
};

bool isPic2(const uint8_t* header) { return frame::compareBytes(header, "P2DT", 4) == 0; }

// Both densities halved together until each fits a byte; one halved to 0
// becomes 1.
uint16_t scaleDensities(uint16_t vertical, uint16_t horizontal) {
  while (vertical > 255 || horizontal > 255) {
    vertical = static_cast<uint16_t>(std::max(vertical >> 1, 1));
    horizontal = static_cast<uint16_t>(std::max(horizontal >> 1, 1));
  }
  return static_cast<uint16_t>(vertical << 8 | horizontal);
}

// The walk along the chain from `position`, stopping at the first known
// block: only that one is ever decoded. A block whose first byte is 0, or
// whose head the data does not hold, ends the chain; so does a size below 8
// (the next block would not lie behind this one's head) or a position beyond
// what the stream can address.
int16_t walkBlocks(Pic2Picture& picture, frame::BitStream& in, int64_t position) {
  while (position <= INT32_MAX) {
    in.seek(static_cast<int32_t>(position), 0);
    LockedBlock head;
    int16_t result = head.create(GmemMoveable, kBlockHeadSize);
    if (result != ResultOk) return result;
    in.read(head.bytes(), 8);
    if (head.bytes()[0] == 0 || in.status != 0) return ResultOk;
    const uint32_t size = readLongAt(head.bytes() + 4);
    Pic2Block* block = createBlock(head.bytes(), &result);
    if (result != ResultOk) return result;
    if (block != nullptr) {
      in.read(head.bytes() + 8, kBlockHeadSize - 8);
      block->blockWidth = readWordAt(head.bytes() + 10);
      block->blockRows = readWordAt(head.bytes() + 12);
      block->headHandle = head.release();
      block->picture = &picture;
      block->blockPosition = static_cast<int32_t>(position);
      picture.blocks = block;
      picture.blockCount = 1;
      return ResultOk;
    }
    if (size < 8) return ResultOk;
    position += size;
  }
  return ResultOk;
}

}  // namespace

uint16_t readWordAt(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

uint32_t readLongAt(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

Pic2Picture::~Pic2Picture() {
  for (Pic2Block* b = blocks; b != nullptr;) {
    Pic2Block* following = b->next;
    b->destroy(Pic2Block::kDestroyObject);
    b = following;
  }
  if (headerHandle != 0) GlobalFree(headerHandle);
  if (paletteHandle != 0) GlobalFree(paletteHandle);
}

int16_t readPic2Structure(Pic2Picture& picture, frame::BitStream& in) {
  LockedBlock header;
  int16_t result = header.create(GmemMoveable, kHeaderSize);
  if (result != ResultOk) return result;
  const uint8_t* h = header.bytes();
  in.read(header.bytes(), kHeaderSize);  // bytes past the end read as 0
  const uint16_t flags = readWordAt(h + kFlagsAt);
  const uint32_t firstBlock = readLongAt(h + kFirstBlockAt);
  picture.depth = static_cast<int16_t>(readWordAt(h + kDepthAt));
  picture.width = static_cast<int16_t>(readWordAt(h + kWidthAt));
  picture.height = static_cast<int16_t>(readWordAt(h + kHeightAt));
  picture.densities =
      scaleDensities(readWordAt(h + kVerticalDensityAt), readWordAt(h + kHorizontalDensityAt));
  const bool known = isPic2(h);
  picture.headerHandle = header.release();
  if (!known) return ResultUnknownFormat;

  if (flags & 1) {
    picture.paletteTag = in.readByte();
    picture.paletteCount = in.readWordBE();
    if (picture.paletteCount != 0) {
      LockedBlock palette;
      result = palette.create(GmemMoveable, 3u * picture.paletteCount);
      if (result != ResultOk) return result;
      in.readHuge(palette.bytes(), 3u * picture.paletteCount);
      picture.paletteHandle = palette.release();
    }
  }

  result = walkBlocks(picture, in, int64_t{picture.dataStart} + firstBlock);
  if (result != ResultOk) return result;
  return picture.blockCount == 0 ? ResultUnknownFormat : ResultOk;
}

int16_t readPictureInfo(frame::InputStream& in, PictureInfo* info) {
  info->textHandle = 0;
  const int64_t dataStart = in.isFile() ? in.tell() : 0;
  LockedBlock header;
  int16_t result = header.create(GmemMoveable, kHeaderSize);
  if (result != ResultOk) return result;
  const uint8_t* h = header.bytes();
  in.read(header.bytes(), kHeaderSize);
  if (!isPic2(h)) return ResultUnknownFormat;

  // The palette is read through rather than skipped, so that a palette cut
  // short is found alike in a file and in memory.
  if (readWordAt(h + kFlagsAt) & 1) {
    in.readByte();
    const uint32_t bytes = 3u * in.readWordBE();
    for (uint32_t i = 0; i < bytes && in.status == 0; ++i) in.readByte();
  }

  // The comment is every byte up to the first block. A first block inside
  // the header or palette leaves no text: the block of one zero byte.
  const int64_t length =
      std::clamp<int64_t>(dataStart + readLongAt(h + kFirstBlockAt) - in.tell(), 0, kLongestText);
  LockedBlock text;
  result = text.create(GmemMoveable | GmemZeroInit, static_cast<uint32_t>(length + 1));
  if (result != ResultOk) return result;
  in.read(text.bytes(), static_cast<uint16_t>(length));
  if (in.status != 0) return ResultReadError;

  info->width = static_cast<int16_t>(readWordAt(h + kWidthAt));
  info->height = static_cast<int16_t>(readWordAt(h + kHeightAt));
  info->bitsPerPixel = readWordAt(h + kDepthAt);
  info->xDensity = readWordAt(h + kHorizontalDensityAt);
  info->yDensity = readWordAt(h + kVerticalDensityAt);
  info->textHandle = text.release();
  return ResultOk;
}

int16_t decodePicture(frame::BitStream& in, frame::PictureBlocks& out,
                      const frame::Progress& progress) {
  frame::WorkingRecord<Pic2Picture> picture;
  int16_t result = picture.create();
  if (result != ResultOk) return result;
  picture->dataStart = in.isFile() ? in.tell() : 0;
  result = readPic2Structure(*picture, in);
  if (result != ResultOk) return result;
  // A picture with no pixels, or a negative size, is no bitmap.
  if (picture->width < 1 || picture->height < 1) return ResultBrokenData;

  const uint16_t bitCount = picture->depth == 8 ? 8 : 24;
  const uint32_t rowSize = frame::rowBytes(static_cast<uint32_t>(picture->width), bitCount);
  const uint32_t rows = static_cast<uint32_t>(picture->height);
  // An 8-bit picture without a palette gets a grey scale, so that the
  // bitmap still carries the table its bit count calls for.
  const bool grey = bitCount == 8 && picture->paletteCount == 0;
  BitmapInfoHeader* header = out.createInfo(grey ? 256 : picture->paletteCount, &result);
  if (header == nullptr) return result;
  frame::fillBitmapHeader(header, picture->width, picture->height, bitCount, rowSize * rows);
  header->biXPelsPerMeter = picture->densities & 0xFF;
  header->biYPelsPerMeter = picture->densities >> 8;
  header->biClrUsed = picture->paletteCount;
  RgbQuad* colours = frame::colourTable(header);
  if (grey) {
    for (int i = 0; i < 256; ++i) {
      const auto v = static_cast<uint8_t>(i);
      colours[i] = RgbQuad{v, v, v, 0};
    }
  } else if (picture->paletteHandle != 0) {
    const auto* rgb = static_cast<const uint8_t*>(GlobalLock(picture->paletteHandle));
    if (rgb == nullptr) return ResultMemoryError;
    for (uint32_t i = 0; i < picture->paletteCount; ++i, rgb += 3)
      colours[i] = RgbQuad{rgb[2], rgb[1], rgb[0], 0};
    GlobalUnlock(picture->paletteHandle);
  }
  out.unlockInfo();

  uint8_t* bits = out.createBits(frame::pixelBlockSize(rowSize, rows), GmemZeroInit, &result);
  if (bits == nullptr) return result;
  result = picture->blocks->decode(in, bits, progress);
  out.unlockBits();
  return result;
}

}  // namespace surint
