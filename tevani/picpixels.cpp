// The pixel bit stream of PIC: run lengths, the colour cache, chains, and
// the three decoders that write the pixel block top row first.
//
// Chains are resolved in the pixel block itself, ahead of the decoder: a
// 24-bit chain paints its colour (every colour has bit 0 of its blue byte
// set, so a painted pixel is never all zero), an 8-bit or type 33 chain
// leaves a one-byte mark 128 - f that names the chain's previous position
// (f bytes sideways in the row above, or two rows above in type 33). The
// block is zero-filled so that an untouched place reads as 0. Chain steps
// whose target lies outside the block's rows are dropped (the chain goes on
// reading its steps), and a mark whose source lies outside leaves the value
// as it was.
#include <cstring>

#include "pic.h"

namespace tevani {
namespace {

// A run of 2^j + v - 1 pixels with j up to this many bits is read as such;
// longer runs are longer than any picture (65,535 x 131,070 pixels), so
// their last pixel is never reached and nothing after them is read.
constexpr int kLongestRunBits = 40;
constexpr uint64_t kEndlessRun = ~uint64_t{0};

uint64_t readRunLength(frame::BitStream& in) {
  int j = 1;
  while (in.readBit() != 0) {
    if (++j > kLongestRunBits)
      return kEndlessRun;
  }
  uint64_t v;
  if (j > 24) {
    v = uint64_t{in.readBits(j - 24)} << 24;
    v |= in.readBits(24);
  } else {
    v = in.readBits(j);
  }
  return (uint64_t{1} << j) + v - 1;
}

// 128 slots in a ring of most recent use; `head` is the slot used last and
// next[head] the one used least recently. The data names slots by number.
struct ColourCache {
  uint32_t color[128];
  uint8_t previous[128];
  uint8_t next[128];
  uint8_t head;

  ColourCache() {
    for (int i = 0; i < 128; ++i) {
      color[i] = 1;
      next[i] = static_cast<uint8_t>((i + 1) & 127);
      previous[i] = static_cast<uint8_t>((i + 127) & 127);
    }
    head = 0;
  }

  uint32_t hit(uint8_t k) {
    if (k != head) {
      next[previous[k]] = next[k];
      previous[next[k]] = previous[k];
      const uint8_t after = next[head];
      next[head] = k;
      previous[k] = head;
      next[k] = after;
      previous[after] = k;
      head = k;
    }
    return color[k];
  }

  uint32_t store(uint32_t value) {
    head = next[head];
    color[head] = value;
    return value;
  }
};

uint32_t readLiteral24(const PicHeader& pic, frame::BitStream& in) {
  uint32_t red = 0, green = 0, blue = 0;
  if (pic.type == 3) {
    red = in.readBits(5) << 3;
    green = in.readBits(5) << 3;
    blue = in.readBits(5) << 3;
  } else if (pic.type == 17) {
    green = in.readBits(6) << 2;
    red = in.readBits(5) << 3;
    blue = in.readBits(5) << 3;
  } else if (pic.depth == 12) {
    green = in.readBits(4) << 4;
    red = in.readBits(4) << 4;
    blue = in.readBits(4) << 4;
  } else if (pic.depth == 15 || pic.depth == 16) {
    green = in.readBits(5) << 3;
    red = in.readBits(5) << 3;
    blue = in.readBits(5) << 3;
    if (pic.depth == 16)
      in.readBit();
  } else if (pic.depth == 24) {
    green = in.readBits(8);
    red = in.readBits(8);
    blue = in.readBits(8);
  }
  return (blue | 1) | green << 8 | red << 16;
}

// A cache hit (1 and a 7-bit slot) or a literal (0 and its bits).
uint32_t readCached(ColourCache& cache, frame::BitStream& in, const PicHeader& pic, bool code33) {
  if (in.readBit() != 0)
    return cache.hit(static_cast<uint8_t>(in.readBits(7)));
  return cache.store(code33 ? in.readBits(16) : readLiteral24(pic, in));
}

// One chain step in units of `unit` bytes sideways: 0 1 left, 1 0 straight,
// 1 1 right, 0 0 1 1 two right, 0 0 1 0 two left; 0 0 0 ends the chain.
bool readStep(frame::BitStream& in, int* step) {
  switch (in.readBits(2)) {
    case 1:
      *step = -1;
      return true;
    case 2:
      *step = 0;
      return true;
    case 3:
      *step = 1;
      return true;
    default:
      if (in.readBit() == 0)
        return false;
      *step = in.readBit() != 0 ? 2 : -2;
      return true;
  }
}

// The progress callback takes 16-bit counts; taller pictures are reported
// in proportion.
bool report(const frame::Progress& progress, uint32_t done, uint32_t total) {
  if (total > 0x7FFF) {
    done = static_cast<uint32_t>(uint64_t{done} * 0x7FFF / total);
    total = 0x7FFF;
  }
  return progress.report(static_cast<int16_t>(done), static_cast<int16_t>(total));
}

// What the three decoders share: the block, the walk over the rows top
// first, progress and cancellation.
class RowWalk {
 public:
  RowWalk(PicHeader& pic, uint32_t rowSize, uint32_t cellsPerRow, const frame::Progress& progress)
      : pic_(pic),
        rowSize_(rowSize),
        cells_(cellsPerRow),
        progress_(progress),
        rowsBytes_(int64_t{rowSize} * pic.outHeight),
        rowStart_(int64_t{rowSize} * (pic.outHeight - 1)) {}

