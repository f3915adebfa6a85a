#include "picreference.h"

#include "dibplugin.h"

namespace testing_support {
namespace {

// The header and palette are read as the module's stream reads them, so
// that the end of the data is noticed at the same byte: a read of several
// bits that ends on a byte boundary has already taken the next byte.
struct HeaderReader {
  const std::vector<uint8_t>& file;
  size_t at = 0;
  bool ended = false;
  int bitCount = 0;
  uint8_t bitBuffer = 0;

  uint8_t byte() {
    if (at >= file.size()) {
      ended = true;
      return 0;
    }
    return file[at++];
  }
  uint16_t wordBE() {
    const uint8_t high = byte();
    return static_cast<uint16_t>(high << 8 | byte());
  }
  unsigned bit() {
    if (bitCount == 0) {
      bitBuffer = byte();
      bitCount = 8;
    }
    --bitCount;
    return (bitBuffer >> bitCount) & 1;
  }
  void skipBits(int k) {
    const bool fetches = bitCount < k;
    for (int i = 0; i < k; ++i)
      bit();
    if (fetches && bitCount == 0) {
      bitBuffer = byte();
      bitCount = 8;
    }
  }
  // Where the next unread bit is.
  uint64_t bitPosition() const { return uint64_t{at} * 8 - bitCount; }
};

// The pixel bits: one at a time from a bit position, 0 past the end.
struct PixelBits {
  const std::vector<uint8_t>& file;
  uint64_t at;

