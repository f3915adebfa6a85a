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
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "pic.h"
#include "picbits.h"

namespace tevani {
namespace {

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

// A literal colour, by the header's type first and otherwise by its depth;
// at least 26 bits must be ready.
uint32_t readLiteral24(const PicHeader& pic, PicBits& in) {
  uint32_t red = 0, green = 0, blue = 0;
  if (pic.type == 3) {
    red = in.take(5) << 3;
    green = in.take(5) << 3;
    blue = in.take(5) << 3;
  } else if (pic.type == 17) {
    green = in.take(6) << 2;
    red = in.take(5) << 3;
    blue = in.take(5) << 3;
  } else if (pic.depth == 12) {
    green = in.take(4) << 4;
    red = in.take(4) << 4;
    blue = in.take(4) << 4;
  } else if (pic.depth == 15 || pic.depth == 16) {
    green = in.take(5) << 3;
    red = in.take(5) << 3;
    blue = in.take(5) << 3;
    if (pic.depth == 16)
      in.skip(1);
  } else if (pic.depth == 24) {
    green = in.take(8);
    red = in.take(8);
    blue = in.take(8);
  }
  return (blue | 1) | green << 8 | red << 16;
}

// A cache hit (1 and a 7-bit slot) or a literal (0 and its bits).
uint32_t readCached(ColourCache& cache, PicBits& in, const PicHeader& pic, bool code33) {
  in.fill();
  if (in.take(1) != 0)
    return cache.hit(static_cast<uint8_t>(in.take(7)));
  return cache.store(code33 ? in.take(16) : readLiteral24(pic, in));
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

// What the three decoders share: the walk over the rows top first, in
// spans of cells within one row, with progress and cancellation.
class Rows {
 public:
  Rows(PicHeader& pic, uint8_t* bits, uint32_t rowSize, uint32_t cellsPerRow,
       const frame::Progress& progress)
      : pic_(pic),
        rowSize_(rowSize),
        cells_(cellsPerRow),
        progress_(progress),
        row_(bits + size_t{rowSize} * (pic.outHeight - 1)) {}

  uint8_t* row() const { return row_; }
  uint32_t cell() const { return cell_; }
  uint32_t left() const { return cells_ - cell_; }
  // The cells of a run that lie in this row, up to n of them.
  uint32_t span(uint64_t n) const { return n < left() ? static_cast<uint32_t>(n) : left(); }

  // Counts n cells of this row (n <= left()); false once the picture is
  // done or cancelled.
  bool advance(uint32_t n) {
    cell_ += n;
    if (cell_ < cells_)
      return true;
    cell_ = 0;
    if (++rows_ == pic_.outHeight)
      return false;
    row_ -= rowSize_;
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
  uint8_t* row_;
  uint32_t rows_ = 0;
  uint32_t cell_ = 0;
};

// A chain: steps read until the end code, each `down` bytes down and
// `unit` bytes a cell sideways from offset p. `place` stores at the offset
// each step lands on.
template <class Place>
void followChain(PicBits& in, int64_t p, int64_t down, int unit, Place place) {
  for (;;) {
    in.ensure(8);
    const ChainSteps& e = kChainSteps.entries[in.peek(8)];
    in.skip(e.length);
    for (unsigned i = 0; i < e.steps; ++i) {
      const int f = e.sideways[i] * unit;
      p += f - down;
      place(p, f);
    }
    if (e.ends)
      return;
  }
}

// Cells that continue the current colour: each takes the colour, unless a
// chain painted it (bit 0 of its blue byte set), when the colour becomes
// the painted one.
uint32_t continue24(uint8_t* px, uint32_t n, uint32_t c) {
  for (uint32_t i = 0; i < n; ++i, px += 3) {
    const uint32_t painted = px[0] | px[1] << 8 | px[2] << 16;
    c = px[0] != 0 ? painted : c;
    px[0] = static_cast<uint8_t>(c);
    px[1] = static_cast<uint8_t>(c >> 8);
    px[2] = static_cast<uint8_t>(c >> 16);
  }
  return c;
}

#if defined(__SSE2__)
// Sixteen 8-bit cells at q at once, as continueMarked does them one by one,
// when every nonzero byte among them is a mark a chain leaves (126 to 130,
// naming a cell 2 to the left to 2 to the right in the row above, all
// inside the rows): false, with nothing written, otherwise. Every source
// lies past its own cell, so reading all of them first reads what the
// cells one by one would read. The value each cell ends with is that of the
// nearest marked cell at or before it, or the value carried in: a scan in
// four steps of 1, 2, 4 and 8 cells.
inline bool continueMarked16(uint8_t* q, int64_t down, uint32_t* g) {
  const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
  const __m128i zero = _mm_setzero_si128();
  const __m128i unmarked = _mm_cmpeq_epi8(m, zero);
  const __m128i carried = _mm_set1_epi8(static_cast<char>(*g));
  if (_mm_movemask_epi8(unmarked) == 0xFFFF) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(q), carried);
    return true;
  }
  __m128i value = zero, known = zero;
  for (int k = -2; k <= 2; ++k) {
    const __m128i is = _mm_cmpeq_epi8(m, _mm_set1_epi8(static_cast<char>(128 + k)));
    const __m128i source = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + down + k));
    value = _mm_or_si128(value, _mm_and_si128(is, source));
    known = _mm_or_si128(known, is);
  }
  if (_mm_movemask_epi8(_mm_or_si128(known, unmarked)) != 0xFFFF)
    return false;
  __m128i has = known;
  value = _mm_or_si128(value, _mm_andnot_si128(has, _mm_slli_si128(value, 1)));
  has = _mm_or_si128(has, _mm_slli_si128(has, 1));
  value = _mm_or_si128(value, _mm_andnot_si128(has, _mm_slli_si128(value, 2)));
  has = _mm_or_si128(has, _mm_slli_si128(has, 2));
  value = _mm_or_si128(value, _mm_andnot_si128(has, _mm_slli_si128(value, 4)));
  has = _mm_or_si128(has, _mm_slli_si128(has, 4));
  value = _mm_or_si128(value, _mm_andnot_si128(has, _mm_slli_si128(value, 8)));
  has = _mm_or_si128(has, _mm_slli_si128(has, 8));
  const __m128i out = _mm_or_si128(value, _mm_andnot_si128(has, carried));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(q), out);
  *g = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(out, 15))) & 0xFF;
  return true;
}
#endif