  int64_t rowsBytes() const { return rowsBytes_; }
  int64_t rowStart() const { return rowStart_; }
  uint32_t cell() const { return cell_; }

  // Counts one cell; false once the picture is done or cancelled.
  bool advance() {
    if (++cell_ < cells_)
      return true;
    cell_ = 0;
    if (++rows_ == pic_.outHeight)
      return false;
    rowStart_ -= rowSize_;
    if (rows_ % 16 == 0 && report(progress_, rows_, pic_.outHeight)) {
      pic_.cancelled = 1;
      return false;
    }
    return true;
  }

 private:
  PicHeader& pic_;
  const uint32_t rowSize_;
  const uint32_t cells_;
  const frame::Progress& progress_;
  const int64_t rowsBytes_;
  int64_t rowStart_;
  uint32_t rows_ = 0;
  uint32_t cell_ = 0;
};

void drawChain24(frame::BitStream& in,
                 uint8_t* bits,
                 int64_t rowsBytes,
                 uint32_t rowSize,
                 int64_t p,
                 uint32_t c) {
  int step;
  while (readStep(in, &step)) {
    p += 3 * step - int64_t{rowSize};
    if (p >= 0 && p + 3 <= rowsBytes) {
      bits[p] = static_cast<uint8_t>(c);
      bits[p + 1] = static_cast<uint8_t>(c >> 8);
      bits[p + 2] = static_cast<uint8_t>(c >> 16);
    }
  }
}

// `unit` bytes a sideways step, `down` bytes a step down.
void markChain(frame::BitStream& in,
               uint8_t* bits,
               int64_t rowsBytes,
               int64_t down,
               int unit,
               int64_t p) {
  int step;
  while (readStep(in, &step)) {
    const int f = step * unit;
    p += f - down;
    if (p >= 0 && p < rowsBytes)
      bits[p] = static_cast<uint8_t>(128 - f);
  }
}

void decode24(PicHeader& pic,
              frame::BitStream& in,
              uint8_t* bits,
              uint32_t rowSize,
              ColourCache& cache,
              const frame::Progress& progress) {
  RowWalk walk(pic, rowSize, pic.outWidth, progress);
  uint32_t c = 1;
  for (;;) {
    for (uint64_t n = readRunLength(in); n > 0; --n) {
      const int64_t p = walk.rowStart() + 3 * int64_t{walk.cell()};
      uint8_t* px = bits + p;
      if (n == 1) {
        c = readCached(cache, in, pic, false);
        if (in.readBit() != 0)
          drawChain24(in, bits, walk.rowsBytes(), rowSize, p, c);
      }
      if (px[0] != 0) {
        c = px[0] | px[1] << 8 | px[2] << 16;  // painted by a chain
      } else {
        px[0] = static_cast<uint8_t>(c);
        px[1] = static_cast<uint8_t>(c >> 8);
        px[2] = static_cast<uint8_t>(c >> 16);
      }
      if (!walk.advance())
        return;
    }
  }
}

void decode8(PicHeader& pic,
             frame::BitStream& in,
             uint8_t* bits,
             uint32_t rowSize,
             const frame::Progress& progress) {
  RowWalk walk(pic, rowSize, pic.outWidth, progress);
  const int valueBits = indexBits(pic);
  uint8_t g = 0;
  for (;;) {
    for (uint64_t n = readRunLength(in); n > 0; --n) {
      const int64_t p = walk.rowStart() + walk.cell();
      if (n == 1) {
        g = static_cast<uint8_t>(in.readBits(valueBits));
        if (in.readBit() != 0)
          markChain(in, bits, walk.rowsBytes(), rowSize, 1, p);
      }
      if (bits[p] != 0) {
        const int64_t from = p + rowSize + (bits[p] - 128);
        if (from >= 0 && from < walk.rowsBytes())
          g = bits[from];
      }
      bits[p] = g;
      if (!walk.advance())
        return;
    }
  }
}

// Units of two bytes, each a 16-bit code for two pixels; chains go two rows
// a step. With an odd width the last byte of each row holds no unit and is
// left 0.
void decode33(PicHeader& pic,
              frame::BitStream& in,
              uint8_t* bits,
              uint32_t rowSize,
              ColourCache& cache,
              const frame::Progress& progress) {
  const uint32_t units = pic.outWidth / 2;
  if (units == 0)
    return;  // rows of one pixel hold no unit
  RowWalk walk(pic, rowSize, units, progress);
  const int64_t down = 2 * int64_t{rowSize};
  uint32_t g = 0;
  for (;;) {
    for (uint64_t n = readRunLength(in); n > 0; --n) {
      const int64_t p = walk.rowStart() + 2 * int64_t{walk.cell()};
      if (n == 1) {
        g = readCached(cache, in, pic, true);
        if (in.readBit() != 0)
          markChain(in, bits, walk.rowsBytes(), down, 2, p);
      }
      if (bits[p] != 0) {
        const int64_t from = p + down + (bits[p] - 128);
        if (from >= 0 && from + 2 <= walk.rowsBytes())
          g = bits[from] | bits[from + 1] << 8;
      }
      bits[p] = static_cast<uint8_t>(g);
      bits[p + 1] = static_cast<uint8_t>(g >> 8);
      if (walk.cell() + 1 == units && (pic.outWidth & 1) != 0)
        bits[p + 2] = 0;
      if (!walk.advance())
        return;
    }
  }
}

}  // namespace

int16_t decodePixels(PicHeader& pic,
                     frame::BitStream& in,
                     frame::PictureBlocks& out,
                     const frame::Progress& progress) {
  const PixelKind kind = pixelKind(pic);
  const uint32_t rowSize = frame::rowBytes(pic.outWidth, kind == PixelKind::Direct24 ? 24 : 8);
  const uint32_t size = rowSize == 0 ? 0 : frame::pixelBlockSize(rowSize, pic.outHeight);
  int16_t result;
  uint8_t* bits = out.createBits(size, GmemZeroInit, &result);
  if (bits == nullptr)
    return result;
  frame::WorkingRecord<ColourCache> cache;
  if (kind != PixelKind::Indexed8) {
    result = cache.create();
    if (result != ResultOk)
      return result;
  }

  report(progress, 0, pic.outHeight);
  switch (kind) {
    case PixelKind::Direct24:
      decode24(pic, in, bits, rowSize, *cache, progress);
      break;
    case PixelKind::Indexed8:
      decode8(pic, in, bits, rowSize, progress);
      break;
    case PixelKind::Type33:
      decode33(pic, in, bits, rowSize, *cache, progress);
      break;
  }
  out.unlockBits();
  if (pic.cancelled != 0)
    out.freeBits();
  report(progress, pic.outHeight, pic.outHeight);
  return pic.cancelled != 0 ? ResultCancelled : ResultOk;
}

}  // namespace tevani
