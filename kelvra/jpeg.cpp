// JPEG compression (6): the quantisation and Huffman tables come from the
// JPEG tags, each strip or tile holds bare entropy-coded data, and the JPEG
// decoder of Mosket, in its TIFF variant, writes each segment's rectangle of
// the picture straight into the pixel block.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "picture.h"

namespace kelvra {
namespace {

// The colour tables of photometric 6: made once, on first use, and kept
// while the module is loaded; call_once makes them safe to meet from two
// threads decoding at once.
struct ColourTables {
  int16_t crToRed[256];
  int16_t cbToBlue[256];
  int32_t crToGreen[256];
  int32_t cbToGreen[256];
};
ColourTables colourTables;
std::once_flag colourTablesMade;

const ColourTables& moduleColourTables() {
  std::call_once(colourTablesMade, [] {
    jpeg::buildColourTables(colourTables.crToRed, colourTables.cbToBlue, colourTables.crToGreen,
                            colourTables.cbToGreen);
  });
  return colourTables;
}

void recordError(jpeg::JpegDecoder& d, int16_t error) {
  if (d.error == 0) d.error = error;
}

template <class T>
T* tableSlot(jpeg::JpegDecoder& d, T*& slot) {
  if (slot == nullptr) slot = static_cast<T*>(d.pool->allocate(sizeof(T)));
  if (slot == nullptr) recordError(d, ResultNoMemory);
  return slot;
}

// The pool of a segment's working rows, swapped in for the decode and
// released after it, so that the rows of one segment are not kept while the
// next is decoded; the tables stay in the decoder's own pool.
class SegmentPool {
 public:
  explicit SegmentPool(jpeg::JpegDecoder& d) : d_(d), tables_(d.pool) { d.pool = frame::BlockPool::create(); }
  ~SegmentPool() {
    frame::BlockPool::releaseAll(d_.pool);
    d_.pool = tables_;
  }
  bool made() const { return d_.pool != nullptr && d_.pool->bytesLeft >= 0; }

