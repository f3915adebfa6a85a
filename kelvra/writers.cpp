// The segment writers. Each segment row is decoded into the context's row
// as far as the picture's right edge; its bytes beyond the edge are read
// and dropped. Rows go into the bottom-up pixel block.
#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "fax.h"
#include "lzw.h"
#include "picture.h"
#include "predictor.h"
#include "segmentcodecs.h"
#include "ycbcr.h"

namespace kelvra {
namespace {

// The same for 16-bit samples in the file's byte order; `count` samples.
void undoPredictor16(uint8_t* row, uint32_t count, uint32_t distance, bool bigEndian) {
  const int high = bigEndian ? 0 : 1;
  for (uint32_t i = distance; i < count; ++i) {
    uint8_t* v = row + 2 * i;
    const uint8_t* w = row + 2 * (i - distance);
    const unsigned sum = (v[high] << 8 | v[1 - high]) + (w[high] << 8 | w[1 - high]);
    v[high] = static_cast<uint8_t>(sum >> 8);
    v[1 - high] = static_cast<uint8_t>(sum);
  }
}

// Red, green, blue pixels stored as blue, green, red with SSSE3 where the
// processor has it: sixteen at a time as three 16-byte words, each output
// word gathered from the input words its bytes come from; then four at a
// time (each 16-byte load and store reaching 4 bytes past the pixels done,
// so it stops 6 pixels before the end); the rest one at a time.
struct SwapOrders {
  // [output word][input word]; -1 (high bit set) gives a zero byte.
  int8_t order[3][3][16];
};
constexpr SwapOrders makeSwapOrders() {
  SwapOrders o{};
  for (int j = 0; j < 48; ++j) {
    const int from = 3 * (j / 3) + 2 - j % 3;
    for (int w = 0; w < 3; ++w) o.order[j / 16][w][j % 16] = static_cast<int8_t>(from / 16 == w ? from % 16 : -1);
  }
  return o;
}
constexpr SwapOrders kSwapOrders = makeSwapOrders();

__attribute__((target("ssse3"))) uint32_t swapRgbSsse3(const uint8_t* in, uint8_t* out, uint32_t n) {
  const auto order = [](int word, int from) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSwapOrders.order[word][from]));
  };
  const __m128i o0a = order(0, 0), o0b = order(0, 1);
  const __m128i o1a = order(1, 0), o1b = order(1, 1), o1c = order(1, 2);
  const __m128i o2b = order(2, 1), o2c = order(2, 2);
  uint32_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const auto* from = reinterpret_cast<const __m128i*>(in + 3 * i);
    const __m128i a = _mm_loadu_si128(from), b = _mm_loadu_si128(from + 1), c = _mm_loadu_si128(from + 2);
    auto* to = reinterpret_cast<__m128i*>(out + 3 * i);
    _mm_storeu_si128(to, _mm_or_si128(_mm_shuffle_epi8(a, o0a), _mm_shuffle_epi8(b, o0b)));
    _mm_storeu_si128(to + 1, _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, o1a), _mm_shuffle_epi8(b, o1b)),
                                          _mm_shuffle_epi8(c, o1c)));
    _mm_storeu_si128(to + 2, _mm_or_si128(_mm_shuffle_epi8(b, o2b), _mm_shuffle_epi8(c, o2c)));
  }
  const __m128i four = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 12, 13, 14, 15);
  for (; i + 6 <= n; i += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 3 * i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * i), _mm_shuffle_epi8(v, four));
  }
  return i;
}

void swapRgb(const uint8_t* in, uint8_t* out, uint32_t n) {
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
  uint32_t i = ssse3 ? swapRgbSsse3(in, out, n) : 0;
  for (; i < n; ++i) {
    out[3 * i] = in[3 * i + 2];
    out[3 * i + 1] = in[3 * i + 1];
    out[3 * i + 2] = in[3 * i];
  }
}

uint8_t* pictureRow(const SegmentContext& c, uint32_t y) {
  return c.pixels + static_cast<size_t>(c.tiff->imageLength - 1 - y) * c.layout->stride;
}

