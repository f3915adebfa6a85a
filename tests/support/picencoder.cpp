/*
 * Turns a PicImage into a PIC file and also into the pixel block expected from decoding it.
 * encodePic writes the header, then one continuous bit stream with the palette, if there is one,
 * directly followed by the pixel runs, with no byte alignment between them. While writing, it
 * tracks the state a decoder would hold at the same point: current colour, cache ring and cells
 * already laid by chains. Each run, colour and chain must therefore update that state in the order
 * its bits are written.
 */
#include "picencoder.h"

#include <algorithm>
#include <stdexcept>

namespace testing_support {

// Set the type first: cellsPerRow() and rows() depend on it. Type 33 at 5 x 3 gets 2 cells in each
// of 6 rows, 12 in all.
void PicImage::resize(uint16_t w, uint16_t h) {
  width = w;
  height = h;
  cells.assign(static_cast<size_t>(cellsPerRow()) * rows(), 0);
}

uint32_t picColour(const PicImage& image, uint8_t red, uint8_t green, uint8_t blue) {
  int r = 8, g = 8, b = 8;
  if (image.type == 3) {
    r = g = b = 5;
  } else if (image.type == 17) {
    g = 6, r = b = 5;
  } else if (image.depth == 12) {
    r = g = b = 4;
  } else if (image.depth == 15 || image.depth == 16) {
    r = g = b = 5;
  } else if (image.depth != 24) {
    r = g = b = 0;
  }
  // Clears the low bits a literal cannot carry, so 255 at 5 bits becomes 248. Cells that skip this
  // rounding would not survive a round trip.
  auto keep = [](uint8_t v, int bits) -> uint32_t {
    return bits == 0 ? 0 : static_cast<uint32_t>(v >> (8 - bits) << (8 - bits));
  };
  // Bit 0 of blue is forced on so that no colour has a zero first byte; the decoder takes a
  // nonzero byte there as a pixel a chain has already set.
  return (keep(blue, b) | 1) | keep(green, g) << 8 | keep(red, r) << 16;
}

void PicBitWriter::put(uint64_t value, int bits) {
  for (int i = bits - 1; i >= 0; --i) {
    if (used_ == 8) {
      bytes_.push_back(0);
      used_ = 0;
    }
    if (i < 64 && ((value >> i) & 1))  // wider fields are 0 bits above the value
      bytes_.back() |= static_cast<uint8_t>(0x80 >> used_);
    ++used_;
  }
}

// Length 5 gives 6, which lies in 4..7, so j is 2 and the bits are 10 then 10. Length 0 has no
// code: the remainder would wrap below zero.
void PicBitWriter::putRun(uint64_t length) {
  int j = 1;
  while ((length + 1) >> (j + 1) != 0)
    ++j;
  // j - 1 ones and a zero, then 2^j + v - 1 = length.
  for (int i = 0; i < j - 1; ++i)
    put(1, 1);
  put(0, 1);
  put(length + 1 - (uint64_t{1} << j), j);
}

Bytes PicBitWriter::finish() {
  Bytes out = bytes_;
  bytes_.clear();
  // 8 means no byte is open, so the next put starts a fresh one.
  used_ = 8;
  return out;
}

namespace {

void putWordBE(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// The decoder's colour cache, kept in step with it.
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
  // Every slot starts as colour 1, so black is a hit on slot 0 before anything is stored. Among
  // equal colours the lowest slot wins; any would decode alike.
  int find(uint32_t v) const {
    for (int i = 0; i < 128; ++i)
      if (color[i] == v)
        return i;
    return -1;
  }
  void hit(int k) {
    if (k == head)
      return;
    next[previous[k]] = next[k];
    previous[next[k]] = previous[k];
    // Read only after k is unlinked: if k directly followed head, the earlier value would be k
    // itself and the ring would close on it.
    const int after = next[head];
    next[head] = k;
    previous[k] = head;
    next[k] = after;
    previous[after] = k;
    head = k;
  }
  void store(uint32_t v) {
    // Hits and stores both move head to the slot just used, so the one after it is the least
    // recently used and is overwritten. The first store goes to slot 1.
    head = next[head];
    color[head] = v;
  }
};

void putLiteral24(PicBitWriter& w, const PicImage& image, uint32_t c) {
  const uint32_t blue = c & 0xFF, green = (c >> 8) & 0xFF, red = (c >> 16) & 0xFF;
  if (image.type == 3) {
    w.put(red >> 3, 5), w.put(green >> 3, 5), w.put(blue >> 3, 5);
  } else if (image.type == 17) {
    w.put(green >> 2, 6), w.put(red >> 3, 5), w.put(blue >> 3, 5);
  } else if (image.depth == 12) {
    w.put(green >> 4, 4), w.put(red >> 4, 4), w.put(blue >> 4, 4);
  } else if (image.depth == 15 || image.depth == 16) {
    w.put(green >> 3, 5), w.put(red >> 3, 5), w.put(blue >> 3, 5);
    if (image.depth == 16)
      w.put(1, 1);  // dropped by the decoder
  } else if (image.depth == 24) {
    w.put(green, 8), w.put(red, 8), w.put(blue, 8);
  }
}

void putPalette(PicBitWriter& w, const PicImage& image) {
  const int entries = 1 << image.decodedDepth();
  if (image.type == 33)
    return;
  const bool placed = image.type == 15 || image.type == 31;
  const int bits = placed ? image.componentBits : image.type == 49 ? 8 : 5;
  if (placed)
    w.put(static_cast<uint32_t>(image.componentBits), 8);
  for (int i = 0; i < entries; ++i) {
    // A short palette is filled up with black, because the reader expects all 16 or 256 entries.
    const PicComponents c =
        i < static_cast<int>(image.palette.size()) ? image.palette[i] : PicComponents{0, 0, 0};
    w.put(c.green, bits), w.put(c.red, bits), w.put(c.blue, bits);
    // Three 5-bit components and this bit make 16 bits an entry.
    if (!placed && image.type != 49)
      w.put(0, 1);
  }
}

}  // namespace

Bytes picHead(const PicImage& image) {
  Bytes b = {'P', 'I', 'C'};
  // The text must not contain 0x1A, since the reader ends it at the first one.
  b.insert(b.end(), image.text.begin(), image.text.end());
  b.push_back(0x1A);
  b.insert(b.end(), image.filler.begin(), image.filler.end());
  b.push_back(0);
  for (uint16_t v : {image.type, image.depth, image.width, image.height})
    putWordBE(b, v);
  if (image.type == 15 || image.type == 31)
    for (uint16_t v : {image.left, image.top, image.aspect})
      putWordBE(b, v);
  return b;
}

PicEncoded encodePic(const PicImage& image, const PicChoice& choice) {
  PicEncoded out;
  out.file = picHead(image);
  out.commentEnd = static_cast<uint32_t>(3 + image.text.size());
  out.header = static_cast<uint32_t>(out.commentEnd + 2 + image.filler.size());
  out.bitStream = static_cast<uint32_t>(out.file.size());

  PicBitWriter w;
  if (image.indexed() || image.type33())
    putPalette(w, image);

  const int cols = image.cellsPerRow(), rows = image.rows();
  const int down = image.type33() ? 2 : 1;
  const bool cached = !image.indexed();
  const int valueBits = image.decodedDepth() == 4 ? 4 : 8;
  std::vector<char> reached(image.cells.size(), 0);
  Cache cache;
  // The decoder's starting colour, so leading cells of this colour need no literal.
  uint32_t current = image.indexed() ? 0 : image.type33() ? 0 : 1;
  uint64_t pending = 0;
  auto index = [&](int x, int y) { return static_cast<size_t>(y) * cols + x; };

  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      const uint32_t want = image.cells[index(x, y)];
      if (reached[index(x, y)] || want == current) {
        // On reaching a chained cell the decoder adopts its colour, so the cells after it continue
        // that colour at no cost.
        current = want;  // a chain's colour becomes the run's
        ++pending;
        continue;
      }
      // The run includes the cell that changes colour: with 3 cells passed over, length 4 is
      // written and the new colour belongs to the fourth.
      w.putRun(pending + 1);
      ++out.stats.runs;
      out.stats.longestRun = std::max(out.stats.longestRun, pending + 1);
      pending = 0;
      current = want;
      if (!cached) {
        w.put(want, valueBits);
        ++out.stats.literals;
      } else {
        const int slot = choice.cache ? cache.find(want) : -1;
        if (slot >= 0) {
          w.put(1, 1), w.put(static_cast<uint32_t>(slot), 7);
          cache.hit(slot);
          ++out.stats.hits;
        } else {
          w.put(0, 1);
          if (image.type33())
            w.put(want, 16);
          else
            putLiteral24(w, image, want);
          // Stored even when cache use is off, as the decoder stores every literal.
          cache.store(want);
          ++out.stats.literals;
        }
      }
      // The chain from here, as far as cells of this colour go.
      std::vector<int> steps;
      int cx = x, cy = y;
      if (choice.chains) {
        for (;;) {
          // Type 33 chains go down two rows a step, so they stay on rows of the same parity.
          if (cy + down >= rows)
            break;
          bool found = false;
          for (int s : choice.stepOrder) {
            const int nx = cx + s;
            if (nx < 0 || nx >= cols)
              continue;
            const size_t i = index(nx, cy + down);
            // Taking a cell another chain holds would overwrite its mark in the decoder.
            if (!reached[i] && image.cells[i] == want) {
              reached[i] = 1;
              steps.push_back(s);
              cx = nx, cy += down;
              found = true;
              break;
            }
          }
          if (!found)
            break;
        }
      }
      if (steps.empty()) {
        w.put(0, 1);
        continue;
      }
      w.put(1, 1);
      ++out.stats.chains;
      for (int s : steps) {
        ++out.stats.steps[s + 2];
        switch (s) {
          case -1:
            w.put(1, 2);
            break;
          case 0:
            w.put(2, 2);
            break;
          case 1:
            w.put(3, 2);
            break;
          case 2:
            w.put(3, 4);
            break;  // 0 0 1 1
          case -2:
            w.put(2, 4);
            break;  // 0 0 1 0
        }
      }
      // Three 0 bits end the chain; a 1 in third place would instead start a two-cell sideways
      // step.
      w.put(0, 3);
    }
  }
  // With nothing pending, the last cell ended a run and the stream is complete. This closing run
  // is not counted in the statistics.
  if (pending > 0)
    w.putRun(pending + 1);  // ends past the last cell: never reached
  const Bytes bits = w.finish();
  out.file.insert(out.file.end(), bits.begin(), bits.end());
  return out;
}

Bytes picPixelBlock(const PicImage& image) {
  const int rowSize = image.rowBytes(), rows = image.rows(), cols = image.cellsPerRow();
  Bytes block(static_cast<size_t>(rowSize) * rows + 4, 0);
  for (int y = 0; y < rows; ++y) {
    // The top row goes last: with 3 rows, y = 0 starts at 2 * rowSize.
    uint8_t* row = block.data() + static_cast<size_t>(rows - 1 - y) * rowSize;
    for (int x = 0; x < cols; ++x) {
      const uint32_t v = image.cells[static_cast<size_t>(y) * cols + x];
      if (image.type33()) {
        // One cell fills two pixel bytes, left pixel first; with an odd width the last pixel has
        // no cell and stays 0.
        row[2 * x] = static_cast<uint8_t>(v);
        row[2 * x + 1] = static_cast<uint8_t>(v >> 8);
      } else if (image.indexed()) {
        row[x] = static_cast<uint8_t>(v);
      } else {
        row[3 * x] = static_cast<uint8_t>(v);
        row[3 * x + 1] = static_cast<uint8_t>(v >> 8);
        row[3 * x + 2] = static_cast<uint8_t>(v >> 16);
      }
    }
  }
  return block;
}

}  // namespace testing_support
