// The XLD4 header, palette and pixel blocks, and the two exported calls.
#include <algorithm>
#include <cstring>

#include "module.h"
#include "platform.h"
#include "xld4.h"

namespace nuvare {
namespace {

constexpr int32_t kWidth = 640;
constexpr int32_t kHeight = 400;
constexpr uint32_t kRowBytes = 320;
constexpr uint32_t kPixelBytes = kRowBytes * kHeight;
constexpr uint32_t kHeadSize = 22;  // what the format test of ISSUPPORTED reads

// The three working buffers in fixed blocks, freed with the object.
class Buffers {
 public:
  Buffers() = default;
  ~Buffers() {
    for (uint16_t h : handles_) {
      if (h == 0)
        continue;
      GlobalUnlock(h);
      GlobalFree(h);
    }
  }
  Buffers(const Buffers&) = delete;
  Buffers& operator=(const Buffers&) = delete;

  int16_t create() {
    void* p[3];
    const uint32_t sizes[3] = {kBufferSize, kBufferSize + kSymbolsSpare,
                               sizeof(XldEntry) * kEntries};
    for (int i = 0; i < 3; ++i) {
      const uint16_t h = GlobalAlloc(GmemFixed, sizes[i]);
      if (h == 0)
        return ResultNoMemory;
      p[i] = GlobalLock(h);
      if (p[i] == nullptr) {
        GlobalFree(h);
        return ResultMemoryError;
      }
      handles_[i] = h;
    }
    b_.packed = static_cast<uint8_t*>(p[0]);
    b_.symbols = static_cast<uint8_t*>(p[1]);
    b_.entries = static_cast<XldEntry*>(p[2]);
    return ResultOk;
  }
  const XldBuffers& get() const { return b_; }

