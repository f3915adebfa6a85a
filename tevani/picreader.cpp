// The text part, header and palette of a PIC file, and the two exported
// calls built on them.
#include <cstring>

#include "module.h"
#include "pic.h"

namespace tevani {
namespace {

constexpr uint8_t kCommentEnd = 0x1A;
constexpr uint32_t kCommentCapacity = 32768;

// The bytes "PI" as a little-endian word, then "C".
bool readSignature(frame::InputStream& in) {
  const uint16_t word = in.readWordLE();
  const uint8_t third = in.readByte();
  return word == 0x4950 && third == 'C';
}

bool isControl(uint8_t b) {
  return b < 0x20;
}

// After the signature: "/MM/" and a list of items separated by "/", ended by
// ":" at an item's start or by any control byte. Sets the XSS flag for an
// item beginning "XSS". Answers the first byte after what it examined, which
// belongs to the comment.
uint8_t readMachineInformation(frame::InputStream& in, bool* xss) {
  *xss = false;
  static const char kMark[] = "/MM/";
  uint8_t b = 0;
  for (int i = 0; i < 4; ++i) {
    b = in.readByte();
    if (b != static_cast<uint8_t>(kMark[i]))
      return b;
  }
  b = in.readByte();
  while (b != ':' && !isControl(b)) {
    if (b == 'X') {
      b = in.readByte();
      if (b == 'S') {
        b = in.readByte();
        if (b == 'S')
          *xss = true;
      }
    }
    while (b != '/' && !isControl(b))
      b = in.readByte();
    if (b == '/')
      b = in.readByte();
  }
  return b;
}

// The filler up to and including the first 0 byte; the end of the data ends
// it too (the header words then read as 0 and the status tells).
void skipFiller(frame::InputStream& in) {
  while (in.readByte() != 0) {
  }
}

struct HeaderWords {
  uint16_t type, depth, width, height;
};

HeaderWords readHeaderWords(frame::InputStream& in) {
  HeaderWords h;
  h.type = in.readWordBE();
  h.depth = in.readWordBE();
  h.width = in.readWordBE();
  h.height = in.readWordBE();
  return h;
}

bool hasPlacement(uint16_t type) {
  return type == 15 || type == 31;
}
bool isDoubled(uint16_t type) {
  return type == 33 || type == 49;
}

// b bits per component, repeated once below themselves.
uint8_t scaleComponent(uint32_t v, int b) {
  return static_cast<uint8_t>(v * ((1u << (16 - b)) + (1u << (16 - 2 * b))) / 256);
}

// The fixed 256-colour palette of type 33: 3 bits green, 3 red, 2 blue.
void makeType33Palette(RgbQuad* colours) {
  static const uint8_t a[8] = {0, 40, 80, 120, 160, 192, 224, 255};
  static const uint8_t b[4] = {0, 96, 176, 255};
  for (int i = 0; i < 256; ++i)
    colours[i] = RgbQuad{b[i % 4], a[i / 32], a[(i / 4) % 8], 0};
}

// Reads `entries` palette entries (a 16-entry palette of a 16-colour
// picture fills the start of the 256-entry table). ResultBrokenData for a
// bits-per-component byte outside 1 to 8.
int16_t readPalette(const PicHeader& pic, frame::BitStream& in, RgbQuad* colours, int entries) {
  if (pic.type == 33) {
    makeType33Palette(colours);
    return ResultOk;
  }
  if (hasPlacement(pic.type)) {
    const int b = in.readByte();  // the bit reader is still empty here
    if (b < 1 || b > 8)
      return in.status != 0 ? ResultReadError : ResultBrokenData;
    for (int i = 0; i < entries; ++i) {
      const uint32_t green = in.readBits(b), red = in.readBits(b), blue = in.readBits(b);
      colours[i] =
          RgbQuad{scaleComponent(blue, b), scaleComponent(green, b), scaleComponent(red, b), 0};
    }
    return ResultOk;
  }
  if (pic.type == 49) {
    for (int i = 0; i < entries; ++i) {
      const uint8_t green = static_cast<uint8_t>(in.readBits(8));
      const uint8_t red = static_cast<uint8_t>(in.readBits(8));
      const uint8_t blue = static_cast<uint8_t>(in.readBits(8));
      colours[i] = RgbQuad{blue, green, red, 0};
    }
    return ResultOk;
  }
  for (int i = 0; i < entries; ++i) {
    const uint32_t green = in.readBits(5), red = in.readBits(5), blue = in.readBits(5);
    in.readBit();
    colours[i] = RgbQuad{static_cast<uint8_t>(blue * 33 / 4), static_cast<uint8_t>(green * 33 / 4),
                         static_cast<uint8_t>(red * 33 / 4), 0};
  }
  return ResultOk;
}

int16_t readPicHeader(PicHeader& pic, frame::BitStream& in, frame::PictureBlocks& out) {
  if (!readSignature(in))
    return ResultUnknownFormat;
  int16_t result;
  BitmapInfoHeader* header = out.createInfo(0, &result);
  if (header == nullptr)
    return result;

  uint8_t b = readMachineInformation(in, &pic.xss);
  while (b != kCommentEnd) {
    if (in.status != 0)
      return ResultReadError;
    b = in.readByte();
  }
  if (in.status != 0)
    return ResultReadError;
  skipFiller(in);

  const HeaderWords h = readHeaderWords(in);
  pic.type = h.type;
  pic.depth = h.depth;
  pic.aspect = 0x0101;
  pic.outWidth = h.width;
  pic.outHeight = h.height;
  if (pic.type == 0) {
    if (pic.depth != 4 && !pic.xss)
      pic.aspect = 0x0403;
  } else if (hasPlacement(pic.type)) {
    in.readWordBE();  // left
    in.readWordBE();  // top
    pic.aspect = in.readWordBE();
  } else if (isDoubled(pic.type)) {
    pic.depth = 8;
    pic.outHeight = 2u * h.height;
  }
  // A picture without pixels has no rows to decode into.
  if (in.status == 0 && (pic.outWidth == 0 || pic.outHeight == 0))
    return ResultBrokenData;

  uint16_t bitCount = 24;
  if (pic.depth == 4 || pic.depth == 8) {
    // Both decode to 8 bits a pixel; 16 colours fill the table's start.
    header = out.resizeInfo(256, &result);
    if (header == nullptr)
      return result;
    std::memset(frame::colourTable(header), 0, 256 * sizeof(RgbQuad));
    result = readPalette(pic, in, frame::colourTable(header), 1 << pic.depth);
    if (result != ResultOk)
      return result;
    bitCount = 8;
  }
  const uint32_t rowSize = frame::rowBytes(pic.outWidth, bitCount);
  frame::fillBitmapHeader(header, static_cast<int32_t>(pic.outWidth),
                          static_cast<int32_t>(pic.outHeight), bitCount,
                          frame::pixelBlockSize(rowSize, pic.outHeight));
  header->biXPelsPerMeter = pic.aspect & 0xFF;
  header->biYPelsPerMeter = pic.aspect >> 8;
  out.unlockInfo();
  return in.status != 0 ? ResultReadError : ResultOk;
}

}  // namespace

PixelKind pixelKind(const PicHeader& pic) {
  if (pic.type == 33)
    return PixelKind::Type33;
  if (pic.depth == 8 || pic.depth == 4)
    return PixelKind::Indexed8;
  return PixelKind::Direct24;
}

int indexBits(const PicHeader& pic) {
  return pic.depth == 4 ? 4 : 8;
}

int16_t readPictureInfo(frame::BitStream& in, PictureInfo* info) {
  info->textHandle = 0;
  if (!readSignature(in))
    return ResultUnknownFormat;

  frame::TextBlock text;
  int16_t result = text.create(kCommentCapacity);
  if (result != ResultOk)
    return result;
  // The whole text part, machine information included.
  for (;;) {
    const uint8_t b = in.readByte();
    if (in.status != 0)
      return ResultReadError;
    if (b == kCommentEnd)
      break;
    text.append(b);  // past 32,767 bytes the rest is read and dropped
  }
  skipFiller(in);

  const HeaderWords h = readHeaderWords(in);
  int32_t left = 0, top = 0;
  uint16_t aspect = 0x0101, depth = h.depth;
  uint32_t height = h.height;
  if (h.type == 0) {
    if (depth != 4)
      aspect = 0x0403;  // the XSS flag is not looked for here
  } else if (hasPlacement(h.type)) {
    left = in.readWordBE();
    top = in.readWordBE();
    aspect = in.readWordBE();
  } else if (isDoubled(h.type)) {
    depth = 8;
    height *= 2;
  }
  if (in.status != 0)
    return ResultReadError;

  info->left = left;
  info->top = top;
  info->width = h.width;
  info->height = static_cast<int32_t>(height);
  info->xDensity = aspect & 0xFF;
  info->yDensity = aspect >> 8;
  info->bitsPerPixel = depth;
  info->textHandle = text.release();
  return ResultOk;
}

int16_t decodePicture(frame::BitStream& in,
                      frame::PictureBlocks& out,
                      const frame::Progress& progress) {
  return frame::decodeWithRecord<PicHeader>(in, out, progress, readPicHeader, decodePixels);
}

}  // namespace tevani
