#include "lzw.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace halvik {
namespace {

constexpr uint8_t kNoChar = 0xFF;  // the character -1 of an unused entry, modulo 256
constexpr int kLongestChain = GifLzw::kTableSize - 1;  // links; more means a loop

inline void store8(uint8_t* at, uint64_t bytes) {
  std::memcpy(at, &bytes, 8);
}

}  // namespace

GifLzw* GifLzw::create(int rootBits,
                       frame::InputStream& in,
                       uint32_t rowCapacity,
                       int16_t* result) {
  const uint32_t size = sizeof(GifLzw) + rowCapacity + 8;
  uint16_t handle = GlobalAlloc(GmemFixed, size);
  if (handle == 0) {
    *result = ResultNoMemory;
    return nullptr;
  }
  void* block = GlobalLock(handle);
  if (block == nullptr) {
    GlobalFree(handle);
    *result = ResultMemoryError;
    return nullptr;
  }
  auto* lzw = new (block) GifLzw();
  lzw->handle_ = handle;
  lzw->in_ = &in;
  lzw->rowBuffer_ = static_cast<uint8_t*>(block) + sizeof(GifLzw);
  lzw->rootBits_ = rootBits;
  lzw->clearCode_ = 1 << rootBits;
  for (int k = 0; k < kTableSize; ++k) {
    const uint8_t c = k < lzw->clearCode_ ? static_cast<uint8_t>(k) : kNoChar;
    lzw->table_[k] = Entry{c, -1, 1, -1, c, c};
  }
  lzw->nextCode_ = lzw->clearCode_ + 2;
  lzw->reset();
  *result = ResultOk;
  return lzw;
}

// Entries from the clear code on become unused again; only those filled
// since the last reset can differ from that.
void GifLzw::reset() {
  for (int k = clearCode_ + 2; k < nextCode_; ++k)
    table_[k] = Entry{kNoChar, -1, 1, -1, kNoChar, kNoChar};
  nextCode_ = clearCode_ + 2;
  previousCode_ = -1;
  codeBits_ = rootBits_ + 1;
  codeMask_ = (1u << codeBits_) - 1;
  pendingPos_ = pendingEnd_ = 0;
  sound_ = true;
}

// The bit buffer holds `bitCount_` bits not yet used, lowest first, and no
// bits above them. A length byte is read when the sub-block is used up; a
// length of 0 met here is not the end of the data: `blockLeft_` wraps and
// the bytes after it are read as code data.
inline uint32_t GifLzw::readCode() {
  uint32_t v = bitBuffer_;
  int n = bitCount_;
  while (n < codeBits_) {
    if (blockLeft_ == 0)
      blockLeft_ = in_->readByte();
    --blockLeft_;
    v |= static_cast<uint32_t>(in_->readByte()) << n;
    n += 8;
  }
  bitBuffer_ = v >> codeBits_;
  bitCount_ = n - codeBits_;
  return v & codeMask_;
}

uint8_t GifLzw::firstCharWalked(int code) const {
  if (code < 0)
    return kNoChar;  // no string before the first code of a stream without a clear code
  for (int links = 0; table_[code].prefix >= 0; ++links) {
    if (links == kLongestChain)
      return kNoChar;
    code = table_[code].prefix;
  }
  return table_[code].suffix;
}

// The entry nextCode_ for the string of previousCode_ and the first
// character of `code` (of previousCode_ when `code` is the one being made).
void GifLzw::addEntry(int code) {
  const int n = nextCode_;
  const int p = previousCode_;
  uint8_t c;
  if (sound_) {
    if (code < n)
      c = table_[code].first;
    else
      c = (p < 0 || p >= n) ? kNoChar : table_[p].first;
  } else {
    c = firstCharWalked(code < n ? code : p);
  }
  Entry& e = table_[n];
  e.prefix = static_cast<int16_t>(p);
  e.suffix = c;
  if (p >= n)
    sound_ = false;
  if (sound_) {
    if (p < 0) {
      e.tail = c;
      e.chunkPrefix = -1;
      e.length = 1;
      e.first = c;
    } else {
      const Entry& q = table_[p];
      const unsigned used = q.length & 7u;
      e.length = static_cast<uint16_t>(q.length + 1);
      e.first = q.first;
      if (used == 0) {
        e.tail = c;
        e.chunkPrefix = static_cast<int16_t>(p);
      } else {
        e.tail = q.tail | static_cast<uint64_t>(c) << (8 * used);
        e.chunkPrefix = q.chunkPrefix;
      }
    }
  }
  ++nextCode_;
  if (nextCode_ > static_cast<int>(codeMask_) && codeBits_ < 12) {
    ++codeBits_;
    codeMask_ = (1u << codeBits_) - 1;
  }
}

