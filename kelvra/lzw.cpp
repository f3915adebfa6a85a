#include "lzw.h"

#include <algorithm>
#include <cstring>

namespace kelvra {
namespace {

constexpr int kClearCode = 256;
constexpr int kEndCode = 257;
constexpr int kFirstFree = 258;

}  // namespace

LzwSource::LzwSource() {
  for (int i = 0; i < 256; ++i) {
    prefix_[i] = -1;
    suffix_[i] = static_cast<int16_t>(i);
    length_[i] = 1;
    first_[i] = static_cast<int16_t>(i);
  }
  for (int i = 256; i < kFirstFree; ++i) {
    prefix_[i] = suffix_[i] = first_[i] = -1;
    length_[i] = 1;
  }
  resetTable();
}

void LzwSource::start(frame::InputStream& in, bool reverseBits) {
  in_ = &in;
  reverseBits_ = reverseBits;
  resetTable();
  bitBuffer_ = 0;
  bitsLeft_ = 0;
  ended_ = false;
  pendingPos_ = pendingEnd_ = 0;
}

// Entries above the highest one made since the last reset still read as
// unused, so only those up to it are cleared.
void LzwSource::resetTable() {
  for (int i = kFirstFree; i < highWater_; ++i) {
    prefix_[i] = suffix_[i] = first_[i] = -1;
    length_[i] = 1;
  }
  highWater_ = kFirstFree;
  nextCode_ = kFirstFree;
  previousCode_ = -1;
  codeWidth_ = 9;
  widthLimit_ = 510;
  sound_ = true;
  pendingPos_ = pendingEnd_ = 0;
}

uint32_t LzwSource::readCode() {
  while (bitsLeft_ < codeWidth_) {
    uint8_t byte = in_->readByte();
    if (reverseBits_) byte = kReversedBits.table[byte];
    bitBuffer_ = bitBuffer_ << 8 | byte;
    bitsLeft_ += 8;
  }
  bitsLeft_ -= codeWidth_;
  return bitBuffer_ >> bitsLeft_ & ((1u << codeWidth_) - 1);
}

bool LzwSource::exhausted() const {
  return in_->status != 0 && (bitBuffer_ & ((1u << bitsLeft_) - 1)) == 0;
}

int16_t LzwSource::firstByteWalked(int code) const {
  for (int steps = 0; steps < kTableSize; ++steps) {
    if (prefix_[code] < 0) return suffix_[code];
    code = prefix_[code];
  }
  return -1;
}

uint32_t LzwSource::lengthWalked(int code) const {
  for (uint32_t length = 1; length <= kTableSize; ++length) {
    if (prefix_[code] < 0) return length;
    code = prefix_[code];
  }
  return 0;
}

// The string of `code`, written backwards from its last byte.
uint32_t LzwSource::writeString(int code, uint8_t* out) const {
  uint32_t length = sound_ ? length_[code] : lengthWalked(code);
  if (length == 0) {
    out[0] = 0xFF;
    return 1;
  }
  for (uint32_t k = length; k-- > 0;) {
    out[k] = static_cast<uint8_t>(suffix_[code]);
    code = prefix_[code];
  }
  return length;
}

uint32_t LzwSource::nextString(uint8_t* out, uint32_t room) {
  if (ended_) return 0;
  int code = static_cast<int>(readCode());
  if (code == kClearCode) {
    resetTable();
    code = static_cast<int>(readCode());
    if (code != kEndCode) {
      // The code after a clear code stands for itself, as a byte.
      previousCode_ = code;
      if (out != nullptr) out[0] = static_cast<uint8_t>(code);
      return 1;
    }
  }
  if (code == kEndCode || previousCode_ < 0) {
    ended_ = true;
    return 0;
  }
  if (nextCode_ < kTableSize) {
    const int n = nextCode_;
    const int s = code < n ? code : previousCode_;
    prefix_[n] = static_cast<int16_t>(previousCode_);
    suffix_[n] = sound_ ? first_[s] : firstByteWalked(s);
    if (previousCode_ >= n) sound_ = false;
    if (sound_) {
      length_[n] = static_cast<uint16_t>(length_[previousCode_] + 1);
      first_[n] = first_[previousCode_];
    }
    nextCode_ = n + 1;
    highWater_ = std::max(highWater_, nextCode_);
    if (nextCode_ > widthLimit_ && codeWidth_ < 12) {
      ++codeWidth_;
      widthLimit_ = (1 << codeWidth_) - 2;
    }
  }
  previousCode_ = code;
  uint32_t length = sound_ ? length_[code] : lengthWalked(code);
  if (length == 0) length = 1;
  if (length <= room) {
    if (out != nullptr) writeString(code, out);
    return length;
  }
  writeString(code, pending_);
  if (out != nullptr) std::memcpy(out, pending_, room);
  pendingPos_ = room;
  pendingEnd_ = length;
  return room;
}

uint32_t LzwSource::fastStrings(uint8_t* out, uint32_t count) {
  if (ended_ || pendingPos_ < pendingEnd_ || !sound_ || reverseBits_ || previousCode_ < 0) return 0;
  const uint8_t* p = in_->buffered();
  const uint8_t* const end = p + in_->bufferedCount();
  uint32_t buffer = bitBuffer_;
  int bits = bitsLeft_;
  int next = nextCode_, previous = previousCode_, width = codeWidth_, limit = widthLimit_;
  uint8_t* o = out;
  uint8_t* const stop = out + count;
  while (next < kTableSize - 1 && previous < next && o < stop) {
    // Two bytes at most make up a code of up to 12 bits.
    uint32_t b = buffer;
    int n = bits;
    const uint8_t* q = p;
    if (n < width) {
      if (q == end) break;
      b = b << 8 | *q++;
      n += 8;
      if (n < width) {
        if (q == end) break;
        b = b << 8 | *q++;
        n += 8;
      }
    }
    n -= width;
    const int code = static_cast<int>(b >> n & ((1u << width) - 1));
    if (code == kClearCode || code == kEndCode || code > next) break;
    const uint32_t length = code < next ? length_[code] : length_[previous] + 1u;
    if (length > static_cast<uint32_t>(stop - o)) break;
    p = q;
    buffer = b;
    bits = n;
    const int s = code < next ? code : previous;
    prefix_[next] = static_cast<int16_t>(previous);
    suffix_[next] = first_[s];
    length_[next] = static_cast<uint16_t>(length_[previous] + 1);
    first_[next] = first_[previous];
    ++next;
    if (next > limit && width < 12) {
      ++width;
      limit = (1 << width) - 2;
    }
    previous = code;
    if (length == 1) {
      *o++ = static_cast<uint8_t>(suffix_[code]);
    } else {
      int c = code;
      for (uint32_t k = length; k-- > 0;) {
        o[k] = static_cast<uint8_t>(suffix_[c]);
        c = prefix_[c];
      }
      o += length;
    }
  }
  in_->skipBuffered(static_cast<int32_t>(p - in_->buffered()));
  bitBuffer_ = buffer;
  bitsLeft_ = bits;
  nextCode_ = next;
  highWater_ = std::max(highWater_, next);
  previousCode_ = previous;
  codeWidth_ = width;
  widthLimit_ = limit;
  return static_cast<uint32_t>(o - out);
}

void LzwSource::read(uint8_t* out, uint32_t count) {
  while (count > 0) {
    const uint32_t fast = fastStrings(out, count);
    out += fast;
    count -= fast;
    if (count == 0) return;
    if (pendingPos_ < pendingEnd_) {
      const uint32_t n = std::min(count, pendingEnd_ - pendingPos_);
      std::memcpy(out, pending_ + pendingPos_, n);
      pendingPos_ += n;
      out += n;
      count -= n;
      continue;
    }
    if (ended_ || exhausted()) {
      std::memset(out, 0, count);
      return;
    }
    const uint32_t n = nextString(out, count);
    out += n;
    count -= n;
  }
}

void LzwSource::skip(uint64_t count) {
  while (count > 0) {
    if (pendingPos_ < pendingEnd_) {
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, pendingEnd_ - pendingPos_));
      pendingPos_ += n;
      count -= n;
      continue;
    }
    if (ended_ || exhausted()) return;
    count -= nextString(nullptr, static_cast<uint32_t>(std::min<uint64_t>(count, kTableSize)));
  }
}

}  // namespace kelvra
