// LhaDecoder: what every LHA method shares. The bit reader, the sliding
// dictionary that is also the output window, the flushes with their progress
// calls, and the CRC-16 check. Each method supplies beginDecoding, decodeChar
// (0-255 a literal, 256 and above a match length plus lengthOffset) and
// decodePosition (the distance less 1); the frame loop is a template over the
// method, so those calls are inlined.
#pragma once

#include <cstdint>
#include <cstring>

#include "archive.h"
#include "crc16.h"
#include "header.h"

namespace pafnor {

// Most-significant-bit-first reader over the stream, eight bytes at a time.
//
// `window` holds `count` unread bits from bit 63 down; what lies below them
// is 0 or a copy of the bytes from `next_` on, so that the wide refill can
// OR eight bytes in and count only those it has room for. `next_`..`end_`
// are bytes of the stream's buffer not yet loaded; the stream is told how
// many were used (sync) before it is asked for more.
//
// Past the end of the input the reader loads zero bytes, as the format's
// reader does, and counts them in `overread_`: the decoder has used data
// that does not exist once overread_ * 8 exceeds count_ (usedPastEnd).
class BitReader {
 public:
  void attach(frame::InputStream& in) { in_ = &in; }

  void refill() {
    if (end_ - next_ >= 8) {
      uint64_t v;
      std::memcpy(&v, next_, 8);
#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
      v = __builtin_bswap64(v);
#endif
      window_ |= v >> count_;
      const unsigned bytes = (63 - count_) >> 3;
      next_ += bytes;
      count_ += bytes * 8;
      return;
    }
    while (count_ <= 56) {
      window_ |= static_cast<uint64_t>(nextByte()) << (56 - count_);
      count_ += 8;
    }
  }
  // The next n bits (0 to 32) without consuming them; needs count >= n.
  uint32_t peek(unsigned n) const { return n == 0 ? 0 : static_cast<uint32_t>(window_ >> (64 - n)); }
  // The format's 16-bit bit buffer.
  uint32_t bitBuf() const { return static_cast<uint32_t>(window_ >> 48); }
  void drop(unsigned n) {
    window_ <<= n;
    count_ -= n;
  }
  // fillBits(n) and getBits(n) of the format, n up to 16 (32 with care).
  void fillBits(unsigned n) {
    if (count_ < n + 16) refill();
    drop(n);
  }
  uint32_t getBits(unsigned n) {
    if (count_ < n + 16) refill();
    const uint32_t v = peek(n);
    drop(n);
    return v;
  }
  // initBits: an empty buffer, then 16 bits in.
  void initBits() {
    window_ = 0;
    count_ = 0;
    refill();
  }
  unsigned count() const { return count_; }
  void ensure(unsigned n) {
    if (count_ < n) refill();
  }

  // Whole bytes for "-lz5-", which reads the input bytewise.
  uint8_t nextByte() {
    if (next_ != end_) return *next_++;
    return slowByte();
  }

  // The reader's state, for a decoding loop that keeps it in registers; the
  // rules above hold for it, and it goes back with restore() before any
  // other call.
  struct State {
    uint64_t window;
    unsigned count;
    const uint8_t* next;
    const uint8_t* end;
  };
  State save() const { return {window_, count_, next_, end_}; }
  void restore(const State& s) {
    window_ = s.window;
    count_ = s.count;
    next_ = s.next;
  }
  // refill() for a saved state while eight bytes are left in the buffer:
  // then at least 56 bits are held. False, nothing changed, otherwise.
  static bool wideRefill(State& s) {
    if (s.end - s.next < 8) return false;
    uint64_t v;
    std::memcpy(&v, s.next, 8);
#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    s.window |= v >> s.count;
    const unsigned bytes = (63 - s.count) >> 3;
    s.next += bytes;
    s.count += bytes * 8;
    return true;
  }

  // Zero bytes loaded past the end, less those still unread in the window.
  uint64_t usedPastEnd() const {
    const uint64_t zeros = overread_ * 8;
    return zeros > count_ ? (zeros - count_) / 8 : 0;
  }