inline void GifLzw::writeString(int code, uint8_t* out) const {
  const Entry* e = &table_[code];
  uint8_t* at = out + e->length - (((e->length - 1u) & 7u) + 1u);
  store8(at, e->tail);
  for (int c = e->chunkPrefix; c >= 0; c = table_[c].chunkPrefix) {
    at -= 8;
    store8(at, table_[c].tail);
  }
}

uint32_t GifLzw::walkString(int code) {
  int links = 0;
  for (int c = code; table_[c].prefix >= 0; c = table_[c].prefix) {
    if (links == kLongestChain) {
      pending_[0] = kNoChar;
      return 1;
    }
    ++links;
  }
  int c = code;
  for (int i = links; i >= 0; --i, c = table_[c].prefix)
    pending_[i] = table_[c].suffix;
  return static_cast<uint32_t>(links) + 1;
}

uint32_t GifLzw::nextString(uint8_t* out, uint32_t count) {
  if (ended_ || zeroCodes_)
    return 0;
  // Past the end of the data with no bit left but zeros, every code is 0.
  if (bitBuffer_ == 0 && in_->status != 0) {
    zeroCodes_ = true;
    return 0;
  }
  return takeCode(static_cast<int>(readCode()), out, count);
}

uint32_t GifLzw::takeCode(int code, uint8_t* out, uint32_t count) {
  if (code == clearCode_) {
    reset();
    code = static_cast<int>(readCode());
    if (code != clearCode_ + 1) {
      // The first code after a clear code is handed out as it stands.
      previousCode_ = code;
      if (out != nullptr)
        *out = static_cast<uint8_t>(code);
      return 1;
    }
  }
  if (code == clearCode_ + 1) {
    ended_ = true;
    return 0;
  }
  if (nextCode_ < kTableSize)
    addEntry(code);
  previousCode_ = code;

  uint32_t length;
  if (sound_) {
    length = table_[code].length;
    if (length <= count) {
      if (out != nullptr)
        writeString(code, out);
      return length;
    }
    writeString(code, pending_);
  } else {
    length = walkString(code);
    if (length <= count) {
      if (out != nullptr)
        std::memcpy(out, pending_, length);
      return length;
    }
  }
  if (out != nullptr)
    std::memcpy(out, pending_, count);
  pendingPos_ = count;
  pendingEnd_ = length;
  return count;
}

