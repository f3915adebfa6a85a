// TIFF files in either byte order; only the first image file directory (IFD)
// is read.
//
//   header   "II" 2A 00 (little-endian) or "MM" 00 2A (big-endian), then the
//            32-bit offset of the first IFD
//   IFD      16-bit entry count; entries of tag (16), type (16), count (32)
//            and a 32-bit value field that holds the values themselves when
//            they fit in 4 bytes, else their offset; then the next IFD's
//            offset (never followed)
//
// Every offset counts from the first byte of the header, which need not be
// the first byte of the input. Offsets and counts from the file are never
// trusted: each is checked before it is used to seek, size or index.
#pragma once

#include <cstdint>

#include "imagefilter.h"
#include "jpegdecoder.h"
#include "pool.h"
#include "stream.h"

namespace kelvra {

enum : uint16_t {
  kTagImageWidth = 256,
  kTagImageLength = 257,
  kTagBitsPerSample = 258,
  kTagCompression = 259,
  kTagPhotometric = 262,
  kTagFillOrder = 266,
  kTagStripOffsets = 273,
  kTagSamplesPerPixel = 277,
  kTagRowsPerStrip = 278,
  kTagStripByteCounts = 279,
  kTagPlanarConfiguration = 284,
  kTagT4Options = 292,
  kTagPredictor = 317,
  kTagInkSet = 332,
  kTagSampleFormat = 339,
  kTagJpegTables = 347,
  kTagColorMap = 320,
  kTagTileWidth = 322,
  kTagTileLength = 323,
  kTagTileOffsets = 324,
  kTagTileByteCounts = 325,
  kTagJpegProc = 512,
  kTagJpegInterchangeFormat = 513,
  kTagJpegInterchangeFormatLength = 514,
  kTagJpegRestartInterval = 515,
  kTagJpegQTables = 519,
  kTagJpegDcTables = 520,
  kTagJpegAcTables = 521,
  kTagYCbCrCoefficients = 529,
  kTagYCbCrSubsampling = 530,
  kTagReferenceBlackWhite = 532,
};

enum : uint16_t {
  kCompressionNone = 1,
  kCompressionLzw = 5,
  kCompressionJpeg = 6,
  kCompressionNewJpeg = 7,
  kCompressionDeflate = 8,
  kCompressionPackBits = 32773,
  kCompressionAdobeDeflate = 32946,
};

enum : uint16_t {
  kPhotometricWhiteIsZero = 0,
  kPhotometricBlackIsZero = 1,
  kPhotometricRgb = 2,
  kPhotometricPalette = 3,
  kPhotometricMask = 4,
  kPhotometricSeparated = 5,
  kPhotometricYCbCr = 6,
};

// TIFF field types.
enum : uint16_t {
  kTypeByte = 1,
  kTypeShort = 3,
  kTypeLong = 4,
  kTypeRational = 5,
  kTypeSByte = 6,
  kTypeSShort = 8,
  kTypeSLong = 9,
};

// One IFD entry as read; `valuePosition` is the stream position of its
// value field.
struct IfdEntry {
  uint16_t tag;
  uint16_t type;
  uint32_t count;
  uint32_t value;
  int32_t valuePosition;
};

// A value array of a tag: one signed 32-bit number per value, in the pool.
struct TagArray {
  int32_t* values = nullptr;
  uint32_t count = 0;
};

// The working record of one call. Sizes that the file stores as 32-bit
// numbers are kept whole, so that nothing from the file is cut to 16 bits
// before it is checked.
struct TiffDecoder {
  frame::BlockPool* pool = nullptr;
  frame::InputStream* stream = nullptr;
  int32_t basePosition = 0;
  uint32_t ifdOffset = 0;
  bool bigEndian = false;

  uint16_t compression = kCompressionNone;
  uint16_t photometric = kPhotometricBlackIsZero;
  bool photometricGiven = false;
  uint32_t imageWidth = 0;
  uint32_t imageLength = 0;
  uint32_t samplesPerPixel = 0;  // 0: absent
  TagArray bitsPerSample;
  uint32_t stripCount = 0;  // count of tag 273 or 279, whichever came first
  uint32_t rowsPerStrip = 0;
  uint32_t tileCount = 0;  // count of tag 324 or 325
  TagArray offsets;        // stream positions of the strips or tiles
  TagArray byteCounts;     // their stored sizes (tag 279 or 325)
  uint32_t tileWidth = 0;
  uint32_t tileLength = 0;
  uint16_t planar = 1;
  uint16_t predictor = 1;
  uint16_t fillOrder = 0;  // 0: absent
  uint32_t t4Options = 0;  // Group 3 coding options; bit 0: two-dimensional
  TagArray colorMap;
  TagArray ycbcrSubsampling;
  uint16_t inkSet = 1;        // 332; 1 is CMYK
  uint16_t sampleFormat = 1;  // 339 (first value); 1 is unsigned integers
  // 529 and 532, as rationals; the TIFF 6.0 defaults until the tags say
  // otherwise (a zero denominator reads as 0).
  double ycbcrCoefficients[3] = {0.299, 0.587, 0.114};
  double referenceBlackWhite[6] = {0, 255, 128, 255, 128, 255};
  // 347: the abbreviated JPEG stream of tables that every segment of
  // compression 7 shares; 513 and 514: a whole JPEG stream (compression 6).
  // Stream positions; length 0 when absent.
  int32_t jpegTablesPosition = 0;
  uint32_t jpegTablesLength = 0;
  uint32_t interchangeOffset = 0;
  uint32_t interchangeLength = 0;
  bool outOfMemory = false;  // a value array could not be taken from the pool
  // Made in `pool` by the first JPEG tag (512-515, 519-521) with a pool of
  // its own, which holds the tables of the JPEG tags for the whole call.
  jpeg::JpegDecoder* jpegDecoder = nullptr;

  // The JPEG decoder's pool, then the record's own.
  ~TiffDecoder() {
    if (jpegDecoder != nullptr) jpegDecoder->~JpegDecoder();
    frame::BlockPool::releaseAll(pool);
  }
};

// Makes the pool and reads the header and the first IFD; the result code of
// the first failure.
int16_t readTiff(TiffDecoder& tiff, frame::InputStream& in);

int16_t readTiffHeader(TiffDecoder& tiff);
int16_t readIfd(TiffDecoder& tiff);
int32_t tagValue(const TiffDecoder& tiff, const IfdEntry& entry);
TagArray tagArray(TiffDecoder& tiff, const IfdEntry& entry);

// 16-bit and 32-bit numbers in the file's byte order.
uint16_t readWord(TiffDecoder& tiff);
uint32_t readLong(TiffDecoder& tiff);

// The JPEG decoder of the call, made on the first JPEG tag; null when it
// cannot be had (outOfMemory is then set).
jpeg::JpegDecoder* jpegDecoderOf(TiffDecoder& tiff);
// The tables of tag 519, 520 or 521 into the JPEG decoder; the stream then
// stands after the entry's value field again.
void readJpegTables(TiffDecoder& tiff, const IfdEntry& entry);

int16_t readPictureInfo(frame::InputStream& in, PictureInfo* info);
int16_t decodePicture(frame::InputStream& in, frame::PictureBlocks& out,
                      const frame::Progress& progress);

}  // namespace kelvra
