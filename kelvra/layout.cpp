// Which pictures are decoded, and how their segments lie.
#include <algorithm>

#include "fax.h"
#include "picture.h"

namespace kelvra {
namespace {

uint32_t sampleBits(const TiffDecoder& tiff, uint32_t i) {
  // Without BitsPerSample every sample has the TIFF default of 1 bit.
  if (tiff.bitsPerSample.values == nullptr) return 1;
  return static_cast<uint32_t>(tiff.bitsPerSample.values[i]);
}

bool allSamplesOf(const TiffDecoder& tiff, uint32_t count, uint32_t bits) {
  for (uint32_t i = 0; i < count; ++i)
    if (sampleBits(tiff, i) != bits) return false;
  return true;
}

uint32_t divideUp(uint32_t a, uint32_t b) {
  return static_cast<uint32_t>((static_cast<uint64_t>(a) + b - 1) / b);
}

}  // namespace

// What each compression is: how its segments reach the writers; false for
// the compressions not decoded (LZMA, Zstandard, WebP, LogLuv and every
// other), which are refused before any block is made. The CCITT codings
// stream through their own source.
bool codingOf(uint16_t compression, SegmentCoding* coding) {
  switch (compression) {
    case kCompressionNone:
    case kCompressionLzw:
    case kCompressionCcittRle:
    case kCompressionCcittFax3:
    case kCompressionCcittFax4:
      *coding = SegmentCoding::Stream;
      return true;
    case kCompressionPackBits:
    case kCompressionDeflate:
    case kCompressionAdobeDeflate:
      *coding = SegmentCoding::Buffered;
      return true;
    case kCompressionJpeg:
      *coding = SegmentCoding::Jpeg;
      return true;
    case kCompressionNewJpeg:
      *coding = SegmentCoding::JpegStream;
      return true;
    default:
      return false;
  }
}

int16_t planLayout(const TiffDecoder& tiff, Layout* layout) {
  Layout& l = *layout;
  if (!codingOf(tiff.compression, &l.coding)) return ResultUnknownFormat;
  const bool jpeg = l.coding == SegmentCoding::Jpeg || l.coding == SegmentCoding::JpegStream;
  const bool fax = isFaxCompression(tiff.compression);
  // A JPEG stream's components are grey, RGB, YCbCr or CMYK.
  if (l.coding == SegmentCoding::JpegStream && tiff.photometric != kPhotometricBlackIsZero &&
      tiff.photometric != kPhotometricRgb && tiff.photometric != kPhotometricSeparated &&
      tiff.photometric != kPhotometricYCbCr)
    return ResultUnknownFormat;
  // A picture without pixels is no picture.
  if (tiff.imageWidth == 0 || tiff.imageLength == 0) return ResultBrokenData;
  // The progress numbers and the tags' SHORT form are 16-bit; larger
  // pictures are refused rather than cut down.
  if (tiff.imageWidth > 0xFFFF || tiff.imageLength > 0xFFFF) return ResultUnknownFormat;
  if (tiff.photometric > kPhotometricYCbCr) return ResultUnknownFormat;
  // Signed and floating-point samples are not decoded.
  if (tiff.sampleFormat != 1) return ResultUnknownFormat;

  l.samples = tiff.samplesPerPixel == 0 ? 1 : tiff.samplesPerPixel;
  if (tiff.bitsPerSample.values != nullptr && tiff.bitsPerSample.count < l.samples)
    return ResultBrokenData;
  l.samplesUsed = std::min<uint32_t>(l.samples, 3);
  const bool colour = tiff.photometric == kPhotometricRgb ||
                      tiff.photometric == kPhotometricSeparated ||
                      tiff.photometric == kPhotometricYCbCr;
  if (tiff.photometric == kPhotometricRgb && l.samples == 1 && sampleBits(tiff, 0) == 16) {
    // One 16-bit sample a pixel in an RGB picture: a packed colour.
    if (jpeg) return ResultUnknownFormat;
    l.kind = PixelKind::Packed555;
    l.sampleBits = 16;
    l.outputBits = 24;
  } else if (colour) {
    // Rows of fewer than three samples, or of samples of different sizes,
    // would not fill the 24-bit bitmap.
    if (l.samples < 3) return ResultUnknownFormat;
    l.outputBits = 24;
    l.sampleBits = sampleBits(tiff, 0);
    if (l.sampleBits != 8 && l.sampleBits != 16) return ResultUnknownFormat;
    if (!allSamplesOf(tiff, tiff.planar == 1 ? l.samples : l.samplesUsed, l.sampleBits)) return ResultUnknownFormat;
    l.wide = l.sampleBits == 16;
    // Inks other than CMYK are not decoded.
    if (tiff.photometric == kPhotometricSeparated && tiff.inkSet != 1) return ResultUnknownFormat;
    l.black = tiff.photometric == kPhotometricSeparated && l.samples >= 4 && !jpeg;
    if (tiff.photometric == kPhotometricYCbCr && !jpeg) {
      l.ycbcr = true;
      // Without the tag the chroma is subsampled 2 x 2, the TIFF default.
      l.subsampleH = l.subsampleV = 2;
      if (tiff.ycbcrSubsampling.values != nullptr) {
        const TagArray& sub = tiff.ycbcrSubsampling;
        l.subsampleH = static_cast<uint32_t>(sub.values[0]);
        l.subsampleV = sub.count >= 2 ? static_cast<uint32_t>(sub.values[1]) : 0;
      }
      auto factor = [](uint32_t f) { return f == 1 || f == 2 || f == 4; };
      if (!factor(l.subsampleH) || !factor(l.subsampleV)) return ResultBrokenData;
    }
    const bool subsampled = l.subsampleH * l.subsampleV > 1;
    if (tiff.planar == 1) {
      l.kind = subsampled ? PixelKind::YCbCrBlocks : PixelKind::ChunkyColour;
      // Blocks hold three 8-bit samples and nothing else.
      if (subsampled && (l.samples != 3 || l.wide || tiff.predictor != 1)) return ResultUnknownFormat;
    } else {
      if (subsampled) return ResultUnknownFormat;
      if (!allSamplesOf(tiff, l.black ? 4 : l.samplesUsed, l.sampleBits)) return ResultUnknownFormat;
      l.kind = PixelKind::Samples;
      l.planes = l.black ? 4 : l.samplesUsed;
    }
  } else {
    // Grey, palette and mask pictures have one sample a pixel.
    if (l.samples != 1) return ResultUnknownFormat;
    l.sampleBits = sampleBits(tiff, 0);
    l.kind = PixelKind::Samples;
    switch (l.sampleBits) {
      case 1:
      case 2:
      case 4:
      case 8:
        l.outputBits = static_cast<uint16_t>(l.sampleBits);
        break;
      case 16:
        // Grey from the most significant byte of each value; a palette of
        // 65,536 colours, or a 16-bit mask, is no bitmap.
        if (tiff.photometric != kPhotometricWhiteIsZero && tiff.photometric != kPhotometricBlackIsZero)
          return ResultUnknownFormat;
        l.wide = true;
        l.outputBits = 8;
        break;
      default:
        return ResultUnknownFormat;
    }
  }

  // The JPEG decoder writes 8-bit samples into chunky pixels, all samples of
  // a pixel from one segment.
  if (jpeg && (l.planes > 1 || l.sampleBits != 8)) return ResultUnknownFormat;

  // The CCITT codings are of bilevel pictures, white and black; their
  // lines, like the picture's, at most 65,535 pixels wide.
  if (fax && (l.kind != PixelKind::Samples || l.samples != 1 || l.sampleBits != 1 ||
              tiff.photometric > kPhotometricBlackIsZero ||
              (tiff.tileWidth != 0 && tiff.tileLength != 0 && tiff.tileWidth > 0xFFFF)))
    return ResultUnknownFormat;

  // Horizontal differencing (predictor 2) of 8- and 16-bit samples goes
  // with LZW and Deflate data; other compressions have no predictor, and a
  // Predictor tag beside them is not read, as before and as libtiff does.
  const bool predicted = tiff.compression == kCompressionLzw || tiff.compression == kCompressionDeflate ||
                         tiff.compression == kCompressionAdobeDeflate;
  if (tiff.predictor != 1 && predicted) {
    if (tiff.predictor != 2 || jpeg || l.kind == PixelKind::Packed555 || (l.sampleBits != 8 && l.sampleBits != 16))
      return ResultUnknownFormat;
    l.predictor = true;
  }
  // Fill order 2 is the order of the bits in every stored byte: the strip
  // data, compressed or not, is read with each byte's bits reversed, as
  // TIFF writers store it.
  l.reverseBits = tiff.fillOrder == 2;

  if (tiff.tileWidth != 0 && tiff.tileLength != 0) {
    l.segmentWidth = tiff.tileWidth;
    l.segmentHeight = tiff.tileLength;
  } else {
    l.segmentWidth = tiff.imageWidth;
    l.segmentHeight = tiff.rowsPerStrip != 0 ? tiff.rowsPerStrip : tiff.imageLength;
  }
  l.across = l.segmentWidth == 0 ? 0 : divideUp(tiff.imageWidth, l.segmentWidth);
  l.down = l.segmentHeight == 0 ? 0 : divideUp(tiff.imageLength, l.segmentHeight);
  const uint64_t needed = static_cast<uint64_t>(l.across) * l.down * l.planes;
  if (tiff.offsets.values == nullptr || tiff.offsets.count < needed) return ResultBrokenData;
  l.stride = frame::rowBytes(tiff.imageWidth, l.outputBits);

  // The stored bytes of a segment row (a block row), and of a segment; a
  // strip taller than the picture holds the picture's rows only.
  l.tiled = tiff.tileWidth != 0 && tiff.tileLength != 0;
  uint64_t rowBytes, rows = l.tiled ? l.segmentHeight : std::min(l.segmentHeight, tiff.imageLength);
  if (l.kind == PixelKind::YCbCrBlocks) {
    rowBytes = uint64_t{divideUp(l.segmentWidth, l.subsampleH)} * (l.subsampleH * l.subsampleV + 2);
    rows = divideUp(static_cast<uint32_t>(rows), l.subsampleV);
  } else {
    const uint64_t perPixel = l.kind == PixelKind::ChunkyColour ? l.samples : 1;
    rowBytes = (perPixel * l.sampleBits * l.segmentWidth + 7) / 8;
  }
  if (rowBytes * rows >= 0x7FFFFFF0) return ResultNoMemory;
  l.segmentRowBytes = static_cast<uint32_t>(rowBytes);
  l.segmentBytes = static_cast<uint32_t>(rowBytes * rows);
  return ResultOk;
}

uint32_t segmentRowRoom(const Layout& layout, const TiffDecoder&) {
  const uint64_t room = uint64_t{layout.segmentRowBytes} + 16;
  return room > 0x7FFFFFFF ? 0 : static_cast<uint32_t>(room);
}

void writeColourTable(const TiffDecoder& tiff, uint16_t bits, RgbQuad* table) {
  const uint32_t n = 1u << bits;
  auto grey = [&](uint32_t i, uint32_t value) {
    const auto v = static_cast<uint8_t>(value);
    table[i] = RgbQuad{v, v, v, 0};
  };
  switch (tiff.photometric) {
    case kPhotometricWhiteIsZero:
    case kPhotometricMask:
      for (uint32_t i = 0; i < n; ++i) grey(i, 255 * (n - 1 - i) / (n - 1));
      break;
    case kPhotometricPalette:
      if (tiff.colorMap.values != nullptr && tiff.colorMap.count != 0) {
        // Red, green and blue thirds of 16-bit values; their high bytes.
        const uint32_t m = std::min(n, tiff.colorMap.count / 3);
        const int32_t* map = tiff.colorMap.values;
        for (uint32_t i = 0; i < m; ++i)
          table[i] = RgbQuad{static_cast<uint8_t>(map[2 * m + i] >> 8),
                             static_cast<uint8_t>(map[m + i] >> 8), static_cast<uint8_t>(map[i] >> 8), 0};
        break;
      }
      // Without its colour map a palette picture is read as grey, black
      // is zero, as libtiff reads it, rather than shown all black.
      [[fallthrough]];
    case kPhotometricBlackIsZero:
      for (uint32_t i = 0; i < n; ++i) grey(i, 255 * i / (n - 1));
      break;
    default:
      break;
  }
}

}  // namespace kelvra
