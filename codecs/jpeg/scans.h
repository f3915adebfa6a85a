// The block decoders of frames decoded scan by scan into coefficient
// planes: progressive Huffman scans and the arithmetic-coded scans. Each
// takes the scan component's index in the scan and a block of its plane;
// coefficients are stored as coded (not dequantised), in natural order.
#pragma once

#include "jpegdecoder.h"

namespace jpeg {

// --- progressive Huffman (DC first and refinement, AC first and
// refinement with end-of-band runs in `eobRun`)
void huffmanDcFirst(JpegDecoder& d, int component, int16_t* block);
void huffmanDcRefine(JpegDecoder& d, int component, int16_t* block);
void huffmanAcFirst(JpegDecoder& d, int component, int16_t* block);
void huffmanAcRefine(JpegDecoder& d, int component, int16_t* block);

// Compact blocks, the preview's planes of a progressive Huffman frame: eight
// 16-bit values, 0-3 the values at zig-zag positions 0, 1, 2 and 4 (natural
// 0, 1, 8, 9), 4-7 a 64-bit mask (bit k: zig-zag position k is not 0; bit 0
// unused). The AC decoders below read the same bits as the two above and
// leave the same values there and the same mask of nonzero values, with
// which later scans find their way; the correction bits of the other
// positions are dropped unapplied (a correction never makes a value 0 or
// nonzero).
void huffmanAcFirstCompact(JpegDecoder& d, int component, int16_t* block);
void huffmanAcRefineCompact(JpegDecoder& d, int component, int16_t* block);
// What a first scan of the band wrote into a compact block, taken back.
void clearCompactBand(int16_t* block, int start, int end);
// A full block (natural order) as a compact block, for the tests.
void compactBlock(const int16_t* block, int16_t* compact);

// --- arithmetic coding
// The decoder's working state, taken from the pool at the first
// arithmetic-coded scan.
struct ArithmeticDecoder {
  uint32_t a = 0;  // interval
  uint32_t c = 0;  // code register; its high 16 bits are compared with a
  int ct = 0;      // bits left in c's low byte before the next byte is read
  bool markerSeen = false;  // a marker ends the data: zeros from here
  // A magnitude of 16 bits or more (damaged data): the rest of the
  // restart interval is not decoded.
  bool broken = false;
  uint8_t fixed = 0;  // the state of the even-odds decisions, never adapted
  uint8_t dcContext[4] = {};
  // Statistics per conditioning table: bit 7 the more probable symbol,
  // bits 0-6 the index into the probability estimates.
  uint8_t dcStats[4][49];
  uint8_t acStats[4][256];
};

// Clears the statistics and the DC contexts and starts the code register
// on the next bytes: at the start of a scan and after each restart marker.
// ResultNoMemory recorded when the state cannot be had.
void startArithmetic(JpegDecoder& d);
// The sequential block (DC and all AC coefficients) and the four
// progressive kinds.
void arithmeticSequential(JpegDecoder& d, int component, int16_t* block);
void arithmeticDcFirst(JpegDecoder& d, int component, int16_t* block);
void arithmeticDcRefine(JpegDecoder& d, int component, int16_t* block);
void arithmeticAcFirst(JpegDecoder& d, int component, int16_t* block);
void arithmeticAcRefine(JpegDecoder& d, int component, int16_t* block);

}  // namespace jpeg
