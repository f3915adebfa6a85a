// The TIFF header, the first IFD and the value rules by field type.
#include <algorithm>
#include <cstring>

#include "fax.h"
#include "tiff.h"

namespace kelvra {
namespace {

// Bytes of one value of a type that yields a value array; 0 for the others.
// A RATIONAL is two 32-bit numbers and is counted as two elements of 4.
uint32_t elementSize(uint16_t type) {
  switch (type) {
    case kTypeByte:
    case kTypeSByte:
      return 1;
    case kTypeShort:
    case kTypeSShort:
      return 2;
    case kTypeLong:
    case kTypeSLong:
    case kTypeRational:
      return 4;
    default:
      return 0;
  }
}

// Arrays larger than this are not read: no TIFF picture we decode needs
// more values, and a count from the file is not to size a block unchecked.
constexpr uint32_t kMostArrayValues = 1u << 20;

// A count that fixes a field, or must agree with the value it already has.
bool agreeCount(uint32_t& field, uint32_t count) {
  if (field == 0) {
    field = count;
    return true;
  }
  return field == count;
}

}  // namespace

uint16_t readWord(TiffDecoder& tiff) {
  return tiff.bigEndian ? tiff.stream->readWordBE() : tiff.stream->readWordLE();
}

uint32_t readLong(TiffDecoder& tiff) {
  const uint32_t first = readWord(tiff);
  const uint32_t second = readWord(tiff);
  return tiff.bigEndian ? first << 16 | second : second << 16 | first;
}

int16_t readTiffHeader(TiffDecoder& tiff) {
  frame::InputStream& in = *tiff.stream;
  tiff.basePosition = in.tell();
  const uint16_t mark = in.readWordLE();
  uint16_t magic = in.readWordLE();
  if (mark == 0x4D4D) {
    tiff.bigEndian = true;
    magic = static_cast<uint16_t>(magic << 8 | magic >> 8);
  } else if (mark != 0x4949) {
    return ResultUnknownFormat;
  }
  if (magic != 42) return ResultUnknownFormat;
  tiff.ifdOffset = readLong(tiff);
  return ResultOk;
}

// The value field holds a single value in its first bytes in file order:
// the high-order bytes of the 32-bit number in a big-endian file, the
// low-order ones in a little-endian file.
int32_t tagValue(const TiffDecoder& tiff, const IfdEntry& entry) {
  if (entry.count >= 2) return 0;
  const uint32_t v = entry.value;
  const uint32_t byte = tiff.bigEndian ? v >> 24 : v & 0xFF;
  const uint32_t word = tiff.bigEndian ? v >> 16 : v & 0xFFFF;
  switch (entry.type) {
    case kTypeByte:
      return static_cast<int32_t>(byte);
    case kTypeShort:
      return static_cast<int32_t>(word);
    case kTypeSByte:
      return static_cast<int8_t>(byte);
    case kTypeSShort:
      return static_cast<int16_t>(word);
    case kTypeLong:
    case kTypeSLong:
      return static_cast<int32_t>(v);
    default:
      return 0;
  }
}

TagArray tagArray(TiffDecoder& tiff, const IfdEntry& entry) {
  TagArray array;
  const uint32_t size = elementSize(entry.type);
  if (size == 0 || entry.count > kMostArrayValues) return array;
  const uint32_t elements = entry.type == kTypeRational ? 2 * entry.count : entry.count;
  frame::InputStream& in = *tiff.stream;
  const int32_t after = entry.valuePosition + 4;
  if (static_cast<uint64_t>(size) * entry.count > 4)
    in.seek(static_cast<int32_t>(static_cast<uint32_t>(tiff.basePosition) + entry.value), 0);
  else
    in.seek(entry.valuePosition, 0);
  auto* values = static_cast<int32_t*>(tiff.pool->allocate(elements * 4));
  if (values == nullptr) tiff.outOfMemory = true;
  if (in.status != 0 || values == nullptr) {
    in.seek(after, 0);
    return array;
  }
  if (entry.type == kTypeRational) std::memset(values, 0, elements * 4);
  if (entry.type != kTypeRational) {
    for (uint32_t i = 0; i < elements; ++i) {
      switch (entry.type) {
        case kTypeByte: values[i] = in.readByte(); break;
        case kTypeSByte: values[i] = static_cast<int8_t>(in.readByte()); break;
        case kTypeShort: values[i] = readWord(tiff); break;
        case kTypeSShort: values[i] = static_cast<int16_t>(readWord(tiff)); break;
        default: values[i] = static_cast<int32_t>(readLong(tiff)); break;
      }
    }
  }
  in.seek(after, 0);
  array.values = values;
  array.count = elements;
  return array;
}

// Up to `count` rationals of a RATIONAL tag into `out`; a zero denominator
// leaves that value as it was.
void readRationals(TiffDecoder& tiff, const IfdEntry& entry, double* out, uint32_t count) {
  if (entry.type != kTypeRational) return;
  frame::InputStream& in = *tiff.stream;
  in.seek(static_cast<int32_t>(static_cast<uint32_t>(tiff.basePosition) + entry.value), 0);
  for (uint32_t i = 0; i < std::min(count, entry.count) && in.status == 0; ++i) {
    const uint32_t numerator = readLong(tiff);
    const uint32_t denominator = readLong(tiff);
    // In single precision, as the conversions use them; a zero denominator
    // makes no number and reads as 0. Both as libtiff reads these tags, so
    // that the two show a file alike.
    if (in.status == 0)
      out[i] = denominator != 0 ? static_cast<float>(numerator) / static_cast<float>(denominator) : 0;
  }
  in.seek(entry.valuePosition + 4, 0);
}

int16_t readIfd(TiffDecoder& tiff) {
  frame::InputStream& in = *tiff.stream;
  in.seek(static_cast<int32_t>(static_cast<uint32_t>(tiff.basePosition) + tiff.ifdOffset), 0);
  const uint16_t entries = readWord(tiff);
  // An IFD that is not in the data at all is as broken as one that ends
  // inside an entry.
  if (in.status != 0) return ResultBrokenData;
  int16_t result = ResultOk;
  for (uint16_t k = 0; k < entries; ++k) {
    IfdEntry e;
    e.tag = readWord(tiff);
    e.type = readWord(tiff);
    e.count = readLong(tiff);
    e.valuePosition = in.tell();
    e.value = readLong(tiff);
    if (in.status != 0) return ResultBrokenData;
    const uint32_t value = static_cast<uint32_t>(tagValue(tiff, e));
    switch (e.tag) {
      case kTagImageWidth: tiff.imageWidth = value; break;
      case kTagImageLength: tiff.imageLength = value; break;
      case kTagBitsPerSample: {
        TagArray bits = tagArray(tiff, e);
        if (bits.values == nullptr) break;
        tiff.bitsPerSample = bits;
        if (!agreeCount(tiff.samplesPerPixel, bits.count)) result = ResultBrokenData;
        break;
      }
      case kTagCompression: tiff.compression = static_cast<uint16_t>(value); break;
      case kTagPhotometric:
        tiff.photometric = static_cast<uint16_t>(value);
        tiff.photometricGiven = true;
        break;
      case kTagFillOrder: tiff.fillOrder = static_cast<uint16_t>(value); break;
      case kTagSamplesPerPixel:
        if (tiff.bitsPerSample.values != nullptr && tiff.bitsPerSample.count != (value & 0xFFFF))
          result = ResultBrokenData;
        tiff.samplesPerPixel = value & 0xFFFF;
        break;
      case kTagRowsPerStrip: tiff.rowsPerStrip = value; break;
      case kTagStripOffsets:
      case kTagTileOffsets: {
        TagArray offsets = tagArray(tiff, e);
        if (offsets.values != nullptr) {
          for (uint32_t i = 0; i < offsets.count; ++i)
            offsets.values[i] = static_cast<int32_t>(static_cast<uint32_t>(offsets.values[i]) +
                                                     static_cast<uint32_t>(tiff.basePosition));
          tiff.offsets = offsets;
        }
        uint32_t& count = e.tag == kTagStripOffsets ? tiff.stripCount : tiff.tileCount;
        if (!agreeCount(count, e.count)) result = ResultBrokenData;
        break;
      }
      case kTagStripByteCounts:
      case kTagTileByteCounts: {
        TagArray counts = tagArray(tiff, e);
        if (counts.values != nullptr) tiff.byteCounts = counts;
        if (!agreeCount(e.tag == kTagStripByteCounts ? tiff.stripCount : tiff.tileCount, e.count))
          result = ResultBrokenData;
        break;
      }
      case kTagPlanarConfiguration: tiff.planar = static_cast<uint16_t>(value); break;
      case kTagT4Options: tiff.t4Options = value; break;
      case kTagPredictor: tiff.predictor = static_cast<uint16_t>(value); break;
      case kTagInkSet: tiff.inkSet = static_cast<uint16_t>(value); break;
      case kTagSampleFormat: {
        // One value a sample; they are alike in every file that has them.
        TagArray formats = tagArray(tiff, e);
        if (formats.values != nullptr && formats.count > 0) tiff.sampleFormat = static_cast<uint16_t>(formats.values[0]);
        break;
      }
      case kTagJpegTables:
        // UNDEFINED bytes: where they stand and how many.
        tiff.jpegTablesLength = e.count;
        tiff.jpegTablesPosition = e.count <= 4 ? e.valuePosition
                                               : static_cast<int32_t>(static_cast<uint32_t>(tiff.basePosition) + e.value);
        break;
      case kTagYCbCrCoefficients: readRationals(tiff, e, tiff.ycbcrCoefficients, 3); break;
      case kTagReferenceBlackWhite: readRationals(tiff, e, tiff.referenceBlackWhite, 6); break;
      case kTagColorMap: {
        TagArray map = tagArray(tiff, e);
        if (map.values != nullptr) tiff.colorMap = map;
        break;
      }
      case kTagTileWidth: tiff.tileWidth = value; break;
      case kTagTileLength: tiff.tileLength = value; break;
      case kTagJpegProc:
        if (value != 1) result = ResultUnknownFormat;
        jpegDecoderOf(tiff);
        break;
      case kTagJpegInterchangeFormat:
      case kTagJpegInterchangeFormatLength:
        (e.tag == kTagJpegInterchangeFormat ? tiff.interchangeOffset : tiff.interchangeLength) = value;
        jpegDecoderOf(tiff);
        break;
      case kTagJpegRestartInterval:
        if (jpeg::JpegDecoder* d = jpegDecoderOf(tiff)) d->restartInterval = static_cast<uint16_t>(value);
        break;
      case kTagJpegQTables:
      case kTagJpegDcTables:
      case kTagJpegAcTables:
        readJpegTables(tiff, e);
        break;
      case kTagYCbCrSubsampling: {
        TagArray sub = tagArray(tiff, e);
        if (sub.values != nullptr) tiff.ycbcrSubsampling = sub;
        break;
      }
      default:
        break;
    }
  }
  tiff.ifdOffset = readLong(tiff);
  // Fax data codes white and black runs, and the TIFF fax profiles store it
  // with white as 0; without the tag that is how it is shown.
  if (!tiff.photometricGiven && isFaxCompression(tiff.compression)) tiff.photometric = kPhotometricWhiteIsZero;
  // A tag whose values could not be kept for want of memory is not absent:
  // the shortage is the failure.
  if (result == ResultOk && tiff.outOfMemory) result = ResultNoMemory;
  return result;
}

int16_t readTiff(TiffDecoder& tiff, frame::InputStream& in) {
  tiff.stream = &in;
  tiff.pool = frame::BlockPool::create();
  if (tiff.pool == nullptr || tiff.pool->bytesLeft < 0) return ResultNoMemory;
  int16_t result = readTiffHeader(tiff);
  if (result == ResultOk) result = readIfd(tiff);
  return result;
}

int16_t readPictureInfo(frame::InputStream& in, PictureInfo* info) {
  frame::WorkingRecord<TiffDecoder> tiff;
  int16_t result = tiff.create();
  if (result != ResultOk) return result;
  result = readTiff(*tiff, in);
  if (result != ResultOk) return result;
  const TiffDecoder& t = *tiff;
  if (t.bitsPerSample.values == nullptr)
    info->bitsPerPixel = static_cast<uint16_t>(t.samplesPerPixel == 0 ? 1 : t.samplesPerPixel);
  else
    info->bitsPerPixel = static_cast<uint16_t>(t.samplesPerPixel == 1 ? t.bitsPerSample.values[0] : 24);
  info->width = static_cast<int32_t>(t.imageWidth);
  info->height = static_cast<int32_t>(t.imageLength);
  info->xDensity = info->yDensity = 1;
  return ResultOk;
}

}  // namespace kelvra