  unsigned bit() {
    const uint64_t byte = at / 8;
    const unsigned b = byte < file.size() ? (file[byte] >> (7 - at % 8)) & 1 : 0;
    ++at;
    return b;
  }
  uint64_t bits(int k) {
    uint64_t v = 0;
    for (int i = 0; i < k; ++i)
      v = v << 1 | bit();
    return v;
  }
};

constexpr uint64_t kEndless = ~uint64_t{0};

uint64_t runLength(PixelBits& in) {
  int j = 1;
  while (in.bit() != 0)
    if (++j > 40)
      return kEndless;
  return (uint64_t{1} << j) + in.bits(j) - 1;
}

// The colour cache: 128 slots in a ring; slot numbers name them in the data.
struct Cache {
  uint32_t color[128];
  int previous[128], next[128];
  int head = 0;
  Cache() {
    for (int i = 0; i < 128; ++i) {
      color[i] = 1;
      next[i] = (i + 1) % 128;
      previous[i] = (i + 127) % 128;
    }
  }
  uint32_t take(PixelBits& in, int type, int depth, bool code33) {
    if (in.bit() != 0) {
      const int k = static_cast<int>(in.bits(7));
      if (k != head) {
        next[previous[k]] = next[k];
        previous[next[k]] = previous[k];
        const int after = next[head];
        next[head] = k;
        previous[k] = head;
        next[k] = after;
        previous[after] = k;
        head = k;
      }
      return color[k];
    }
    uint32_t value;
    if (code33) {
      value = static_cast<uint32_t>(in.bits(16));
    } else {
      uint32_t r = 0, g = 0, b = 0;
      if (type == 3) {
        r = in.bits(5) << 3, g = in.bits(5) << 3, b = in.bits(5) << 3;
      } else if (type == 17) {
        g = in.bits(6) << 2, r = in.bits(5) << 3, b = in.bits(5) << 3;
      } else if (depth == 12) {
        g = in.bits(4) << 4, r = in.bits(4) << 4, b = in.bits(4) << 4;
      } else if (depth == 15 || depth == 16) {
        g = in.bits(5) << 3, r = in.bits(5) << 3, b = in.bits(5) << 3;
        if (depth == 16)
          in.bit();
      } else if (depth == 24) {
        g = in.bits(8), r = in.bits(8), b = in.bits(8);
      }
      value = (b | 1) | g << 8 | r << 16;
    }
    head = next[head];
    color[head] = value;
    return value;
  }
};

// One chain step: the sideways move in units, or false at the chain's end.
bool step(PixelBits& in, int* units) {
  const uint64_t d = in.bits(2);
  if (d != 0) {
    *units = static_cast<int>(d) - 2;  // 1: left, 2: straight, 3: right
    return true;
  }
  if (in.bit() == 0)
    return false;
  *units = in.bit() != 0 ? 2 : -2;
  return true;
}

struct Walk {
  int64_t rowSize, rows, cells;
  int64_t row = 0, cell = 0;
  // Offset of the current cell's first byte, `unit` bytes a cell; the top
  // row is the block's last.
  int64_t at(int unit) const { return (rows - 1 - row) * rowSize + unit * cell; }
  bool advance() {
    if (++cell < cells)
      return true;
    cell = 0;
    return ++row < rows;
  }
};

void decode24(PixelBits& in, std::vector<uint8_t>& block, Walk w, int type, int depth) {
  const int64_t size = w.rowSize * w.rows;
  Cache cache;
  uint32_t c = 1;
  for (;;) {
    for (uint64_t n = runLength(in); n > 0; --n) {
      const int64_t p = w.at(3);
      if (n == 1) {
        c = cache.take(in, type, depth, false);
        if (in.bit() != 0) {
          int64_t q = p;
          for (int s; step(in, &s);) {
            q += 3 * s - w.rowSize;
            if (q >= 0 && q + 3 <= size)
              for (int i = 0; i < 3; ++i)
                block[q + i] = static_cast<uint8_t>(c >> 8 * i);
          }
        }
      }
      if (block[p] != 0)
        c = block[p] | block[p + 1] << 8 | block[p + 2] << 16;
      else
        for (int i = 0; i < 3; ++i)
          block[p + i] = static_cast<uint8_t>(c >> 8 * i);
      if (!w.advance())
        return;
    }
  }
}

// 8-bit pixels (unit 1, chains one row a step) or type 33 units (unit 2,
// two rows a step). A mark 128 - f left by a chain names the cell the chain
// came from, f bytes sideways in the row (or two) above.
// With an odd width a type 33 row's last pixel byte holds no unit; it is
// cleared of any mark when the row's last unit is written.
void decodeMarked(PixelBits& in, std::vector<uint8_t>& block, Walk w, int unit, int valueBits,
                  Cache* cache, bool oddWidth) {
  const int64_t size = w.rowSize * w.rows;
  const int64_t down = unit * w.rowSize;
  uint32_t g = 0;
  for (;;) {
    for (uint64_t n = runLength(in); n > 0; --n) {
      const int64_t p = w.at(unit);
      if (n == 1) {
        g = cache != nullptr ? cache->take(in, 0, 0, true)
                             : static_cast<uint32_t>(in.bits(valueBits));
        if (in.bit() != 0) {
          int64_t q = p;
          for (int s; step(in, &s);) {
            q += s * unit - down;
            if (q >= 0 && q < size)
              block[q] = static_cast<uint8_t>(128 - s * unit);
          }
        }
      }
      if (block[p] != 0) {
        const int64_t from = p + down + (block[p] - 128);
        if (from >= 0 && from + unit <= size)
          g = unit == 1 ? block[from] : block[from] | block[from + 1] << 8;
      }
      block[p] = static_cast<uint8_t>(g);
      if (unit == 2) {
        block[p + 1] = static_cast<uint8_t>(g >> 8);
        if (oddWidth && w.cell + 1 == w.cells)
          block[p + 2] = 0;
      }
      if (!w.advance())
        return;
    }
  }
}

}  // namespace

PicDecoded picReferencePicture(const std::vector<uint8_t>& file) {
  PicDecoded out;
  HeaderReader in{file};
  const uint8_t p = in.byte(), i = in.byte(), c = in.byte();
  if (p != 'P' || i != 'I' || c != 'C') {
    out.result = ResultUnknownFormat;
    return out;
  }
  // The text part ends at the first 0x1A; the filler at the first 0 after it.
  for (;;) {
    const uint8_t b = in.byte();
    if (in.ended) {
      out.result = ResultReadError;
      return out;
    }
    if (b == 0x1A)
      break;
  }
  while (in.byte() != 0) {
  }
  const uint16_t type = in.wordBE();
  uint16_t depth = in.wordBE();
  const uint32_t width = in.wordBE();
  uint32_t rows = in.wordBE();
  if (type == 15 || type == 31) {
    for (int k = 0; k < 3; ++k)
      in.wordBE();
  } else if (type == 33 || type == 49) {
    depth = 8;
    rows *= 2;
  }
  if (!in.ended && (width == 0 || rows == 0)) {
    out.result = ResultBrokenData;
    return out;
  }
  const bool palette = depth == 4 || depth == 8;
  if (palette && type != 33) {
    const int entries = 1 << depth;
    if (type == 15 || type == 31) {
      const int b = in.byte();
      if (b < 1 || b > 8) {
        out.result = in.ended ? ResultReadError : ResultBrokenData;
        return out;
      }
      for (int e = 0; e < 3 * entries; ++e)
        in.skipBits(b);
    } else if (type == 49) {
      for (int e = 0; e < 3 * entries; ++e)
        in.skipBits(8);
    } else {
      for (int e = 0; e < entries; ++e) {
        for (int k = 0; k < 3; ++k)
          in.skipBits(5);
        in.bit();
      }
    }
  }
  if (in.ended) {
    out.result = ResultReadError;
    return out;
  }

  out.width = width;
  out.rows = rows;
  out.bitCount = palette ? 8 : 24;
  const int64_t rowSize = (int64_t{width} * out.bitCount + 31) / 32 * 4;
  out.bits.assign(static_cast<size_t>(rowSize * rows + 4), 0);
  PixelBits bits{file, in.bitPosition()};
  if (type == 33) {
    Cache cache;
    if (width / 2 > 0)
      decodeMarked(bits, out.bits, Walk{rowSize, rows, width / 2}, 2, 16, &cache,
                   (width & 1) != 0);
  } else if (palette) {
    decodeMarked(bits, out.bits, Walk{rowSize, rows, width}, 1, depth == 4 ? 4 : 8, nullptr,
                 false);
  } else {
    decode24(bits, out.bits, Walk{rowSize, rows, width}, type, depth);
  }
  out.result = ResultOk;
  return out;
}

}  // namespace testing_support
