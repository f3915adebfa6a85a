// Entropy decoding of sequential Huffman scans: the bit reader, Huffman
// decoding with the 8-bit look-ahead, DC prediction and AC runs with
// dequantisation on the fly, the MCU layout, and restart markers with
// resynchronisation.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "huffman.h"
#include "jpegdecoder.h"
#include "platform.h"

namespace jpeg {

namespace {

// The module-wide note that the bad-code message has been shown. Two calls
// decoding at once in different threads still show it once.
std::atomic<bool> badCodeShown{false};

constexpr uint16_t kMessageBoxInformation = 0x40;

}  // namespace

const uint8_t kZigzagToNatural[80] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33,
    40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36,
    29, 22, 15, 23, 30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54,
    47, 55, 62, 63, 0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0};

void JpegBitStream::refillBytes() {
  frame::InputStream& s = *stream_;
  while (bitCount < 16) {
    uint8_t b;
    if (s.bufferedCount() > 0) {
      b = s.readByte();
      if (b == 0xFF) s.readByte();
    } else {
      // The stream may be at its end: a byte from beyond it leaves the
      // position where it was.
      const int32_t at = s.tell();
      b = s.readByte();
      if (s.tell() == at)
        pastEnd += 8;
      else if (b == 0xFF)
        s.readByte();
    }
    bitBuffer |= static_cast<uint64_t>(b) << (56 - bitCount);
    bitCount += 8;
  }
}

void JpegBitStream::align() {
  dropBits(bitCount & 7);
  // The zeros from beyond the end are the last bytes held; the stream never
  // moved for them.
  const int whole = bitCount >> 3;
  const int real = whole - std::min(whole, pastEnd >> 3);
  int32_t back = real;
  for (int i = 0; i < real; ++i) {
    if ((bitBuffer >> 56) == 0xFF) ++back;
    bitBuffer <<= 8;
  }
  if (back > 0) stream_->seek(-back, 1);
  bitBuffer = 0;
  bitCount = 0;
  pastEnd = 0;
}

bool deriveTable(HuffmanTable& t) {
  // Canonical codes: consecutive within a length, shifted left by one for
  // each step to the next length.
  int32_t code = 0;
  int p = 0;
  uint32_t k = 0;
  t.lookLimit = 0;
  for (int l = 1; l <= 16; ++l) {
    const int count = t.counts[l];
    if (count == 0) {
      t.maxCode[l] = -1;
    } else {
      t.valueIndex[l] = p;
      t.minCode[l] = code;
      p += count;
      code += count;
      if (code > (1 << l)) return false;
      t.maxCode[l] = code << (16 - l);
      if (l <= 8) {
        t.lookLimit = static_cast<uint32_t>(t.maxCode[l]);
        const uint32_t end = static_cast<uint32_t>(t.maxCode[l]) >> 8;
        for (; k < end; ++k) {
          t.lookLength[k] = static_cast<uint8_t>(l);
          t.lookValue[k] = t.values[((k >> (8 - l)) + t.valueIndex[l] - t.minCode[l]) & 255];
        }
      }
    }
    code <<= 1;
  }
  t.maxCode[17] = 0x7FFFFFFF;
  return true;
}

void deriveFastAc(HuffmanTable& t) {
  constexpr int fast = HuffmanTable::kFastBits;
  for (uint32_t i = 0; i < (1u << fast); ++i) {
    t.fastAc[i] = 0;
    const uint32_t w = i << (16 - fast);
    if (w >= t.lookLimit) continue;
    const int length = t.lookLength[w >> 8], rs = t.lookValue[w >> 8], size = rs & 15;
    if (size == 0 || length + size > fast) continue;
    const uint32_t r = (i >> (fast - length - size)) & ((1u << size) - 1);
    const int32_t value = extend(r, size);
    t.fastAc[i] = static_cast<int32_t>(static_cast<uint32_t>(value) << 16) | (rs >> 4) << 8 | (length + size);
  }
}

