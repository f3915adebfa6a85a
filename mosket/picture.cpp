// GETPICTUREINFO, GETPICTURE and GETPREVIEW over the JPEG decoder. The output
// blocks, once made, stay with the caller whatever the result.
#include "picture.h"

#include "jpegdecoder.h"

namespace mosket {

namespace {

using jpeg::JpegDecoder;

// Reads up to and including the first scan header. ResultOk, or the code the
// call ends with.
int16_t readHeaders(JpegDecoder& d, frame::InputStream& in, uint16_t* commentHandle) {
  int16_t result = jpeg::createDecoder(d, &in);
  if (result != ResultOk) return result;
  result = jpeg::readFrameHeader(d, commentHandle);
  if (result != ResultOk) return result;
  if (jpeg::readScanHeader(d) != 1) return d.dataEnded ? d.error : static_cast<int16_t>(ResultUnknownFormat);
  return ResultOk;
}

int16_t decode(frame::InputStream& in, frame::PictureBlocks& out, const frame::Progress& progress,
               int unit) {
  frame::WorkingRecord<JpegDecoder> record;
  int16_t result = record.create();
  if (result != ResultOk) return result;
  JpegDecoder& d = *record;
  result = readHeaders(d, in, nullptr);
  if (result != ResultOk) return result;
  // Frames of 12-bit samples are described by GETPICTUREINFO but not
  // decoded.
  if (!jpeg::isDecodableFrame(d)) return ResultUnknownFormat;
  if (unit == 2) {
    d.imageWidth = (d.imageWidth + 3) >> 2;
    d.imageHeight = (d.imageHeight + 3) >> 2;
  }

  const bool grey = d.colourInterpretation == jpeg::ColourGrey;
  const uint32_t bytesPerPixel = grey ? 1 : 3;
  const uint32_t stride = frame::rowBytes(static_cast<uint32_t>(d.imageWidth), 8 * bytesPerPixel);
  const uint32_t blockSize = frame::pixelBlockSize(stride, static_cast<uint32_t>(d.imageHeight));
  BitmapInfoHeader* header = out.createInfo(grey ? 256 : 0, &result);
  if (header == nullptr) return result;
  frame::fillBitmapHeader(header, d.imageWidth, d.imageHeight, static_cast<uint16_t>(8 * bytesPerPixel),
                          blockSize == 0 ? 0 : blockSize - 4);
  header->biXPelsPerMeter = d.xDensity;
  header->biYPelsPerMeter = d.yDensity;
  if (grey) {
    RgbQuad* table = frame::colourTable(header);
    for (int i = 0; i < 256; ++i) {
      const auto g = static_cast<uint8_t>(i);
      table[i] = RgbQuad{g, g, g, 0};
    }
  }
  out.unlockInfo();

  uint8_t* bits = out.createBits(blockSize, GmemZeroInit, &result);
  if (bits == nullptr) return result;
  d.outputRow = bits + (blockSize - 4 - stride);
  d.outputRowStep = static_cast<int64_t>(stride) + bytesPerPixel * static_cast<uint32_t>(d.imageWidth);
  jpeg::checkFrame(d);
  if (d.error == ResultOk) {
    if (jpeg::needsCoefficientPlanes(d))
      jpeg::decodeCoefficientPicture(d, unit, progress);
    else
      jpeg::decodePicture(d, unit, progress);
  }
  out.unlockBits();
  return d.error;
}

}  // namespace

int16_t readPictureInfo(frame::InputStream& in, PictureInfo* info) {
  frame::WorkingRecord<JpegDecoder> record;
  int16_t result = record.create();
  if (result != ResultOk) return result;
  JpegDecoder& d = *record;
  info->textHandle = 0;
  uint16_t text = 0;
  result = readHeaders(d, in, &text);
  if (result != ResultOk) {
    if (text != 0) GlobalFree(text);
    return result;
  }
  info->textHandle = text;
  info->bitsPerPixel = d.colourInterpretation == jpeg::ColourGrey ? 8 : 24;
  info->width = d.imageWidth;
  info->height = d.imageHeight;
  info->xDensity = d.xDensity;
  info->yDensity = d.yDensity;
  return ResultOk;
}

int16_t decodeFullPicture(frame::InputStream& in, frame::PictureBlocks& out,
                          const frame::Progress& progress) {
  return decode(in, out, progress, 8);
}

int16_t decodePreview(frame::InputStream& in, frame::PictureBlocks& out,
                      const frame::Progress& progress) {
  return decode(in, out, progress, 2);
}

}  // namespace mosket