// One stored segment row: its first `visible` bytes (as far as the
// picture's right edge) into c.row, the rest of its `rowBytes` dropped, the
// predictor undone over `perPixel` samples a pixel, and 16-bit samples cut to
// their most significant byte. The bytes to use; as many as `visible`, or
// half as many for 16-bit samples.
const uint8_t* takeRow(SegmentContext& c, ByteSource& source, uint32_t visible, uint32_t rowBytes,
                       uint32_t perPixel) {
  const Layout& l = *c.layout;
  const uint8_t* in = l.predictor || l.wide ? nullptr : source.take(visible);
  if (in == nullptr) {
    source.read(c.row, visible);
    in = c.row;
  }
  source.skip(rowBytes - visible);
  if (l.wide) {
    const uint32_t count = visible / 2;
    if (l.predictor) undoPredictor16(c.row, count, perPixel, c.tiff->bigEndian);
    const int high = c.tiff->bigEndian ? 0 : 1;
    for (uint32_t i = 0; i < count; ++i) c.row[i] = c.row[2 * i + high];
  } else if (l.predictor) {
    undoPredictor(c.row, visible, perPixel);
  }
  return in;
}

// Between rows of a picture of one segment: the progress call, every 16
// rows and at the end; true when the caller asks to stop.
bool rowsCancelled(const SegmentContext& c, uint32_t row, uint32_t rows) {
  if (c.rowProgress == nullptr || (row % 16 != 0 && row != rows)) return false;
  return c.rowProgress->report(static_cast<int16_t>(row), static_cast<int16_t>(rows));
}

// (255 - ink) x (255 - K) / 255, as libtiff's RGBA reader makes it.
inline uint8_t withBlack(uint8_t inverted, uint8_t k) {
  return static_cast<uint8_t>(inverted * (255 - k) / 255);
}

// One sample of 1 to 16 bits a pixel, or one plane of a planar colour
// picture (every third byte, planes 0, 1, 2 on red, green and blue; a
// fourth, K, darkens all three).
int16_t writeSamples(SegmentContext& c, ByteSource& source, uint32_t x, uint32_t y, uint32_t rows,
                     uint32_t plane) {
  const TiffDecoder& t = *c.tiff;
  const Layout& l = *c.layout;
  const uint64_t b = l.sampleBits;
  const uint64_t inRow = (b * l.segmentWidth + 7) / 8;
  const uint64_t startByte = (b * x + 7) / 8;
  const uint64_t pictureBytes = (b * t.imageWidth + 7) / 8;
  const auto visible = static_cast<uint32_t>(startByte < pictureBytes ? std::min(inRow, pictureBytes - startByte) : 0);
  const uint32_t store = l.wide ? visible / 2 : visible;
  const uint64_t outStart = l.wide ? startByte / 2 : startByte;
  const bool planar = l.planes > 1;
  const bool black = plane == 3;
  const size_t first = black ? static_cast<size_t>(outStart) * 3
                       : planar ? static_cast<size_t>(outStart) * 3 + 2 - plane
                                : static_cast<size_t>(outStart);
  for (uint32_t r = 0; r < rows; ++r) {
    if (rowsCancelled(c, r, rows)) return ResultCancelled;
    const uint8_t* row = takeRow(c, source, visible, static_cast<uint32_t>(inRow), 1);
    uint8_t* out = pictureRow(c, y + r) + first;
    if (black) {
      for (uint32_t i = 0; i < store; ++i, out += 3)
        for (int k = 0; k < 3; ++k) out[k] = withBlack(out[k], row[i]);
    } else if (t.photometric == kPhotometricSeparated && planar) {
      for (uint32_t i = 0; i < store; ++i) out[3 * i] = static_cast<uint8_t>(255 - row[i]);
    } else if (planar) {
      for (uint32_t i = 0; i < store; ++i) out[3 * i] = row[i];
    } else if (t.photometric == kPhotometricSeparated) {
      for (uint32_t i = 0; i < store; ++i) out[i] = static_cast<uint8_t>(255 - row[i]);
    } else {
      std::memcpy(out, row, store);
    }
    if (source.readStatus() != 0) return ResultReadError;
  }
  return rowsCancelled(c, rows, rows) ? ResultCancelled : ResultOk;
}

// One 16-bit sample a pixel in an RGB picture, in the file's byte order,
// spread over three bytes: bits 0-4, 10-14 and 5-9 each widened to 8 bits.
int16_t writePacked555(SegmentContext& c, ByteSource& source, uint32_t x, uint32_t y, uint32_t rows) {
  const TiffDecoder& t = *c.tiff;
  const Layout& l = *c.layout;
  const uint32_t visible = std::min(l.segmentWidth, t.imageWidth - x);
  const uint64_t dropped = 2ull * (l.segmentWidth - visible);
  for (uint32_t r = 0; r < rows; ++r) {
    if (rowsCancelled(c, r, rows)) return ResultCancelled;
    source.read(c.row, 2 * visible);
    source.skip(dropped);
    uint8_t* out = pictureRow(c, y + r) + 3 * static_cast<size_t>(x);
    const uint8_t* in = c.row;
    for (uint32_t i = 0; i < visible; ++i, in += 2, out += 3) {
      const unsigned v = t.bigEndian ? in[0] << 8 | in[1] : in[1] << 8 | in[0];
      out[0] = static_cast<uint8_t>((v & 31) << 3 | (v >> 2 & 7));
      out[1] = static_cast<uint8_t>((v >> 10 & 31) << 3 | (v >> 12 & 7));
      out[2] = static_cast<uint8_t>((v >> 5 & 31) << 3 | (v >> 7 & 7));
    }
    if (source.readStatus() != 0) return ResultReadError;
  }
  return rowsCancelled(c, rows, rows) ? ResultCancelled : ResultOk;
}

