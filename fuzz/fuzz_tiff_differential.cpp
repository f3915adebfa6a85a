// GETPICTURE of the TIFF filter against libtiff's RGBA reader on the same
// memory image. When both decode the first directory, the pictures must
// agree: same size, and every pixel libtiff gives as opaque equal to the
// module's, exactly, but for
//   - 16-bit samples: libtiff scales each value with rounding, the module
//     takes its high byte, so they may differ by 1;
//   - JPEG compression 7: two different decoders, compared as the JPEG
//     tests compare with djpeg, by PSNR over the picture, at least 40 dB
//     (the tests ask 45 dB of sound files; damaged entropy data may decode
//     to extremes where the two round differently), leaving out the last
//     column and row of a picture with subsampled chroma, which the module
//     upsamples over the padded chroma and libjpeg over the picture's own
//     (as the JPEG target leaves them out);
// Old-style JPEG (6) is compared by size only. libtiff takes the samples
// raw from libjpeg and upsamples and converts them itself (by replication,
// with its own YCbCr rule), so even sound files differ by a few levels
// everywhere (about 38 dB); and tables damaged into codes that 8-bit data
// cannot have (AC sizes above 10) decode one way in libjpeg and another
// here, with neither reader complaining. Neither reading is the file's.
// Inputs libtiff warns about are not compared (but for warnings about tags
// it does not know): its warnings mark what it repairs on its own (a strip
// of a different size, a colour map it takes as 8-bit), and there the two
// readings may both be defensible. Nor are Deflate pictures with a damaged
// stream (see deflateStreamDamaged), nor directories that name a tag twice
// (see duplicateTags), nor JPEG (7) segments the JPEG target would not
// compare either (see jpegSegmentsComparable), nor Group 3 segments
// without a leading end-of-line code (see faxWithoutLeadingCode). Pictures
// with an orientation other than top-left are not compared either: the
// RGBA reader turns them, the module gives the rows as stored.
//
// A picture libtiff decodes and the module refuses is counted, not a
// failure; the counts are printed when the run ends.
#include <tiffio.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "jpegcomparable.h"
#include "pictures.h"

