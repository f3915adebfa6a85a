// Frames that are not decoded row by row from their first scan:
// progressive frames, arithmetic-coded frames, and sequential frames whose
// components come in separate scans. Every scan is decoded into the
// coefficient planes (the whole picture's blocks per component); then the
// output pass of decodePicture takes its MCU rows from the planes instead of
// the entropy-coded data, through the same dequantisation, transform,
// upsampling and colour conversion as a frame decoded row by row.
//
// A scan is laid out as the standard says: a scan of several components in
// MCUs of h x v blocks of each (blocks past the picture's edge included), a
// scan of one component block by block over that component's own size.
#include <algorithm>
#include <cstring>

#include "huffman.h"
#include "jpegdecoder.h"
#include "platform.h"
#include "scans.h"

namespace jpeg {

void JpegDecoder::releasePlanes() {
  if (planeHandle != 0) {
    GlobalUnlock(planeHandle);
    GlobalFree(planeHandle);
    planeHandle = 0;
  }
  for (CoefficientPlane& p : planes) p.blocks = nullptr;
}

namespace {

using BlockDecoder = void (*)(JpegDecoder&, int, int16_t*);

// Every scan walks the whole picture, and a scan of a few bytes can cover
// millions of blocks: a file of endless scans would take hours. Encoders
// write about ten; a file with more than this many is taken as damaged
// (what they decoded is still shown).
constexpr int kMaxScans = 1000;

int32_t ceilDiv(int32_t a, int32_t b) { return (a + b - 1) / b; }

// Blocks across and down of a component in a scan of its own.
int32_t ownBlocksWide(const JpegDecoder& d, const JpegComponent& c) {
  return ceilDiv(ceilDiv(d.frameWidth * c.h, d.maxH), 8);
}
int32_t ownBlocksHigh(const JpegDecoder& d, const JpegComponent& c) {
  return ceilDiv(ceilDiv(d.frameHeight * c.v, d.maxV), 8);
}
int32_t frameMcusPerRow(const JpegDecoder& d) { return ceilDiv(d.frameWidth, 8 * d.maxH); }
int32_t frameMcuRows(const JpegDecoder& d) { return ceilDiv(d.frameHeight, 8 * d.maxV); }

// The planes in one zero-filled platform block, its size worked out in 64
// bits before anything is asked for: the frame's size is the file's word.
void allocatePlanes(JpegDecoder& d) {
  uint64_t blocks = 0;
  for (int i = 0; i < d.componentCount; ++i) {
    const JpegComponent& c = d.components[i];
    CoefficientPlane& p = d.planes[i];
    p.blocksWide = std::max(ownBlocksWide(d, c), frameMcusPerRow(d) * c.h);
    p.blocksHigh = std::max(ownBlocksHigh(d, c), frameMcuRows(d) * c.v);
    blocks += static_cast<uint64_t>(p.blocksWide) * static_cast<uint64_t>(p.blocksHigh);
  }
  const int32_t values = d.compactPlanes ? 8 : 64;
  const uint64_t bytes = blocks * values * sizeof(int16_t);
  if (bytes > 0x7FFFFFF0u) {
    d.error = ResultNoMemory;
    return;
  }
  d.planeHandle = GlobalAlloc(GmemFixed | GmemZeroInit, static_cast<uint32_t>(bytes));
  auto* base = d.planeHandle != 0 ? static_cast<int16_t*>(GlobalLock(d.planeHandle)) : nullptr;
  if (base == nullptr) {
    if (d.planeHandle != 0) GlobalFree(d.planeHandle);
    d.planeHandle = 0;
    d.error = ResultNoMemory;
    return;
  }
  for (int i = 0; i < d.componentCount; ++i) {
    d.planes[i].blocks = base;
    d.planes[i].blockValues = values;
    base += static_cast<size_t>(d.planes[i].blocksWide) * d.planes[i].blocksHigh * values;
  }
}

bool isProgressive(const JpegDecoder& d) { return d.frameMarker == 0xC2 || d.frameMarker == 0xCA; }
bool isArithmetic(const JpegDecoder& d) { return d.frameMarker == 0xC9 || d.frameMarker == 0xCA; }

// The spectral selection and successive approximation of a progressive
// scan must make sense: a DC scan has the band 0 ... 0 and may interleave,
// an AC scan has a band within 1 ... 63 and one component; a refinement
// adds one bit (Al = Ah - 1); at most 13 bits are shifted.
bool validProgression(const JpegDecoder& d) {
  const int ss = d.spectralStart, se = d.spectralEnd, ah = d.approxHigh, al = d.approxLow;
  if (ss == 0 ? se != 0 : se < ss || se > 63 || d.scanComponentCount != 1) return false;
  return (ah == 0 || al == ah - 1) && al <= 13;
}

bool huffmanTableReady(HuffmanTable* const* slots, int number) {
  return number <= 3 && slots[number] != nullptr && deriveTable(*slots[number]);
}

// Checks the scan, latches the quantisation tables of components seen for
// the first time, derives the tables and resets the predictors; the block
// decoder of the scan, or null for a sequential Huffman scan (decoded by
// decodeMcuFast or decodeMcu, dequantised on the fly). Records
// ResultBrokenData for a scan that cannot be decoded.
BlockDecoder startPlaneScan(JpegDecoder& d) {
  const bool progressive = isProgressive(d), arithmetic = isArithmetic(d);
  for (int i = 0; i < d.scanComponentCount; ++i)
    for (int j = 0; j < i; ++j)
      if (d.scanComponents[i] == d.scanComponents[j]) d.error = ResultBrokenData;
  if (progressive && !validProgression(d)) d.error = ResultBrokenData;
  if (!progressive) {
    d.spectralStart = 0;
    d.spectralEnd = 63;
    d.approxHigh = d.approxLow = 0;
  }
  const bool needDc = d.spectralStart == 0 && d.approxHigh == 0;
  const bool needAc = d.spectralEnd > 0;
  for (int i = 0; i < d.scanComponentCount && d.error == 0; ++i) {
    const JpegComponent& c = *d.scanComponents[i];
    CoefficientPlane& plane = d.planes[c.index];
    if (!plane.quantLatched) {
      if (c.quantTable > 3 || d.quantTables[c.quantTable] == nullptr) {
        d.error = ResultBrokenData;
        break;
      }
      for (int k = 0; k < 64; ++k) plane.quant[kZigzagToNatural[k]] = d.quantTables[c.quantTable]->factors[k];
      plane.quantLatched = true;
    }
    const bool ready = arithmetic ? (!needDc || c.dcTable <= 3) && (!needAc || c.acTable <= 3)
                                  : (!needDc || huffmanTableReady(d.dcTables, c.dcTable)) &&
                                        (!needAc || huffmanTableReady(d.acTables, c.acTable));
    if (!ready) d.error = ResultBrokenData;
  }
  if (d.error != 0) return nullptr;
  if (!arithmetic && !progressive) {
    d.planesDequantised = true;
    startScan(d);
    return nullptr;
  }
  for (int16_t& dc : d.lastDc) dc = 0;
  d.eobRun = 0;
  d.restartsToGo = d.restartInterval;
  d.nextRestart = 0;
  if (arithmetic) startArithmetic(d);
  const bool dc = d.spectralStart == 0, first = d.approxHigh == 0;
  if (arithmetic && !progressive) return arithmeticSequential;
  if (arithmetic) return dc ? (first ? arithmeticDcFirst : arithmeticDcRefine)
                            : (first ? arithmeticAcFirst : arithmeticAcRefine);
  // The DC decoders write value 0 of a block, the same in compact planes.
  if (d.compactPlanes)
    return dc ? (first ? huffmanDcFirst : huffmanDcRefine) : (first ? huffmanAcFirstCompact : huffmanAcRefineCompact);
  return dc ? (first ? huffmanDcFirst : huffmanDcRefine) : (first ? huffmanAcFirst : huffmanAcRefine);
}

void restart(JpegDecoder& d) {
  findRestartMarker(d);
  for (int16_t& dc : d.lastDc) dc = 0;
  d.eobRun = 0;
  d.restartsToGo = d.restartInterval;
  if (isArithmetic(d)) startArithmetic(d);
}

// Progress over the scans: the share of the data read so far, in output
// pass rows.
struct ScanProgress {
  const frame::Progress& progress;
  int32_t start = 0, length = 1;
  int16_t rows = 0, total = 0, last = 0;