void deriveLookup(HuffmanTable& t, bool ac) {
  constexpr int bits = HuffmanTable::kLookBits;
  for (uint32_t i = 0; i < (1u << bits); ++i) {
    t.lookup[i] = 0;
    // The next 16 bits with the unknown ones as zeros: a code no longer
    // than the known bits is found, as huffmanSymbol finds it, whatever
    // they are.
    const uint32_t w = i << (16 - bits);
    const bool short8 = w < t.lookLimit;
    int length, symbol;
    if (short8) {
      length = t.lookLength[w >> 8];
      symbol = t.lookValue[w >> 8];
    } else {
      length = 9;
      while (length <= 16 && (t.maxCode[length] < 0 || static_cast<int32_t>(w) >= t.maxCode[length])) ++length;
      if (length > bits) continue;
      symbol = t.values[(t.valueIndex[length] + static_cast<int32_t>(w >> (16 - length)) - t.minCode[length]) & 255];
    }
    int size, run = 0;
    int32_t flags = 0;
    if (ac) {
      size = symbol & 15;
      run = symbol >> 4;
      if (size == 0 && symbol != 0xF0) flags |= kLookEnd;
      // Exactly the symbols of fastAc read their extra bits without a check.
      if (size != 0 && !(short8 && length + size <= HuffmanTable::kFastBits)) flags |= kLookCheck;
    } else {
      // Categories above 15 take no bits.
      size = symbol <= 15 ? symbol : 0;
      if (size != 0) flags |= kLookCheck;
    }
    int32_t value = 0;
    if (size != 0 && length + size <= bits) {
      flags |= kLookValue;
      value = extend((i >> (bits - length - size)) & ((1u << size) - 1), size);
    }
    // An entry read in one step (value in it, no check) uses its extra
    // bits at once: bits 0-4 then count them too.
    const int used = (flags & (kLookValue | kLookCheck)) == kLookValue ? length + size : length;
    t.lookup[i] = static_cast<int32_t>(static_cast<uint32_t>(value) << 16) | flags | run << 9 | size << 5 | used;
  }
}

namespace {

int badCode(JpegDecoder& d) {
  if (d.reportBadCode && !badCodeShown.exchange(true))
    MessageBox(0, "bad Huffman code", "Error", kMessageBoxInformation);
  d.bits.dropBits(16);
  return 0;
}

}  // namespace

int slowSymbol(JpegDecoder& d, const HuffmanTable& t, uint32_t w) {
  int l = 9;
  while (t.maxCode[l] < 0 || static_cast<int32_t>(w) >= t.maxCode[l]) ++l;
  if (l > 16) return badCode(d);
  d.bits.dropBits(l);
  return t.values[(t.valueIndex[l] + static_cast<int32_t>(w >> (16 - l)) - t.minCode[l]) & 255];
}

// Restart markers: the bits up to the marker are dropped. A marker other
// than the one expected is pushed back (read again as data) when it lies
// ahead or is not a restart marker, and skipped when it lies behind.
void findRestartMarker(JpegDecoder& d) {
  d.bits.align();
  frame::InputStream& s = d.bits.stream();
  uint8_t m = searchMarker(s);
  const int n = d.nextRestart;
  while (m != 0 && m != 0xD0 + n) {
    if (m < 0xC0) {
      m = nextMarker(d);
      continue;
    }
    if (m < 0xD0 || m > 0xD7) {
      s.seek(-2, 1);
      break;
    }
    const int r = m - 0xD0;
    if (r == (n + 1) % 8 || r == (n + 2) % 8) {
      s.seek(-2, 1);
      break;
    }
    if (r == (n + 7) % 8 || r == (n + 6) % 8) {
      m = nextMarker(d);
      continue;
    }
    break;  // any other restart marker: accepted
  }
  d.nextRestart = static_cast<uint16_t>((d.nextRestart + 1) % 8);
}