 private:
  jpeg::JpegDecoder& d_;
  frame::BlockPool* tables_;
};

}  // namespace

jpeg::JpegDecoder* jpegDecoderOf(TiffDecoder& tiff) {
  if (tiff.jpegDecoder != nullptr) return tiff.jpegDecoder;
  // The pool hands out multiples of 4 bytes; the record wants pointer
  // alignment.
  constexpr uintptr_t align = alignof(jpeg::JpegDecoder);
  void* p = tiff.pool->allocate(sizeof(jpeg::JpegDecoder) + align);
  if (p == nullptr) {
    tiff.outOfMemory = true;
    return nullptr;
  }
  const auto at = (reinterpret_cast<uintptr_t>(p) + align - 1) & ~(align - 1);
  auto* d = new (reinterpret_cast<void*>(at)) jpeg::JpegDecoder();
  tiff.jpegDecoder = d;
  if (jpeg::createDecoder(*d, tiff.stream) != ResultOk) {
    tiff.outOfMemory = true;
    d->error = ResultNoMemory;
  }
  d->reportBadCode = false;
  d->tiffSegment = true;
  return d;
}

void readJpegTables(TiffDecoder& tiff, const IfdEntry& entry) {
  jpeg::JpegDecoder* d = jpegDecoderOf(tiff);
  if (d == nullptr || d->pool == nullptr) return;
  const TagArray offsets = tagArray(tiff, entry);
  frame::InputStream& in = *tiff.stream;
  for (uint32_t k = 0; k < offsets.count && d->error == 0; ++k) {
    if (k >= 4) {
      recordError(*d, ResultBrokenData);
      break;
    }
    in.seek(static_cast<int32_t>(static_cast<uint32_t>(tiff.basePosition) + static_cast<uint32_t>(offsets.values[k])),
            0);
    if (entry.tag == kTagJpegQTables) {
      jpeg::QuantTable* q = tableSlot(*d, d->quantTables[k]);
      if (q == nullptr) break;
      for (uint16_t& factor : q->factors) factor = in.readByte();
    } else {
      jpeg::HuffmanTable* h = tableSlot(*d, entry.tag == kTagJpegDcTables ? d->dcTables[k] : d->acTables[k]);
      if (h == nullptr) break;
      h->counts[0] = 0;
      int sum = 0;
      for (int l = 1; l <= 16; ++l) sum += h->counts[l] = in.readByte();
      if (sum > 256) {
        recordError(*d, ResultBrokenData);
        break;
      }
      in.read(h->values, static_cast<uint16_t>(sum));
      std::memset(h->values + sum, 0, 256 - static_cast<size_t>(sum));
    }
    // A table that is not wholly in the data is as broken as a bad count.
    if (in.status != 0) recordError(*d, ResultBrokenData);
  }
  in.seek(entry.valuePosition + 4, 0);
}

int16_t writeJpegSegment(SegmentContext& c, uint32_t index, uint32_t x, uint32_t y, uint32_t rows,
                         const frame::Progress& progress) {
  TiffDecoder& t = *c.tiff;
  const Layout& l = *c.layout;
  jpeg::JpegDecoder* d = t.jpegDecoder;
  if (d == nullptr) return ResultBrokenData;
  if (d->error != 0) return d->error;
  const uint32_t samples = l.samples;
  // The frame's dimensions are 16-bit; more than four components is no
  // frame the decoder accepts. A strip height beyond them (RowsPerStrip
  // 2^32 - 1 for one strip) is cut: no picture has more rows.
  if (samples > 4 || l.segmentWidth > 0xFFFF) return ResultUnknownFormat;
  const uint32_t frameHeight = std::min<uint32_t>(l.segmentHeight, 0xFFFF);

  // The frame of the segment.
  if (d->components == nullptr) {
    d->components = static_cast<jpeg::JpegComponent*>(
        d->pool->allocateZeroed(static_cast<uint16_t>(samples), sizeof(jpeg::JpegComponent)));
    if (d->components == nullptr) return ResultNoMemory;
  }
  d->colourInterpretation = t.photometric;
  d->imageWidth = static_cast<int32_t>(l.segmentWidth);
  d->imageHeight = static_cast<int32_t>(frameHeight);
  d->componentCount = d->scanComponentCount = static_cast<uint16_t>(samples);
  uint16_t h = 1, v = 1;
  if (t.photometric == kPhotometricYCbCr && t.ycbcrSubsampling.values != nullptr) {
    // Factors outside 1 to 4 (or a second value missing) are refused by
    // checkFrame as broken.
    const TagArray& s = t.ycbcrSubsampling;
    auto factor = [](int32_t f) { return static_cast<uint16_t>(f >= 1 && f <= 4 ? f : 0); };
    h = factor(s.values[0]);
    v = s.count >= 2 ? factor(s.values[1]) : 0;
  }
  for (uint32_t i = 0; i < samples; ++i) {
    jpeg::JpegComponent& comp = d->components[i];
    comp = jpeg::JpegComponent{};
    comp.id = comp.index = comp.quantTable = comp.dcTable = comp.acTable = static_cast<uint16_t>(i);
    comp.h = comp.v = 1;
    if (i == 0 || i == 3) {
      comp.h = h;
      comp.v = v;
    }
    d->scanComponents[i] = &comp;
  }
  if (t.photometric == kPhotometricYCbCr) {
    const ColourTables& tables = moduleColourTables();
    d->crToRed = tables.crToRed;
    d->cbToBlue = tables.cbToBlue;
    d->crToGreen = tables.crToGreen;
    d->cbToGreen = tables.cbToGreen;
  }

  // The entropy-coded data from the segment's first byte.
  frame::InputStream& in = *t.stream;
  in.seek(t.offsets.values[index], 0);
  if (in.status != 0) return ResultBrokenData;
  d->bits.attach(&in);

  // The segment's rectangle of the bottom-up picture.
  const uint32_t p = t.photometric == kPhotometricBlackIsZero ? 1 : 3;
  const uint32_t outputWidth = std::min(l.segmentWidth, t.imageWidth - x);
  d->outputWidth = static_cast<int32_t>(outputWidth);
  d->outputRows = static_cast<int32_t>(rows);
  d->outputRow = c.pixels + static_cast<size_t>(t.imageLength - 1 - y) * l.stride + static_cast<size_t>(p) * x;
  d->outputRowStep = static_cast<int64_t>(l.stride) + static_cast<int64_t>(p) * outputWidth;

  jpeg::checkFrame(*d);
  if (d->error == 0) {
    SegmentPool rowPool(*d);
    if (!rowPool.made())
      d->error = ResultNoMemory;
    else
      jpeg::decodePicture(*d, 8, progress);
    // The next segment must not read this one's rows.
    for (jpeg::ScanRows& r : d->rows) r = jpeg::ScanRows{};
    d->neutralRow = nullptr;
    d->upsampleSums = nullptr;
    d->rangeLimit = nullptr;
  }
  return d->error;
}

}  // namespace kelvra