// Cells of 8-bit (unit 1) or type 33 (unit 2) pixels that continue the
// current value: each takes the value, unless a chain marked it, when the
// value becomes that of the cell the mark m names, `down` bytes above and
// m - 128 sideways, when that lies inside the rows (`size` bytes).
//
// Where every place any byte could name lies inside the rows (all spans
// but those of the top rows, and of the bottom ones of narrow pictures) no
// test is needed per cell, and eight bytes without a mark are filled at
// once.
template <int Unit>
uint32_t continueMarked(uint8_t* bits, int64_t size, int64_t down, uint8_t* px, uint32_t n,
                        uint32_t g) {
  const int64_t first = px - bits, last = first + Unit * int64_t{n - 1};
  if (first + down - 128 < 0 || last + down + 127 + Unit > size) {
    for (uint32_t i = 0; i < n; ++i) {
      uint8_t* q = px + Unit * i;
      const unsigned m = q[0];
      const int64_t at = q - bits;
      const int64_t from = at + down + static_cast<int>(m) - 128;
      if (m != 0 && from >= 0 && from + Unit <= size)
        g = Unit == 1 ? bits[from] : bits[from] | bits[from + 1] << 8;
      q[0] = static_cast<uint8_t>(g);
      if (Unit == 2)
        q[1] = static_cast<uint8_t>(g >> 8);
    }
    return g;
  }
  auto one = [&](uint8_t* q) {
    const unsigned m = q[0];
    const uint8_t* source = q + down + static_cast<int>(m) - 128;
    const uint32_t value = Unit == 1 ? source[0] : source[0] | source[1] << 8;
    g = m != 0 ? value : g;
    q[0] = static_cast<uint8_t>(g);
    if (Unit == 2)
      q[1] = static_cast<uint8_t>(g >> 8);
  };
  constexpr uint32_t kGroup = 8 / Unit;
  uint32_t i = 0;
#if defined(__SSE2__)
  if constexpr (Unit == 1) {
    for (; i + 16 <= n; i += 16) {
      if (!continueMarked16(px + i, down, &g)) {
        for (uint32_t j = 0; j < 16; ++j)
          one(px + i + j);
      }
    }
  }
#endif
  for (; i + kGroup <= n; i += kGroup) {
    uint8_t* q = px + Unit * i;
    uint64_t word;
    std::memcpy(&word, q, 8);
    if (word == 0) {
      const uint64_t fill =
          (Unit == 1 ? uint64_t{0x0101010101010101} : uint64_t{0x0001000100010001}) * g;
      std::memcpy(q, &fill, 8);
      continue;
    }
    for (uint32_t j = 0; j < kGroup; ++j)
      one(q + Unit * j);
  }
  for (; i < n; ++i)
    one(px + Unit * i);
  return g;
}