namespace {

// A restart also clears the predictors.
void processRestart(JpegDecoder& d) {
  findRestartMarker(d);
  for (int16_t& dc : d.lastDc) dc = 0;
  d.restartsToGo = d.restartInterval;
}

}  // namespace

void decodeMcu(JpegDecoder& d, int16_t* const* blocks) {
  if (d.restartInterval != 0) {
    if (d.restartsToGo == 0) processRestart(d);
    --d.restartsToGo;
  }
  JpegBitStream& bits = d.bits;
  for (int b = 0; b < d.blocksInMcu; ++b) {
    const int c = d.mcuMembership[b];
    const JpegComponent& component = *d.scanComponents[c];
    const uint16_t* q = d.quantTables[component.quantTable]->factors;
    const HuffmanTable& dc = *d.dcTables[component.dcTable];
    const HuffmanTable& ac = *d.acTables[component.acTable];
    int16_t* block = blocks[b];

    const int s = huffmanSymbol(d, dc);
    int32_t difference = 0;
    // Categories above 15 cannot occur in 8-bit data; they add nothing and
    // take no bits.
    if (s != 0 && s <= 15) difference = extend(bits.getBits(s), s);
    d.lastDc[c] = static_cast<int16_t>(d.lastDc[c] + difference);
    block[0] = static_cast<int16_t>(d.lastDc[c] * q[0]);

    // The bit state in locals for the common case: a symbol found in
    // fastAc; everything else goes through the decoder's own state.
    uint64_t buffer = bits.bitBuffer;
    int count = bits.bitCount;
    for (int k = 1; k < 64; ++k) {
      if (count < 16) {
        bits.bitBuffer = buffer;
        bits.bitCount = count;
        bits.refill();
        buffer = bits.bitBuffer;
        count = bits.bitCount;
      }
      const int32_t fast = ac.fastAc[buffer >> (64 - HuffmanTable::kFastBits)];
      if (fast != 0) {
        const int used = fast & 31;
        buffer <<= used;
        count -= used;
        k += (fast >> 8) & 15;
        block[kZigzagToNatural[k]] = static_cast<int16_t>((fast >> 16) * (k < 64 ? q[k] : q[0]));
        continue;
      }
      bits.bitBuffer = buffer;
      bits.bitCount = count;
      const int rs = huffmanSymbol(d, ac);
      k += rs >> 4;
      const int size = rs & 15;
      if (size != 0) {
        const int32_t v = extend(bits.getBits(size), size);
        // A run past position 63 lands on position 0, dequantised with its
        // factor.
        const int factor = k < 64 ? q[k] : q[0];
        block[kZigzagToNatural[k]] = static_cast<int16_t>(v * factor);
      }
      buffer = bits.bitBuffer;
      count = bits.bitCount;
      if (size == 0 && rs != 0xF0) break;
    }
    bits.bitBuffer = buffer;
    bits.bitCount = count;
  }
}