// Chunky colour pixels of three or more samples; samples past the third
// (past the fourth, K, of CMYK) are read and dropped. A plain source that
// runs out ends the segment, and the picture goes on.
int16_t writeChunky(SegmentContext& c, ByteSource& source, uint32_t x, uint32_t y, uint32_t rows) {
  const TiffDecoder& t = *c.tiff;
  const Layout& l = *c.layout;
  const uint32_t spp = l.samples;
  const uint32_t bytes = l.wide ? 2 : 1;
  const uint32_t visible = std::min(l.segmentWidth, t.imageWidth - x);
  for (uint32_t r = 0; r < rows; ++r) {
    if (rowsCancelled(c, r, rows)) return ResultCancelled;
    const uint8_t* in = takeRow(c, source, visible * spp * bytes, l.segmentRowBytes, spp);
    uint8_t* out = pictureRow(c, y + r) + 3 * static_cast<size_t>(x);
    switch (t.photometric) {
      case kPhotometricRgb:
        if (spp == 3) {
          swapRgb(in, out, visible);
          break;
        }
        for (uint32_t i = 0; i < visible; ++i, in += spp, out += 3) {
          out[0] = in[2];
          out[1] = in[1];
          out[2] = in[0];
        }
        break;
      case kPhotometricSeparated:
        for (uint32_t i = 0; i < visible; ++i, in += spp, out += 3) {
          const uint8_t k = l.black ? in[3] : 0;
          out[0] = withBlack(static_cast<uint8_t>(255 - in[2]), k);
          out[1] = withBlack(static_cast<uint8_t>(255 - in[1]), k);
          out[2] = withBlack(static_cast<uint8_t>(255 - in[0]), k);
        }
        break;
      default:  // YCbCr
        for (uint32_t i = 0; i < visible; ++i, in += spp, out += 3) c.ycc->convert(in[0], in[1], in[2], out);
        break;
    }
    if (source.readStatus() != 0) break;
  }
  return rowsCancelled(c, rows, rows) ? ResultCancelled : ResultOk;
}

// Chunky YCbCr with subsampling h x v: each block row covers v picture rows
// as blocks of h x v lumas (row by row) followed by one Cb and one Cr.
int16_t writeYCbCrBlocks(SegmentContext& c, ByteSource& source, uint32_t x, uint32_t y, uint32_t rows) {
  const TiffDecoder& t = *c.tiff;
  const Layout& l = *c.layout;
  const uint32_t h = l.subsampleH, v = l.subsampleV, lumas = h * v;
  const uint32_t visible = std::min(l.segmentWidth, t.imageWidth - x);
  const uint32_t blocks = (visible + h - 1) / h;
  const uint32_t blockRows = (rows + v - 1) / v;
  for (uint32_t br = 0; br < blockRows; ++br) {
    if (rowsCancelled(c, br * v, blockRows * v)) return ResultCancelled;
    source.read(c.row, l.segmentRowBytes);
    for (uint32_t j = 0; j < v && br * v + j < rows; ++j) {
      uint8_t* out = pictureRow(c, y + br * v + j) + 3 * static_cast<size_t>(x);
      for (uint32_t b = 0; b < blocks; ++b) {
        const uint8_t* block = c.row + static_cast<size_t>(b) * (lumas + 2);
        for (uint32_t i = 0; i < h && b * h + i < visible; ++i)
          c.ycc->convert(block[j * h + i], block[lumas], block[lumas + 1], out + 3 * (b * h + i));
      }
    }
  }
  return rowsCancelled(c, blockRows * v, blockRows * v) ? ResultCancelled : ResultOk;
}

template <class T>
T* poolObject(frame::BlockPool* pool) {
  // The pool hands out multiples of 4 bytes; objects want their alignment.
  void* p = pool->allocate(sizeof(T) + alignof(T));
  if (p == nullptr) return nullptr;
  const auto at = (reinterpret_cast<uintptr_t>(p) + alignof(T) - 1) & ~(uintptr_t{alignof(T)} - 1);
  return new (reinterpret_cast<void*>(at)) T();
}

