// ZipDecoder: what every ZIP decoder shares. The output side keeps the
// observable behaviour of the format's 32 KB (or 16 KB) window that is
// flushed each time it fills: the progress calls at every flush, a request to
// stop there, the CRC-32 over exactly the bytes that reach the output, and
// nothing beyond originalSize. Underneath, decoders write straight into the
// caller's memory block, or into a buffer that keeps 32 KB of history and is
// written to the file in larger pieces.
#pragma once

#include <cstdint>
#include <cstring>

#include "archive.h"
#include "crc32.h"

namespace drumel {

// What a decoder knows of the member it extracts.
struct ZipMember {
  uint16_t method = 0;
  uint16_t flags = 0;  // general-purpose flags; bits 1 and 2 are the implode options
  uint32_t crc32 = 0;
  uint32_t compressedSize = 0;
  uint32_t originalSize = 0;
};

inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

inline uint64_t lowBits(unsigned n) {
  return (uint64_t{1} << n) - 1;
}

// Least-significant-bit-first reader over a member's data, which it reads
// from the stream in 32 KB chunks.
//
// `bits` holds `count` unread bits (at most 63), the next one in bit 0. Bits
// above `count` are 0 or copies of the bytes from `next` on: the word refill
// loads eight bytes at once and counts only the whole bytes it has room for.
// `next`..`end` are the chunk's bytes not yet loaded.
//
// Past the end of the input the reader loads zero bytes and counts them in
// `overread`; they sit above every real bit, so the decoder has used data
// that does not exist exactly when fewer than overread * 8 bits are left
// (exhausted()). Decoders test that after every step that needed input, so
// damaged data ends in ResultBrokenData instead of running on zeros.
struct BitReader {
  static constexpr uint32_t kChunk = 32768;

  uint64_t bits = 0;
  unsigned count = 0;
  const uint8_t* next = nullptr;
  const uint8_t* end = nullptr;
  uint32_t overread = 0;
  bool ended = false;  // the stream has given everything it had
  uint64_t taken = 0;  // bytes read from the stream into the chunk
  frame::InputStream* in = nullptr;
  uint8_t chunk[kChunk];

  void attach(frame::InputStream& stream);
  // Moves the bytes not yet loaded to the chunk's start and reads more; false
  // when no byte came.
  bool fillChunk();

  // At least n (up to 56) bits, byte by byte, zeros past the end.
  void need(unsigned n) {
    if (count < n)
      needSlow(n);
  }
  void needSlow(unsigned n);
  uint32_t peek(unsigned n) const { return static_cast<uint32_t>(bits & lowBits(n)); }
  void drop(unsigned n) {
    bits >>= n;
    count -= n;
  }
  uint32_t take(unsigned n) {
    need(n);
    uint32_t v = peek(n);
    drop(n);
    return v;
  }
  bool exhausted() const { return uint64_t{overread} * 8 > count; }
  // Whole bytes of input the decoder has used, counted from attach.
  uint64_t consumedBytes() const {
    const uint64_t loaded = taken - static_cast<uint64_t>(end - next) + overread;
    return (loaded * 8 - count + 7) / 8;
  }
};

class ZipDecoder : public frame::MemberDecoder {
 public:
  ZipDecoder(frame::InputStream& in, const ZipMember& member) : in_(in), member_(member) {}
  ~ZipDecoder() override;

  int16_t extract(frame::MemberOutput&, const frame::Progress&) override {
    return ResultUnknownFormat;
  }

 protected:
  static constexpr uint32_t kHistory = 32768;  // the longest distance any method reaches back
  static constexpr uint32_t kSpan = 65536;     // bytes decoded between two writes to a file
  static constexpr uint64_t kNever = UINT64_MAX;

  // Takes the output and calls progress(0, total). `flushSize` is the window
  // whose every filling the format reports: 32,768 or 16,384 bytes.
  // ResultOk or ResultNoMemory.
  int16_t beginOutput(frame::MemberOutput& output,
                      const frame::Progress& progress,
                      uint32_t flushSize);
  // Output that goes nowhere, for finding where a member's data ends.
  int16_t beginDiscarding();

  // Due whenever out_ reaches stop_: runs the CRC, makes the progress calls
  // of the flushes passed, and makes room at end_. False (with failure_ set:
  // ResultCancelled, ResultWriteError or ResultNoMemory) when the
  // extraction must stop.
  bool settle();

  // The frame's ending: the last flush, progress(total, total), the rest of
  // the file written, the window freed, and the check that originalSize
  // bytes came out with the recorded CRC-32. `lastAnswerCounts`: a request
  // to stop at the last flush cancels.
  int16_t endOutput(int16_t result, bool lastAnswerCounts);

  uint64_t produced() const { return regionBase_ + static_cast<uint64_t>(out_ - regionStart_); }

  // Output one byte or a match byte by byte (bytes before the first output
  // byte read as 0); false when the extraction must stop.
  bool put(uint8_t byte) {
    if (out_ == end_ && !settle())
      return false;
    *out_++ = byte;
    return true;
  }
  bool copyMatch(uint32_t distance, uint32_t length);
  bool putBytes(const uint8_t* bytes, uint32_t count);
  // After each decoded symbol.
  bool symbolDone() { return out_ < stop_ || settle(); }

  frame::InputStream& in_;
  ZipMember member_;
  BitReader reader_;

  uint8_t* out_ = nullptr;    // the next byte written
  uint8_t* stop_ = nullptr;   // settle() is due here
  uint8_t* end_ = nullptr;    // end of the writable area
  uint8_t* floor_ = nullptr;  // bytes before this read as 0
  int16_t failure_ = ResultOk;

 private:
  bool makeRoom();
  void updateCrc(uint64_t upTo);
  void updateStop();
  bool writeRegion(uint64_t upTo);
  int16_t allocateBuffer();

  frame::MemberOutput* output_ = nullptr;
  frame::Progress progress_;
  uint32_t expected_ = 0;  // originalSize: nothing beyond reaches the output
  uint32_t flushSize_ = 32768;
  uint16_t progressShift_ = 0;
  int16_t progressTotal_ = 0;
  uint64_t nextFlush_ = kNever;  // produced count of the next window flush
  uint64_t flushed_ = 0;         // bytes the flushes so far handed on
  uint32_t crc_ = kCrcStart;
  uint64_t crcDone_ = 0;
  bool direct_ = false;  // writing into the memory block itself
  bool toFile_ = false;  // the buffer's region is written to the file
  bool checkCrc_ = true;
  uint8_t* regionStart_ = nullptr;  // produced() counts from here ...
  uint64_t regionBase_ = 0;         // ... this many bytes
  uint16_t bufferHandle_ = 0;       // history and span, when in use
  uint8_t* buffer_ = nullptr;
};

// GETFILE's decoders, one per method family.
class StoredDecoder final : public ZipDecoder {
 public:
  using ZipDecoder::ZipDecoder;
  int16_t extract(frame::MemberOutput& output, const frame::Progress& progress) override;
};

}  // namespace drumel