namespace {

GetPictureFunction getPicture;

struct Counts {
  unsigned long compared = 0;
  unsigned long moduleRejects = 0;
  unsigned long referenceRejects = 0;
  ~Counts() {
    std::fprintf(stderr, "tiff differential: %lu compared, %lu refused by the module only, %lu refused by libtiff\n",
                 compared, moduleRejects, referenceRejects);
  }
} counts;

// libtiff over the input bytes.
struct MemoryFile {
  const uint8_t* data;
  uint64_t size;
  uint64_t at = 0;
};

tmsize_t readProc(thandle_t h, void* buffer, tmsize_t n) {
  auto* f = static_cast<MemoryFile*>(h);
  if (n < 0 || f->at >= f->size)
    return 0;
  const uint64_t count = std::min<uint64_t>(static_cast<uint64_t>(n), f->size - f->at);
  std::memcpy(buffer, f->data + f->at, count);
  f->at += count;
  return static_cast<tmsize_t>(count);
}
tmsize_t writeProc(thandle_t, void*, tmsize_t) {
  return 0;
}
toff_t seekProc(thandle_t h, toff_t offset, int whence) {
  auto* f = static_cast<MemoryFile*>(h);
  int64_t base = whence == SEEK_CUR ? static_cast<int64_t>(f->at) : whence == SEEK_END ? static_cast<int64_t>(f->size) : 0;
  const int64_t to = base + static_cast<int64_t>(offset);
  if (to < 0)
    return static_cast<toff_t>(-1);
  f->at = static_cast<uint64_t>(to);
  return f->at;
}
int closeProc(thandle_t) {
  return 0;
}
toff_t sizeProc(thandle_t h) {
  return static_cast<MemoryFile*>(h)->size;
}
int mapProc(thandle_t, void**, toff_t*) {
  return 0;
}
void unmapProc(thandle_t, void*, toff_t) {}

// Warnings that say nothing about the pixels: tags libtiff does not know,
// directory entries out of order, the old-style JPEG notice.
bool libtiffComplained = false;
void quiet(const char*, const char* format, va_list) {
  static const char* const harmless[] = {"Unknown field with tag", "set_field_type of custom tag",
                                         "tags are not sorted", "Deprecated and troublesome"};
  for (const char* text : harmless)
    if (format != nullptr && std::strstr(format, text) != nullptr)
      return;
  libtiffComplained = true;
}

struct Reference {
  uint32_t width = 0, height = 0;
  uint16_t bits = 8, compression = 1;
  bool subsampledChroma = false;
  std::vector<uint32_t> raster;  // ABGR as TIFFGetR/G/B/A take it, top row first
};

// Calls each(bytes, count) for the strips or tiles (the first 4,096) whose
// data begins inside the input, cut to the input, until it answers false;
// false when the directory locates no segments.
template <class Each>
bool forEachSegment(TIFF* tif, const uint8_t* data, size_t size, Each each) {
  const bool tiled = TIFFIsTiled(tif);
  uint64_t* offsets = nullptr;
  uint64_t* counts = nullptr;
  if (!TIFFGetField(tif, tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS, &offsets) ||
      !TIFFGetField(tif, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &counts))
    return false;
  const uint32_t segments = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  for (uint32_t i = 0; i < segments && i < 4096; ++i) {
    if (offsets[i] >= size)
      continue;
    if (!each(data + offsets[i], static_cast<size_t>(std::min<uint64_t>(counts[i], size - offsets[i]))))
      break;
  }
  return true;
}

// Whether some Deflate segment's stream is damaged or cut short anywhere, as
// zlib reads it whole. libtiff decodes each segment whole (through
// libdeflate) and on any fault in the stream, even past the bytes the
// segment needs or in its check value, gives other pixels without a word;
// the module, as zlib-based readers do, decodes the bytes the segment needs
// and stops there. Two readings of damaged data, not compared.
bool deflateStreamDamaged(TIFF* tif, const uint8_t* data, size_t size) {
  uint16_t compression = 1, fillOrder = FILLORDER_MSB2LSB;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  if (compression != COMPRESSION_DEFLATE && compression != COMPRESSION_ADOBE_DEFLATE)
    return false;
  TIFFGetFieldDefaulted(tif, TIFFTAG_FILLORDER, &fillOrder);
  std::vector<uint8_t> in, out(1u << 16);
  bool damaged = false;
  forEachSegment(tif, data, size, [&](const uint8_t* segment, size_t n) {
    in.assign(segment, segment + n);
    if (fillOrder == FILLORDER_LSB2MSB)
      for (uint8_t& b : in)
        TIFFReverseBits(&b, 1);
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
      return false;
    z.next_in = in.data();
    z.avail_in = static_cast<uInt>(in.size());
    int r = Z_OK;
    while (r == Z_OK) {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      r = inflate(&z, Z_NO_FLUSH);
      if (r == Z_BUF_ERROR && z.avail_in == 0)
        break;
    }
    inflateEnd(&z);
    damaged = r != Z_STREAM_END;
    return !damaged;
  });
  return damaged;
}

// Whether every JPEG (7) segment, as the stream its tables and its data
// make, is one the JPEG checks compare (see jpegcomparable.h): coefficients
// beyond 8-bit pictures, or fill bytes in the entropy-coded data, are read
// one way by libjpeg and another by the module.
bool jpegSegmentsComparable(TIFF* tif, const uint8_t* data, size_t size) {
  uint16_t compression = 1;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  if (compression != COMPRESSION_JPEG)
    return true;
  uint32_t tablesLength = 0;
  const uint8_t* tables = nullptr;
  TIFFGetField(tif, TIFFTAG_JPEGTABLES, &tablesLength, &tables);
  std::vector<uint8_t> stream;
  bool comparable = true;
  const bool located = forEachSegment(tif, data, size, [&](const uint8_t* segment, size_t n) {
    stream.clear();
    // The tables stream without its end marker, the segment without its
    // start marker.
    if (tables != nullptr && tablesLength >= 4 && n >= 2 && segment[0] == 0xFF && segment[1] == 0xD8) {
      stream.assign(tables, tables + tablesLength - 2);
      stream.insert(stream.end(), segment + 2, segment + n);
    } else {
      stream.assign(segment, segment + n);
    }
    comparable = fuzzing::coefficientsInRange(stream.data(), stream.size()) &&
                 !fuzzing::fillBytesAfterScan(stream.data(), stream.size());
    return comparable;
  });
  return located && comparable;
}

// Whether some Group 3 segment does not begin with an end-of-line code
// (fill bits, eleven 0 bits or more, a 1). libtiff reads Group 3 data only
// with such codes and passes over anything before the first; the module
// also reads data coded without them, and takes a segment whose first line
// has none as such data. Two readings, not compared.
bool faxWithoutLeadingCode(TIFF* tif, const uint8_t* data, size_t size) {
  uint16_t compression = 1, fillOrder = FILLORDER_MSB2LSB;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  if (compression != COMPRESSION_CCITTFAX3)
    return false;
  TIFFGetFieldDefaulted(tif, TIFFTAG_FILLORDER, &fillOrder);
  bool without = false;
  const bool located = forEachSegment(tif, data, size, [&](const uint8_t* segment, size_t n) {
    int zeros = 0;
    bool one = false;
    for (size_t k = 0; k < n && !one; ++k) {
      uint8_t b = segment[k];
      if (fillOrder == FILLORDER_LSB2MSB)
        TIFFReverseBits(&b, 1);
      for (int bit = 7; bit >= 0 && !one; --bit) {
        one = (b >> bit & 1) != 0;
        zeros += one ? 0 : 1;
      }
    }
    without = one && zeros < 11;
    return !without;
  });
  return !located || without;
}

// Whether the first directory names a tag twice. libtiff keeps the first
// value, the module the last: a directory the format does not allow, read
// two ways, not compared.
bool duplicateTags(const uint8_t* d, size_t size) {
  if (size < 8 || (d[0] != 'I' && d[0] != 'M'))
    return false;
  const bool little = d[0] == 'I';
  auto word = [&](size_t at) { return little ? d[at] | d[at + 1] << 8 : d[at] << 8 | d[at + 1]; };
  const size_t at = little ? (d[4] | d[5] << 8 | d[6] << 16 | size_t{d[7]} << 24)
                           : (size_t{d[4]} << 24 | d[5] << 16 | d[6] << 8 | d[7]);
  if (at + 2 > size)
    return false;
  std::vector<bool> seen(65536);
  const unsigned count = word(at);
  for (unsigned i = 0; i < count && at + 2 + 12 * i + 2 <= size; ++i) {
    const unsigned tag = word(at + 2 + 12 * i);
    if (seen[tag])
      return true;
    seen[tag] = true;
  }
  return false;
}

// The first directory through the RGBA reader; false when libtiff refuses
// it, warns, or it is too large for a quick comparison.
bool decodeReference(const uint8_t* data, size_t size, Reference& ref) {
  MemoryFile file{data, size};
  libtiffComplained = false;
  TIFF* tif = TIFFClientOpen("input", "rm", &file, readProc, writeProc, seekProc, closeProc, sizeProc,
                             mapProc, unmapProc);
  if (tif == nullptr)
    return false;
  bool ok = false;
  uint16_t orientation = ORIENTATION_TOPLEFT;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &ref.width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &ref.height);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &ref.bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &ref.compression);
  TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
  uint16_t photometric = 0, across = 1, down = 1;
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  TIFFGetFieldDefaulted(tif, TIFFTAG_YCBCRSUBSAMPLING, &across, &down);
  ref.subsampledChroma = photometric == PHOTOMETRIC_YCBCR && across * down > 1;
  char message[1024];
  if (ref.width != 0 && ref.height != 0 && uint64_t{ref.width} * ref.height <= (1u << 20) &&
      orientation == ORIENTATION_TOPLEFT && TIFFRGBAImageOK(tif, message) &&
      !deflateStreamDamaged(tif, data, size) && !duplicateTags(data, size) && !faxWithoutLeadingCode(tif, data, size) &&
      jpegSegmentsComparable(tif, data, size)) {
    ref.raster.assign(size_t{ref.width} * ref.height, 0);
    ok = TIFFReadRGBAImageOriented(tif, ref.width, ref.height, ref.raster.data(), ORIENTATION_TOPLEFT, 1) == 1;
  }
  TIFFClose(tif);
  return ok && !libtiffComplained;
}

