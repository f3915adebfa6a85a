// Entropy decoding for the quarter-size preview, which reads only the four
// lowest-frequency coefficients of a block (natural positions 0, 1, 8, 9;
// zig-zag positions 0, 1, 2, 4). Every bit is still walked exactly as the
// plain decoder walks it, but the coefficients past zig-zag position 4 are
// only skipped: several short AC symbols, with their extra bits, at once.
//
// The bit reader must be refilled at exactly the points where the plain
// decoder refills it (a check for fewer than 16 bits before every symbol,
// and before the extra bits of a symbol that the fastAc table does not
// hold), because the moment the stream meets the end of the data is seen
// at the next MCU row. A skip entry therefore carries the bits used before
// its last such check, and is taken only when no refill would have been
// due there.
#include <cstring>

#include "huffman.h"
#include "jpegdecoder.h"

namespace jpeg {

namespace {

// Zig-zag positions 1, 2 and 4 are kept; position 3 (natural 16) is not.
inline bool keptPosition(int k) { return k <= 4 && ((0x16 >> k) & 1) != 0; }

}  // namespace

void deriveSkipTable(const HuffmanTable& t, uint16_t* skip) {
  constexpr int bits = kSkipBits;
  for (uint32_t i = 0; i < (1u << bits); ++i) {
    int used = 0, check = 0, advance = 0;
    bool ends = false;
    for (int n = 0; !ends; ++n) {
      const int known = bits - used;
      if (known <= 0) break;
      // The next 16 bits with the unknown ones as zeros: a code no longer
      // than the known bits is found whatever they are.
      const uint32_t w = (i << (16 - bits + used)) & 0xFFFF;
      const bool short8 = w < t.lookLimit;
      int length, rs;
      if (short8) {
        length = t.lookLength[w >> 8];
        rs = t.lookValue[w >> 8];
      } else {
        // A longer code, found as slowSymbol finds it (a bad code is left
        // to the plain route).
        length = 9;
        while (length <= 16 && (t.maxCode[length] < 0 || static_cast<int32_t>(w) >= t.maxCode[length])) ++length;
        if (length > known) break;
        rs = t.values[(t.valueIndex[length] + static_cast<int32_t>(w >> (16 - length)) - t.minCode[length]) & 255];
      }
      const int size = rs & 15;
      if (length + size > known) break;
      int step;
      if (size != 0)
        step = (rs >> 4) + 1;
      else if (rs == 0xF0)
        step = 16;
      else
        step = 1;  // any other size-0 symbol ends the block: it must be read before position 64
      if (advance + step > 64) break;
      if (n > 0) check = used;
      // A symbol outside fastAc reads its extra bits after a check of its own.
      if (size != 0 && !(short8 && length + size <= HuffmanTable::kFastBits)) check = used + length;
      used += length + size;
      advance += step;
      ends = size == 0 && rs != 0xF0;
    }
    skip[i] = used == 0 ? 0
                        : static_cast<uint16_t>(used | check << 4 | advance << 8 | (ends ? 0x8000 : 0));
  }
}

void deriveDcSkipTable(const HuffmanTable& t, int32_t* skip) {
  constexpr int bits = HuffmanTable::kFastBits;
  for (uint32_t i = 0; i < (1u << bits); ++i) {
    skip[i] = 0;
    const uint32_t w = i << (16 - bits);
    if (w >= t.lookLimit) continue;
    const int length = t.lookLength[w >> 8], s = t.lookValue[w >> 8];
    // Categories above 15 take no extra bits and add nothing.
    const int size = s <= 15 ? s : 0;
    if (length + size > bits) continue;
    const int32_t difference =
        size == 0 ? 0 : extend((i >> (bits - length - size)) & ((1u << size) - 1), size);
    skip[i] = static_cast<int32_t>(static_cast<uint32_t>(difference) << 16) | (size != 0 ? length << 5 : 0) |
              (length + size);
  }
}

bool prepareSkipTables(JpegDecoder& d) {
  for (int i = 0; i < d.scanComponentCount; ++i) {
    const int dc = d.scanComponents[i]->dcTable;
    if (d.dcSkipTables[dc] == nullptr) {
      auto* skip = static_cast<int32_t*>(d.pool->allocate(sizeof(int32_t) << HuffmanTable::kFastBits));
      if (skip == nullptr) return false;
      deriveDcSkipTable(*d.dcTables[dc], skip);
      d.dcSkipTables[dc] = skip;
    }
    const int t = d.scanComponents[i]->acTable;
    if (d.skipTables[t] != nullptr) continue;
    auto* skip = static_cast<uint16_t*>(d.pool->allocate(sizeof(uint16_t) << kSkipBits));
    if (skip == nullptr) return false;
    deriveSkipTable(*d.acTables[t], skip);
    d.skipTables[t] = skip;
  }
  return true;
}

void decodeMcuReduced(JpegDecoder& d, int16_t* const* blocks) {
  if (d.restartInterval != 0) {
    if (d.restartsToGo == 0) {
      findRestartMarker(d);
      for (int16_t& dc : d.lastDc) dc = 0;
      d.restartsToGo = d.restartInterval;
    }
    --d.restartsToGo;
  }
  JpegBitStream& bits = d.bits;
  for (int b = 0; b < d.blocksInMcu; ++b) {
    const int c = d.mcuMembership[b];
    const JpegComponent& component = *d.scanComponents[c];
    const uint16_t* q = d.quantTables[component.quantTable]->factors;
    const HuffmanTable& dc = *d.dcTables[component.dcTable];
    const HuffmanTable& ac = *d.acTables[component.acTable];
    const uint16_t* skip = d.skipTables[component.acTable];
    int16_t* block = blocks[b];

    // The DC difference: decodeMcu checks for a refill before the code and
    // before the extra bits.
    if (bits.bitCount < 16)
      bits.refill();
    else if (bits.bitCount < 32)
      bits.refillAhead();
    const int32_t e = d.dcSkipTables[component.dcTable][bits.bitBuffer >> (64 - HuffmanTable::kFastBits)];
    int32_t difference = 0;
    if (e != 0 && bits.bitCount - ((e >> 5) & 31) >= 16) {
      bits.dropBits(e & 31);
      difference = e >> 16;
    } else {
      const int s = huffmanSymbol(d, dc);
      if (s != 0 && s <= 15) difference = extend(bits.getBits(s), s);
    }
    d.lastDc[c] = static_cast<int16_t>(d.lastDc[c] + difference);
    block[0] = static_cast<int16_t>(d.lastDc[c] * q[0]);

    // The loop of decodeMcu, storing only kept positions (and position 0,
    // where a damaged run past 63 lands), and from position 5 on trying a
    // skip entry first.
    uint64_t buffer = bits.bitBuffer;
    int count = bits.bitCount;
    for (int k = 1; k < 64; ++k) {
      if (count < 32) {
        bits.bitBuffer = buffer;
        bits.bitCount = count;
        // At the start of a symbol, where decodeMcu checks too; the early
        // step only lets the skip entries pass more of its checks.
        if (count < 16)
          bits.refill();
        else
          bits.refillAhead();
        buffer = bits.bitBuffer;
        count = bits.bitCount;
      }
      const uint32_t e = skip[buffer >> (64 - kSkipBits)];
      // Before position 5 only an entry that ends the block at once.
      if (k >= 5 || (e & 0xFF00) == 0x8100) {
        const int limit = static_cast<int>(e >> 8) & 127;
        if (e != 0 && count - static_cast<int>((e >> 4) & 15) >= 16 && k + limit <= 64) {
          buffer <<= e & 15;
          count -= static_cast<int>(e & 15);
          if ((e & 0x8000) != 0) break;
          k += limit - 1;
          continue;
        }
      }
      const int32_t fast = ac.fastAc[buffer >> (64 - HuffmanTable::kFastBits)];
      if (fast != 0) {
        const int used = fast & 31;
        buffer <<= used;
        count -= used;
        k += (fast >> 8) & 15;
        if (keptPosition(k))
          block[kZigzagToNatural[k]] = static_cast<int16_t>((fast >> 16) * q[k]);
        else if (k > 63)
          block[0] = static_cast<int16_t>((fast >> 16) * q[0]);
        continue;
      }
      bits.bitBuffer = buffer;
      bits.bitCount = count;
      const int rs = huffmanSymbol(d, ac);
      k += rs >> 4;
      const int size = rs & 15;
      if (size != 0) {
        const int32_t v = extend(bits.getBits(size), size);
        if (keptPosition(k))
          block[kZigzagToNatural[k]] = static_cast<int16_t>(v * q[k]);
        else if (k > 63)
          block[0] = static_cast<int16_t>(v * q[0]);
      }
      buffer = bits.bitBuffer;
      count = bits.bitCount;
      if (size == 0 && rs != 0xF0) break;
    }
    bits.bitBuffer = buffer;
    bits.bitCount = count;
  }
}

}  // namespace jpeg
