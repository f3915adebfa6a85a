#include "pi.h"

#include "module.h"

namespace gobrel {
namespace {

constexpr uint16_t kSignature = 0x6950;  // "Pi" read as a little-endian word
constexpr uint8_t kCommentEnd = 0x1A;
constexpr uint32_t kCommentCapacity = 32768;
constexpr uint8_t kNoPalette = 0x80;

int16_t readSignature(frame::InputStream& in) {
  if (in.readWordLE() == kSignature) return ResultOk;
  return in.status != 0 ? ResultReadError : ResultUnknownFormat;
}

// The two aspect values; rows are doubled when the first is exactly twice
// a nonzero second.
struct Aspect {
  uint8_t x, y;
  bool doubled() const { return y != 0 && x == 2 * y; }
};

// The 16-colour default: bit 1 red, bit 2 green, bit 0 blue, at half
// brightness below 8 and full above.
RgbQuad defaultColour16(unsigned i) {
  const uint8_t level = i < 8 ? 127 : 255;
  return RgbQuad{static_cast<uint8_t>(i & 1 ? level : 0), static_cast<uint8_t>(i & 4 ? level : 0),
                 static_cast<uint8_t>(i & 2 ? level : 0), 0};
}

// The 256-colour default: index bits GGGRRRBB.
RgbQuad defaultColour256(unsigned i) {
  static constexpr uint8_t kEight[8] = {0, 40, 80, 120, 160, 192, 224, 255};
  static constexpr uint8_t kFour[4] = {0, 96, 176, 255};
  return RgbQuad{kFour[i & 3], kEight[i >> 5], kEight[(i >> 2) & 7], 0};
}

}  // namespace

int16_t readPictureInfo(frame::BitStream& in, PictureInfo* info) {
  info->width = 0;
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
    text.append(b);  // past 32,767 characters the rest is read and dropped
  }
  // Up to the first 0 after the comment; a short input makes the result a
  // read error, but the fields are still filled from the zeros read.
  while (in.readByte() != 0) {
  }
  in.readByte();  // mode
  Aspect aspect{in.readByte(), in.readByte()};
  if (aspect.x == 0 || aspect.y == 0) aspect = Aspect{1, 1};
  info->xDensity = aspect.x;
  info->yDensity = aspect.y;
  info->bitsPerPixel = in.readByte();  // not checked here
  in.readWordBE();
  in.readWordBE();
  in.seek(in.readWordBE(), 1);  // extension data
  info->width = in.readWordBE();
  info->height = in.readWordBE();  // stored rows; doubling is not applied
  info->left = 0;
  info->top = 0;
  if (in.status != 0) return ResultReadError;  // the text block goes with `text`
  info->textHandle = text.release();
  return ResultOk;
}

int16_t readPiHeader(PiHeader& pi, frame::InputStream& in, frame::PictureBlocks& out) {
  pi.width = pi.height = 0;
  int16_t result = readSignature(in);
  if (result != ResultOk) return result;
  BitmapInfoHeader* header = out.createInfo(16, &result);
  if (header == nullptr) return result;

  // The comment, then everything up to the next 0; both must be there.
  uint8_t b;
  do {
    b = in.readByte();
    if (in.status != 0) return ResultReadError;
  } while (b != kCommentEnd);
  do {
    b = in.readByte();
    if (in.status != 0) return ResultReadError;
  } while (b != 0);

  // From here on a short input is not detected: the header is built from
  // the zeros read and decoding goes on.
  pi.mode = in.readByte();
  const Aspect aspect{in.readByte(), in.readByte()};
  pi.doubleRows = aspect.doubled() ? 1 : 0;
  int32_t xDensity = aspect.x, yDensity = aspect.y;
  if (aspect.x == 0 || aspect.y == 0 || aspect.doubled()) xDensity = yDensity = 1;

  const uint8_t depth = in.readByte();
  if (depth != 4 && depth != 8) return ResultUnknownFormat;
  pi.bitsPerPixel = depth;
  if (depth == 8) {
    header = out.resizeInfo(256, &result);
    if (header == nullptr) return result;
  }
  in.readWordBE();
  in.readWordBE();
  in.seek(in.readWordBE(), 1);  // extension data
  pi.width = in.readWordBE();
  pi.height = in.readWordBE();

  // Width and rows are taken as the unsigned numbers they are stored as, so
  // that pictures wider than 32,767 pixels keep a positive width.
  const uint32_t rows = pi.doubleRows ? 2u * pi.height : pi.height;
  const uint64_t sizeImage = uint64_t{frame::rowBytes(pi.width, depth)} * rows;
  frame::fillBitmapHeader(header, pi.width, static_cast<int32_t>(rows), depth,
                          static_cast<uint32_t>(sizeImage));
  header->biXPelsPerMeter = xDensity;
  header->biYPelsPerMeter = yDensity;

  RgbQuad* colours = frame::colourTable(header);
  const unsigned count = 1u << depth;
  for (unsigned i = 0; i < count; ++i) {
    if (pi.mode & kNoPalette) {
      colours[i] = depth == 4 ? defaultColour16(i) : defaultColour256(i);
    } else {
      uint8_t rgb[3];
      in.read(rgb, 3);
      colours[i] = RgbQuad{rgb[2], rgb[1], rgb[0], 0};
    }
  }
  out.unlockInfo();
  return ResultOk;
}

int16_t decodePicture(frame::BitStream& in, frame::PictureBlocks& out,
                      const frame::Progress& progress) {
  return frame::decodeWithRecord<PiHeader>(in, out, progress, readPiHeader, decodePi);
}

}  // namespace gobrel