// The module's pixel (x, y), y counted from the top, as 0xRRGGBB.
uint32_t modulePixel(const BitmapInfoHeader& header, const RgbQuad* colours, const uint8_t* bits, uint32_t x,
                     uint32_t y) {
  const uint8_t* row = bits + fuzzing::rowBytes(header) * (static_cast<uint32_t>(header.biHeight) - 1 - y);
  if (header.biBitCount == 24) {
    const uint8_t* p = row + 3 * x;
    return uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
  }
  const unsigned depth = header.biBitCount;
  const unsigned perByte = 8 / depth;
  const unsigned shift = 8 - depth * (x % perByte + 1);
  const unsigned index = (row[x / perByte] >> shift) & ((1u << depth) - 1);
  const RgbQuad& c = colours[index];
  return uint32_t{c.rgbRed} << 16 | uint32_t{c.rgbGreen} << 8 | c.rgbBlue;
}

void compare(const Reference& ref, uint16_t infoHandle, uint16_t bitsHandle) {
  const BitmapInfoHeader header = fuzzing::infoHeader(infoHandle);
  fuzzing::require(static_cast<uint32_t>(header.biWidth) == ref.width &&
                       static_cast<uint32_t>(header.biHeight) == ref.height,
                   "same picture size as libtiff");
  const auto* info = static_cast<const uint8_t*>(GlobalLock(infoHandle));
  const auto* bits = static_cast<const uint8_t*>(GlobalLock(bitsHandle));
  fuzzing::require(info != nullptr && bits != nullptr, "blocks lock");
  const auto* colours = reinterpret_cast<const RgbQuad*>(info + sizeof(BitmapInfoHeader));
  const bool jpeg = ref.compression == COMPRESSION_JPEG;
  const int tolerance = ref.bits == 16 ? 1 : 0;
  double squares = 0;
  uint64_t samples = 0;
  for (uint32_t y = 0; y < ref.height && ref.compression != COMPRESSION_OJPEG; ++y) {
    for (uint32_t x = 0; x < ref.width; ++x) {
      const uint32_t r = ref.raster[size_t{y} * ref.width + x];
      if (TIFFGetA(r) != 255)
        continue;
      const uint32_t m = modulePixel(header, colours, bits, x, y);
      const int theirs[3] = {static_cast<int>(TIFFGetR(r)), static_cast<int>(TIFFGetG(r)),
                             static_cast<int>(TIFFGetB(r))};
      const int ours[3] = {static_cast<int>(m >> 16 & 255), static_cast<int>(m >> 8 & 255),
                           static_cast<int>(m & 255)};
      for (int c = 0; c < 3; ++c) {
        const int d = ours[c] - theirs[c];
        if (jpeg) {
          if (ref.subsampledChroma && (x + 1 == ref.width || y + 1 == ref.height))
            continue;
          squares += double(d) * d;
          ++samples;
        } else if (std::abs(d) > tolerance) {
          std::fprintf(stderr, "pixel (%u, %u): module %06X, libtiff %06X\n", x, y, m, r & 0xFFFFFF);
          fuzzing::require(false, "same pixels as libtiff");
        }
      }
    }
  }
  if (jpeg && samples != 0 && squares != 0) {
    const double psnr = 10 * std::log10(255.0 * 255.0 * double(samples) / squares);
    if (psnr < 40)
      std::fprintf(stderr, "JPEG-compressed picture: PSNR %.2f dB against libtiff\n", psnr);
    fuzzing::require(psnr >= 40, "JPEG-compressed pixels close to libtiff's");
  }
  GlobalUnlock(infoHandle);
  GlobalUnlock(bitsHandle);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  getPicture = reinterpret_cast<GetPictureFunction>(fuzzing::loadExport("GETPICTURE"));
  PlatformSetAllocationLimit(64u << 20);
  TIFFSetErrorHandler(quiet);
  TIFFSetWarningHandler(quiet);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > INT32_MAX)
    return 0;
  const uint32_t live = PlatformLiveBlocks();
  uint16_t infoHandle = 0, bitsHandle = 0;
  const int16_t result = fuzzing::pictureOverMemory(getPicture, data, size, infoHandle, bitsHandle, nullptr);
  Reference ref;
  const bool referenceOk = decodeReference(data, size, ref);
  if (result == ResultOk && referenceOk) {
    ++counts.compared;
    compare(ref, infoHandle, bitsHandle);
  } else if (referenceOk) {
    ++counts.moduleRejects;
  } else if (result == ResultOk) {
    ++counts.referenceRejects;
  }
  if (result == ResultOk)
    fuzzing::freeBlocks(infoHandle, bitsHandle);
  else
    fuzzing::require(infoHandle == 0 && bitsHandle == 0, "no block after a failure");
  fuzzing::require(PlatformLiveBlocks() == live, "no block left behind");
  return 0;
}