  bool cancelled(JpegDecoder& d) {
    const int64_t read = d.bits.stream().tell() - start;
    const int64_t done = std::clamp<int64_t>(rows * read / length, last, rows);
    if (done == last) return false;
    last = static_cast<int16_t>(done);
    return progress.report(last, total);
  }
};

// The MCU rows of one scan into the planes.
void decodeScan(JpegDecoder& d, BlockDecoder decodeBlock, ScanProgress& progress) {
  int32_t across, down;
  d.blocksInMcu = 0;
  if (d.scanComponentCount == 1) {
    across = ownBlocksWide(d, *d.scanComponents[0]);
    down = ownBlocksHigh(d, *d.scanComponents[0]);
    d.blocksInMcu = 1;
    d.mcuMembership[0] = 0;
  } else {
    across = frameMcusPerRow(d);
    down = frameMcuRows(d);
    for (int i = 0; i < d.scanComponentCount; ++i) {
      const JpegComponent& c = *d.scanComponents[i];
      if (d.blocksInMcu + c.h * c.v > 10) {
        d.error = ResultUnknownFormat;
        return;
      }
      for (int b = 0; b < c.h * c.v; ++b) d.mcuMembership[d.blocksInMcu++] = static_cast<uint16_t>(i);
    }
  }
  int16_t* blocks[10];
  const frame::InputStream& in = d.bits.stream();
  const bool arithmetic = isArithmetic(d);
  auto stop = [&](int32_t y, int32_t x) {
    d.scanStopRow = y;
    d.scanStopColumn = x;
    d.error = in.status;
  };
  for (int32_t y = 0; y < down && d.error == 0; ++y) {
    if (progress.cancelled(d)) {
      d.error = ResultCancelled;
      return;
    }
    if (in.status != 0) return stop(y, 0);
    for (int32_t x = 0; x < across; ++x) {
      // The arithmetic decoder decodes zeros once the data has ended, as
      // after any marker: the MCU in which it met the end is kept, the scan
      // ends before the next.
      if (arithmetic && in.status != 0) return stop(y, x);
      int n = 0;
      for (int i = 0; i < d.scanComponentCount; ++i) {
        const JpegComponent& c = *d.scanComponents[i];
        const CoefficientPlane& p = d.planes[c.index];
        const int h = d.scanComponentCount == 1 ? 1 : c.h, v = d.scanComponentCount == 1 ? 1 : c.v;
        for (int by = 0; by < v; ++by)
          for (int bx = 0; bx < h; ++bx)
            blocks[n++] = p.blocks + (static_cast<size_t>(y * v + by) * p.blocksWide + x * h + bx) * p.blockValues;
      }
      if (decodeBlock == nullptr) {
        if (d.plainRoutes)
          decodeMcu(d, blocks);
        else
          decodeMcuFast(d, blocks);
      } else {
        if (d.restartInterval != 0) {
          if (d.restartsToGo == 0) restart(d);
          --d.restartsToGo;
        }
        for (int b = 0; b < d.blocksInMcu; ++b) decodeBlock(d, d.mcuMembership[b], blocks[b]);
      }
      if (!arithmetic && in.status != 0 && d.bits.exhausted()) {
        // The MCU in which the Huffman data ran out: what a first scan of
        // its band wrote is taken back; a refinement's bits past the end
        // are zeros, which correct nothing.
        if (d.approxHigh == 0)
          for (int b = 0; b < d.blocksInMcu; ++b) {
            if (d.compactPlanes) {
              clearCompactBand(blocks[b], d.spectralStart, d.spectralEnd);
              continue;
            }
            for (int k = d.spectralStart; k <= d.spectralEnd; ++k) blocks[b][kZigzagToNatural[k]] = 0;
          }
        return stop(y, x);
      }
    }
  }
}

// The output pass's coverage when the data ended inside the first scan,
// from where that scan stopped: its MCU rows are the output pass's, a
// scan of one component counts its own block rows.
void coverFirstScan(JpegDecoder& d) {
  int32_t row = d.scanStopRow, mcus = d.scanStopColumn;
  if (d.scanComponentCount == 1 && d.componentCount > 1) {
    const JpegComponent& c = *d.scanComponents[0];
    mcus = row % c.v == c.v - 1 ? mcus / c.h : 0;
    row /= c.v;
  }
  d.coverRow = row;
  d.coverMcus = mcus;
}

}  // namespace

void decodeCoefficientPicture(JpegDecoder& d, int u, const frame::Progress& progress) {
  const int32_t passRows = d.componentCount == 1 ? ceilDiv(d.components[0].sampleHeight, u)
                                                 : ceilDiv(d.imageHeight, u * d.maxV);
  ScanProgress scans{progress};
  scans.rows = static_cast<int16_t>(passRows);
  scans.total = static_cast<int16_t>(2 * passRows);
  // The length of the data, for the share read.
  frame::InputStream& in = d.bits.stream();
  d.bits.align();
  scans.start = in.tell();
  if (in.seek(0, 2) == 0) scans.length = std::max(1, in.tell() - scans.start);
  in.seek(scans.start, 0);

  progress.report(0, scans.total);
  // The preview reads four coefficients of each block: the output pass
  // loads only those, and a progressive Huffman frame keeps only those.
  d.reducedBlocks = u == 2 && !d.plainRoutes;
  d.compactPlanes = d.reducedBlocks && d.frameMarker == 0xC2;
  allocatePlanes(d);
  int scansDecoded = 0;
  while (d.error == 0) {
    const BlockDecoder decodeBlock = startPlaneScan(d);
    if (d.error != 0) break;
    decodeScan(d, decodeBlock, scans);
    if (d.error != 0) break;
    ++scansDecoded;
    // The next scan; the data ending after a scan ends the picture as an
    // end-of-image marker does.
    d.dataEnded = false;
    if (readScanHeader(d) != 1) {
      if (d.dataEnded) d.error = 0;
      break;
    }
    if (scansDecoded == kMaxScans) d.error = ResultBrokenData;
  }
  // What the scans decoded is shown even when a later scan is damaged or
  // the data ends inside one; the result still says so.
  const int16_t scanError = d.error;
  // A first scan that the data ended shows what it reached.
  const bool dataEnd = scanError == ResultEndOfData || scanError == ResultBadSeek;
  if (scansDecoded == 0 && dataEnd) {
    coverFirstScan(d);
    if (d.coverRow > 0 || d.coverMcus > 0) scansDecoded = 1;
  }
  if (scansDecoded == 0 || scanError == ResultCancelled || scanError == ResultNoMemory) {
    progress.report(scans.total, scans.total);
    return;
  }
  d.error = 0;
  for (int i = 0; i < d.componentCount; ++i) d.scanComponents[i] = &d.components[i];
  d.scanComponentCount = d.componentCount;
  d.fromPlanes = true;
  d.progressOffset = scans.rows;
  d.progressTotal = scans.total;
  decodePicture(d, u, progress);
  if (d.error == 0) d.error = scanError;
}

int32_t loadMcuRow(JpegDecoder& d, int32_t row) {
  const bool single = d.scanComponentCount == 1;
  for (int i = 0; i < d.scanComponentCount; ++i) {
    const JpegComponent& c = *d.scanComponents[i];
    const CoefficientPlane& p = d.planes[c.index];
    const ScanRows& r = d.rows[i];
    const int height = single ? 1 : c.mcuHeight;
    const int32_t blocks = std::min(r.blocksPerRow, p.blocksWide);
    for (int y = 0; y < height; ++y) {
      const int32_t planeRow = single ? row : row * c.v + y;
      if (planeRow >= p.blocksHigh) continue;
      const int16_t* from = p.blocks + static_cast<size_t>(planeRow) * p.blocksWide * p.blockValues;
      int16_t* to = r.coefficients + static_cast<size_t>(y) * r.blocksPerRow * 64;
      if (p.blockValues == 8) {
        for (int32_t k = 0; k < blocks; ++k, from += 8, to += 64) {
          to[0] = static_cast<int16_t>(from[0] * p.quant[0]);
          to[1] = static_cast<int16_t>(from[1] * p.quant[1]);
          to[8] = static_cast<int16_t>(from[2] * p.quant[8]);
          to[9] = static_cast<int16_t>(from[3] * p.quant[9]);
        }
        continue;
      }
      if (d.reducedBlocks) {
        // Natural positions 0, 1, 8, 9: all that the preview reads.
        for (int32_t k = 0; k < blocks; ++k, from += 64, to += 64)
          for (int j : {0, 1, 8, 9})
            to[j] = d.planesDequantised ? from[j] : static_cast<int16_t>(from[j] * p.quant[j]);
        continue;
      }
      if (d.planesDequantised) {
        std::memcpy(to, from, static_cast<size_t>(blocks) * 64 * sizeof(int16_t));
        continue;
      }
      for (int32_t k = 0; k < blocks; ++k, from += 64, to += 64)
        for (int j = 0; j < 64; ++j) to[j] = static_cast<int16_t>(from[j] * p.quant[j]);
    }
  }
  return row < d.coverRow ? d.mcusPerRow : row == d.coverRow ? d.coverMcus : 0;
}

}  // namespace jpeg