 private:
  uint16_t handles_[3] = {};
  XldBuffers b_;
};

// Reads and drops `count` bytes, so that data ending inside them shows in
// the stream's status for a file as for a memory image.
void skip(frame::InputStream& in, uint32_t count) {
  uint8_t scrap[256];
  while (count > 0) {
    const uint16_t n = static_cast<uint16_t>(count < sizeof scrap ? count : sizeof scrap);
    in.read(scrap, n);
    count -= n;
  }
}

// Reads a block's packed bytes into `packed`, keeping the first
// kLongestPacked of a longer block (the rest is skipped), and unpacks both
// stages back into `packed`. The result is the count of unpacked bytes.
uint32_t readAndUnpack(frame::InputStream& in, const XldBuffers& b, uint32_t length) {
  const uint32_t kept = length < kLongestPacked ? length : kLongestPacked;
  in.read(b.packed, static_cast<uint16_t>(kept));
  skip(in, length - kept);
  b.packed[kept] = 0;
  b.packed[kept + 1] = 0;
  const uint32_t symbols = unpackStage1(b, kept);
  return unpackStage2(b.symbols, symbols, b.packed);
}

// Entry e of the unpacked palette goes to slot s(e): bit 0 of e becomes
// bit 2, bits 1 and 2 become bits 0 and 1, bit 3 stays.
int slotOf(int e) {
  return (e & 8) | (e & 1) << 2 | (e >> 1 & 3);
}

int16_t readXldHeader(frame::InputStream& in, const XldBuffers& b, frame::PictureBlocks& out) {
  uint8_t head[16];
  in.read(head, 16);
  if (in.status != 0)
    return ResultReadError;
  if (!headerMatches(head))
    return ResultUnknownFormat;
  int16_t result;
  BitmapInfoHeader* header = out.createInfo(16, &result);
  if (header == nullptr)
    return result;

  const uint32_t length = in.readWordLE();
  skip(in, 4);
  const uint32_t count = readAndUnpack(in, b, length);
  RgbQuad* colours = frame::colourTable(header);
  for (int e = 0; e < 16; ++e) {
    auto component = [&](uint32_t i) {
      return static_cast<uint8_t>((i < count ? b.packed[i] : 0) * 17);
    };
    colours[slotOf(e)] =
        RgbQuad{component(6 * e + 5), component(6 * e + 3), component(6 * e + 1), 0};
  }
  if (head[4] & 2) {
    const uint32_t extra = in.readWordLE();
    skip(in, 4 + extra);
  }
  frame::fillBitmapHeader(header, kWidth, kHeight, 4, kPixelBytes);
  out.unlockInfo();
  return in.status != 0 ? ResultReadError : ResultOk;
}

int16_t decodeXld(frame::InputStream& in,
                  const XldBuffers& b,
                  frame::PictureBlocks& out,
                  const frame::Progress& progress) {
  int16_t result;
  // Zero-filled: rows the data does not reach stay colour 0.
  uint8_t* bits = out.createBits(kPixelBytes + 4, GmemZeroInit, &result);
  if (bits == nullptr)
    return result;
  progress.report(0, kHeight);
  uint32_t row = 0, column = 0;
  bool cancelled = false;
  while (row < kHeight) {
    const uint32_t length = in.readWordLE();
    if (in.status != 0)
      break;
    skip(in, 2);
    const uint32_t pairs = in.readWordLE();
    const uint32_t count = readAndUnpack(in, b, length);
    if (in.status != 0)
      break;
    // Pairs past what the block unpacked to are both 0. A row's stretch at
    // a time; within it, the pairs wholly unpacked need no test.
    for (uint32_t i = 0; i < pairs && row < kHeight;) {
      uint8_t* line = bits + (kHeight - 1 - row) * kRowBytes + column;
      const uint32_t n = std::min(pairs - i, kRowBytes - column);
      const uint32_t whole = std::min(n, 2 * i < count ? (count - 2 * i) / 2 : 0);
      const uint8_t* from = b.packed + 2 * i;
      for (uint32_t k = 0; k < whole; ++k)
        line[k] = static_cast<uint8_t>(from[2 * k] * 16 + from[2 * k + 1]);
      for (uint32_t k = whole; k < n; ++k) {
        const uint32_t left = 2 * (i + k) < count ? b.packed[2 * (i + k)] : 0;
        line[k] = static_cast<uint8_t>(left * 16);
      }
      i += n;
      column += n;
      if (column == kRowBytes) {
        column = 0;
        ++row;
      }
    }
    if (row == kHeight)
      break;  // the picture is complete: no report for this block
    if (progress.report(static_cast<int16_t>(row), kHeight)) {
      cancelled = true;
      break;
    }
  }
  out.unlockBits();
  progress.report(kHeight, kHeight);
  return cancelled ? ResultCancelled : ResultOk;
}

}  // namespace

bool headerMatches(const uint8_t* head) {
  return head[1] == 0 && head[3] <= 1 && frame::compareBytes(head + 11, "MAJYO", 5) == 0;
}

// The format test applied where the data lies; no stream is built.
int16_t readPictureInfo(const char* source, int32_t position, uint16_t flags, PictureInfo* info) {
  uint8_t head[kHeadSize];
  switch (flags & InputKindMask) {
    case InputKindFile: {
      if (source == nullptr)
        return ResultReadError;
      const int16_t file = _lopen(source, 0);
      if (file < 0)
        return ResultReadError;
      _llseek(file, position, 0);
      const bool read = frame::readHead(static_cast<uint16_t>(file), head, kHeadSize);
      _lclose(file);
      if (!read)
        return ResultUnknownFormat;
      break;
    }
    case InputKindMemory:
      // A memory image shorter than the test reads fails it, as a file does.
      if (source == nullptr || position < static_cast<int32_t>(kHeadSize))
        return ResultUnknownFormat;
      std::memcpy(head, source, kHeadSize);
      break;
    default:
      return ResultNotImplemented;
  }
  if (!headerMatches(head))
    return ResultUnknownFormat;
  info->width = kWidth;
  info->height = kHeight;
  info->xDensity = 1;
  info->yDensity = 1;
  info->bitsPerPixel = 4;
  info->textHandle = 0;
  return ResultOk;
}

int16_t decodePicture(frame::InputStream& in,
                      frame::PictureBlocks& out,
                      const frame::Progress& progress) {
  Buffers buffers;
  int16_t result = buffers.create();
  if (result != ResultOk) {
    out.clearInfo();
    return result;
  }
  result = readXldHeader(in, buffers.get(), out);
  if (result != ResultOk) {
    out.clearInfo();
    return result;
  }
  return decodeXld(in, buffers.get(), out, progress);
}

}  // namespace nuvare
