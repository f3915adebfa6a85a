// InputStream: the one source of bytes of every decoder. It reads an open
// file through a 16 KB buffer, or a memory image that the caller handed over,
// and offers the same operations for both.
//
// Invariants: `cursor + available` is the end of the current fill (file) or of
// the image (memory); a refill happens only when `available` is 0. Reading
// past the end never fails: the read gives 0 bytes and `status` becomes
// ResultEndOfData, and stays so. A memory seek outside the image sets
// ResultBadSeek and leaves nothing to read. `status` only moves away from 0;
// decoders read on and test it where a short input matters.
#pragma once

#include <cstdint>
#include <new>

#include "dibplugin.h"

namespace frame {

class InputStream {
 public:
  static constexpr uint16_t kBufferSize = 16384;

  // Builds a stream of type S (InputStream or a bit reader derived from it)
  // in a fixed platform block. Null on failure, with the result code in
  // *result (ResultNoMemory or ResultMemoryError).
  template <class S>
  static S* createOverFile(int16_t fileHandle, int16_t* result);
  template <class S>
  static S* createOverMemory(const uint8_t* image, int32_t length, int16_t* result);

  // Frees the buffer and the record. The file stays open.
  void destroy();

  uint8_t readByte() {
    if (available_ == 0) return refillAndRead();
    --available_;
    return *cursor_++;
  }

  // Store `count` bytes, zeros for those past the end; the result is `count`.
  uint16_t read(void* buffer, uint16_t count) { return static_cast<uint16_t>(readHuge(buffer, count)); }
  uint32_t readHuge(void* buffer, uint32_t count);

  uint16_t readWordLE() {
    if (available_ >= 2) {
      uint16_t w = static_cast<uint16_t>(cursor_[0] | cursor_[1] << 8);
      cursor_ += 2;
      available_ -= 2;
      return w;
    }
    uint8_t low = readByte();
    return static_cast<uint16_t>(low | readByte() << 8);
  }

  uint16_t readWordBE() {
    if (available_ >= 2) {
      uint16_t w = static_cast<uint16_t>(cursor_[0] << 8 | cursor_[1]);
      cursor_ += 2;
      available_ -= 2;
      return w;
    }
    uint8_t high = readByte();
    return static_cast<uint16_t>(high << 8 | readByte());
  }

  // Position of the next byte: an absolute file position, or the distance
  // from the image's first byte.
  int32_t tell() const;

  // origin 0: from the start, 1: from here, 2: from the end. The result is
  // 0, or -1 when the target lies outside a memory image or the platform
  // refused the move; tell() gives the new position. A relative move that
  // stays inside the file buffer costs no platform call.
  virtual int32_t seek(int32_t offset, int16_t origin);

  bool isFile() const { return fileHandle_ >= 0; }

  // The bytes that can be read before the next refill, for readers that take
  // several at once; skipBuffered(n) consumes n of them (n <= bufferedCount()).
  const uint8_t* buffered() const { return cursor_; }
  int32_t bufferedCount() const { return available_; }
  void skipBuffered(int32_t n) {
    cursor_ += n;
    available_ -= n;
  }

  // 0, ResultEndOfData or ResultBadSeek.
  int16_t status = 0;

 protected:
  InputStream() = default;
  virtual ~InputStream() = default;

 private:
  template <class S>
  static S* allocateRecord(int16_t* result);
  bool fill();  // false at the end of the data (status set)
  uint8_t refillAndRead();

  int32_t available_ = 0;
  int32_t length_ = 0;
  int16_t fileHandle_ = -1;
  // The file gave no more bytes and has not been moved since: later reads
  // past the end do not ask the platform again (a decoder reading zeros
  // past the end of a damaged file would otherwise cost a read per byte).
  bool fileAtEnd_ = false;
  const uint8_t* base_ = nullptr;
  const uint8_t* cursor_ = nullptr;
  const uint8_t* imageStart_ = nullptr;
  uint16_t bufferHandle_ = 0;

  bool attachBuffer(int16_t* result);
  void attachImage(const uint8_t* image, int32_t length);
};

// Most-significant-bit-first reader of the Pic2, Pi and PIC filters.
// `bitBuffer` holds the unread bits of the last byte taken, left-aligned
// (the next bit is bit 7); `bitCount` says how many there are (0 to 8). A seek
// drops them. Past the end the stream gives 0 bytes, so 0 bits.
class BitStream : public InputStream {
 public:
  unsigned readBit() {
    if (--bitCount < 0) {
      bitBuffer = readByte();
      bitCount = 7;
    }
    unsigned bit = bitBuffer >> 7;
    bitBuffer = static_cast<uint8_t>(bitBuffer << 1);
    return bit;
  }

  // The next k bits (1 to 24), the first read being the most significant.
  // When k is met exactly on a byte boundary the reader still takes one byte
  // ahead and keeps all 8 of its bits; only the stream position shows it.
  uint32_t readBits(int k);

  int32_t seek(int32_t offset, int16_t origin) override;

  int16_t bitCount = 0;
  uint8_t bitBuffer = 0;

 protected:
  BitStream() = default;
  friend class InputStream;
};

template <class S>
S* InputStream::allocateRecord(int16_t* result) {
  uint16_t h = GlobalAlloc(GmemFixed, sizeof(S));
  if (h == 0) {
    *result = ResultNoMemory;
    return nullptr;
  }
  void* p = GlobalLock(h);
  if (p == nullptr) {
    GlobalFree(h);
    *result = ResultMemoryError;
    return nullptr;
  }
  *result = ResultOk;
  return new (p) S();
}

template <class S>
S* InputStream::createOverFile(int16_t fileHandle, int16_t* result) {
  S* s = allocateRecord<S>(result);
  if (s == nullptr) return nullptr;
  s->fileHandle_ = fileHandle;
  if (!s->attachBuffer(result)) {
    s->destroy();
    return nullptr;
  }
  return s;
}

template <class S>
S* InputStream::createOverMemory(const uint8_t* image, int32_t length, int16_t* result) {
  S* s = allocateRecord<S>(result);
  if (s != nullptr) s->attachImage(image, length);
  return s;
}

}  // namespace frame
