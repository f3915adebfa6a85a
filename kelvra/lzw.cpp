#include "lzw.h"

#include <algorithm>
#include <cstring>

namespace kelvra {
namespace {

constexpr int kClearCode = 256;
constexpr int kEndCode = 257;
constexpr int kFirstFree = 258;

// The string of `length` bytes at `from` written again at `to`, which lies
// after it. Whole 16-byte chunks are moved (each read before it is
// written), so up to 15 bytes past the end of `to` are overwritten; a
// string that runs into its own copy (the entry just made) and lies less
// than 16 bytes back goes byte by byte.
inline void copyString(uint8_t* to, const uint8_t* from, uint32_t length) {
  const auto distance = static_cast<uintptr_t>(to - from);
  if (length <= distance || distance >= 16) {
    uint8_t chunk[16];
    std::memcpy(chunk, from, 16);
    std::memcpy(to, chunk, 16);
    for (uint32_t k = 16; k < length; k += 16) {
      std::memcpy(chunk, from + k, 16);
      std::memcpy(to + k, chunk, 16);
    }
  } else {
    for (uint32_t k = 0; k < length; ++k) to[k] = from[k];
  }
}

}  // namespace

LzwSource::LzwSource() {
  for (int i = 0; i < 256; ++i) {
    prefix_[i] = -1;
    suffix_[i] = static_cast<int16_t>(i);
    offset_[i] = i;
    length_[i] = 1;
    window_[i] = static_cast<uint8_t>(i);
  }
  std::memset(window_ + 256, 0, kBase - 256);
  for (int i = 256; i < kTableSize; ++i) {
    prefix_[i] = suffix_[i] = -1;
    offset_[i] = -1;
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
  readPos_ = windowEnd_ = kBase;
  previousStart_ = -1;
}

// Entries from nextCode_ on are not made yet and read as unused (no link,
// no byte) wherever they are met, so nothing needs clearing here.
void LzwSource::resetTable() {
  nextCode_ = kFirstFree;
  previousCode_ = -1;
  codeWidth_ = 9;
  widthLimit_ = 510;
  sound_ = true;
  previousStart_ = -1;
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
    if (code >= nextCode_) return -1;
    if (prefix_[code] < 0) return suffix_[code];
    code = prefix_[code];
  }
  return -1;
}

uint32_t LzwSource::lengthWalked(int code) const {
  for (uint32_t length = 1; length <= kTableSize; ++length) {
    if (code >= nextCode_ || prefix_[code] < 0) return length;
    code = prefix_[code];
  }
  return 0;
}

// The string of `code`, written backwards from its last byte.
uint32_t LzwSource::writeString(int code, uint8_t* out) const {
  uint32_t length = code >= nextCode_ ? 1 : sound_ ? length_[code] : lengthWalked(code);
  if (length == 0) {
    out[0] = 0xFF;
    return 1;
  }
  for (uint32_t k = length; k-- > 0;) {
    if (code >= nextCode_) {
      out[k] = 0xFF;
      code = -1;
      continue;
    }
    out[k] = static_cast<uint8_t>(suffix_[code]);
    code = prefix_[code];
  }
  return length;
}

void LzwSource::makeRoom() {
  if (windowEnd_ < kBase + kWindowBytes) return;
  const uint32_t shift = windowEnd_ - kBase - kKeep;
  std::memmove(window_ + kBase, window_ + kBase + shift, kKeep);
  readPos_ -= shift;
  windowEnd_ -= shift;
  const auto moved = [shift](int32_t& at) {
    at = at >= static_cast<int32_t>(kBase + shift) ? at - static_cast<int32_t>(shift) : -1;
  };
  for (int i = kFirstFree; i < nextCode_; ++i) moved(offset_[i]);
  moved(previousStart_);
}

bool LzwSource::slowCode() {
  if (ended_) return false;
  int code = static_cast<int>(readCode());
  if (code == kClearCode) {
    resetTable();
    code = static_cast<int>(readCode());
    if (code != kEndCode) {
      // The code after a clear code stands for itself, as a byte; only a
      // byte code's string is that byte.
      previousCode_ = code;
      previousStart_ = code < kClearCode ? static_cast<int32_t>(windowEnd_) : -1;
      window_[windowEnd_++] = static_cast<uint8_t>(code);
      return true;
    }
  }
  if (code == kEndCode || previousCode_ < 0) {
    ended_ = true;
    return false;
  }
  if (nextCode_ < kTableSize) {
    const int n = nextCode_;
    const int s = code < n ? code : previousCode_;
    // The walk for the new entry's byte may pass through the entry itself
    // (linked, without a byte yet).
    prefix_[n] = static_cast<int16_t>(previousCode_);
    suffix_[n] = -1;
    nextCode_ = n + 1;
    suffix_[n] = s >= n                       ? int16_t{-1}
                 : sound_ && offset_[s] >= 0 ? int16_t{window_[offset_[s]]}
                                             : firstByteWalked(s);
    if (previousCode_ >= n) sound_ = false;
    if (sound_) {
      offset_[n] = previousStart_;
      length_[n] = static_cast<uint16_t>(length_[previousCode_] + 1);
    }
    nextCode_ = n + 1;
    if (nextCode_ > widthLimit_ && codeWidth_ < 12) {
      ++codeWidth_;
      widthLimit_ = (1 << codeWidth_) - 2;
    }
  }
  previousCode_ = code;
  const auto start = static_cast<int32_t>(windowEnd_);
  windowEnd_ += writeString(code, window_ + windowEnd_);
  // The bytes written are the code's string only in a sound table.
  previousStart_ = sound_ ? start : -1;
  return true;
}

uint32_t LzwSource::fastCodes(uint32_t want) {
  if (ended_ || !sound_ || previousCode_ < 0) return 0;
  const uint8_t* const p = in_->buffered();
  const uint32_t available = static_cast<uint32_t>(in_->bufferedCount());
  const bool reverse = reverseBits_;
  // The bits held and those of the buffer, most significant first in acc.
  // The byte-wise reader would have taken just the bytes up to the end of
  // the last code used: ceil((used - held) / 8) of them.
  const int held = bitsLeft_;
  uint64_t acc = held == 0 ? 0 : static_cast<uint64_t>(bitBuffer_ & ((1u << held) - 1)) << (64 - held);
  int count = held;
  uint32_t loaded = 0;  // bytes of the buffer in acc or before it
  uint64_t used = 0;    // bits of codes taken
  int next = nextCode_, previous = previousCode_, width = codeWidth_, limit = widthLimit_;
  int32_t previousStart = previousStart_;
  uint8_t* const window = window_;
  const uint32_t begin = windowEnd_;
  uint32_t w = begin;
  // Decoded up to `want` bytes past those not handed out, or the window full.
  const uint32_t stop = std::min(readPos_ + std::min(want, kWindowBytes), kBase + kWindowBytes);
  uint32_t lastLength = length_[previous];
  // Every code taken is below the next entry, so `previous < next` holds on.
  if (previous >= next) return 0;
  while (next < kTableSize - 1 && w < stop) {
    if (count < width) {
      if (!reverse && available - loaded >= 8) {
        uint64_t word;
        std::memcpy(&word, p + loaded, 8);
        word = __builtin_bswap64(word);
        const int bytes = (63 - count) >> 3;
        acc |= (word >> count) & ~(~uint64_t{0} >> (count + 8 * bytes));
        count += 8 * bytes;
        loaded += static_cast<uint32_t>(bytes);
      } else {
        while (count < width && loaded < available) {
          const uint8_t byte = reverse ? kReversedBits.table[p[loaded]] : p[loaded];
          acc |= static_cast<uint64_t>(byte) << (56 - count);
          count += 8;
          ++loaded;
        }
        if (count < width) break;
      }
    }
    const int code = static_cast<int>(acc >> (64 - width));
    if (code == kClearCode || code == kEndCode || code > next) break;
    acc <<= width;
    count -= width;
    used += static_cast<uint32_t>(width);
    // The new entry: the previous string and the first byte of this one,
    // which the previous string is followed by in the window.
    const int made = next;
    const uint32_t madeLength = lastLength + 1;
    int32_t from;
    uint32_t length;
    if (code < made) {
      from = offset_[code];
      length = length_[code];
    } else {
      from = previousStart;
      length = madeLength;
    }
    offset_[made] = previousStart;
    length_[made] = static_cast<uint16_t>(madeLength);
    prefix_[made] = static_cast<int16_t>(previous);
    ++next;
    if (next > limit && width < 12) {
      ++width;
      limit = (1 << width) - 2;
    }
    if (from >= 0) {
      copyString(window + w, window + from, length);
    } else {
      if (code == made) {
        // The walk reaches this entry's byte: the previous string's first.
        int c = previous;
        while (prefix_[c] >= 0) c = prefix_[c];
        suffix_[made] = suffix_[c];
      }
      int c = code;
      for (uint32_t k = length; k-- > 0;) {
        window[w + k] = static_cast<uint8_t>(suffix_[c]);
        c = prefix_[c];
      }
    }
    suffix_[made] = window[w];
    previous = code;
    previousStart = static_cast<int32_t>(w);
    lastLength = length;
    w += length;
  }
  if (used > 0) {
    const uint64_t fromBuffer = used > static_cast<uint64_t>(held) ? used - static_cast<uint64_t>(held) : 0;
    const auto taken = static_cast<uint32_t>((fromBuffer + 7) / 8);
    if (taken > 0) {
      const uint8_t lastByte = reverse ? kReversedBits.table[p[taken - 1]] : p[taken - 1];
      bitBuffer_ = lastByte;
      bitsLeft_ = static_cast<int>(8 * static_cast<uint64_t>(taken) - fromBuffer);
      in_->skipBuffered(static_cast<int32_t>(taken));
    } else {
      bitsLeft_ = held - static_cast<int>(used);
    }
  }
  nextCode_ = next;
  previousCode_ = previous;
  codeWidth_ = width;
  widthLimit_ = limit;
  previousStart_ = previousStart;
  windowEnd_ = w;
  return w - begin;
}

void LzwSource::read(uint8_t* out, uint32_t count) {
  while (count > 0) {
    if (readPos_ < windowEnd_) {
      const uint32_t n = std::min(count, windowEnd_ - readPos_);
      std::memcpy(out, window_ + readPos_, n);
      readPos_ += n;
      out += n;
      count -= n;
      continue;
    }
    if (ended_ || exhausted()) {
      std::memset(out, 0, count);
      return;
    }
    makeRoom();
    if (fastCodes(count) == 0) slowCode();
  }
}

void LzwSource::skip(uint64_t count) {
  while (count > 0) {
    if (readPos_ < windowEnd_) {
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, windowEnd_ - readPos_));
      readPos_ += n;
      count -= n;
      continue;
    }
    if (ended_ || exhausted()) return;
    makeRoom();
    if (fastCodes(static_cast<uint32_t>(std::min<uint64_t>(count, kWindowBytes))) == 0) slowCode();
  }
}

}  // namespace kelvra