void decodeMcuFast(JpegDecoder& d, int16_t* const* blocks) {
  if (d.restartInterval != 0) {
    if (d.restartsToGo == 0) processRestart(d);
    --d.restartsToGo;
  }
  JpegBitStream& bits = d.bits;
  constexpr int look = HuffmanTable::kLookBits;
  // The bit state lives in locals; it goes back to the reader for a refill
  // and for the symbols the look-up does not hold. The refills happen at
  // decodeMcu's checks: before every symbol, and before the extra bits of
  // the entries that carry kLookCheck.
  uint64_t buffer = bits.bitBuffer;
  int count = bits.bitCount;
  auto refill = [&]() {
    bits.bitBuffer = buffer;
    bits.bitCount = count;
    bits.refill();
    buffer = bits.bitBuffer;
    count = bits.bitCount;
  };
  for (int b = 0; b < d.blocksInMcu; ++b) {
    const int c = d.mcuMembership[b];
    const JpegComponent& component = *d.scanComponents[c];
    const uint16_t* q = d.quantTables[component.quantTable]->factors;
    const HuffmanTable& dc = *d.dcTables[component.dcTable];
    const HuffmanTable& ac = *d.acTables[component.acTable];
    int16_t* block = blocks[b];

    if (count < 16) refill();
    int32_t difference = 0;
    const int32_t e = dc.lookup[buffer >> (64 - look)];
    if (e != 0) {
      const int size = (e >> 5) & 15;
      buffer <<= e & 31;
      count -= e & 31;
      if (size != 0) {
        if (count < 16) refill();
        difference = (e & kLookValue) != 0 ? e >> 16 : extend(static_cast<uint32_t>(buffer >> (64 - size)), size);
        buffer <<= size;
        count -= size;
      }
    } else {
      bits.bitBuffer = buffer;
      bits.bitCount = count;
      const int s = huffmanSymbol(d, dc);
      if (s != 0 && s <= 15) difference = extend(bits.getBits(s), s);
      buffer = bits.bitBuffer;
      count = bits.bitCount;
    }
    d.lastDc[c] = static_cast<int16_t>(d.lastDc[c] + difference);
    block[0] = static_cast<int16_t>(d.lastDc[c] * q[0]);

    for (int k = 1; k < 64; ++k) {
      if (count < 16) refill();
      const int32_t a = ac.lookup[buffer >> (64 - look)];
      if ((a & (kLookValue | kLookCheck)) == kLookValue) {
        // The common short symbol: code and extra bits in one step.
        buffer <<= a & 31;
        count -= a & 31;
        k += (a >> 9) & 15;
        block[kZigzagToNatural[k]] = static_cast<int16_t>((a >> 16) * (k < 64 ? q[k] : q[0]));
        continue;
      }
      if (a != 0) {
        buffer <<= a & 31;
        count -= a & 31;
        if ((a & kLookEnd) != 0) break;
        k += (a >> 9) & 15;
        const int size = (a >> 5) & 15;
        if (size == 0) continue;  // ZRL
        if ((a & kLookCheck) != 0 && count < 16) refill();
        const int32_t v = (a & kLookValue) != 0 ? a >> 16 : extend(static_cast<uint32_t>(buffer >> (64 - size)), size);
        buffer <<= size;
        count -= size;
        // A run past position 63 lands on position 0, dequantised with its
        // factor.
        block[kZigzagToNatural[k]] = static_cast<int16_t>(v * (k < 64 ? q[k] : q[0]));
        continue;
      }
      bits.bitBuffer = buffer;
      bits.bitCount = count;
      const int rs = huffmanSymbol(d, ac);
      k += rs >> 4;
      const int size = rs & 15;
      if (size != 0) {
        const int32_t v = extend(bits.getBits(size), size);
        block[kZigzagToNatural[k]] = static_cast<int16_t>(v * (k < 64 ? q[k] : q[0]));
      }
      buffer = bits.bitBuffer;
      count = bits.bitCount;
      if (size == 0 && rs != 0xF0) break;
    }
  }
  bits.bitBuffer = buffer;
  bits.bitCount = count;
}

int decodeSymbol(JpegDecoder& d, const HuffmanTable& table) { return huffmanSymbol(d, table); }

void startScan(JpegDecoder& d) {
  for (int i = 0; i < d.scanComponentCount; ++i) {
    const JpegComponent& c = *d.scanComponents[i];
    if (c.dcTable > 3 || c.acTable > 3 || c.quantTable > 3 || d.dcTables[c.dcTable] == nullptr ||
        d.acTables[c.acTable] == nullptr || d.quantTables[c.quantTable] == nullptr ||
        !deriveTable(*d.dcTables[c.dcTable]) || !deriveTable(*d.acTables[c.acTable])) {
      d.error = ResultBrokenData;
      return;
    }
    deriveFastAc(*d.acTables[c.acTable]);
    deriveLookup(*d.dcTables[c.dcTable], false);
    deriveLookup(*d.acTables[c.acTable], true);
    d.lastDc[i] = 0;
  }
  d.restartsToGo = d.restartInterval;
  d.nextRestart = 0;
}

