/*
 * Makes TIFF files and LZW code streams, and takes LZW and JPEG data apart in a simple way. A TIFF
 * file is laid out as header, strips, one directory and then the values too long for it, with each
 * offset worked out before the bytes it points to are written. The LZW decoder keeps its table,
 * bit position and half-delivered string between calls. The JPEG splitter walks the marker
 * segments up to the first scan, collecting tables and sizes, and ends with the coded data.
 */
#include "tiffbuilder.h"

#include <algorithm>

namespace testing_support {
namespace {

uint32_t typeSize(uint16_t type) {
  switch (type) {
    case 1: case 2: case 6: case 7: return 1;
    case 3: case 8: return 2;
    case 5: case 10: case 12: return 8;
    default: return 4;
  }
}

struct Writer {
  bool big;
  Bytes& out;
  void put(uint32_t v, uint32_t size) {
    for (uint32_t i = 0; i < size; ++i) {
      const uint32_t shift = big ? 8 * (size - 1 - i) : 8 * i;
      out.push_back(static_cast<uint8_t>(v >> shift));
    }
  }
};

}  // namespace

Bytes tiffFile(bool bigEndian, std::vector<TiffField> fields, const std::vector<Bytes>& strips) {
  Bytes out;
  Writer w{bigEndian, out};
  out = bigEndian ? Bytes{'M', 'M', 0, 42} : Bytes{'I', 'I', 42, 0};
  size_t dataSize = 0;
  for (const Bytes& s : strips) dataSize += s.size();
  // The directory starts on an even offset: strips of 3 and 4 bytes end at 15, so it goes to 16
  // after one filler byte.
  const uint32_t ifd = static_cast<uint32_t>(8 + dataSize + (dataSize & 1));
  w.put(ifd, 4);
  std::vector<uint32_t> offsets, counts;
  for (const Bytes& s : strips) {
    offsets.push_back(static_cast<uint32_t>(out.size()));
    counts.push_back(static_cast<uint32_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
  }
  if (out.size() & 1) out.push_back(0);
  // A caller that gives its own strip offsets (273) gets neither field added, so the byte counts
  // (279) are its to give as well.
  const bool hasOffsets = std::any_of(fields.begin(), fields.end(), [](const TiffField& f) { return f.tag == 273; });
  if (!strips.empty() && !hasOffsets) {
    fields.push_back({273, 4, offsets});
    fields.push_back({279, 4, counts});
  }
  w.put(static_cast<uint32_t>(fields.size()), 2);
  // The long values begin after the field count, 12 bytes a field and the 4-byte link, so the
  // field list must be complete by now.
  uint32_t extra = static_cast<uint32_t>(ifd + 2 + 12 * fields.size() + 4);
  Bytes tail;
  Writer t{bigEndian, tail};
  for (const TiffField& f : fields) {
    w.put(f.tag, 2);
    w.put(f.type, 2);
    w.put(static_cast<uint32_t>(f.values.size()), 4);
    const uint32_t size = typeSize(f.type);
    // Two 16-bit values fill the entry's 4 bytes; three need 6 and go to the tail, with their
    // offset in the entry.
    if (size * f.values.size() <= 4) {
      const size_t start = out.size();
      for (uint32_t v : f.values) w.put(v, size);
      out.resize(start + 4, 0);
    } else {
      w.put(extra + static_cast<uint32_t>(tail.size()), 4);
      for (uint32_t v : f.values) t.put(v, size);
    }
  }
  w.put(0, 4);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

Bytes packLzwCodes(const std::vector<LzwCode>& codes) {
  Bytes out;
  uint32_t buffer = 0;
  int bits = 0;
  for (const LzwCode& c : codes) {
    // Codes 256 and 257 at 9 bits each give the bytes 80 40 40. A code must fit its width, or its
    // upper bits would spill into the code before it.
    buffer = buffer << c.width | c.code;
    bits += c.width;
    while (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(buffer >> bits));
    }
  }
  if (bits > 0) out.push_back(static_cast<uint8_t>(buffer << (8 - bits)));
  return out;
}

namespace {

// The decoder as plainly as it can be put; one byte per call.
class PlainLzw {
 public:
  explicit PlainLzw(const Bytes& data) : data_(data) { resetTable(); }

  uint8_t nextByte() {
    if (pending_ < 0) return 0;
    if (pending_ > 0) {
      // pending_ counts the bytes of the current string still to come. Links lead from the last
      // byte back to the first, so each call walks anew: after the A of ABC it is 2, drops to 1,
      // and one step back from the end gives B.
      --pending_;
      int code = previousCode_;
      for (int k = 0; k < pending_; ++k) code = prefix_[code];
      return static_cast<uint8_t>(suffix_[code]);
    }
    int c = readCode();
    if (c == 256) {
      resetTable();
      c = readCode();
      if (c != 257) {
        previousCode_ = c;
        return static_cast<uint8_t>(c);
      }
    }
    // From here on each call returns 0. A stream that doesn't open with a clear code ends here
    // too.
    if (c == 257 || previousCode_ < 0) {
      pending_ = -1;
      return 0;
    }
    if (nextCode_ < 4096) {
      // A code not yet in the table stands for the previous string plus that string's own first
      // byte: A followed by code 258, when 258 is next, makes 258 = AA.
      const int s = c < nextCode_ ? c : previousCode_;
      prefix_[nextCode_] = static_cast<int16_t>(previousCode_);
      suffix_[nextCode_] = firstByte(s);
      ++nextCode_;
      // The width grows one code early, as TIFF has it: once nextCode_ is 511, codes take 10 bits
      // and the limit becomes 1022.
      if (nextCode_ > widthLimit_) {
        codeWidth_ = std::min(codeWidth_ + 1, 12);
        widthLimit_ = (1 << codeWidth_) - 2;
      }
    }
    previousCode_ = c;
    int steps = 0, code = c;
    // Broken data can make a loop: code 259 read while 258 is next becomes the previous code, and
    // the entry added after it, 259, has itself as prefix. The step limit ends the walk.
    while (prefix_[code] >= 0 && steps < 4096) {
      code = prefix_[code];
      ++steps;
    }
    if (steps == 4096) return 0xFF;  // a loop: no string
    pending_ = steps;
    return static_cast<uint8_t>(suffix_[code]);
  }

 private:
  void resetTable() {
    for (int i = 0; i < 4096; ++i) {
      prefix_[i] = -1;
      suffix_[i] = static_cast<int16_t>(i < 256 ? i : -1);
    }
    nextCode_ = 258;
    previousCode_ = -1;
    pending_ = 0;
    codeWidth_ = 9;
    widthLimit_ = 510;
  }
  int16_t firstByte(int code) const {
    for (int steps = 0; steps < 4096; ++steps) {
      if (prefix_[code] < 0) return suffix_[code];
      code = prefix_[code];
    }
    return -1;
  }
  // Past its end the data reads as zeros, so plainTiffLzw can fill whatever count it is given.
  uint8_t readByte() { return position_ < data_.size() ? data_[position_++] : 0; }
  int readCode() {
    int code = 0;
    for (int i = 0; i < codeWidth_; ++i) {
      if (bitsLeft_ == 0) {
        bitByte_ = readByte();
        bitsLeft_ = 8;
      }
      code = code << 1 | (bitByte_ >> 7);
      bitByte_ = static_cast<uint8_t>(bitByte_ << 1);
      --bitsLeft_;
    }
    return code;
  }

  const Bytes& data_;
  size_t position_ = 0;
  int16_t prefix_[4096], suffix_[4096];
  int nextCode_ = 258, previousCode_ = -1, pending_ = 0, codeWidth_ = 9, widthLimit_ = 510;
  int bitsLeft_ = 0;
  uint8_t bitByte_ = 0;
};

}  // namespace

Bytes plainTiffLzw(const Bytes& data, size_t count) {
  PlainLzw lzw(data);
  Bytes out(count);
  for (size_t i = 0; i < count; ++i) out[i] = lzw.nextByte();
  return out;
}

bool splitJpeg(const Bytes& j, JpegParts* parts) {
  // Filled on the side and copied out at the scan, so *parts is untouched when the result is
  // false.
  JpegParts p;
  size_t i = 2;
  if (j.size() < 4 || j[0] != 0xFF || j[1] != 0xD8) return false;
  auto word = [&](size_t at) { return static_cast<uint32_t>(j[at] << 8 | j[at + 1]); };
  while (i + 4 <= j.size()) {
    if (j[i] != 0xFF) return false;
    const uint8_t marker = j[i + 1];
    // The length counts its own two bytes but not the marker: a segment with one quantisation
    // table says 67, which is 2 + 65.
    const size_t length = word(i + 2), start = i + 4, end = i + 2 + length;
    if (length < 2 || end > j.size()) return false;
    switch (marker) {
      case 0xDB:
        for (size_t k = start; k < end; k += 65) {
          if ((j[k] >> 4) != 0 || (j[k] & 15) > 3 || k + 65 > end) return false;
          p.quant[j[k] & 15].assign(j.begin() + long(k + 1), j.begin() + long(k + 65));
        }
        break;
      case 0xC4:
        for (size_t k = start; k < end;) {
          const uint8_t id = j[k];
          if ((id & 15) > 3 || k + 17 > end) return false;
          size_t sum = 0;
          for (int l = 1; l <= 16; ++l) sum += j[k + l];
          if (k + 17 + sum > end) return false;
          Bytes& table = (id >> 4) != 0 ? p.ac[id & 15] : p.dc[id & 15];
          table.assign(j.begin() + long(k + 1), j.begin() + long(k + 17 + sum));
          k += 17 + sum;
        }
        break;
      case 0xDD: p.restartInterval = static_cast<uint16_t>(word(start)); break;
      case 0xC0:
      case 0xC1:
        if (j[start] != 8) return false;
        p.height = static_cast<uint16_t>(word(start + 1));
        p.width = static_cast<uint16_t>(word(start + 3));
        for (size_t c = 0; c < j[start + 5]; ++c) {
          const size_t at = start + 6 + 3 * c;
          p.components.push_back({uint8_t(j[at + 1] >> 4), uint8_t(j[at + 1] & 15), j[at + 2], 0, 0});
        }
        break;
      case 0xC2: case 0xC3: case 0xC5: case 0xC6: case 0xC7: case 0xC9: case 0xCA: case 0xCB:
        return false;
      case 0xDA: {
        const size_t n = j[start];
        // The first scan must carry as many components as the frame; they are matched by order,
        // not by id.
        if (n != p.components.size()) return false;
        for (size_t c = 0; c < n; ++c) {
          p.components[c].dc = j[start + 2 + 2 * c] >> 4;
          p.components[c].ac = j[start + 2 + 2 * c] & 15;
        }
        // The scan runs to the end marker (FF D9); FF 00 and FF D0-D7 are
        // part of it.
        size_t e = end;
        while (e + 1 < j.size() && !(j[e] == 0xFF && j[e + 1] == 0xD9)) ++e;
        p.entropy.assign(j.begin() + long(end), j.begin() + long(e));
        *parts = p;
        return true;
      }
      default: break;
    }
    i = end;
  }
  return false;
}

}  // namespace testing_support
