// The decode driver: working rows, MCU row after MCU row into two row lists
// (entropy-decoded, or taken from the coefficient planes of a frame decoded
// scan by scan), upsampling one row group behind the decoding, conversion
// one MCU row behind, progress and cancellation. Unit 8 gives the full
// picture, unit 2 the quarter-size preview (2 x 2 samples from each block).
#include <algorithm>
#include <cstring>

#include "jpegdecoder.h"

namespace jpeg {

namespace {

// The pool hands out 4-byte aligned memory; pointer lists need 8.
uint8_t** pointerList(JpegDecoder& d, int count) {
  auto* p = static_cast<uint8_t*>(d.pool->allocate(static_cast<uint32_t>(sizeof(uint8_t*) * count + 4)));
  if (p == nullptr) return nullptr;
  const uintptr_t aligned = (reinterpret_cast<uintptr_t>(p) + alignof(uint8_t*) - 1) & ~uintptr_t{alignof(uint8_t*) - 1};
  return reinterpret_cast<uint8_t**>(p + (aligned - reinterpret_cast<uintptr_t>(p)));
}

// `count` pointers and the rows they address, each `bytes` long, from the pool.
uint8_t** rowSet(JpegDecoder& d, int count, uint32_t bytes) {
  uint8_t** pointers = pointerList(d, count);
  auto* rows = static_cast<uint8_t*>(d.pool->allocate(bytes * static_cast<uint32_t>(count)));
  if (pointers == nullptr || rows == nullptr) {
    d.error = ResultNoMemory;
    return nullptr;
  }
  for (int i = 0; i < count; ++i) pointers[i] = rows + static_cast<size_t>(i) * bytes;
  return pointers;
}

// Coefficient rows, sample rows with their two lists, colour rows. The
// sample rows are M + 2 groups of v rows; list 1 is list 0 with its last
// four groups exchanged in pairs, so that the last two groups of the previous
// MCU row stay in place behind the groups being decoded.
void takeRows(JpegDecoder& d, int u) {
  const int m = u;
  int32_t colourWidth = (d.imageWidth + u * d.maxH - 1) / (u * d.maxH) * (u * d.maxH);
  for (int i = 0; i < d.scanComponentCount; ++i) {
    const JpegComponent& c = *d.scanComponents[i];
    colourWidth = std::max(colourWidth, c.paddedWidth * (d.maxH / c.h));
  }
  d.colourWidth = colourWidth;
  for (int i = 0; i < d.scanComponentCount && d.error == 0; ++i) {
    const JpegComponent& c = *d.scanComponents[i];
    ScanRows& r = d.rows[i];
    r.blocksPerRow = c.paddedWidth / u;
    const uint32_t coefficientBytes = static_cast<uint32_t>(r.blocksPerRow) * c.mcuHeight * 128;
    r.coefficients = static_cast<int16_t*>(d.pool->allocate(coefficientBytes));
    if (r.coefficients != nullptr) std::memset(r.coefficients, 0, coefficientBytes);
    const int v = c.v, groups = m + 2;
    uint8_t** plain = rowSet(d, groups * v, static_cast<uint32_t>(c.paddedWidth));
    if (r.method == UpsampleCopy) {
      // Full-resolution rows need no neighbours: each list gets rows of its
      // own, which convertRows reads in place one MCU row later.
      r.lists[0] = plain;
      r.lists[1] = rowSet(d, groups * v, static_cast<uint32_t>(c.paddedWidth));
      r.colour = nullptr;
      if (r.coefficients == nullptr || plain == nullptr || r.lists[1] == nullptr) {
        d.error = ResultNoMemory;
        return;
      }
      continue;
    }
    uint8_t** exchanged = pointerList(d, groups * v);
    r.colour = rowSet(d, d.rowsPerPass, static_cast<uint32_t>(colourWidth));
    if (r.coefficients == nullptr || plain == nullptr || exchanged == nullptr || r.colour == nullptr) {
      d.error = ResultNoMemory;
      return;
    }
    for (int g = 0; g < groups; ++g) {
      int from = g;
      if (g == m - 2 || g == m - 1) from = g + 2;
      if (g == m || g == m + 1) from = g - 2;
      for (int k = 0; k < v; ++k) exchanged[g * v + k] = plain[from * v + k];
    }
    r.lists[0] = plain;
    r.lists[1] = exchanged;
  }
  if (d.error != 0) return;
  d.neutralRow = static_cast<uint8_t*>(d.pool->allocate(static_cast<uint32_t>(colourWidth)));
  d.upsampleSums = static_cast<int16_t*>(d.pool->allocate(static_cast<uint32_t>(colourWidth) * 2));
  if (d.neutralRow == nullptr || d.upsampleSums == nullptr) {
    d.error = ResultNoMemory;
    return;
  }
  std::memset(d.neutralRow, 128, static_cast<size_t>(colourWidth));
}

// Transforms every block of the MCU row just decoded into sample rows
// `offset` onwards of the given list.
void storeBlockRows(JpegDecoder& d, int list, int offset, int u) {
  int16_t ws[4];
  // The plain route takes the scalar transform that the wide one must match.
  const bool wide = haveAvx2() && !d.plainRoutes;
  for (int i = 0; i < d.scanComponentCount; ++i) {
    const JpegComponent& c = *d.scanComponents[i];
    const ScanRows& r = d.rows[i];
    uint8_t* const* rows = r.lists[list];
    const int mcuHeight = d.scanComponentCount == 1 ? 1 : c.mcuHeight;
    for (int j = 0; j < mcuHeight; ++j) {
      int16_t* block = r.coefficients + static_cast<size_t>(j) * r.blocksPerRow * 64;
      uint8_t* const* out = rows + offset + u * j;
      // The next MCU row is decoded into cleared blocks.
      for (int32_t k = 0; k < r.blocksPerRow; ++k, block += 64) {
        if (u == 2) {
          reducedTransform(block, ws);
          out[0][2 * k] = rangeLimited(ws[0]);
          out[0][2 * k + 1] = rangeLimited(ws[1]);
          out[1][2 * k] = rangeLimited(ws[2]);
          out[1][2 * k + 1] = rangeLimited(ws[3]);
          if (d.reducedBlocks) {
            std::memset(block, 0, 4);
            std::memset(block + 8, 0, 4);
          } else {
            std::memset(block, 0, 128);
          }
          continue;
        }
        if (wide) {
          storeClearedBlockAvx2(block, out, 8 * k);
          continue;
        }
        // A block with only its DC coefficient is flat: the two passes give
        // (2 x DC, kept to 16 bits, + 8) >> 4 everywhere.
        int16_t ac = 0;
        for (int n = 1; n < 64; ++n) ac |= block[n];
        if (ac == 0) {
          const int16_t first = static_cast<int16_t>(block[0] * 2);
          const uint8_t sample = rangeLimited(static_cast<int16_t>((first + 8) >> 4));
          for (int y = 0; y < 8; ++y) std::memset(out[y] + 8 * k, sample, 8);
        } else {
          storeBlock(block, out, 8 * k);
        }
        std::memset(block, 0, 128);
      }
    }
  }
}

}  // namespace

// When the data ends before the last MCU row, every MCU row decoded so far
// is completed and converted: the rows of an MCU row are finished only once
// the next one is there (the upsampling's context), so the last one decoded
// is finished as the picture's bottom edge is, without a row below. Of an
// MCU row the data ended inside, the MCUs it covered are converted; the MCU
// in which it ended, and those after it, are left as the block holds them.
void decodePicture(JpegDecoder& d, int u, const frame::Progress& progress) {
  const int m = u;
  d.rowsPerPass = static_cast<uint16_t>(u * d.maxV);
  setUpScan(d, u);
  const int blockRowsPerPass = d.scanComponentCount == 1 ? d.scanComponents[0]->v : 1;
  if (d.error == 0) chooseUpsampling(d);
  if (d.error == 0) takeRows(d, u);
  if (d.error == 0) makeRangeLimit(d);
  if (d.error == 0 && !d.fromPlanes) startScan(d);
  // The preview's blocks: loaded from the planes with four coefficients
  // (decodeCoefficientPicture has decided), or decoded with skip tables.
  if (d.fromPlanes)
    d.reducedBlocks = d.reducedBlocks && u == 2;
  else
    d.reducedBlocks = d.error == 0 && u == 2 && !d.plainRoutes && !d.tiffSegment && prepareSkipTables(d);

  const int16_t total = d.progressTotal != 0 ? d.progressTotal : static_cast<int16_t>(d.mcuRows);
  auto report = [&](int32_t done) {
    return progress.report(static_cast<int16_t>(d.progressOffset + done), total);
  };
  if (d.mcuRows != 0) report(0);
  int32_t converted = 0;
  const int32_t lastRow = d.outputRows > 0 ? std::min(d.outputRows, d.imageHeight) : d.imageHeight;
  auto convert = [&](int32_t count) {
    count = std::min(count, lastRow - converted);
    if (count <= 0) return;
    convertRows(d, count);
    converted += count;
  };
  // The rows of an MCU row that the data covered only in part: `pixels`
  // pixels of each.
  auto convertPart = [&](int32_t count, int32_t pixels) {
    const int32_t width = d.outputWidth > 0 && d.outputWidth < d.imageWidth ? d.outputWidth : d.imageWidth;
    if (pixels >= width) return convert(count);
    if (pixels <= 0) return;
    const int bytesPerPixel = d.colourInterpretation == ColourGrey ? 1 : 3;
    const int32_t savedWidth = d.outputWidth;
    const int64_t savedStep = d.outputRowStep;
    d.outputWidth = pixels;
    d.outputRowStep -= static_cast<int64_t>(bytesPerPixel) * (width - pixels);
    convert(count);
    d.outputWidth = savedWidth;
    d.outputRowStep = savedStep;
  };
  // Output pixels across one MCU of the pass.
  const int32_t mcuPixels = d.scanComponentCount == 1 && d.scanComponents[0]->h != 0
                                ? u * d.maxH / d.scanComponents[0]->h
                                : u * d.maxH;
  // The TIFF variant stops one pass after the last row it writes (that pass
  // is the context of the rows above it): a segment taller than the rows
  // left in the picture need not be decoded to its end.
  int32_t lastMcuRow = d.mcuRows;
  if (d.tiffSegment && d.rowsPerPass > 0) {
    const int64_t passes = (lastRow + d.rowsPerPass - 1) / d.rowsPerPass + 1;
    lastMcuRow = static_cast<int32_t>(std::min<int64_t>(d.mcuRows, passes * blockRowsPerPass));
  }
  int lastList = 0;
  int32_t passes = 0;     // passes decoded in whole
  bool finished = false;  // the data ended inside a pass, whose rows are converted
  bool dataEnded = false;  // the stream's status ended the loop
  for (int32_t n = 0, s = 0; s < lastMcuRow && d.error == 0; ++n, s += blockRowsPerPass) {
    if (((n & 1) != 0 || d.tiffSegment) && report(s)) {
      d.error = ResultCancelled;
      break;
    }
    if (!d.tiffSegment && !d.fromPlanes && d.bits.stream().status != 0) {
      d.error = d.bits.stream().status;
      dataEnded = true;
      break;
    }
    const int list = static_cast<int>(n & 1);
    int endBlockRow = -1;  // the block row the data ended inside
    int32_t endMcus = 0;   // and the MCUs of it that it covered
    for (int b = 0; b < blockRowsPerPass; ++b) {
      if (s + b < d.mcuRows) {
        const int32_t covered = d.fromPlanes ? loadMcuRow(d, s + b) : decodeMcuRow(d);
        storeBlockRows(d, list, u * b, u);
        if (covered < d.mcusPerRow) {
          endBlockRow = b;
          endMcus = covered;
          break;
        }
      } else {
        // Only a one-component scan whose block rows do not fill the last pass.
        uint8_t* const* rows = d.rows[0].lists[list];
        for (int k = 0; k < u; ++k)
          std::memcpy(rows[u * b + k], rows[u * b - 1], static_cast<size_t>(d.scanComponents[0]->paddedWidth));
      }
    }
    if (endBlockRow == 0 && endMcus == 0) {
      // Nothing of this pass was there: the previous MCU row is the last.
      if (n > 0) {
        upsampleGroup(d, list, m, m + 1, -1, m - 1);
        d.convertList = 1 - list;
        convert(d.rowsPerPass);
      }
      finished = true;
    } else {
      if (n > 0) {
        upsampleGroup(d, list, m, m + 1, 0, m - 1);
        d.convertList = 1 - list;
        convert(d.rowsPerPass);
      }
      upsampleGroup(d, list, n > 0 ? m + 1 : -1, 0, 1, 0);
      for (int k = 1; k <= m - 2; ++k) upsampleGroup(d, list, k - 1, k, k + 1, k);
      lastList = list;
      ++passes;
      if (endBlockRow > 0 || endMcus > 0) {
        upsampleGroup(d, list, m - 2, m - 1, -1, m - 1);
        d.convertList = list;
        const int32_t rowsPerBlockRow = d.rowsPerPass / blockRowsPerPass;
        convert(rowsPerBlockRow * endBlockRow);
        convertPart(rowsPerBlockRow, endMcus * mcuPixels);
        finished = true;
      }
    }
    if (finished) {
      // The result is what it would be had the next MCU row found the data
      // ended: that status, unless this was the last.
      if (s + blockRowsPerPass < lastMcuRow && !d.tiffSegment && !d.fromPlanes)
        d.error = d.bits.stream().status;
      break;
    }
  }
  if (d.mcuRows != 0) report(d.mcuRows);
  if (!finished && passes > 0 && (d.error == 0 || dataEnded)) {
    upsampleGroup(d, lastList, m - 2, m - 1, -1, m - 1);
    d.convertList = lastList;
    convert(d.rowsPerPass);
  }
}

}  // namespace jpeg
