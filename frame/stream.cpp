#include "stream.h"

#include <algorithm>
#include <cstring>

namespace frame {

bool InputStream::attachBuffer(int16_t* result) {
  bufferHandle_ = GlobalAlloc(GmemMoveable, kBufferSize);
  if (bufferHandle_ == 0) {
    *result = ResultNoMemory;
    return false;
  }
  base_ = static_cast<const uint8_t*>(GlobalLock(bufferHandle_));
  if (base_ == nullptr) {
    *result = ResultMemoryError;
    return false;
  }
  cursor_ = base_;
  available_ = 0;
  return true;
}

void InputStream::attachImage(const uint8_t* image, int32_t length) {
  fileHandle_ = -1;
  length_ = std::max<int32_t>(length, 0);
  imageStart_ = base_ = cursor_ = image;
  available_ = length_;
}

void InputStream::destroy() {
  if (bufferHandle_ != 0) {
    if (base_ != nullptr) GlobalUnlock(bufferHandle_);
    GlobalFree(bufferHandle_);
  }
  uint16_t record = GlobalHandle(this);
  this->~InputStream();
  GlobalUnlock(record);
  GlobalFree(record);
}

bool InputStream::fill() {
  if (isFile() && !fileAtEnd_) {
    uint16_t n = _lread(fileHandle_, const_cast<uint8_t*>(base_), kBufferSize);
    if (n != 0 && n <= kBufferSize) {  // a failed read counts as the end
      cursor_ = base_;
      available_ = n;
      return true;
    }
    fileAtEnd_ = true;
  }
  status = ResultEndOfData;
  return false;
}

uint8_t InputStream::refillAndRead() {
  if (!fill()) return 0;
  --available_;
  return *cursor_++;
}

uint32_t InputStream::readHuge(void* buffer, uint32_t count) {
  auto* out = static_cast<uint8_t*>(buffer);
  uint32_t left = count;
  while (left > 0) {
    if (available_ == 0 && !fill()) {
      std::memset(out, 0, left);
      break;
    }
    uint32_t n = std::min<uint32_t>(left, static_cast<uint32_t>(available_));
    std::memcpy(out, cursor_, n);
    out += n;
    cursor_ += n;
    available_ -= static_cast<int32_t>(n);
    left -= n;
  }
  return count;
}

int32_t InputStream::tell() const {
  if (isFile()) return _llseek(fileHandle_, 0, 1) - available_;
  return static_cast<int32_t>(cursor_ - imageStart_);
}

int32_t InputStream::seek(int32_t offset, int16_t origin) {
  if (isFile()) {
    if (origin == 1) {
      if ((offset >= 0 && offset < available_) || (offset < 0 && offset >= base_ - cursor_)) {
        cursor_ += offset;
        available_ -= offset;
        return 0;
      }
      offset = static_cast<int32_t>(static_cast<int64_t>(tell()) + offset);
      origin = 0;
    }
    available_ = 0;
    cursor_ = base_;
    fileAtEnd_ = false;
    int32_t at = _llseek(fileHandle_, offset, origin);
    // A target before the file's start leaves the stream at the end rather
    // than reading on from wherever the file happened to be.
    if (at < 0) {
      _llseek(fileHandle_, 0, 2);
      return -1;
    }
    return 0;
  }
  int64_t target = offset;
  if (origin == 1) target += cursor_ - imageStart_;
  if (origin == 2) target += length_;
  if (target < 0 || target > length_) {
    status = ResultBadSeek;
    available_ = 0;
    return -1;
  }
  cursor_ = imageStart_ + target;
  available_ = static_cast<int32_t>(length_ - target);
  return 0;
}

uint32_t BitStream::readBits(int k) {
  if (bitCount >= k) {
    uint32_t v = static_cast<uint32_t>(bitBuffer >> (8 - k));
    bitBuffer = static_cast<uint8_t>(bitBuffer << k);
    bitCount = static_cast<int16_t>(bitCount - k);
    return v;
  }
  uint32_t v = bitCount > 0 ? static_cast<uint32_t>(bitBuffer >> (8 - bitCount)) : 0;
  int n = k - bitCount;
  while (n >= 8) {
    v = v << 8 | readByte();
    n -= 8;
  }
  uint8_t last = readByte();
  v = v << n | static_cast<uint32_t>(last >> (8 - n));
  bitBuffer = static_cast<uint8_t>(last << n);
  bitCount = static_cast<int16_t>(8 - n);
  return v;
}

int32_t BitStream::seek(int32_t offset, int16_t origin) {
  int32_t at = InputStream::seek(offset, origin);
  bitCount = 0;
  return at;
}

}  // namespace frame