// The codes of sound data, as nextString takes them one at a time, in one
// loop over local copies of the state: a code that makes an entry linking
// backwards and gives a string that fits is taken here; any other code (a
// clear or end code, the first code after a clear code, a full table, a
// code beyond the next entry, a string longer than the room left) is
// handed to takeCode once read, with the state stored back.
//
// The bits come straight from the stream's buffer into a 64-bit `acc`
// (`n` bits, lowest first, zeros above), eight bytes at a time while the
// sub-block has eight more, byte by byte as readCode takes them across a
// length byte. Between codes readCode would hold n % 8 of those bits: the
// n / 8 whole bytes above them are the last ones taken, all of the current
// sub-block (a whole byte is only left over after a load within it), and
// go back to the stream and to `blockLeft` when the loop ends.
uint32_t GifLzw::decodeStrings(uint8_t* out, uint32_t count) {
  if (!sound_ || ended_ || zeroCodes_)
    return 0;
  frame::InputStream& in = *in_;
  // Past the end of the data the codes go through readCode and its zeros.
  if (in.status != 0)
    return 0;
  const uint8_t* const begin = in.buffered();
  const uint8_t* p = begin;
  const uint8_t* const end = begin + in.bufferedCount();
  uint64_t acc = bitBuffer_;
  int n = bitCount_;
  uint32_t codeMask = codeMask_;
  int codeBits = codeBits_, next = nextCode_, previous = previousCode_;
  uint32_t blockLeft = blockLeft_;
  const int clear = clearCode_;
  Entry* const table = table_;
  uint32_t done = 0;
  auto store = [&] {
    const int extra = n / 8;
    p -= extra;
    blockLeft += static_cast<uint32_t>(extra);
    n -= 8 * extra;
    in.skipBuffered(static_cast<int32_t>(p - begin));
    bitBuffer_ = static_cast<uint32_t>(acc & ((uint64_t{1} << n) - 1));
    bitCount_ = n;
    codeBits_ = codeBits;
    codeMask_ = codeMask;
    blockLeft_ = static_cast<uint16_t>(blockLeft);
    nextCode_ = next;
    previousCode_ = previous;
  };
  while (done < count) {
    if (n < codeBits) {
      if (blockLeft >= 8 && end - p >= 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        word = __builtin_bswap64(word);
#endif
        const int bytes = (63 - n) >> 3;
        acc |= (word & ((uint64_t{1} << (8 * bytes)) - 1)) << n;
        n += 8 * bytes;
        p += bytes;
        blockLeft -= static_cast<uint32_t>(bytes);
      } else {
        // Up to two length bytes and two data bytes, as readCode reads them.
        if (end - p < 4)
          break;
        while (n < codeBits) {
          if (blockLeft == 0)
            blockLeft = *p++;
          blockLeft = (blockLeft - 1) & 0xFFFF;
          acc |= static_cast<uint64_t>(*p++) << n;
          n += 8;
        }
      }
    }
    const int code = static_cast<int>(acc & codeMask);
    const bool ordinary = code != clear && code != clear + 1 && previous >= 0 &&
                          previous < next && code <= next && next < kTableSize;
    const uint32_t length =
        ordinary ? (code < next ? table[code].length : table[previous].length + 1u) : 0;
    if (!ordinary || length > count - done) {
      acc >>= codeBits;
      n -= codeBits;
      store();
      return done + takeCode(code, out + done, count - done);
    }
    acc >>= codeBits;
    n -= codeBits;
    // addEntry's sound route, the entry made whole in registers.
    const Entry& q = table[previous];
    const uint8_t first = q.first;
    const uint8_t c = code < next ? table[code].first : first;
    const unsigned used = q.length & 7u;
    Entry e;
    e.prefix = static_cast<int16_t>(previous);
    e.suffix = c;
    e.length = static_cast<uint16_t>(q.length + 1);
    e.first = first;
    e.tail = used == 0 ? uint64_t{c} : q.tail | static_cast<uint64_t>(c) << (8 * used);
    e.chunkPrefix = used == 0 ? static_cast<int16_t>(previous) : q.chunkPrefix;
    table[next] = e;
    if (++next > static_cast<int>(codeMask) && codeBits < 12) {
      ++codeBits;
      codeMask = (1u << codeBits) - 1;
    }
    previous = code;
    writeString(code, out + done);
    done += length;
  }
  store();
  return done;
}

void GifLzw::decode(uint8_t* out, uint32_t count) {
  while (count > 0) {
    if (pendingPos_ < pendingEnd_) {
      const uint32_t n = std::min(count, pendingEnd_ - pendingPos_);
      std::memcpy(out, pending_ + pendingPos_, n);
      pendingPos_ += n;
      out += n;
      count -= n;
      continue;
    }
    const uint32_t fast = decodeStrings(out, count);
    out += fast;
    count -= fast;
    if (count == 0)
      return;
    if (pendingPos_ < pendingEnd_)
      continue;
    const uint32_t n = nextString(out, count);
    if (n == 0 && exhausted()) {
      std::memset(out, 0, count);
      return;
    }
    out += n;
    count -= n;
  }
}

void GifLzw::skip(uint32_t count) {
  while (count > 0) {
    if (pendingPos_ < pendingEnd_) {
      const uint32_t n = std::min(count, pendingEnd_ - pendingPos_);
      pendingPos_ += n;
      count -= n;
      continue;
    }
    const uint32_t n = nextString(nullptr, count);
    if (n == 0 && exhausted())
      return;
    count -= n;
  }
}

// After codes of 0 past the end of the data `blockLeft_` is not where the
// plain decoder would have it; that is never seen: the stream's status is
// then nonzero, and the picture ends with this image.
void GifLzw::finish() {
  frame::InputStream& in = *in_;
  do {
    in.seek(static_cast<int16_t>(blockLeft_), 1);
    blockLeft_ = in.readByte();
  } while (blockLeft_ != 0 && in.status == 0);
  const uint16_t handle = handle_;
  this->~GifLzw();
  GlobalUnlock(handle);
  GlobalFree(handle);
}

}  // namespace halvik
