#include "mag.h"

#include <climits>
#include <cstring>

#include "module.h"

namespace ribsto {
namespace {

constexpr uint8_t kCommentEnd = 0x1A;
constexpr uint32_t kCommentCapacity = 32768;

// Where each flag nibble copies its unit from: bytes to the left, stored
// lines upward. Nibble 0 takes two new bytes from the pixel stream.
constexpr int8_t kCopyFrom[16][2] = {
    {0, 0},  {-2, 0}, {-4, 0}, {-8, 0}, {0, 1},  {-2, 1}, {0, 2},  {-2, 2},
    {-4, 2}, {0, 4},  {-2, 4}, {-4, 4}, {0, 8},  {-2, 8}, {-4, 8}, {0, 16},
};

int16_t readSignature(frame::InputStream& in) {
  uint8_t bytes[8];
  in.read(bytes, 4);
  if (in.status != 0) return ResultReadError;
  if (frame::compareBytes(bytes, "MAKI", 4) != 0) return ResultUnknownFormat;
  in.read(bytes + 4, 4);
  if (in.status != 0) return ResultReadError;
  if (frame::compareBytes(bytes + 4, "02  ", 4) != 0) return ResultUnknownFormat;
  return ResultOk;
}

// The header's first byte is the first 0 after the comment; the end of the
// data ends the search too.
void skipToHeader(frame::InputStream& in) {
  while (in.readByte() != 0 && in.status == 0) {
  }
}

struct Edges {
  uint16_t mode;
  uint16_t x0, y0, x1, y1;
};

// The two machine bytes, the screen mode and the four edges.
Edges readEdges(frame::InputStream& in) {
  Edges e;
  in.readWordLE();
  e.mode = in.readByte();
  e.x0 = in.readWordLE();
  e.y0 = in.readWordLE();
  e.x1 = in.readWordLE();
  e.y1 = in.readWordLE();
  return e;
}

struct Geometry {
  int32_t depth, left, width, height;
};

// The stored area widened to whole 4-byte cells.
Geometry geometryOf(const Edges& e) {
  Geometry g;
  g.depth = (e.mode & 0x80) ? 8 : 4;
  if (g.depth == 4) {
    g.left = e.x0 & ~7;
    g.width = ((e.x1 + 8) & ~7) - g.left;
  } else {
    g.left = e.x0 & ~3;
    g.width = ((e.x1 + 4) & ~3) - g.left;
  }
  g.height = e.y1 - e.y0 + 1;
  return g;
}

uint32_t readLong(frame::InputStream& in) {
  uint8_t b[4];
  in.read(b, 4);
  return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
}

int16_t readMagHeader(MagHeader& mag, frame::InputStream& in, frame::PictureBlocks& out) {
  int16_t result = readSignature(in);
  if (result != ResultOk) return result;
  BitmapInfoHeader* header = out.createInfo(16, &result);
  if (header == nullptr) return result;

  uint8_t b;
  do {
    b = in.readByte();
    if (in.status != 0) return ResultReadError;
  } while (b != kCommentEnd);
  skipToHeader(in);
  uint32_t h = static_cast<uint32_t>(in.tell() - 1);

  Edges e = readEdges(in);
  Geometry g = geometryOf(e);
  // Edges the wrong way round (even within one cell, where the widened area
  // would still look sound), or an area beyond what the 16-bit fields hold,
  // describe no picture.
  if (e.x1 < e.x0 || e.y1 < e.y0) return ResultBrokenData;
  if (g.width <= 0 || g.width > INT16_MAX || g.height <= 0 || g.height > INT16_MAX)
    return ResultBrokenData;
  mag.mode = e.mode;
  mag.top = static_cast<int16_t>(e.y0);
  mag.left = static_cast<int16_t>(g.left);
  mag.width = static_cast<int16_t>(g.width);
  mag.height = static_cast<int16_t>(g.height);

  uint32_t flagA = readLong(in);
  uint32_t flagB = readLong(in);
  readLong(in);  // size of flag stream B
  uint32_t pixels = readLong(in);
  readLong(in);  // size of the pixel stream
  mag.flagAOffset = static_cast<int32_t>(h + flagA);
  mag.flagBOffset = static_cast<int32_t>(h + flagB);
  mag.pixelOffset = static_cast<int32_t>(h + pixels);

  mag.depth = 4;
  if (mag.mode & 0x80) {
    header = out.resizeInfo(256, &result);
    if (header == nullptr) return result;
    mag.depth = 8;
  }
  int32_t rows = (mag.mode & 1) ? 2 * mag.height : mag.height;
  uint32_t rowSize = frame::rowBytes(static_cast<uint32_t>(mag.width), static_cast<uint32_t>(mag.depth));
  frame::fillBitmapHeader(header, mag.width, rows, static_cast<uint16_t>(mag.depth),
                          frame::pixelBlockSize(rowSize, static_cast<uint32_t>(rows)));

  // Palette entries are green, red, blue.
  RgbQuad* colours = frame::colourTable(header);
  for (int i = 0; i < (1 << mag.depth); ++i) {
    uint8_t grb[3];
    in.read(grb, 3);
    colours[i] = RgbQuad{grb[2], grb[0], grb[1], 0};
  }
  out.unlockInfo();
  return ResultOk;
}

// The pixel block B doubles as the flag store: between the flag passes and
// the pixel pass, the first byte of every cell holds that cell's flag byte.
int16_t decodeMag(const MagHeader& mag, frame::InputStream& in, frame::PictureBlocks& out,
                  const frame::Progress& progress) {
  const uint32_t rowSize = frame::rowBytes(static_cast<uint32_t>(mag.width), static_cast<uint32_t>(mag.depth));
  const uint32_t cells = rowSize / 4;
  const uint32_t lines = static_cast<uint32_t>(mag.height);
  const uint32_t stride = (mag.mode & 1) ? 2 * rowSize : rowSize;
  const uint32_t pixelBytes = stride * lines;  // fits: the info block's size check passed
  int16_t result;
  // Zero-filled so that copies from places not yet decoded give the same
  // bytes on every run.
  uint8_t* b = out.createBits(frame::pixelBlockSize(stride, lines), GmemZeroInit, &result);
  if (b == nullptr) return result;

  int64_t distance[16];
  for (int k = 0; k < 16; ++k) distance[k] = int64_t{kCopyFrom[k][1]} * stride + kCopyFrom[k][0];

  progress.report(0, 4);
  const uint32_t top = (lines - 1) * stride;  // lines run from the top down

  // Flag stream A: one bit a cell, the bits running on from line to line.
  in.seek(mag.flagAOffset, 0);
  uint8_t reservoir = 0;
  int bitsLeft = 0;
  for (uint32_t n = 0; n < lines; ++n) {
    uint8_t* cell = b + top - n * stride;
    for (uint32_t c = 0; c < cells; ++c, cell += 4) {
      if (bitsLeft == 0) {
        reservoir = in.readByte();
        bitsLeft = 8;
      }
      *cell = (reservoir & 0x80) ? 0x80 : 0;
      reservoir = static_cast<uint8_t>(reservoir << 1);
      --bitsLeft;
    }
  }
  progress.report(1, 4);

  // Flag stream B: a byte for every cell whose bit was set.
  in.seek(mag.flagBOffset, 0);
  for (uint32_t n = 0; n < lines; ++n) {
    uint8_t* cell = b + top - n * stride;
    for (uint32_t c = 0; c < cells; ++c, cell += 4)
      if (*cell != 0) *cell = in.readByte();
  }
  progress.report(2, 4);

  // The bytes are differences from the flag byte of the line above.
  for (uint32_t n = 1; n < lines; ++n) {
    uint8_t* cell = b + top - n * stride;
    for (uint32_t c = 0; c < cells; ++c, cell += 4) cell[0] ^= cell[stride];
  }
  progress.report(3, 4);

  in.seek(mag.pixelOffset, 0);
  const bool doubled = (mag.mode & 1) != 0;
  for (uint32_t n = 0; n < lines; ++n) {
    const uint32_t lineStart = top - n * stride;
    for (uint32_t c = 0; c < cells; ++c) {
      const uint8_t flag = b[lineStart + 4 * c];
      for (int u = 0; u < 2; ++u) {
        const int k = u == 0 ? flag >> 4 : flag & 15;
        const uint32_t place = lineStart + 4 * c + 2 * u;
        uint8_t unit[2];
        if (k == 0) {
          uint16_t w = in.readWordLE();
          unit[0] = static_cast<uint8_t>(w);
          unit[1] = static_cast<uint8_t>(w >> 8);
        } else {
          // A copy from outside the picture's rows gives 0.
          int64_t from = place + distance[k];
          if (from >= 0 && from + 2 <= int64_t{pixelBytes}) {
            unit[0] = b[from];
            unit[1] = b[from + 1];
          } else {
            unit[0] = unit[1] = 0;
          }
        }
        std::memcpy(b + place, unit, 2);
        if (doubled) std::memcpy(b + place + rowSize, unit, 2);
      }
    }
  }
  out.unlockBits();
  progress.report(4, 4);
  return ResultOk;
}

}  // namespace

int16_t readPictureInfo(frame::InputStream& in, PictureInfo* info) {
  info->textHandle = 0;
  int16_t result = readSignature(in);
  if (result != ResultOk) return result;

  frame::TextBlock text;
  result = text.create(kCommentCapacity);
  if (result != ResultOk) return result;
  for (;;) {
    uint8_t b = in.readByte();
    if (in.status != 0) return ResultReadError;
    if (b == kCommentEnd) break;
    text.append(b);  // past 32,767 bytes the rest is read and dropped
  }
  skipToHeader(in);
  Edges e = readEdges(in);
  if (in.status != 0) return ResultReadError;

  Geometry g = geometryOf(e);
  info->left = g.left;
  info->top = e.y0;
  info->width = g.width;
  info->height = g.height;  // stored lines; a doubled mode is not applied
  info->xDensity = 1;
  info->yDensity = 1;
  info->bitsPerPixel = static_cast<uint16_t>(g.depth);
  info->textHandle = text.release();
  return ResultOk;
}

int16_t decodePicture(frame::InputStream& in, frame::PictureBlocks& out,
                      const frame::Progress& progress) {
  return frame::decodeWithRecord<MagHeader>(in, out, progress, readMagHeader, decodeMag);
}

}  // namespace ribsto