  // Hands the unloaded bytes back to the stream.
  void sync() {
    if (in_ != nullptr && chunk_ != nullptr) in_->skipBuffered(static_cast<int32_t>(next_ - chunk_));
    chunk_ = next_ = end_ = nullptr;
  }

 private:
  uint8_t slowByte();

  uint64_t window_ = 0;
  unsigned count_ = 0;
  const uint8_t* next_ = nullptr;
  const uint8_t* end_ = nullptr;
  const uint8_t* chunk_ = nullptr;
  uint64_t overread_ = 0;
  frame::InputStream* in_ = nullptr;
};

struct MethodSettings {
  uint16_t dictionaryBits;
  uint16_t lengthOffset;
};

class LhaDecoder : public frame::MemberDecoder {
 public:
  LhaDecoder(frame::InputStream& in, const LhaHeader& header, const MethodSettings& settings);
  ~LhaDecoder() override;

 protected:
  // decoderStatus: 0, ResultCancelled, or ResultBrokenData once a code table
  // could not be built or a symbol was asked of a table that has none.
  int16_t decoderStatus_ = 0;
  BitReader bits_;
  uint32_t dictionaryPos_ = 0;
  uint64_t decodedCount_ = 0;
  uint16_t dictionaryBits_;
  uint16_t lengthOffset_;
  uint8_t* dictionary_ = nullptr;

  template <class Method>
  int16_t runFrame(Method& method, frame::MemberOutput& output, const frame::Progress& progress);

  uint32_t originalSize() const { return originalSize_; }
  uint16_t expectedCrc() const { return crc16_; }
  frame::InputStream& input() { return in_; }

  // Zero bytes the decoder may use past the end of the input before the
  // frame gives up on the member; a valid member never needs any, and the
  // margin keeps the result of a lucky truncation as the format has it.
  static constexpr uint64_t kOverreadLimit = 4096;

 private:
  int16_t beginFrame(frame::MemberOutput& output, const frame::Progress& progress);
  // Writes the dictionary's first `count` bytes on and folds them into the CRC.
  void emit(uint32_t count);
  // A full dictionary: emit, progress, a request to stop.
  bool flush();
  int16_t endFrame();
  bool copyMatch(uint32_t distanceLess1, uint32_t length);

  frame::InputStream& in_;
  uint32_t originalSize_;
  uint16_t crc16_;
  uint16_t crc_ = 0;
  uint32_t dictionarySize_ = 0;
  uint16_t dictionaryHandle_ = 0;
  frame::MemberOutput* output_ = nullptr;
  uint32_t written_ = 0;
  frame::Progress progress_;
  unsigned progressShift_ = 0;
  int16_t total_ = 0;
  bool writeFailed_ = false;
};

// The frame loop: decode until originalSize bytes came out.
template <class Method>
int16_t LhaDecoder::runFrame(Method& method, frame::MemberOutput& output,
                             const frame::Progress& progress) {
  int16_t result = beginFrame(output, progress);
  if (result != ResultOk) return result;
  method.beginDecoding();
  const uint64_t size = originalSize_;
  while (decodedCount_ < size && decoderStatus_ == 0) {
    // A method may take a run of symbols its own faster way first, ending
    // before anything this loop does beyond decoding and copying.
    if constexpr (requires { method.decodeRun(size); }) {
      method.decodeRun(size);
      if (decodedCount_ >= size) break;
    }
    const unsigned c = method.decodeChar();
    if (decoderStatus_ != 0) break;
    if (c < 256) {
      dictionary_[dictionaryPos_++] = static_cast<uint8_t>(c);
      ++decodedCount_;
      if (dictionaryPos_ == dictionarySize_ && !flush()) break;
      continue;
    }
    uint32_t length = c - lengthOffset_;
    const uint32_t distance = method.decodePosition();
    if (decoderStatus_ != 0) break;
    decodedCount_ += length;
    if (decodedCount_ > size) length -= static_cast<uint32_t>(decodedCount_ - size);
    if (!copyMatch(distance, length)) break;
  }
  return endFrame();
}

// The stored method: the member's bytes as they are.
class StoredDecoder final : public LhaDecoder {
 public:
  using LhaDecoder::LhaDecoder;
  int16_t extract(frame::MemberOutput& output, const frame::Progress& progress) override;
};

}  // namespace pafnor