void decode24(PicHeader& pic, PicBits& in, uint8_t* bits, uint32_t rowSize, ColourCache& cache,
              const frame::Progress& progress) {
  Rows rows(pic, bits, rowSize, pic.outWidth, progress);
  const int64_t size = int64_t{rowSize} * pic.outHeight;
  uint32_t c = 1;
  for (;;) {
    // All but the run's last pixel continue the colour.
    for (uint64_t k = readRunLength(in) - 1; k > 0;) {
      const uint32_t n = rows.span(k);
      c = continue24(rows.row() + 3 * size_t{rows.cell()}, n, c);
      k -= n;
      if (!rows.advance(n))
        return;
    }
    uint8_t* px = rows.row() + 3 * size_t{rows.cell()};
    c = readCached(cache, in, pic, false);
    if (in.bit() != 0) {
      followChain(in, px - bits, rowSize, 3, [&](int64_t p, int) {
        if (p >= 0 && p + 3 <= size) {
          bits[p] = static_cast<uint8_t>(c);
          bits[p + 1] = static_cast<uint8_t>(c >> 8);
          bits[p + 2] = static_cast<uint8_t>(c >> 16);
        }
      });
    }
    c = continue24(px, 1, c);
    if (!rows.advance(1))
      return;
  }
}

// A chain's marks: the byte 128 - f where each step lands inside the rows.
auto marker(uint8_t* bits, int64_t size) {
  return [bits, size](int64_t p, int f) {
    if (p >= 0 && p < size)
      bits[p] = static_cast<uint8_t>(128 - f);
  };
}

void decode8(PicHeader& pic, PicBits& in, uint8_t* bits, uint32_t rowSize,
             const frame::Progress& progress) {
  Rows rows(pic, bits, rowSize, pic.outWidth, progress);
  const int64_t size = int64_t{rowSize} * pic.outHeight;
  const int valueBits = indexBits(pic);
  uint32_t g = 0;
  for (;;) {
    for (uint64_t k = readRunLength(in) - 1; k > 0;) {
      const uint32_t n = rows.span(k);
      g = continueMarked<1>(bits, size, rowSize, rows.row() + rows.cell(), n, g);
      k -= n;
      if (!rows.advance(n))
        return;
    }
    uint8_t* px = rows.row() + rows.cell();
    in.ensure(valueBits + 1);
    g = in.take(valueBits);
    if (in.take(1) != 0)
      followChain(in, px - bits, rowSize, 1, marker(bits, size));
    g = continueMarked<1>(bits, size, rowSize, px, 1, g);
    if (!rows.advance(1))
      return;
  }
}

// Units of two bytes, each a 16-bit code for two pixels; chains go two rows
// a step. With an odd width the last byte of each row holds no unit and is
// cleared when the row's last unit is written.
void decode33(PicHeader& pic, PicBits& in, uint8_t* bits, uint32_t rowSize, ColourCache& cache,
              const frame::Progress& progress) {
  const uint32_t units = pic.outWidth / 2;
  if (units == 0)
    return;  // rows of one pixel hold no unit
  Rows rows(pic, bits, rowSize, units, progress);
  const int64_t size = int64_t{rowSize} * pic.outHeight;
  const int64_t down = 2 * int64_t{rowSize};
  const bool odd = (pic.outWidth & 1) != 0;
  uint32_t g = 0;
  auto put = [&](uint8_t* px, uint32_t n) {
    g = continueMarked<2>(bits, size, down, px, n, g);
    if (odd && n == rows.left())
      rows.row()[2 * units] = 0;
    return rows.advance(n);
  };
  for (;;) {
    for (uint64_t k = readRunLength(in) - 1; k > 0;) {
      const uint32_t n = rows.span(k);
      k -= n;
      if (!put(rows.row() + 2 * size_t{rows.cell()}, n))
        return;
    }
    uint8_t* px = rows.row() + 2 * size_t{rows.cell()};
    g = readCached(cache, in, pic, true);
    if (in.bit() != 0)
      followChain(in, px - bits, down, 2, marker(bits, size));
    if (!put(px, 1))
      return;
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
  PicBits reader = PicBits::takeOver(in);
  switch (kind) {
    case PixelKind::Direct24:
      decode24(pic, reader, bits, rowSize, *cache, progress);
      break;
    case PixelKind::Indexed8:
      decode8(pic, reader, bits, rowSize, progress);
      break;
    case PixelKind::Type33:
      decode33(pic, reader, bits, rowSize, *cache, progress);
      break;
  }
  out.unlockBits();
  if (pic.cancelled != 0)
    out.freeBits();
  report(progress, pic.outHeight, pic.outHeight);
  return pic.cancelled != 0 ? ResultCancelled : ResultOk;
}

}  // namespace tevani