// Decodes a segment that is not read byte by byte (PackBits, Deflate, the
// pre-standard LZW) into the context's segment buffer: `size` bytes.
int16_t decodeWhole(SegmentContext& c, uint32_t index, uint32_t size, bool compatLzw) {
  TiffDecoder& t = *c.tiff;
  frame::InputStream& in = *t.stream;
  if (c.segment == nullptr) {
    c.segment = static_cast<uint8_t*>(t.pool->allocate(c.layout->segmentBytes + 1 + kInflateSlack));
    if (c.segment == nullptr) return ResultNoMemory;
  }
  const bool reverse = c.layout->reverseBits;
  // Without a byte count (or with one of 0) the data may run to the end.
  const TagArray& counts = t.byteCounts;
  uint64_t stored = UINT64_MAX;
  if (counts.values != nullptr && index < counts.count && counts.values[index] != 0)
    stored = static_cast<uint32_t>(counts.values[index]);
  if (compatLzw) {
    if (c.compatLzw == nullptr && (c.compatLzw = poolObject<CompatLzwTable>(t.pool)) == nullptr)
      return ResultNoMemory;
    return decodeCompatLzw(in, stored, reverse, *c.compatLzw, c.segment, size);
  }
  if (t.compression == kCompressionPackBits) return unpackBits(in, stored, reverse, c.segment, size);
  if (c.deflate == nullptr && (c.deflate = poolObject<DeflateState>(t.pool)) == nullptr) return ResultNoMemory;
  return inflateSegment(in, stored, reverse, *c.deflate, c.segment, size);
}

}  // namespace

void convertPlanarYCbCr(SegmentContext& c) {
  const TiffDecoder& t = *c.tiff;
  for (uint32_t y = 0; y < t.imageLength; ++y) {
    uint8_t* p = pictureRow(c, y);
    for (uint32_t x = 0; x < t.imageWidth; ++x, p += 3) c.ycc->convert(p[2], p[1], p[0], p);
  }
}

int16_t writeSegment(SegmentContext& c, uint32_t index, uint32_t x, uint32_t y, uint32_t rows,
                     uint32_t plane) {
  TiffDecoder& t = *c.tiff;
  const Layout& l = *c.layout;
  frame::InputStream& in = *t.stream;
  const int32_t offset = t.offsets.values[index];
  in.seek(offset, 0);
  if (in.status != 0) return ResultBrokenData;
  bool compatLzw = false;
  if (t.compression == kCompressionLzw) {
    uint8_t first = in.readByte(), second = in.readByte();
    if (l.reverseBits) first = kReversedBits.table[first], second = kReversedBits.table[second];
    compatLzw = isCompatLzw(first, second);
    in.seek(offset, 0);
  }
  PlainSource plain(in, l.reverseBits && t.compression == kCompressionNone);
  ByteSource* source = &plain;
  BufferSource buffered(nullptr, 0);
  if (l.coding == SegmentCoding::Buffered || compatLzw) {
    // The stored rows of this segment: a tile is always whole, the last
    // strip may be short.
    const uint32_t storedRows = l.tiled ? l.segmentHeight : rows;
    const uint32_t rowUnits = l.kind == PixelKind::YCbCrBlocks ? (storedRows + l.subsampleV - 1) / l.subsampleV : storedRows;
    const uint32_t size = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{rowUnits} * l.segmentRowBytes, l.segmentBytes));
    const int16_t result = decodeWhole(c, index, size, compatLzw);
    if (result != ResultOk) return result;
    buffered = BufferSource(c.segment, size);
    source = &buffered;
  } else if (t.compression == kCompressionLzw) {
    c.lzw->start(in, l.reverseBits);
    source = c.lzw;
  }
  if (c.fax != nullptr) {
    // A segment that could not be decoded says why, whatever it ended with.
    c.fax->start(in, l.reverseBits);
    const int16_t result = writeSamples(c, *c.fax, x, y, rows, plane);
    return c.fax->readStatus() != 0 ? c.fax->readStatus() : result;
  }
  switch (l.kind) {
    case PixelKind::Samples: return writeSamples(c, *source, x, y, rows, plane);
    case PixelKind::Packed555: return writePacked555(c, *source, x, y, rows);
    case PixelKind::ChunkyColour: return writeChunky(c, *source, x, y, rows);
    case PixelKind::YCbCrBlocks: return writeYCbCrBlocks(c, *source, x, y, rows);
  }
  return ResultUnknownFormat;
}

}  // namespace kelvra