void setUpScan(JpegDecoder& d, int u) {
  d.blocksInMcu = 0;
  if (d.scanComponentCount == 1) {
    JpegComponent& c = *d.scanComponents[0];
    c.mcuWidth = c.mcuHeight = c.mcuBlocks = 1;
    c.paddedWidth = (c.sampleWidth + u - 1) / u * u;
    c.paddedHeight = (c.sampleHeight + u - 1) / u * u;
    d.mcusPerRow = c.paddedWidth / u;
    d.mcuRows = c.paddedHeight / u;
    d.blocksInMcu = 1;
    d.mcuMembership[0] = 0;
    return;
  }
  d.mcusPerRow = (d.imageWidth + u * d.maxH - 1) / (u * d.maxH);
  d.mcuRows = (d.imageHeight + u * d.maxV - 1) / (u * d.maxV);
  for (int i = 0; i < d.scanComponentCount; ++i) {
    JpegComponent& c = *d.scanComponents[i];
    c.mcuWidth = c.h;
    c.mcuHeight = c.v;
    c.mcuBlocks = static_cast<uint16_t>(c.h * c.v);
    const int32_t across = u * c.h, down = u * c.v;
    c.paddedWidth = (c.sampleWidth + across - 1) / across * across;
    c.paddedHeight = (c.sampleHeight + down - 1) / down * down;
    if (across * d.mcusPerRow != c.paddedWidth || d.blocksInMcu + c.mcuBlocks > 10) {
      d.error = ResultUnknownFormat;
      return;
    }
    for (int b = 0; b < c.mcuBlocks; ++b) d.mcuMembership[d.blocksInMcu++] = static_cast<uint16_t>(i);
  }
}

int32_t decodeMcuRow(JpegDecoder& d) {
  // The coefficient rows are all zero here: taken zeroed, and every block
  // cleared again once it has been transformed. Only once the stream has
  // met its end can the bits run out, so the check costs one test per MCU.
  int16_t* blocks[10];
  const frame::InputStream& in = d.bits.stream();
  auto ranOut = [&]() {
    if (in.status == 0 || !d.bits.exhausted()) return false;
    for (int b = 0; b < d.blocksInMcu; ++b) std::memset(blocks[b], 0, 64 * sizeof(int16_t));
    return true;
  };
  if (d.scanComponentCount == 1) {
    ScanRows& r = d.rows[0];
    for (int32_t i = 0; i < d.mcusPerRow; ++i) {
      blocks[0] = r.coefficients + static_cast<size_t>(i) * 64;
      if (d.reducedBlocks)
        decodeMcuReduced(d, blocks);
      else if (d.plainRoutes)
        decodeMcu(d, blocks);
      else
        decodeMcuFast(d, blocks);
      if (ranOut()) return i;
    }
    return d.mcusPerRow;
  }
  for (int32_t j = 0; j < d.mcusPerRow; ++j) {
    int n = 0;
    for (int i = 0; i < d.scanComponentCount; ++i) {
      const JpegComponent& c = *d.scanComponents[i];
      const ScanRows& r = d.rows[i];
      for (int y = 0; y < c.mcuHeight; ++y)
        for (int x = 0; x < c.mcuWidth; ++x)
          blocks[n++] = r.coefficients +
                        (static_cast<size_t>(y) * r.blocksPerRow + static_cast<size_t>(j) * c.mcuWidth + x) * 64;
    }
    if (d.reducedBlocks)
      decodeMcuReduced(d, blocks);
    else if (d.plainRoutes)
      decodeMcu(d, blocks);
    else
      decodeMcuFast(d, blocks);
    if (ranOut()) return j;
  }
  return d.mcusPerRow;
}

}  // namespace jpeg
